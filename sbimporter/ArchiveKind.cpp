#include "sbimporter/ArchiveKind.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "common/utils/PathUtils.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/BzipSourceReader.h"
#include "sbimporter/GzipSourceReader.h"
#include "sbimporter/SourceReaderInterface.h"
#include "sbimporter/TarSourceReader.h"

namespace fs = boost::filesystem;

namespace
{
// Reader functions of a kind whose reader is not built yet: opening it fails
// with "Reading <label> archives is not supported."
template <const char* Label>
std::unique_ptr<SourceReaderInterface> NotSupportedPath(const fs::path&)
{
    throw std::runtime_error(std::string("Reading ") + Label + " archives is not supported.");
}

template <const char* Label>
std::unique_ptr<SourceReaderInterface> NotSupportedStream(const fs::path&, const boost::posix_time::ptime&,
                                                          std::istream&)
{
    throw std::runtime_error(std::string("Reading ") + Label + " archives is not supported.");
}

constexpr char kZip[] = "zip";
} // namespace

bool ArchiveKind::HasMagic(const char* data, size_t size) const
{
    return !magic.empty() && size >= magicOffset + magic.size() &&
           std::memcmp(data + magicOffset, magic.data(), magic.size()) == 0;
}

const std::vector<ArchiveKind>& ArchiveKinds()
{
    static const std::vector<ArchiveKind> kinds = {
        {kZip, {L".zip"}, 0, std::string("PK\x03\x04", 4),
         &NotSupportedPath<kZip>, &NotSupportedStream<kZip>},

        {"gzip", {L".gz", L".tgz"}, 0, std::string("\x1F\x8B", 2),
         &GzipSourceReader::OpenPath, &GzipSourceReader::OpenStream},

        {"tar", {L".tar"}, 257, std::string("ustar", 5),
         &TarSourceReader::OpenPath, &TarSourceReader::OpenStream},

        {"bzip2", {L".bz2"}, 0, std::string("BZh", 3),
         &BzipSourceReader::OpenPath, &BzipSourceReader::OpenStream},

        // Never opened.
        {"7z", {L".7z"}, 0, std::string("7z\xBC\xAF\x27\x1C", 6), nullptr, nullptr},
        {"xz", {}, 0, std::string("\xFD" "7zXZ\x00", 6), nullptr, nullptr},
        {"zstd", {}, 0, std::string("\x28\xB5\x2F\xFD", 4), nullptr, nullptr},
        {"lz4", {}, 0, std::string("\x04\x22\x4D\x18", 4), nullptr, nullptr},
    };
    return kinds;
}

const ArchiveKind* FindArchiveKindByName(const fs::path& path)
{
    const std::string extension = path.filename().extension().string();
    if (extension.empty())
        return nullptr;
    const std::wstring lower = misc::ToLower(Utf8ToWidePath(extension));
    for (const ArchiveKind& kind : ArchiveKinds())
    {
        if (std::find(kind.extensions.begin(), kind.extensions.end(), lower) != kind.extensions.end())
            return &kind;
    }
    return nullptr;
}

const ArchiveKind* FindUnreadableKindByMagic(const char* data, size_t size)
{
    for (const ArchiveKind& kind : ArchiveKinds())
    {
        if (!kind.IsReadable() && kind.HasMagic(data, size))
            return &kind;
    }
    return nullptr;
}

size_t UnreadableMagicProbeSize()
{
    size_t most = 0;
    for (const ArchiveKind& kind : ArchiveKinds())
    {
        if (!kind.IsReadable())
            most = std::max(most, kind.magicOffset + kind.magic.size());
    }
    return most;
}
