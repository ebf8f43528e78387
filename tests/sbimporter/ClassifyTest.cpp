// What a file is, from its name and first bytes.
#include <gtest/gtest.h>

#include <string>

#include "sbimporter/Classify.h"
#include "tests/support/TarBuilder.h"

namespace ClassifyTestFile
{

namespace
{
// A header for "a.log": with the ustar magic, or an old one without it.
std::string TarHeader(bool magic)
{
    testsupport::TarEntry entry;
    entry.name = "a.log";
    entry.magic = magic ? "ustar" : "";
    return testsupport::TarHeader(entry);
}
} // namespace

TEST(Classify, KindByNameAndFirstBytes)
{
    using Kind = FileClass::Kind;
    struct Case
    {
        const char* name;
        std::string head;
        Kind kind;
        const char* label; // of the archive or refused kind; null: none
    };
    const std::string oldTar = TarHeader(false);
    std::string brokenTar = TarHeader(false);
    brokenTar[0] = 'b'; // its checksum no longer holds
    const Case cases[] = {
        {"a.log", "", Kind::Empty, nullptr},
        {"a.zip", "", Kind::Empty, nullptr},
        {"._a.log", std::string("\x00\x05\x16\x07rest", 8), Kind::Metadata, "AppleDouble"},
        {"a.log", std::string("\xFD" "7zXZ\x00 data", 11), Kind::Refused, "xz"},
        {"a.7z", std::string("7z\xBC\xAF\x27\x1C", 6), Kind::Refused, "7z"},
        {"x.log.Z", "\x1F\x9D\x90secret", Kind::Refused, "compress"},
        {"logs.gz", "\x1F\x9D\x90secret", Kind::Refused, "compress"}, // not the gzip its name says
        {"y.log", std::string("\x5D\0\0\x80\0", 5) + std::string(8, '\xFF'), Kind::Refused, "lzma"},
        {"e.log.rar", "Rar!\x1A\x07\x01", Kind::Refused, "RAR"},
        {"a.tar", std::string("MSCF\0\0\0\0", 8), Kind::Refused, "cab"},
        // Text that begins as a magic does, without the bytes that follow it.
        {"m.log", "MSCF opened\n", Kind::Plain, nullptr},
        {"l.log", "LZIP started\n", Kind::Plain, nullptr},
        // By the bytes, whatever the name says.
        {"app.log", "\x1F\x8B\x08", Kind::Archive, "gzip"},
        {"app.zip", "BZh91AY", Kind::Archive, "bzip2"},
        {"b.log", std::string("PK\x05\x06", 4) + std::string(18, '\0'), Kind::Archive, "zip"},
        {"plain", TarHeader(true), Kind::Archive, "tar"},
        // A tar without magic is known by its name and a header that holds.
        {"old.TAR", oldTar, Kind::Archive, "tar"},
        {"old.log", oldTar, Kind::Plain, nullptr},
        {"old.tar", brokenTar, Kind::Misnamed, nullptr},
        // A zip may hold a stub before its entries: the zip layer looks for its end.
        {"a.zip", "text\n", Kind::Archive, "zip"},
        // Named like an archive, bytes of none.
        {"a.GZ", "text\n", Kind::Misnamed, nullptr},
        {"a.tgz", "text\n", Kind::Misnamed, nullptr},
        {"a.bz2", "text\n", Kind::Misnamed, nullptr},
        {"a.tbz", "text\n", Kind::Misnamed, nullptr},
        {"a.Tbz2", "text\n", Kind::Misnamed, nullptr},
        {"a.tb2", "text\n", Kind::Misnamed, nullptr},
        {"a.taz", "text\n", Kind::Misnamed, nullptr},
        {"a.7z", "text\n", Kind::Plain, nullptr},
        {"a.log.gz.txt", "text\n", Kind::Plain, nullptr},
        {"zip", "text\n", Kind::Plain, nullptr},
        {"a.\xC3\xA9gz", "text\n", Kind::Plain, nullptr},
        {"a.log", "text\n", Kind::Plain, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileClass got = Classify(c.name, c.head);
        EXPECT_EQ(got.kind, c.kind);
        if (c.label) {
            ASSERT_NE(got.archive, nullptr);
            EXPECT_STREQ(got.archive->label, c.label);
        } else {
            EXPECT_EQ(got.archive, nullptr);
        }
    }
}
} // namespace ClassifyTestFile
