/*
 * Opens a bzip2 device over the file at a path, or over a borrowed stream, and hands it to the
 * compressed base reader. The content is named after the archive's file name without its last
 * extension.
 */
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

fs::path BzipSourceReader::ContentName() const
{
    // Example: for a/x.tar.bz2 the stem is x.tar, so the content is a/x.tar.bz2/x.tar.
    return ValidUtf8Path((_sourcePath / _sourcePath.filename().stem()).string());
}

std::wstring BzipSourceReader::ContentShownName() const
{
    return misc::Utf8ToWide(ContentName().string());
}

boost::posix_time::ptime BzipSourceReader::ContentTime() const
{
    return boost::posix_time::ptime();
}
