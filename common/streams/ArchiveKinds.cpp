#include "common/streams/ArchiveKinds.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

bool ArchiveKindData::HasMagic(const char* data, size_t size) const
{
    for (const std::string& magic : magics)
    {
        if (size >= magicOffset + magic.size() && std::memcmp(data + magicOffset, magic.data(), magic.size()) == 0)
            return true;
    }
    return false;
}

const std::vector<ArchiveKindData>& ArchiveKindTable()
{
    using Use = ArchiveKindData::Use;
    static const std::vector<ArchiveKindData> kinds = {
        // An empty zip is its end record alone.
        {"zip", {L".zip"}, {std::string("PK\x03\x04", 4), std::string("PK\x05\x06", 4)}, 0, Use::Read},
        {"gzip", {L".gz", L".tgz"}, {std::string("\x1F\x8B", 2)}, 0, Use::Read},
        {"tar", {L".tar"}, {std::string("ustar", 5)}, 257, Use::Read},
        {"bzip2", {L".bz2"}, {"BZh1", "BZh2", "BZh3", "BZh4", "BZh5", "BZh6", "BZh7", "BZh8", "BZh9"}, 0, Use::Read},

        {"7z", {L".7z"}, {std::string("7z\xBC\xAF\x27\x1C", 6)}, 0, Use::Refused},
        {"xz", {}, {std::string("\xFD" "7zXZ\x00", 6)}, 0, Use::Refused},
        {"zstd", {}, {std::string("\x28\xB5\x2F\xFD", 4)}, 0, Use::Refused},
        {"lz4", {}, {std::string("\x04\x22\x4D\x18", 4)}, 0, Use::Refused},

        {"AppleDouble", {}, {std::string("\x00\x05\x16\x07", 4)}, 0, Use::Metadata},
    };
    return kinds;
}

const ArchiveKindData& ArchiveKindByLabel(const char* label)
{
    for (const ArchiveKindData& kind : ArchiveKindTable())
    {
        if (std::strcmp(kind.label, label) == 0)
            return kind;
    }
    throw std::logic_error(std::string("No archive kind ") + label);
}

const ArchiveKindData* FindArchiveKindByExtension(const boost::filesystem::path& path)
{
    const std::string extension = path.filename().extension().string();
    if (extension.size() < 2)
        return nullptr;
    std::wstring lower;
    for (char c : extension)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x80)
            return nullptr; // no kind's extension holds other than ASCII
        lower.push_back(static_cast<wchar_t>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
    }
    for (const ArchiveKindData& kind : ArchiveKindTable())
    {
        if (std::find(kind.extensions.begin(), kind.extensions.end(), lower) != kind.extensions.end())
            return &kind;
    }
    return nullptr;
}

const ArchiveKindData* FindArchiveKindByBytes(const char* data, size_t size)
{
    for (const ArchiveKindData& kind : ArchiveKindTable())
    {
        if (kind.HasMagic(data, size))
            return &kind;
    }
    return nullptr;
}

bool HoldsTarHeader(const char* data, size_t size)
{
    const size_t kHeader = 512, kSumOffset = 148, kSumWidth = 8;
    if (size < kHeader || data[0] == '\0')
        return false;
    uint64_t stored = 0;
    size_t i = kSumOffset;
    while (i < kSumOffset + kSumWidth && data[i] == ' ')
        ++i;
    bool digits = false;
    for (; i < kSumOffset + kSumWidth && data[i] >= '0' && data[i] <= '7'; ++i)
    {
        stored = stored * 8 + static_cast<uint64_t>(data[i] - '0');
        digits = true;
    }
    if (!digits)
        return false;
    uint64_t sum = 0;
    for (size_t j = 0; j < kHeader; ++j)
        sum += j >= kSumOffset && j < kSumOffset + kSumWidth ? ' ' : static_cast<unsigned char>(data[j]);
    return sum == stored;
}

size_t ArchiveKindProbeSize()
{
    static const size_t most = [] {
        size_t n = 512; // a whole tar header
        for (const ArchiveKindData& kind : ArchiveKindTable())
            for (const std::string& magic : kind.magics)
                n = std::max(n, kind.magicOffset + magic.size());
        return n;
    }();
    return most;
}
