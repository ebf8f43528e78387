#include "sbimporter/BzipSourceReader.h"

#include "common/utils/TextUtils.h"

namespace fs = boost::filesystem;

BzipSourceReader::BzipSourceReader(const fs::path& sourcePath) : CompressedSourceReader("bzip", sourcePath)
{
    std::unique_ptr<BzipStreamDevice> device(new BzipStreamDevice());
    device->OpenFile(sourcePath.string());
    SetDevice(std::move(device));
}

BzipSourceReader::BzipSourceReader(const fs::path& name, const boost::posix_time::ptime& mtime, std::istream& stream)
    : CompressedSourceReader("bzip", name, mtime)
{
    std::unique_ptr<BzipStreamDevice> device(new BzipStreamDevice());
    device->OpenStream(&stream);
    SetDevice(std::move(device));
}

std::unique_ptr<SourceReaderInterface> BzipSourceReader::OpenPath(const fs::path& path)
{
    return std::unique_ptr<SourceReaderInterface>(new BzipSourceReader(path));
}

std::unique_ptr<SourceReaderInterface> BzipSourceReader::OpenStream(const fs::path& name,
                                                                    const boost::posix_time::ptime& mtime,
                                                                    std::istream& stream)
{
    return std::unique_ptr<SourceReaderInterface>(new BzipSourceReader(name, mtime, stream));
}

fs::path BzipSourceReader::ContentName() const
{
    return _sourcePath / _sourcePath.filename().stem();
}

std::wstring BzipSourceReader::ContentShownName() const
{
    return misc::Utf8ToWide(ContentName().string());
}

boost::posix_time::ptime BzipSourceReader::ContentTime() const
{
    return boost::posix_time::ptime();
}
