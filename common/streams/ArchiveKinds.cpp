/*
 * Holds the fixed table of archive and compressed kinds and the lookups over it: by label, by a
 * file's extension, by leading bytes through each row's magics and confirm function, and by
 * compressed suffix. FindArchiveKindByBytes returns the first row in table order that matches, so
 * order settles overlapping magics. ArchiveKindProbeSize tells callers how many bytes to read
 * before probing, and CompressedContentName uses the suffix table to name what a compressed file
 * holds.
 */
#include "common/streams/ArchiveKinds.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace
{
// Reads width bytes as a little-endian number, from the last byte down: with width 4 and bytes 00
// 10 00 00 the value is 0x1000, 4096.
uint64_t LittleEndian(const unsigned char* data, size_t width)
{
    uint64_t value = 0;
    for (size_t i = width; i > 0; --i)
        value = value << 8 | data[i - 1];
    return value;
}

// An lzma-alone header as the lzma tools write it: a properties byte below
// 225 (lc, lp and pb within their bounds), a 32-bit dictionary size of 2^n or
// 2^n + 2^(n-1) bytes from 4 KiB (or all ones) and a 64-bit uncompressed size
// that is unknown (all ones) or below 256 GiB. Such a dictionary's low byte is
// NUL, or the size is four 0xFF bytes: no NUL-free UTF-8 text holds one, and
// the size field needs a NUL or U+FFFF character in UTF-16 text.
bool IsLzmaAloneHeader(const unsigned char* data, size_t size)
{
    const size_t kHeaderSize = 13;
    // The properties byte packs (pb * 5 + lp) * 9 + lc, whose largest value is (4 * 5 + 4) * 9 + 8
    // = 224, so 225 is the first value refused.
    const unsigned kPropertiesBound = (4 * 5 + 4) * 9 + 8 + 1; // pb 4, lp 4, lc 8
    if (size < kHeaderSize || data[0] >= kPropertiesBound)
        return false;
    const uint32_t dictionary = static_cast<uint32_t>(LittleEndian(data + 1, 4));
    bool plausible = dictionary == 0xFFFFFFFFu;
    // n starts at 12, the 4 KiB floor: 4096 and 6144 pass, and so do sizes up to 2^31 and 2^31 +
    // 2^30, which still fit in 32 bits.
    for (int n = 12; n < 32 && !plausible; ++n)
        plausible = dictionary == (1u << n) || dictionary == (1u << n) + (1u << (n - 1));
    const uint64_t length = LittleEndian(data + 5, 8);
    return plausible && (length == ~uint64_t(0) || length < (uint64_t(1) << 38));
}
} // namespace

bool ArchiveKindData::HasMagic(const char* data, size_t size) const
{
    // A kind without magics is decided by confirm alone; with no confirm either, it never matches.
    if (magics.empty())
        return confirm && confirm(reinterpret_cast<const unsigned char*>(data), size);
    for (const std::string& magic : magics)
    {
        // The magic must fit inside the data at its offset: the tar row's "ustar" needs at least
        // 257 + 5 = 262 bytes.
        if (size >= magicOffset + magic.size() && std::memcmp(data + magicOffset, magic.data(), magic.size()) == 0)
            return !confirm || confirm(reinterpret_cast<const unsigned char*>(data), size);
    }
    return false;
}

const std::vector<ArchiveKindData>& ArchiveKindTable()
{
    using Use = ArchiveKindData::Use;
    // Row order matters to FindArchiveKindByBytes, which takes the first match, so the magic-less
    // lzma row is tried only after every row above it has failed.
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
        {"compress", {}, {std::string("\x1F\x9D", 2)}, 0, Use::Refused},
        // No magic: the header's values tell the kind.
        {"lzma", {}, {}, 0, Use::Refused, &IsLzmaAloneHeader},
        {"RAR", {}, {std::string("Rar!\x1A\x07", 6)}, 0, Use::Refused},
        // "LZIP" and its version byte (0 or 1): text may well begin "LZIP".
        {"lzip", {}, {std::string("LZIP\x01", 5), std::string("LZIP\x00", 5)}, 0, Use::Refused},
        {"lzop", {}, {std::string("\x89LZO", 4)}, 0, Use::Refused},
        // "MSCF" and its reserved zero field: text may well begin "MSCF".
        {"cab", {}, {std::string("MSCF\0\0\0\0", 8)}, 0, Use::Refused},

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
    // Only the last dot counts, so "a.tar.gz" gives ".gz"; an extension shorter than two
    // characters, a bare "." or none, names no kind.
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
    // The checksum is octal, optionally after leading spaces, and ends at the first non-octal
    // byte; at least one digit is required.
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
    // Computed once as the longest offset plus magic over the table, but never less than the 512
    // that HoldsTarHeader needs; the tar row's 262 stays below that.
    static const size_t most = [] {
        size_t n = 512; // a whole tar header
        for (const ArchiveKindData& kind : ArchiveKindTable())
            for (const std::string& magic : kind.magics)
                n = std::max(n, kind.magicOffset + magic.size());
        return n;
    }();
    return most;
}

const std::vector<CompressedSuffix>& CompressedSuffixTable()
{
    static const std::vector<CompressedSuffix> suffixes = {
        {".tgz", "gzip", 4, ".tar"},  {".taz", "gzip", 4, ".tar"},    {".tbz", "bzip2", 4, ".tar"},
        {".tbz2", "bzip2", 5, ".tar"}, {".tb2", "bzip2", 4, ".tar"},    {".tar.gz", "gzip", 3, ""},
        {".tar.bz2", "bzip2", 4, ""},  {".gz", "gzip", 3, ""},          {".bz2", "bzip2", 4, ""},
    };
    return suffixes;
}

const CompressedSuffix* FindCompressedSuffix(const boost::filesystem::path& path)
{
    const std::string name = path.filename().string();
    const CompressedSuffix* found = nullptr;
    for (const CompressedSuffix& row : CompressedSuffixTable())
    {
        const size_t length = std::strlen(row.suffix);
        // A row is skipped when the name is no longer than its suffix, or when an equal or longer
        // suffix has already matched: for "x.tar.gz" the ".tar.gz" row wins and the later ".gz"
        // row is passed over.
        if (name.size() <= length || (found && std::strlen(found->suffix) >= length))
            continue;
        bool same = true;
        for (size_t i = 0; i < length && same; ++i)
        {
            const unsigned char byte = static_cast<unsigned char>(name[name.size() - length + i]);
            same = byte < 0x80 && (byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte) == row.suffix[i];
        }
        if (same)
            found = &row;
    }
    return found;
}

bool IsCompressedKind(const ArchiveKindData& kind)
{
    for (const CompressedSuffix& row : CompressedSuffixTable())
    {
        // A kind counts as compressed when any suffix row names its label; here that means gzip
        // and bzip2.
        if (std::strcmp(row.kind, kind.label) == 0)
            return true;
    }
    return false;
}

std::string CompressedContentName(const std::string& fileName)
{
    const CompressedSuffix* row = FindCompressedSuffix(fileName);
    if (!row)
        return fileName;
    // "logs.TGZ" matches ".tgz", so its last 4 characters give way to ".tar", giving "logs.tar";
    // "app.log.gz" loses 3 characters and becomes "app.log".
    return fileName.substr(0, fileName.size() - row->replaced) + row->contentSuffix;
}
