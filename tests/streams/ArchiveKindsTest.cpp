#include "common/streams/ArchiveKinds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace ArchiveKindsTestFile
{

namespace
{
std::string Label(const ArchiveKindData* kind)
{
    return kind ? kind->label : "";
}

// A tar header block for `name` with its checksum, optionally the ustar magic.
std::string TarHeader(const std::string& name, bool magic)
{
    std::string block(512, '\0');
    block.replace(0, name.size(), name);
    block.replace(124, 12, "00000000005 ");
    if (magic)
        block.replace(257, 6, std::string("ustar\0", 6));
    block.replace(148, 8, "        ");
    unsigned sum = 0;
    for (char c : block)
        sum += static_cast<unsigned char>(c);
    char field[9];
    std::snprintf(field, sizeof field, "%06o", sum);
    block.replace(148, 7, std::string(field, 6) + '\0');
    return block;
}
} // namespace

TEST(ArchiveKinds, KindByExtension)
{
    struct Case
    {
        const char* path;
        const char* label; // "" for none
    };
    const Case cases[] = {
        {"/d/a.ZIP", "zip"},  {"x.tar.gz", "gzip"}, {"x.TGZ", "gzip"},   {"b.tar", "tar"},
        {"a.Bz2", "bzip2"},   {".bz2", "bzip2"},    {"inner.7z", "7z"},  {"a.log.xz", ""},
        {"x.tbz2", ""},       {"app.log", ""},      {"noext", ""},       {"/d/logs.tgz/", ""},
        {"x.zi\xFF", ""},     {"caf\xE9.zip", "zip"}, {"a.z\xC3\xADp", ""}, {"x.", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Label(FindArchiveKindByExtension(c.path)), c.label) << c.path;
}

TEST(ArchiveKinds, KindByBytes)
{
    struct Case
    {
        std::string data;
        const char* label; // "" for none
    };
    const Case cases[] = {
        {std::string("PK\x03\x04\x14\0", 6), "zip"},
        {std::string("PK\x05\x06\0\0", 6), "zip"}, // an empty zip
        {std::string("PK\x01\x02", 4), ""},
        {std::string("\x1F\x8B\x08\0", 4), "gzip"},
        {std::string("\x1F\x8B", 2), "gzip"},
        {std::string("\x1F", 1), ""},
        {"BZh91AY&SY", "bzip2"},
        {"BZh1", "bzip2"},
        {"BZh0", ""}, // the block size is a digit from 1 to 9
        {"BZhx", ""},
        {TarHeader("var/log/a.log", true), "tar"},
        {TarHeader("old.log", false), ""}, // no magic: only a ".tar" name says tar
        {std::string("\xFD" "7zXZ\0\0\0", 8), "xz"},
        {std::string("\x28\xB5\x2F\xFD\x24\x05", 6), "zstd"},
        {std::string("\x04\x22\x4D\x18\x64\x40", 6), "lz4"},
        {std::string("7z\xBC\xAF\x27\x1C\0\x04", 8), "7z"},
        {std::string("\xFD" "7zXZ", 5), ""}, // cut short
        {std::string("\x1F\x9D\x90", 3), "compress"},
        {std::string("\x1F\x9D", 2), "compress"},
        {std::string("Rar!\x1A\x07\x00\xCF", 8), "RAR"},  // RAR 1.5 to 4
        {std::string("Rar!\x1A\x07\x01\x00", 8), "RAR"},  // RAR 5
        {"Rar!\n", ""},
        {std::string("LZIP\x01\x0C", 6), "lzip"},
        {std::string("LZIP\x00\x0C", 6), "lzip"},
        {"LZIP started\n", ""},
        {std::string("\x89LZO\0\r\n\x1A\n", 9), "lzop"},
        {std::string("MSCF\0\0\0\0\x10\x02", 10), "cab"},
        {"MSCF opened\n", ""},
        {std::string("MSCF\0\0\0", 7), ""},
        // lzma-alone: a properties byte below 225, the dictionary size 2^n
        // or 2^n + 2^(n-1) from 4 KiB (or all ones), the length unknown (all
        // ones) or below 256 GiB; 13 bytes of header at least.
        {std::string("\x5D\0\0\x80\0", 5) + std::string(8, '\xFF'), "lzma"},
        {std::string("\x5D\0\0\xC0\0\x06\0\0\0\0\0\0\0", 13), "lzma"},
        {std::string("\x5D\0\0\0\x04\x06\0\0\0\0\0\0\0", 13), "lzma"},
        {std::string("\x5D\0\x10\0\0", 5) + std::string(8, '\xFF'), "lzma"}, // dict=4KiB
        {std::string("\x5D\0\x18\0\0", 5) + std::string(8, '\xFF'), "lzma"}, // dict=6KiB
        {std::string("\x5A\0\0\x80\0", 5) + std::string(8, '\xFF'), "lzma"}, // lc=0
        {std::string("\xB8\0\0\x80\0", 5) + std::string(8, '\xFF'), "lzma"}, // lc=4, pb=4
        {std::string("\xE0\0\0\0\xC0", 5) + std::string(8, '\xFF'), "lzma"}, // the largest of each
        {std::string("\0\0\0\0\x04\x20\0\0\0\0\0\0\0", 13), "lzma"},
        {std::string("\x5D\xFF\xFF\xFF\xFF\x20\0\0\0\0\0\0\0", 13), "lzma"},
        {std::string("\xE1\0\0\x80\0", 5) + std::string(8, '\xFF'), ""}, // pb above 4
        {std::string("\xFF\0\0\x80\0", 5) + std::string(8, '\xFF'), ""},
        {std::string("\x5D\0\x0C\0\0", 5) + std::string(8, '\xFF'), ""}, // 3 KiB: below 4 KiB
        {std::string("\x5D\0\x08\0\0", 5) + std::string(8, '\xFF'), ""}, // 2 KiB
        {std::string("\x5D\0\0\0\0", 5) + std::string(8, '\xFF'), ""},
        {std::string("\x5D\0\0\x81\0", 5) + std::string(8, '\xFF'), ""},
        {std::string("\x5D\0\x28\0\0", 5) + std::string(8, '\xFF'), ""}, // 10 KiB: 8 + 2
        {std::string("\x5D\0\0\x80\0\x06\0\0\0\0\x01\0\0", 13), ""},
        {std::string("\x5D\0\0\x80\0", 5) + std::string(7, '\xFF'), ""},
        // Text, whose first byte may well be below 225: UTF-8 without NUL has
        // no such dictionary, and UTF-16 none with such a length.
        {"]] 2024-01-01 done\n", ""},
        {"Z.log opened at boot\n", ""},
        {"\t\t\t\t\t\t\t\t\t\t\t\t\t\t", ""},
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D", ""},
        {"a\xC3\xBF\xC3\xBF\xC3\xBF\xC3\xBF\xC3\xBF\xC3\xBF\n", ""}, // "ÿ" in UTF-8
        {std::string("A\0B\0C\0D\0E\0F\0G\0", 14), ""},                // UTF-16LE
        {std::string("\0A\0B\0C\0D\0E\0F\0G", 14), ""},                // UTF-16BE
        // UTF-16LE "A", U+3000, U+4E00, "BCDE": the dictionary 3 MiB, the length not.
        {std::string("A\0\0\x30\0\x4E" "B\0C\0D\0E\0", 14), ""},
        {std::string("\0\x05\x16\x07\0\x02\0\0", 8), "AppleDouble"},
        {std::string("\0\x05\x16\x00", 4), ""}, // AppleSingle is not skipped
        {"2024-01-01 hello\n", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Label(FindArchiveKindByBytes(c.data.data(), c.data.size())), c.label) << c.data;
    EXPECT_EQ(ArchiveKindProbeSize(), 512u);
}

TEST(ArchiveKinds, TarHeaderChecksum)
{
    std::string bad = TarHeader("a.log", false);
    bad[0] = 'b';
    struct Case
    {
        std::string data;
        bool header;
    };
    const Case cases[] = {
        {TarHeader("a.log", false), true},
        {TarHeader("a.log", true), true},
        {bad, false},
        {TarHeader("a.log", false).substr(0, 511), false},
        {std::string(512, '\0'), false}, // the end blocks
        {std::string(512, 'x'), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HoldsTarHeader(c.data.data(), c.data.size()), c.header) << c.data.substr(0, 8);
}

TEST(ArchiveKinds, UsesAndLabels)
{
    EXPECT_TRUE(ArchiveKindByLabel("zip").IsReadable());
    EXPECT_TRUE(ArchiveKindByLabel("bzip2").IsReadable());
    EXPECT_EQ(ArchiveKindByLabel("xz").use, ArchiveKindData::Use::Refused);
    for (const char* label : {"compress", "lzma", "RAR", "lzip", "lzop", "cab"})
        EXPECT_EQ(ArchiveKindByLabel(label).use, ArchiveKindData::Use::Refused) << label;
    EXPECT_EQ(ArchiveKindByLabel("AppleDouble").use, ArchiveKindData::Use::Metadata);
    EXPECT_THROW(ArchiveKindByLabel("rar"), std::logic_error);
}

// Every name that says compressed data gives its kind and its content's
// name from one row: compressed tars hold a tar, other suffixes are
// dropped, whatever their case; a name no row ends is its own content.
TEST(ArchiveKinds, CompressedSuffixes)
{
    struct Case
    {
        const char* file;
        const char* kind; // "" for none
        const char* content;
    };
    const Case cases[] = {
        {"app.log.gz", "gzip", "app.log"},  {"x.tar.GZ", "gzip", "x.tar"},    {"x.TAR.gz", "gzip", "x.TAR"},
        {"app.log.bz2", "bzip2", "app.log"}, {"big.BZ2", "bzip2", "big"},     {"x.tar.bz2", "bzip2", "x.tar"},
        {"logs.tgz", "gzip", "logs.tar"},   {"logs.TAZ", "gzip", "logs.tar"}, {"logs.tbz", "bzip2", "logs.tar"},
        {"logs.tbz2", "bzip2", "logs.tar"}, {"logs.tb2", "bzip2", "logs.tar"}, {"app.log", "", "app.log"},
        {"bundle", "", "bundle"},           {"x.zip", "", "x.zip"},           {"a.gz.log", "", "a.gz.log"},
        {".gz", "", ".gz"},                 {".tar.gz", "gzip", ".tar"},      {"a.g\xC3\xBA", "", "a.g\xC3\xBA"},
        {"/d/app.log.gz", "gzip", "app.log"},
    };
    for (const Case& c : cases)
    {
        const CompressedSuffix* row = FindCompressedSuffix(c.file);
        EXPECT_EQ(row ? row->kind : "", std::string(c.kind)) << c.file;
        EXPECT_EQ(CompressedContentName(boost::filesystem::path(c.file).filename().string()), c.content) << c.file;
        // The kind a row names is one the importer reads.
        if (row) {
            EXPECT_TRUE(ArchiveKindByLabel(row->kind).IsReadable()) << c.file;
        }
    }
}
} // namespace ArchiveKindsTestFile
