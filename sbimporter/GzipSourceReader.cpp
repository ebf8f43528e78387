/*
 * Opens a gzip device over a file or a stream, hands its ownership to the base reader and keeps a
 * raw pointer for reading the header fields.
 */
#include "sbimporter/GzipSourceReader.h"

#include "common/utils/TextUtils.h"

namespace fs = boost::filesystem;

GzipSourceReader::GzipSourceReader(const fs::path& sourcePath) : CompressedSourceReader("gzip", sourcePath)
{
    std::unique_ptr<GzipStreamDevice> device(new GzipStreamDevice());
    device->OpenFile(sourcePath.string());
    // Taken before the move, after which device is empty.
    _gzip = device.get();
    SetDevice(std::move(device));
}

GzipSourceReader::GzipSourceReader(const fs::path& name, const boost::posix_time::ptime& mtime, std::istream& stream)
    : CompressedSourceReader("gzip", name, mtime)
{
    std::unique_ptr<GzipStreamDevice> device(new GzipStreamDevice());
    device->OpenStream(&stream);
    _gzip = device.get();
    SetDevice(std::move(device));
}

fs::path GzipSourceReader::ContentName() const
{
    std::string inner = _gzip->GetHeaderName();
    const bool fromArchive = inner.empty();
    if (fromArchive)
        inner = _sourcePath.filename().string();
    const fs::path innerPath(inner);
    const std::string extension = innerPath.filename().extension().string();
    const bool tgz = misc::ToLower(extension) == ".tgz";
    if (fromArchive || tgz)
        inner.resize(inner.size() - extension.size());
    if (tgz)
        inner += ".tar";
    // E.g. source "/b/x.TGZ" with no header name: inner "x.TGZ" loses ".TGZ" and gains ".tar",
    // giving "/b/x.TGZ/x.tar". Header "data.log" inside "/b/y.gz" is kept whole and gives
    // "/b/y.gz/data.log".
    return ValidUtf8Path((_sourcePath / inner).string());
}

std::wstring GzipSourceReader::ContentShownName() const
{
    return misc::Utf8ToWide(_gzip->GetHeaderName());
}

boost::posix_time::ptime GzipSourceReader::ContentTime() const
{
    return _gzip->GetHeaderTime();
}
