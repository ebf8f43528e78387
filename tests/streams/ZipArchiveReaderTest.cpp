#include "common/streams/ZipArchiveReader.h"
#include "common/streams/ZipArchiveWriter.h"

#include <boost/iostreams/stream.hpp>

#include "common/streams/GzipStreamDevice.h"
#include "common/streams/SeekableSource.h"
#include "common/streams/StructureBudget.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread/exceptions.hpp>

#include "common/utils/TextUtils.h"
#include "tests/support/CountingStream.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/LayerBudgetsForTests.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RunEnded.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ZipFixtures.h"

namespace ZipArchiveReaderTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

namespace
{
// Sets TZ for its life.
struct TimeZone
{
    explicit TimeZone(const char* tz)
    {
        setenv("TZ", tz, 1);
        tzset();
    }
    ~TimeZone()
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};
} // namespace

class ZipArchiveReaderTest : public ::testing::Test
{
protected:
    // Runs the Python body with `zipfile` imported and `out` naming the new
    // archive; returns its path.
    fs::path MakeZip(const std::string& name, const std::string& body)
    {
        fs::path path = _dir.Path() / name;
        RunPython("import sys, zipfile, io\nout = sys.argv[1]\n" + body, {path.string()});
        return path;
    }
    fs::path Write(const std::string& name, const std::string& bytes)
    {
        fs::path path = _dir.Path() / name;
        WriteFile(path, bytes);
        return path;
    }
    // The archive with a 32-bit field of each named entry, at the offsets
    // given in its directory record and its local header, set to `value`.
    fs::path WithField(const fs::path& zip, std::initializer_list<const char*> entries, size_t inDirectory,
                       size_t inLocalHeader, uint32_t value)
    {
        std::string bytes = ReadFile(zip);
        for (const char* entry : entries)
        {
            Put32(bytes, DirectoryRecordOffset(bytes, entry) + inDirectory, value);
            Put32(bytes, LocalHeaderOffset(bytes, entry) + inLocalHeader, value);
        }
        return Write(zip.filename().string(), bytes);
    }

    TempFolder _dir{"tw-ziplayer"};
};

TEST_F(ZipArchiveReaderTest, ListsEntriesInDirectoryOrder)
{
    fs::path zip = MakeZip("a.zip", R"(
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr(zipfile.ZipInfo("dir/", (2024, 5, 6, 7, 8, 10)), "")
    z.writestr(zipfile.ZipInfo("dir/a.log", (2024, 5, 6, 7, 8, 10)), "x\n" * 1000, zipfile.ZIP_DEFLATED)
    z.writestr(zipfile.ZipInfo("dir/empty.log", (2024, 5, 6, 7, 8, 10)), "")
)");
    for (Open how : kBothWays)
    {
        Opened opened(zip, how);
        std::vector<Listed> listed = ListAll(*opened.archive);
        ASSERT_EQ((std::vector<std::wstring>{L"dir/", L"dir/a.log", L"dir/empty.log"}), Names(listed));
        EXPECT_EQ(2000u, listed[1].size);
        EXPECT_EQ(std::string(2000, 'x').size(), listed[1].data.size());
        EXPECT_EQ(pt::time_from_string("2024-05-06 07:08:10"), listed[1].time);
        EXPECT_EQ(0u, listed[2].size);
        // The end of the list stays the end.
        EXPECT_TRUE(opened.archive->GoToNextFile().Empty());
        EXPECT_TRUE(opened.archive->GoToNextFile().Empty());
    }
}

// Names flagged UTF-8 keep their bad bytes as U+FFFD; names without the flag
// that are not UTF-8 are code page 437, the zip format's default.
TEST_F(ZipArchiveReaderTest, NamesAreDecodedFromUtf8OrCodePage437)
{
    struct Case
    {
        std::string bytes;  // replace the placeholder "QQQ"
        bool utf8Flag;
        std::wstring name;
    };
    const Case cases[] = {
        {"\xC3\xA9_", true, L"\u00E9_.log"},
        {"\xC3\xA9_", false, L"\u00E9_.log"}, // valid UTF-8 without the flag
        {"a\xFF" "b", false, L"a\u00A0b.log"},
        {"a\xFF" "b", true, L"a\uFFFDb.log"},
        {"x\xE2\x82", false, L"x\u0393\u00E9.log"},
        {"\xE2\x82" "d", true, L"\uFFFD\uFFFDd.log"},
        {"\x8E\x84\xE1", false, L"\u00C4\u00E4\u00DF.log"},
        {"\xB0\xDB\xFE", false, L"\u2591\u2588\u25A0.log"},
        {"lo\x01", true, L"lo\x01.log"},
    };
    int i = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(i);
        fs::path zip = MakeZip("n" + std::to_string(i++) + ".zip", R"(
with zipfile.ZipFile(out, "w") as z:
    z.writestr("QQQ.log", "n\n")
    z.writestr("after.log", "after\n")
)");
        std::string bytes = ReadFile(zip);
        for (size_t at : {LocalHeaderOffset(bytes, "QQQ.log"), DirectoryRecordOffset(bytes, "QQQ.log")})
        {
            size_t flags = at + (bytes.compare(at, 4, "PK\x01\x02") == 0 ? 8 : 6);
            size_t name = at + (bytes.compare(at, 4, "PK\x01\x02") == 0 ? 46 : 30);
            bytes.replace(name, 3, c.bytes);
            Put16(bytes, flags, static_cast<uint16_t>(c.utf8Flag ? (Get16(bytes, flags) | 0x800)
                                                                  : (Get16(bytes, flags) & ~0x800)));
        }
        Write("n.zip", bytes);
        for (Open how : kBothWays)
        {
            Opened opened(_dir.Path() / "n.zip", how);
            std::vector<Listed> listed = ListAll(*opened.archive);
            ASSERT_EQ(2u, listed.size());
            EXPECT_EQ(c.name, listed[0].name);
            EXPECT_EQ("n\n", listed[0].data);
            EXPECT_EQ("after\n", listed[1].data);
        }
    }
}

TEST_F(ZipArchiveReaderTest, TimesAreLocalTimesMadeUtc)
{
    struct Case
    {
        const char* tz;
        const char* stored;
        const char* utc;
    };
    const Case cases[] = {
        {"UTC", "(2024, 7, 1, 12, 0, 0)", "2024-07-01 12:00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "(2024, 7, 1, 12, 0, 0)", "2024-07-01 10:00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "(2024, 1, 15, 12, 0, 0)", "2024-01-15 11:00:00"},
        // The earliest DOS time marks a missing time: never shifted.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "(1980, 1, 1, 0, 0, 0)", "1980-01-01 00:00:00"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "(1980, 1, 1, 0, 0, 2)", "1979-12-31 23:00:02"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.tz) + " " + c.stored);
        fs::path zip = MakeZip("t.zip", std::string("with zipfile.ZipFile(out, 'w') as z:\n"
                                                    "    z.writestr(zipfile.ZipInfo('t.log', ") +
                                            c.stored + "), 'x')\n");
        TimeZone tz(c.tz);
        Opened opened(zip, Open::OnStream);
        EXPECT_EQ(pt::time_from_string(c.utc), opened.archive->GoToFirstFile().ModificationTime());
    }
}

// An entry whose stored date is no calendar date fails alone; the listing goes on.
// A stored date or time that is none gives an entry without a time, read
// like any other.
TEST_F(ZipArchiveReaderTest, EntriesWithoutAValidDateHaveNoTime)
{
    struct Case
    {
        uint16_t date;
        uint16_t time;
    };
    const uint16_t noon = 12 << 11;
    const Case cases[] = {
        {DosDate(2024, 1, 0), noon}, {0, 0},     {DosDate(2024, 0, 5), noon}, {DosDate(2024, 13, 5), noon},
        {DosDate(2023, 2, 29), noon}, {DosDate(2024, 5, 6), 25 << 11}, {DosDate(2024, 5, 6), 60 << 5},
        {DosDate(2024, 5, 6), 30},
    };
    fs::path zip = MakeZip("d.zip", R"(
with zipfile.ZipFile(out, "w") as z:
    for n in ("a.log", "bad.log", "c.log"):
        z.writestr(zipfile.ZipInfo(n, (2024, 5, 6, 7, 8, 10)), n)
)");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.date) + " " + std::to_string(c.time));
        std::string bytes = ReadFile(zip);
        Put16(bytes, DirectoryRecordOffset(bytes, "bad.log") + 12, c.time);
        Put16(bytes, DirectoryRecordOffset(bytes, "bad.log") + 14, c.date);
        fs::path patched = Write("patched.zip", bytes);
        for (Open how : kBothWays)
        {
            Opened opened(patched, how);
            std::vector<Listed> listed = ListAll(*opened.archive);
            ASSERT_EQ(3u, listed.size());
            EXPECT_EQ("a.log", listed[0].data);
            EXPECT_EQ(L"bad.log", listed[1].name);
            EXPECT_EQ("", listed[1].error);
            EXPECT_EQ("bad.log", listed[1].data);
            EXPECT_TRUE(listed[1].time.is_not_a_date_time());
            EXPECT_FALSE(listed[2].time.is_not_a_date_time());
            EXPECT_EQ("c.log", listed[2].data);
        }
    }
    // The last valid values still give a time.
    std::string bytes = ReadFile(zip);
    Put16(bytes, DirectoryRecordOffset(bytes, "bad.log") + 12, static_cast<uint16_t>((23 << 11) | (59 << 5) | 29));
    Put16(bytes, DirectoryRecordOffset(bytes, "bad.log") + 14, DosDate(2024, 2, 29));
    Opened opened(Write("patched.zip", bytes), kBothWays[0]);
    EXPECT_FALSE(ListAll(*opened.archive)[1].time.is_not_a_date_time());
}

TEST_F(ZipArchiveReaderTest, OpenFailures)
{
    fs::path empty = Write("empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    fs::path notZip = Write("not.zip", "not a zip\n");
    fs::path zeroBytes = Write("zero.zip", "");
    fs::path hidden = Write("hidden.zip", ReadFile(MakeZip("h.zip", "zipfile.ZipFile(out, 'w').writestr('a', 'a')")) +
                                              std::string(70000, 'x'));
    fs::path missing = _dir.Path() / "missing.zip";
    const std::string noEnd = " Error: no end of central directory record in its last 65,557 bytes.";
    struct Case
    {
        fs::path path;
        Open how;
        std::string error;
    };
    const Case cases[] = {
        {notZip, Open::OnStream, "Cannot open zip file on given stream." + noEnd},
        {notZip, Open::ByPath, "Cannot open file " + notZip.string() + "." + noEnd},
        {zeroBytes, Open::OnStream, "Cannot open zip file on given stream." + noEnd},
        {zeroBytes, Open::ByPath, "Cannot open file " + zeroBytes.string() + "." + noEnd},
        // The end record lies further than a comment can reach from the end.
        {hidden, Open::OnStream, "Cannot open zip file on given stream." + noEnd},
        {missing, Open::ByPath, "Cannot open file " + missing.string() + ". Error: No such file or directory"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path.string());
        errno = ENOTTY; // a stale error number is never reported
        EXPECT_EQ(c.error, ErrorOf<std::exception>([&] { Opened opened(c.path, c.how); }));
    }
    // An archive without entries opens, and has no first file.
    for (Open how : kBothWays)
    {
        Opened opened(empty, how);
        EXPECT_EQ(0u, opened.archive->GetEntryCount());
        EXPECT_EQ("Cannot seek to first file in zip.", ErrorOf<std::exception>([&] { opened.archive->GoToFirstFile(); }));
        EXPECT_TRUE(opened.archive->GoToNextFile().Empty());
    }
}

// The layer reads the directory's offset from the end record itself.
TEST_F(ZipArchiveReaderTest, CentralDirectoryOffsetAsRecorded)
{
    fs::path plain = MakeZip("plain.zip", R"(
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("first.log", "first\n")
    z.writestr("last.log", "last\n" * 100)
)");
    fs::path many = MakeZip("many.zip", R"(
with zipfile.ZipFile(out, "w") as z:
    z.writestr("first.log", "first\n")
    for i in range(65538):
        z.writestr("f%d" % i, "")
    z.writestr("last.log", "last\n")
)");
    fs::path leading = Write("leading.zip", std::string(1900, '#') + ReadFile(plain));
    struct Case
    {
        fs::path path;
        uint64_t entries;
        uint64_t recorded; // what the end record says
    };
    auto recordedOffset = [](const std::string& bytes) -> uint64_t {
        size_t end = EndRecordOffset(bytes);
        uint32_t offset = Get32(bytes, end + 16);
        if (offset != 0xFFFFFFFF)
            return offset;
        size_t zip64 = bytes.rfind(std::string("PK\x06\x06", 4));
        return Get32(bytes, zip64 + 48) | (static_cast<uint64_t>(Get32(bytes, zip64 + 52)) << 32);
    };
    const Case cases[] = {
        {plain, 2, recordedOffset(ReadFile(plain))},
        {many, 65540, recordedOffset(ReadFile(many))},
        {leading, 2, recordedOffset(ReadFile(plain))},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(std::string("PK\x05\x06", 4), ReadFile(c.path).substr(EndRecordOffset(ReadFile(c.path)), 4));
        for (Open how : kBothWays)
        {
            Opened opened(c.path, how);
            EXPECT_EQ(c.recorded, opened.archive->GetCentralDirOffset());
            std::vector<Listed> listed = ListAll(*opened.archive);
            ASSERT_EQ(c.entries, listed.size());
            EXPECT_EQ("first\n", listed.front().data);
            EXPECT_EQ(L"last.log", listed.back().name);
            EXPECT_EQ(listed.back().size, listed.back().data.size());
        }
    }
}

// zip64 entries: Info-ZIP's -fz, Python's forced zip64, and an archive whose
// second entry lies beyond 4 GiB (a sparse file: no disk is used for the gap).
TEST_F(ZipArchiveReaderTest, Zip64Entries)
{
    Write("src/a.log", std::string(5000, 'a') + "\n");
    ASSERT_EQ(0, RunProgram({"zip", "-q", "-fz", "fz.zip", "a.log"}, (_dir.Path() / "src").string()));
    fs::path forced = MakeZip("forced.zip", R"(
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("a.log", "w", force_zip64=True) as f:
        f.write(b"a" * 5000 + b"\n")
)");
    for (const fs::path& zip : {_dir.Path() / "src/fz.zip", forced})
    {
        for (Open how : kBothWays)
        {
            Opened opened(zip, how);
            std::vector<Listed> listed = ListAll(*opened.archive);
            ASSERT_EQ(1u, listed.size()) << zip;
            EXPECT_EQ(5001u, listed[0].size);
            EXPECT_EQ(std::string(5000, 'a') + "\n", listed[0].data);
        }
    }

    // Entry "big" of 4.5 GiB (never read) and entry "b.log" behind it.
    fs::path sparse = _dir.Path() / "sparse.zip";
    RunPython(R"(
import struct, sys, zlib, zipfile
big = 9 << 29
data = b"hello beyond 4 GiB\n"
when = (0x6000, 0x58A6)
def local(name, size, crc, extra):
    sizes = (0xFFFFFFFF, 0xFFFFFFFF) if extra else (size, size)
    return struct.pack("<IHHHHHIIIHH", 0x04034b50, 45, 0, 0, *when, crc, *sizes, len(name), len(extra)) + name + extra
def central(name, sizes, crc, offset, extra):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 45, 45, 0, 0, *when, crc, *sizes, len(name), len(extra),
                       0, 0, 0, 0, offset) + name + extra
out = open(sys.argv[1], "wb")
out.write(local(b"big", big, 0, struct.pack("<HHQQ", 1, 16, big, big)))
out.seek(out.tell() + big)
second = out.tell()
out.write(local(b"b.log", len(data), zlib.crc32(data), b"") + data)
cd = out.tell()
out.write(central(b"big", (0xFFFFFFFF, 0xFFFFFFFF), 0, 0, struct.pack("<HHQQ", 1, 16, big, big)))
out.write(central(b"b.log", (len(data), len(data)), zlib.crc32(data), 0xFFFFFFFF, struct.pack("<HHQ", 1, 8, second)))
cdsize = out.tell() - cd
z64 = out.tell()
out.write(struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, 2, 2, cdsize, cd))
out.write(struct.pack("<IIQI", 0x07064b50, 0, z64, 1))
out.write(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 2, 2, cdsize, 0xFFFFFFFF, 0))
out.close()
assert zipfile.ZipFile(sys.argv[1]).read("b.log") == data
)",
              {sparse.string()});
    RunAllowances allowances;
    ZipArchiveReader archive(sparse, allowances);
    ZipEntryInfo big = archive.GoToFirstFile();
    EXPECT_EQ(L"big", big.Name());
    EXPECT_EQ(9ull << 29, big.Size());
    big.Release();
    ZipEntryInfo second = archive.GoToNextFile();
    ASSERT_FALSE(second.Empty());
    unsigned char buffer[100];
    int n = second.Read(buffer, sizeof buffer);
    EXPECT_EQ("hello beyond 4 GiB\n", std::string(reinterpret_cast<char*>(buffer), n));
}

// Entries the library decompresses are delivered decompressed; encrypted
// entries and unknown methods fail alone, before anything is read.
TEST_F(ZipArchiveReaderTest, MethodsAndEncryption)
{
    fs::path zip = MakeZip("m.zip", R"(
text = "line of text\n" * 500
with zipfile.ZipFile(out, "w") as z:
    z.writestr("stored.log", text, zipfile.ZIP_STORED)
    z.writestr("deflated.log", text, zipfile.ZIP_DEFLATED)
    z.writestr("bzip2.log", text, zipfile.ZIP_BZIP2)
    z.writestr("ppmd.log", text, zipfile.ZIP_STORED)
    z.writestr("last.log", text, zipfile.ZIP_DEFLATED)
)");
    std::string bytes = ReadFile(zip);
    Put16(bytes, DirectoryRecordOffset(bytes, "ppmd.log") + 10, 98);
    Put16(bytes, LocalHeaderOffset(bytes, "ppmd.log") + 8, 98);
    zip = Write("m.zip", bytes);
    std::string text;
    for (int i = 0; i < 500; ++i)
        text += "line of text\n";
    for (Open how : kBothWays)
    {
        Opened opened(zip, how);
        std::vector<Listed> listed = ListAll(*opened.archive);
        ASSERT_EQ(5u, listed.size());
        EXPECT_EQ(text, listed[0].data);
        EXPECT_EQ(text, listed[1].data);
        EXPECT_EQ(text, listed[2].data);
        EXPECT_EQ("Cannot open file in zip. (compression method 98 is not supported)", listed[3].error);
        EXPECT_EQ(L"ppmd.log", listed[3].name);
        EXPECT_EQ(text, listed[4].data);
    }

    // Info-ZIP's traditional encryption, stored and deflated.
    Write("src/plain.log", "plain text\n");
    Write("src/secret.log", "secret text\n");
    Write("src/secret2.log", std::string(3000, 's'));
    const std::string dir = (_dir.Path() / "src").string();
    ASSERT_EQ(0, RunProgram({"zip", "-q", "enc.zip", "plain.log"}, dir));
    ASSERT_EQ(0, RunProgram({"zip", "-q", "-0", "-P", "pw", "enc.zip", "secret.log"}, dir));
    ASSERT_EQ(0, RunProgram({"zip", "-q", "-P", "pw", "enc.zip", "secret2.log"}, dir));
    for (Open how : kBothWays)
    {
        Opened opened(_dir.Path() / "src/enc.zip", how);
        std::vector<Listed> listed = ListAll(*opened.archive);
        ASSERT_EQ(3u, listed.size());
        EXPECT_EQ("plain text\n", listed[0].data);
        EXPECT_EQ("Cannot open file in zip. (the entry is encrypted)", listed[1].error);
        EXPECT_EQ("Cannot open file in zip. (the entry is encrypted)", listed[2].error);
    }
}

// A record the zip library cannot use ends the listing there, with the
// number of entries listed; a broken local header fails its entry alone.
TEST_F(ZipArchiveReaderTest, DamagedDirectoryAndHeaders)
{
    fs::path zip = MakeZip("c.zip", R"(
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for n in ("a.log", "b.log", "c.log"):
        z.writestr(n, n * 100)
)");
    const std::string bytes = ReadFile(zip);
    struct Case
    {
        const char* name;
        std::function<void(std::string&)> damage;
        std::vector<std::wstring> names;
        std::vector<std::string> errors;
        std::string listingError;
    };
    const std::string afterOne = "The central directory breaks off after 1 of its 3 entries.";
    const Case cases[] = {
        {"second directory record's signature", [](std::string& b) { b[DirectoryRecordOffset(b, "b.log")] = 'X'; },
         {L"a.log"}, {""}, afterOne},
        {"second directory record's name runs past the directory",
         [](std::string& b) { Put16(b, DirectoryRecordOffset(b, "b.log") + 28, 60000); }, {L"a.log"}, {""}, afterOne},
        // A field out of range spoils its own entry at most: a size is not
        // needed to read a deflated entry, whatever its local header holds.
        {"second record's size 0xFFFFFFFF without zip64 data",
         [](std::string& b) { Put32(b, DirectoryRecordOffset(b, "b.log") + 24, 0xFFFFFFFF); },
         {L"a.log", L"b.log", L"c.log"}, {"", "", ""}, ""},
        {"second record's sizes 0xFFFFFFFF, its local header's CRC differs",
         [](std::string& b) {
             Put32(b, DirectoryRecordOffset(b, "b.log") + 20, 0xFFFFFFFF);
             Put32(b, LocalHeaderOffset(b, "b.log") + 14, 7);
         },
         {L"a.log", L"b.log", L"c.log"}, {"", "", ""}, ""},
        // The data is read by its local header's method, whatever the
        // directory says.
        {"second record's method shrink over a deflate local header",
         [](std::string& b) { Put16(b, DirectoryRecordOffset(b, "b.log") + 10, 1); }, {L"a.log", L"b.log", L"c.log"},
         {"", "", ""}, ""},
        {"second record's method stored over a deflate local header",
         [](std::string& b) { Put16(b, DirectoryRecordOffset(b, "b.log") + 10, 0); }, {L"a.log", L"b.log", L"c.log"},
         {"", "", ""}, ""},
        // Unless the local header's is one not read here and the
        // directory's is: then the directory's, the check value deciding.
        {"second local header's method shrink",
         [](std::string& b) { Put16(b, LocalHeaderOffset(b, "b.log") + 8, 1); }, {L"a.log", L"b.log", L"c.log"},
         {"", "", ""}, ""},
        {"third record's offset 0xFFFFFFFF without zip64 data",
         [](std::string& b) { Put32(b, DirectoryRecordOffset(b, "c.log") + 42, 0xFFFFFFFF); }, {L"a.log", L"b.log", L"c.log"},
         {"", "", "Cannot open file in zip. (its directory record holds a size or offset of 0xFFFFFFFF without zip64 data)"},
         ""},
        {"a comment ending exactly at the file's end",
         [](std::string& b) {
             Put16(b, EndRecordOffset(b) + 20, 364);
             b += std::string(364, 'c');
         },
         {L"a.log", L"b.log", L"c.log"}, {"", "", ""}, ""},
        {"end record announces more entries",
         [](std::string& b) {
             Put16(b, EndRecordOffset(b) + 8, 5);
             Put16(b, EndRecordOffset(b) + 10, 5);
         },
         {L"a.log", L"b.log", L"c.log"}, {"", "", ""}, "The central directory breaks off after 3 of its 5 entries."},
        {"first directory record", [](std::string& b) { b[DirectoryRecordOffset(b, "a.log") + 1] = 'X'; }, {}, {}, ""},
        // Cut, its end record kept: said as a cut directory.
        {"the directory cut inside its second record",
         [](std::string& b) {
             const size_t from = DirectoryRecordOffset(b, "b.log") + 20;
             b.erase(from, EndRecordOffset(b) - from);
         },
         {L"a.log"}, {""}, afterOne},
        {"the directory cut inside its first record",
         [](std::string& b) {
             const size_t from = DirectoryRecordOffset(b, "a.log") + 20;
             b.erase(from, EndRecordOffset(b) - from);
         },
         {}, {}, ""},
        {"second local header", [](std::string& b) { b[LocalHeaderOffset(b, "b.log")] = 'X'; },
         {L"a.log", L"b.log", L"c.log"}, {"", "Cannot open file in zip. (the local header is damaged)", ""}, ""},
        {"a fake end record in the comment",
         [](std::string& b) {
             std::string fake = std::string("PK\x05\x06", 4) + std::string(8, '\x07') + std::string(10, '\x7F');
             Put16(b, EndRecordOffset(b) + 20, static_cast<uint16_t>(fake.size() + 4));
             b += "note" + fake;
         },
         {L"a.log", L"b.log", L"c.log"}, {"", "", ""}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string damaged = bytes;
        c.damage(damaged);
        fs::path path = Write("damaged.zip", damaged);
        for (Open how : kBothWays)
        {
            Opened opened(path, how);
            if (c.names.empty())
            {
                EXPECT_EQ("Cannot seek to first file in zip. The central directory breaks off after 0 of its 3 entries.",
                          ErrorOf<std::exception>([&] { opened.archive->GoToFirstFile(); }));
                continue;
            }
            std::string listingError;
            std::vector<Listed> listed = ListAll(*opened.archive, &listingError);
            EXPECT_EQ(c.listingError, listingError);
            EXPECT_EQ(c.listingError, opened.archive->GetDirectoryDamage());
            EXPECT_TRUE(opened.archive->GoToNextFile().Empty()); // said once
            ASSERT_EQ(c.names, Names(listed));
            for (size_t i = 0; i < listed.size(); ++i)
            {
                EXPECT_EQ(c.errors[i], listed[i].error);
                if (c.errors[i].empty())
                {
                    EXPECT_EQ(100 * listed[i].name.size(), listed[i].data.size());
                    EXPECT_EQ("", listed[i].closed);
                }
            }
        }
    }
}

// A local header whose method is one not read here, over a directory record
// whose method is: the entry is read by the directory's, and its check value
// decides (the data delivered either way); data that is not what the
// directory's method reads ends at damage. The local header's method stays
// where the directory's is not read either, or where the local header says
// the entry is encrypted.
TEST_F(ZipArchiveReaderTest, DirectorysMethodWhereTheLocalHeadersIsNotRead)
{
    const fs::path zip = MakeZip("u.zip", R"(
with zipfile.ZipFile(out, "w") as z:
    z.writestr("d.log", "line of text\n" * 500, zipfile.ZIP_DEFLATED)
    z.writestr("s.log", "line of text\n" * 500, zipfile.ZIP_STORED)
)");
    const std::string bytes = ReadFile(zip);
    std::string text;
    for (int i = 0; i < 500; ++i)
        text += "line of text\n";
    const std::string unread = "Cannot open file in zip. (compression method 99 is not supported)";
    struct Case
    {
        const char* name;
        const char* entry;
        uint16_t local, listed; // the methods of its local header and its directory record
        uint16_t localFlags;
        bool crcHolds;
        std::string data;
        std::string error;  // opening it
        std::string closed; // what closing it says begins so
    };
    const Case cases[] = {
        {"AES's number over deflate", "d.log", 99, 8, 0, true, text, "", ""},
        {"shrink over deflate", "d.log", 1, 8, 0, true, text, "", ""},
        {"AES's number over stored", "s.log", 99, 0, 0, true, text, "", ""},
        {"AES's number over deflate, the check value fails", "d.log", 99, 8, 0, false, text, "",
         "Cannot close file in zip. Error: crc error"},
        {"AES's number over deflate, the data stored", "s.log", 99, 8, 0, true, "", "",
         "Cannot read from file in zip. Error: "},
        {"AES's number over bzip2, the data deflated", "d.log", 99, 12, 0, true, "", "",
         "Cannot read from file in zip. Error: "},
        {"AES's number over a method not read either", "d.log", 99, 98, 0, true, "", unread, ""},
        {"AES's number, encrypted, over deflate", "d.log", 99, 8, 1, true, "", unread, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string patched = bytes;
        const size_t local = LocalHeaderOffset(patched, c.entry), record = DirectoryRecordOffset(patched, c.entry);
        Put16(patched, local + 6, c.localFlags);
        Put16(patched, local + 8, c.local);
        Put16(patched, record + 10, c.listed);
        if (!c.crcHolds)
        {
            Put32(patched, local + 14, 0x12345678);
            Put32(patched, record + 16, 0x12345678);
        }
        const fs::path path = Write("patched.zip", patched);
        for (Open how : kBothWays)
        {
            Opened opened(path, how);
            const std::vector<Listed> listed = ListAll(*opened.archive);
            ASSERT_EQ(2u, listed.size());
            for (const Listed& entry : listed)
            {
                const bool patchedOne = entry.name == misc::Utf8ToWide(c.entry);
                EXPECT_EQ(patchedOne ? c.data : text, entry.data) << misc::WideToUtf8(entry.name);
                EXPECT_EQ(patchedOne ? c.error : "", entry.error);
                EXPECT_EQ(0u, entry.closed.rfind(patchedOne ? c.closed : "", 0)) << entry.closed;
                EXPECT_EQ(patchedOne && !c.closed.empty(), !entry.closed.empty()) << entry.closed;
            }
        }
    }
}

// The CRC is checked by the read that meets an entry's end; closing reads
// nothing and never fails: a folder entry with a wrong CRC closes open, a
// file read to its end closes with its check failed, and a released record
// only logs it.
TEST_F(ZipArchiveReaderTest, CrcMismatch)
{
    fs::path zip = MakeZip("crc.zip", R"(
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("dir/", "")
    z.writestr("a.log", "a" * 5000)
    z.writestr("b.log", "b" * 5000)
)");
    zip = WithField(zip, {"dir/", "a.log", "b.log"}, 16, 14, 0x12345678); // the CRC
    for (Open how : kBothWays)
    {
        Opened opened(zip, how);
        opened.archive->GoToFirstFile().Detach();
        const ZipEntryOutcome folder = opened.archive->CloseCurrentFile();
        EXPECT_EQ(folder.verdict, ZipEntryStream::Verdict::Open);
        EXPECT_FALSE(folder.Failed());
        ZipEntryInfo file = opened.archive->GoToNextFile();
        unsigned char buffer[8192];
        EXPECT_EQ(5000, file.Read(buffer, sizeof buffer)); // every byte is delivered
        EXPECT_EQ(0, file.Read(buffer, sizeof buffer));
        EXPECT_EQ(opened.archive->CurrentVerdict(), ZipEntryStream::Verdict::CheckFailed);
        const ZipEntryOutcome outcome = file.Finish();
        EXPECT_EQ(outcome.verdict, ZipEntryStream::Verdict::CheckFailed);
        EXPECT_EQ(outcome.text, "Cannot close file in zip. Error: crc error");
        LogCapture log;
        {
            ZipEntryInfo released = opened.archive->GoToNextFile();
            EXPECT_EQ(5000, released.Read(buffer, sizeof buffer));
            EXPECT_EQ(0, released.Read(buffer, sizeof buffer));
        }
        EXPECT_TRUE(log.Has(Logger::trace, L"Cannot close file in zip. Error: crc error Entry: \"b.log\""));
    }
}

// An entry declared smaller than its data: a deflated one is read to its
// stream's end, its CRC holding; a stored one, whose size only its records
// give, delivers that size and its CRC fails on those bytes. Finish gives
// the failure instead of a log record.
TEST_F(ZipArchiveReaderTest, EntryDeclaredSmallerThanItsData)
{
    fs::path zip = MakeZip("small.zip", R"(
with zipfile.ZipFile(out, "w") as z:
    z.writestr("stored.log", "s" * 5000, zipfile.ZIP_STORED)
    z.writestr("deflated.log", "d" * 5000, zipfile.ZIP_DEFLATED)
)");
    zip = WithField(zip, {"stored.log", "deflated.log"}, 24, 22, 3000); // the uncompressed size
    zip = WithField(zip, {"stored.log"}, 20, 18, 3000);                 // and the stored one's compressed size
    struct Case
    {
        int delivered;
        const char* finished;
    };
    const Case cases[] = {{3000, "Cannot close file in zip. Error: crc error"}, {5000, ""}};
    for (Open how : kBothWays)
    {
        Opened opened(zip, how);
        for (int i = 0; i < 2; ++i)
        {
            ZipEntryInfo file = i == 0 ? opened.archive->GoToFirstFile() : opened.archive->GoToNextFile();
            SCOPED_TRACE(misc::WideToUtf8(file.Name()));
            EXPECT_EQ(3000u, file.Size());
            unsigned char buffer[8192];
            int total = 0;
            while (const int got = file.Read(buffer, static_cast<int>(sizeof buffer)))
                total += got;
            EXPECT_EQ(total, cases[i].delivered);
            EXPECT_EQ(file.Finish().text, cases[i].finished);
            EXPECT_EQ(file.Finish().text, "");
        }
    }
}

TEST_F(ZipArchiveReaderTest, ReopenStartsOver)
{
    // Data descriptors: written by Python to a stream it cannot seek.
    fs::path zip = MakeZip("dd.zip", R"(
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with open(out, "wb") as f:
    with zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("logs\\a.log", bytes(range(256)) * 300)
)");
    std::string bytes = ReadFile(zip);
    ASSERT_TRUE(Get16(bytes, LocalHeaderOffset(bytes, "logs\\a.log") + 6) & 0x8) << "no data descriptor";
    for (Open how : kBothWays)
    {
        Opened opened(zip, how);
        ZipEntryInfo entry = opened.archive->GoToFirstFile();
        EXPECT_EQ(L"logs\\a.log", entry.Name());
        std::vector<unsigned char> first(76800), second(76800);
        int n1 = 0, n2 = 0, n;
        while ((n = entry.Read(first.data() + n1, 1000)) > 0)
            n1 += n;
        EXPECT_EQ(76800u, entry.Delivered());
        entry.Reopen();
        EXPECT_EQ(0u, entry.Delivered());
        while ((n = entry.Read(second.data() + n2, 3000)) > 0)
            n2 += n;
        EXPECT_EQ(76800, n1);
        EXPECT_EQ(first, second);
    }
}

// An interruption thrown while the zip library reads the outer stream is
// carried across the library and thrown again by the layer.
TEST_F(ZipArchiveReaderTest, InterruptionCrossesTheLibrary)
{
    fs::path zip = MakeZip("big.zip", R"(
import random
random.seed(3)
with zipfile.ZipFile(out, "w") as z:
    z.writestr("big.log", random.randbytes(12 << 20))
)");
    InterruptingStreambuf buffer(ReadFile(zip));
    std::istream outer(&buffer);
    outer.exceptions(std::ios::badbit);
    RunAllowances allowances;
    ZipArchiveReader archive(outer, allowances, ZipEntryOrder::Directory, OutermostLayer(allowances));
    ZipEntryInfo entry = archive.GoToFirstFile();
    std::vector<unsigned char> data(1 << 20);
    EXPECT_EQ(1 << 20, entry.Read(data.data(), 1 << 20)); // from the head block and the stream
    buffer.armed = true;
    bool interrupted = false;
    try
    {
        for (int i = 0; i < 12; ++i)
            entry.Read(data.data(), 1 << 20);
    }
    catch (const boost::thread_interrupted&)
    {
        interrupted = true;
    }
    EXPECT_TRUE(interrupted);
}

// A record the listing has moved past neither reads nor closes the entry
// that is current now.
TEST_F(ZipArchiveReaderTest, StaleRecordLeavesTheCurrentEntryAlone)
{
    fs::path zip = MakeZip("s.zip", R"(
with zipfile.ZipFile(out, "w") as z:
    z.writestr("a.log", "a")
    z.writestr("b.log", "b")
)");
    RunAllowances allowances;
    ZipArchiveReader archive(zip, allowances);
    ZipEntryInfo first = archive.GoToFirstFile();
    ZipEntryInfo second = archive.GoToNextFile();
    unsigned char c = 0;
    EXPECT_EQ("Cannot read from file in zip.", ErrorOf<std::exception>([&] { first.Read(&c, 1); }));
    first.Release();
    EXPECT_EQ(1, second.Read(&c, 1));
    EXPECT_EQ('b', c);
}

// What the writer writes, the reader and Python read back: names, bytes,
// methods and times.
TEST_F(ZipArchiveReaderTest, WriterRoundTrip)
{
    const fs::path path = _dir.Path() / "w.zip";
    const std::string big(100000, 'w');
    {
        ZipArchiveWriter writer(path);
        writer.OpenNewFile(L"caf\u00e9/a.log", pt::time_from_string("2024-05-06 07:08:10"));
        writer.WriteInFile(big.data(), big.size());
        writer.WriteInFile("", 0);
        writer.SetCompressionLevel(0);
        writer.OpenNewFile(L"stored.log", pt::time_from_string("1980-01-01 00:00:00"));
        writer.WriteInFile("stored\n", 7);
        writer.OpenNewFile(L"empty.log", pt::time_from_string("2001-02-03 04:05:06"));
        writer.Close();
    }
    Opened opened(path, Open::ByPath);
    std::vector<Listed> listed = ListAll(*opened.archive);
    ASSERT_EQ(3u, listed.size());
    EXPECT_EQ(L"caf\u00e9/a.log", listed[0].name);
    EXPECT_EQ(big, listed[0].data);
    EXPECT_EQ(pt::time_from_string("2024-05-06 07:08:10"), listed[0].time);
    EXPECT_EQ("stored\n", listed[1].data);
    EXPECT_EQ(pt::time_from_string("1980-01-01 00:00:00"), listed[1].time);
    EXPECT_EQ(0u, listed[2].size);
    RunPython(R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
i = z.infolist()
assert [x.filename for x in i] == ["caf\u00e9/a.log", "stored.log", "empty.log"], i
assert i[0].compress_type == zipfile.ZIP_DEFLATED and i[1].compress_type == zipfile.ZIP_STORED, i
assert i[0].flag_bits & 0x800
assert z.read("stored.log") == b"stored\n"
assert z.testzip() is None
)",
              {path.string()});
    // The archive is written when it is closed.
    EXPECT_EQ("Cannot close zip file. Error: zip error code -1", ErrorOf<std::exception>([&] {
                  ZipArchiveWriter writer(_dir.Path() / "no/such/w.zip");
                  writer.OpenNewFile(L"a.log", pt::time_from_string("2024-05-06 07:08:10"));
                  writer.WriteInFile("a", 1);
                  writer.Close();
              }));
    WriteFile(_dir.Path() / "not.zip", "not a zip\n");
    EXPECT_EQ("Cannot create zip file " + (_dir.Path() / "not.zip").string() + ". Error: bad zip file",
              ErrorOf<std::exception>([&] { ZipArchiveWriter writer(_dir.Path() / "not.zip", true); }));
}

namespace
{
// Python that writes zip files record by record: local(name, data[, method,
// raw]) is a local header with its data, central(...) a directory record
// pointing at an offset, finish(body, records) the whole archive.
const char* const kZipRecords = R"(
import struct, zlib
def local(name, data, method=0, raw=None):
    raw = data if raw is None else raw
    return struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, method, 0, 0x21, zlib.crc32(data), len(raw), len(data),
                       len(name), 0) + name + raw
def central(name, data, offset, method=0, csize=None, usize=None):
    csize = len(data) if csize is None else csize
    usize = len(data) if usize is None else usize
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, 0, method, 0, 0x21, zlib.crc32(data), csize,
                       usize, len(name), 0, 0, 0, 0, 0, offset) + name
def finish(body, records):
    d = b"".join(records)
    return body + d + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(records), len(records), len(d), len(body), 0)
inner = local(b"inner.log", b"inner\n")
)";
} // namespace

// An entry's bytes run from its data's start up to the next local header the
// directory lists, or up to the directory: its stream is read there and its
// real end learnt while it is read, whatever size its records declare (too
// large, too small, 0), in any order. Data that does not end within those
// bytes ends at their limit, which closing the entry says; an entry listed
// again under a local header read before in the pass is refused, no damage.
TEST_F(ZipArchiveReaderTest, EachEntryIsReadWithinItsSpan)
{
    const std::string body = R"(
A = b"".join(b"a line %02d\n" % i for i in range(1, 21))
B = b"".join(b"b line %02d\n" % i for i in range(1, 21))
def deflate(data, level=9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()
rawA = deflate(A)
deflated = local(b"a.log", A, 8, rawA)
stored = local(b"a.log", A)
b = local(b"b.log", B)
)";
    const std::string overrunNext = "Cannot read from file in zip. Error: its data runs on past offset ";
    struct Expected
    {
        const char* name;
        std::string data;   // "A", "B": the 20 lines, "A170": their first 170 bytes, "*": any; else as it is
        std::string closed; // what closing it says, "" for nothing
        bool refused;
    };
    const auto lines = [](const std::string& letter) {
        std::string text;
        for (int k = 1; k <= 20; ++k)
            text += letter + " line " + (k < 10 ? "0" : "") + std::to_string(k) + "\n";
        return text;
    };
    struct Case
    {
        const char* name;
        const char* records; // sets out_bytes
        std::vector<Expected> entries;
    };
    const std::string aWhole = "A", bWhole = "B";
    const Case cases[] = {
        {"a deflated entry's size one byte too large",
         "out_bytes = finish(deflated + b, [central(b'a.log', A, 0, 8, len(rawA) + 1), central(b'b.log', B, "
         "len(deflated))])",
         {{"a.log", aWhole, "", false}, {"b.log", bWhole, "", false}}},
        {"a stored entry's size one byte too large",
         "out_bytes = finish(stored + b, [central(b'a.log', A, 0, 0, len(A) + 1), central(b'b.log', B, len(stored))])",
         {{"a.log", aWhole, "", false}, {"b.log", bWhole, "", false}}},
        {"a deflated entry's size running into the next entry's data",
         "out_bytes = finish(deflated + b, [central(b'a.log', A, 0, 8, len(rawA) + 70), central(b'b.log', B, "
         "len(deflated))])",
         {{"a.log", aWhole, "", false}, {"b.log", bWhole, "", false}}},
        {"that entry listed second",
         "out_bytes = finish(deflated + b, [central(b'b.log', B, len(deflated)), central(b'a.log', A, 0, 8, "
         "len(rawA) + 70)])",
         {{"b.log", bWhole, "", false}, {"a.log", aWhole, "", false}}},
        {"a deflated entry declared smaller than its data, compressed and uncompressed",
         "out_bytes = finish(deflated + b, [central(b'a.log', A, 0, 8, 10, 30), central(b'b.log', B, len(deflated))])",
         {{"a.log", aWhole, "", false}, {"b.log", bWhole, "", false}}},
        {"sizes of 0 in the directory, deflated",
         "out_bytes = finish(deflated + b, [central(b'a.log', A, 0, 8, 0, 0), central(b'b.log', B, len(deflated))])",
         {{"a.log", aWhole, "", false}, {"b.log", bWhole, "", false}}},
        {"sizes of 0 in the directory, stored: the local header's",
         "out_bytes = finish(stored + b, [central(b'a.log', A, 0, 0, 0, 0), central(b'b.log', B, len(stored))])",
         {{"a.log", aWhole, "", false}, {"b.log", bWhole, "", false}}},
        {"a bzip2 entry whose sizes run past the directory's start",
         "raw = bz2.compress(B)\n"
         "out_bytes = finish(deflated + local(b'b.log', B, 12, raw), [central(b'a.log', A, 0, 8, len(rawA)), "
         "central(b'b.log', B, len(deflated), 12, len(raw) + 500, len(B) + 500)])",
         {{"a.log", aWhole, "", false}, {"b.log", bWhole, "", false}}},
        // A stored deflate block that holds b.log whole: the next local
        // header lies inside a.log's stream, which ends there.
        {"a deflate stream that holds the next entry",
         "raw = deflate(b, 0)\n"
         "out_bytes = finish(local(b'a.log', b, 8, raw), [central(b'a.log', b, 0, 8, len(raw)), "
         "central(b'b.log', B, 30 + 5 + raw.find(b))])",
         {{"a.log", "", overrunNext + "40, where the next entry's local header starts.", false},
          {"b.log", bWhole, "", false}}},
        {"a stored entry whose sizes run into the next local header",
         "out_bytes = finish(local(b'a.log', A)[:-30] + b, [central(b'a.log', A, 0), central(b'b.log', B, "
         "len(stored) - 30)])",
         {{"a.log", "A170", overrunNext + "205, where the next entry's local header starts.", false},
          {"b.log", bWhole, "", false}}},
        {"a deflate stream cut short by the directory",
         "out_bytes = finish(b + local(b'a.log', A, 8, rawA[:-20]), [central(b'b.log', B, 0), "
         "central(b'a.log', A, len(b), 8, len(rawA))])",
         {{"b.log", bWhole, "", false}, {"a.log", "*", "where the central directory starts.", false}}},
        {"an entry inside the one before",
         "out_bytes = finish(local(b'outer.log', inner), [central(b'outer.log', inner, 0), "
         "central(b'inner.log', b'inner\\n', 39)])",
         {{"outer.log", "", overrunNext + "39, where the next entry's local header starts.", false},
          {"inner.log", "inner\n", "", false}}},
        {"the entry around the one before",
         "out_bytes = finish(local(b'outer.log', inner), [central(b'inner.log', b'inner\\n', 39), "
         "central(b'outer.log', inner, 0)])",
         {{"inner.log", "inner\n", "", false},
          {"outer.log", "", overrunNext + "39, where the next entry's local header starts.", false}}},
        {"one local header listed twice",
         "out_bytes = finish(deflated, [central(b'a.log', A, 0, 8, len(rawA)), central(b'a2.log', A, 0, 8, "
         "len(rawA))])",
         {{"a.log", aWhole, "", false}, {"a2.log", "", "", true}}},
    };
    const std::string overlap = "Cannot open file in zip. (its data overlaps an entry read before)";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::path path = MakeZip("span.zip", std::string(kZipRecords) + "import bz2\n" + body + c.records +
                                                "\nopen(out, 'wb').write(out_bytes)\n");
        for (Open how : kBothWays)
        {
            Opened opened(path, how);
            const std::vector<Listed> listed = ListAll(*opened.archive);
            ASSERT_EQ(c.entries.size(), listed.size());
            size_t refused = 0;
            for (size_t i = 0; i < listed.size(); ++i)
            {
                const Expected& e = c.entries[i];
                SCOPED_TRACE(e.name);
                EXPECT_EQ(misc::WideToUtf8(listed[i].name), e.name);
                if (e.refused)
                {
                    EXPECT_EQ(listed[i].error, overlap);
                    ++refused;
                    continue;
                }
                EXPECT_EQ(listed[i].error, "");
                if (e.data == "A" || e.data == "B") {
                    EXPECT_EQ(listed[i].data, lines(e.data == "A" ? "a" : "b"));
                } else if (e.data == "A170") {
                    EXPECT_EQ(listed[i].data, lines("a").substr(0, 170));
                } else if (e.data != "*") {
                    EXPECT_EQ(listed[i].data, e.data);
                }
                if (e.closed.empty()) {
                    EXPECT_EQ(listed[i].closed, "");
                } else {
                    EXPECT_NE(listed[i].closed.find(e.closed), std::string::npos) << listed[i].closed;
                }
            }
            EXPECT_EQ(opened.archive->GetOverlappingEntryCount(), refused);
            EXPECT_EQ(opened.allowances.structure.Spent(), 0u);
        }
    }
}

// The end record is the last one whose directory is where it says, as common
// readers take it: a comment cut by the file's end is read past (and said),
// a record inside an entry's data (a stored zip in the zip) is never the
// archive's own.
TEST_F(ZipArchiveReaderTest, EndRecordFoundAsCommonReadersFindIt)
{
    const std::string helpers = R"(
import struct
def entries(names, method=zipfile.ZIP_DEFLATED, data=None):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", method) as z:
        for n in names:
            z.writestr(n, data.get(n, n * 100) if data else n * 100)
    return bytearray(b.getvalue())
def cut_comment(b, length=1717, held=364):
    at = b.rfind(b"PK\x05\x06")
    return b[:at + 20] + struct.pack("<H", length) + b"c" * held
inner = bytes(entries(["a.log"], zipfile.ZIP_STORED))
nested = entries(["inner.zip", "b.log"], zipfile.ZIP_STORED, {"inner.zip": inner, "b.log": "b.log" * 100})
)";
    const std::string cut = "The archive comment is cut: its end record gives 1717 bytes, 364 are there.";
    struct Case
    {
        const char* name;
        const char* body; // sets `b`
        std::vector<std::wstring> names; // empty: the archive does not open
        std::string commentDamage;
    };
    const Case cases[] = {
        {"a comment cut by the file's end", "b = cut_comment(entries(['a.log', 'b.log']))", {L"a.log", L"b.log"}, cut},
        {"a cut comment on a stored zip holding a zip", "b = cut_comment(nested)", {L"inner.zip", L"b.log"}, cut},
        {"a cut comment whose directory is not where it points",
         "b = entries(['a.log', 'b.log'])\nb[b.find(b'PK\\x01\\x02') + 3] = 9\nb = cut_comment(b)", {}, ""},
        {"the outer end record lost, a stored zip's inside", "b = nested\nb[b.rfind(b'PK\\x05\\x06') + 2] = 9", {},
         ""},
        {"a zip after another zip", "b = entries(['x.log']) + entries(['a.log', 'b.log'])", {L"a.log", L"b.log"}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::path path = MakeZip("end.zip", helpers + c.body + "\nopen(out, 'wb').write(bytes(b))\n");
        for (Open how : kBothWays)
        {
            if (c.names.empty())
            {
                EXPECT_NE(std::string::npos,
                          ErrorOf<std::exception>([&] { Opened opened(path, how); })
                              .find("Error: no end of central directory record in its last 65,557 bytes."));
                continue;
            }
            Opened opened(path, how);
            EXPECT_EQ(c.commentDamage, opened.archive->GetCommentDamage());
            std::vector<Listed> listed = ListAll(*opened.archive);
            ASSERT_EQ(c.names, Names(listed));
            EXPECT_EQ("b.log", misc::WideToUtf8(listed.back().name));
            EXPECT_EQ(500u, listed.back().data.size());
            EXPECT_EQ("", opened.archive->GetDirectoryDamage());
        }
    }
}

// An end record whose entry count is lower than what its directory holds:
// every entry of the directory is listed, and the disagreement ends the
// listing once.
TEST_F(ZipArchiveReaderTest, EntryCountBelowTheDirectorysEntries)
{
    fs::path zip = MakeZip("c.zip", R"(
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for n in ("a.log", "b.log", "c.log"):
        z.writestr(n, n * 100)
)");
    for (uint16_t count : {0, 1, 2})
    {
        SCOPED_TRACE(count);
        std::string bytes = ReadFile(zip);
        Put16(bytes, EndRecordOffset(bytes) + 8, count);
        Put16(bytes, EndRecordOffset(bytes) + 10, count);
        fs::path path = Write("count.zip", bytes);
        const std::string damage = "The central directory holds 3 entries, more than the " + std::to_string(count) +
                                   " its end record announces.";
        for (Open how : kBothWays)
        {
            Opened opened(path, how);
            std::string listingError;
            std::vector<Listed> listed = ListAll(*opened.archive, &listingError);
            EXPECT_EQ((std::vector<std::wstring>{L"a.log", L"b.log", L"c.log"}), Names(listed));
            for (const Listed& l : listed)
                EXPECT_EQ(500u, l.data.size());
            EXPECT_EQ(damage, listingError);
            EXPECT_EQ(damage, opened.archive->GetDirectoryDamage());
            EXPECT_TRUE(opened.archive->GoToNextFile().Empty()); // said once
        }
    }
}

// The overlap test counts the bytes an entry's data really spans: a declared
// size that runs into the next local header over bytes the data never uses
// is no overlap; data that really holds the next entry is.
// Finding and checking the structure costs work linear in the archive's
// size, whatever its records declare: end records hidden in the comment make
// the local headers be walked once, not once per candidate; entries whose
// local headers each hold the next one, their data all at one stream, end
// where the next local header starts, said as damage, and the last alone
// reads the stream.
TEST_F(ZipArchiveReaderTest, StructureWorkIsLinearInTheArchive)
{
    const std::string fakeEnds = R"(
fake = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, 46, 0, 0xFFFF)
comment = fake * (65535 // len(fake))
def with_comment(body, records):
    d = b"".join(records)
    return body + d + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(records), len(records), len(d), len(body),
                                  len(comment)) + comment
)";
    struct Case
    {
        const char* name;
        std::string body; // sets out_bytes
        size_t entries;
        size_t damaged;
        uint64_t mostHeaders;
        uint64_t mostDelivered;
    };
    const Case cases[] = {
        {"2,978 end records in the comment, 5,000 empty local headers",
         "out_bytes = with_comment(inner + local(b'', b'') * 5000, [central(b'inner.log', b'inner\\n', 0)])\n", 1, 0,
         5001 + 2, 6},
        // Each local header holds the ones after it in an extra field: all
        // their data starts at one stream.
        {"200 entries sharing one deflate stream of 2 MiB, directory last first",
         "data = bytes(2 << 20)\n"
         "c = zlib.compressobj(9, zlib.DEFLATED, -15)\n"
         "raw = c.compress(data) + c.flush()\n"
         "crc = zlib.crc32(data)\n"
         "rest = b''\n"
         "for i in range(199, -1, -1):\n"
         "    extra = struct.pack('<HH', 0x9999, len(rest)) + rest if rest else b''\n"
         "    rest = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 8, 0, 0x21, crc, len(raw), len(data), 9,\n"
         "                       len(extra)) + b'e%04d.log' % i + extra\n"
         "records = [struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 8, 0, 0x21, crc, len(raw), len(data),\n"
         "                       9, 0, 0, 0, 0, 0, 43 * i) + b'e%04d.log' % i for i in range(199, -1, -1)]\n"
         "out_bytes = finish(rest + raw, records)\n",
         200, 199, 2 * 200, 2 << 20},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::path path = MakeZip("work.zip", std::string(kZipRecords) + fakeEnds + c.body +
                                                "open(out, 'wb').write(out_bytes)\n");
        for (Open how : kBothWays)
        {
            Opened opened(path, how);
            std::vector<Listed> listed = ListAll(*opened.archive);
            EXPECT_EQ(c.entries, listed.size());
            EXPECT_EQ(opened.archive->GetOverlappingEntryCount(), 0u);
            size_t damaged = 0;
            for (const Listed& entry : listed)
                damaged += entry.closed.find("where the next entry's local header starts.") != std::string::npos;
            EXPECT_EQ(damaged, c.damaged);
            const ZipReaderWork work = opened.archive->GetWork();
            EXPECT_LE(work.localHeadersRead, c.mostHeaders);
            EXPECT_LE(work.bytesDelivered, c.mostDelivered);
        }
    }
}

// Listed in data order when asked (a layer that cannot seek back is then
// read front to back), in the directory's otherwise; an entry made on Unix
// as a symbolic link is known as one.
TEST_F(ZipArchiveReaderTest, DataOrderAndSymbolicLinks)
{
    fs::path path = MakeZip("order.zip", R"(
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for n in ("a.log", "b.log", "c.log"):
        z.writestr(n, n * 100)
    link = zipfile.ZipInfo("d.log")
    link.create_system = 3
    link.external_attr = 0o120777 << 16
    z.writestr(link, "/etc/passwd")
    dos = zipfile.ZipInfo("e.log")
    dos.create_system = 0
    dos.external_attr = 0o120777 << 16
    z.writestr(dos, "e")
    z.filelist.reverse()
)");
    struct Case
    {
        ZipEntryOrder order;
        std::vector<std::wstring> names;
    };
    const Case cases[] = {
        {ZipEntryOrder::Directory, {L"e.log", L"d.log", L"c.log", L"b.log", L"a.log"}},
        {ZipEntryOrder::Data, {L"a.log", L"b.log", L"c.log", L"d.log", L"e.log"}},
    };
    for (const Case& c : cases)
    {
        std::istringstream stream(ReadFile(path));
        RunAllowances allowances;
        ZipArchiveReader archive(stream, allowances, c.order, OutermostLayer(allowances));
        std::vector<std::wstring> names;
        std::vector<std::wstring> links;
        for (ZipEntryInfo entry = archive.GoToFirstFile(); !entry.Empty(); entry = archive.GoToNextFile())
        {
            names.push_back(entry.Name());
            if (entry.IsSymbolicLink())
                links.push_back(entry.Name());
        }
        EXPECT_EQ(c.names, names);
        EXPECT_EQ(std::vector<std::wstring>{L"d.log"}, links);
    }
}

namespace
{
// The content of a gzip file as a stream that cannot seek back at no cost.
struct GzipLayer
{
    using Source = SeekableSource<CompressedStreamDevice>;
    GzipLayer(const fs::path& path, RunAllowances& allowances)
        : packed(ReadFile(path)), device(allowances.ForLayer(false, nullptr))
    {
        device.OpenStream(&packed);
        layer.open(Source(&device));
        layer.exceptions(std::ios::badbit);
    }
    std::istringstream packed;
    GzipStreamDevice device;
    boost::iostreams::stream<Source> layer;
};
} // namespace

// Read in data order through a gzip layer, which cannot seek back: entries
// whose declared sizes run into the next entry's data are read whole,
// whether they are read or only listed and whatever the structure budget
// holds, and the layer is not decompressed again for them.
TEST_F(ZipArchiveReaderTest, DataOrderReadsEntriesWholeWhateverTheBudget)
{
    const std::string make = R"(
import gzip, os
datas = [os.urandom(1300 * 1024) for i in range(5)]
def build(over):
    body, records = b"", []
    for i, data in enumerate(datas):
        c = zlib.compressobj(1, zlib.DEFLATED, -15)
        raw = c.compress(data) + c.flush()
        name = b"e%d.bin" % i
        records.append(central(name, data, len(body), 8, len(raw) + over))
        body += local(name, data, 8, raw)
    return gzip.compress(finish(body, records), mtime=0)
open(out, "wb").write(build(200))
)";
    const fs::path path = MakeZip("order.zip.gz", std::string(kZipRecords) + make);
    struct Case
    {
        const char* name;
        bool readEntries;
        bool budgetSpent;
    };
    const Case cases[] = {
        {"entries read", true, false},
        {"entries listed", false, false},
        {"budget spent, entries read", true, true},
        // (The build before refused every other entry here.)
        {"budget spent, entries listed", false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RunAllowances allowances;
        GzipLayer gzipped(path, allowances);
        StructureBudget& budget = allowances.structure;
        if (c.budgetSpent)
            budget.Spend(budget.Allowance());
        const uint64_t spentBefore = budget.Spent();
        ZipArchiveReader archive(gzipped.layer, allowances, ZipEntryOrder::Data, OutermostLayer(allowances));
        const std::vector<Listed> listed = c.readEntries ? ListAll(archive) : std::vector<Listed>();
        if (!c.readEntries)
        {
            size_t opened = 0;
            for (ZipEntryInfo entry = archive.GoToFirstFile(); !entry.Empty(); entry = archive.GoToNextFile())
                ++opened;
            EXPECT_EQ(opened, 5u);
        }
        for (const Listed& entry : listed)
        {
            EXPECT_EQ(entry.error, "");
            EXPECT_EQ(entry.closed, "");
            EXPECT_EQ(entry.data.size(), 1300u * 1024);
        }
        EXPECT_EQ(archive.GetOverlappingEntryCount(), 0u);
        EXPECT_EQ(budget.Spent(), spentBefore);
        // Once to learn the length, once for the tail, once for the entries.
        EXPECT_LE(gzipped.device.GetRestarts(), 2u);
    }
}

// A zip whose last entries are stored zips ends with their end records just
// in front of its directory. Read through a gzip layer, it opens and reads
// whole without a structure read beyond what it caches: the library is
// shown only the archive's own end record, so it looks for no directory
// where the others point.
TEST_F(ZipArchiveReaderTest, StoredZipsInFrontOfTheDirectoryAreNotLookedInto)
{
    const std::string make = R"(
import gzip, io, os, zipfile
def zip_of(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10)), data)
    return out.getvalue()
level = zip_of([("d.log", b"d\n"), ("pad.bin", bytes(10 << 20))])
for k in "cba":
    level = zip_of([(k + ".bin", bytes(10 << 20)), ("inner.zip", level)])
open(out, "wb").write(gzip.compress(level, 1, mtime=0))
)";
    const fs::path path = MakeZip("stored.zip.gz", make);
    RunAllowances allowances;
    GzipLayer gzipped(path, allowances);
    GzipStreamDevice& device = gzipped.device;
    StructureBudget& budget = allowances.structure;
    ZipArchiveReader archive(gzipped.layer, allowances, ZipEntryOrder::Data, OutermostLayer(allowances));
    const std::vector<Listed> listed = ListAll(archive);
    EXPECT_EQ(budget.Spent(), 0u);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].name, L"a.bin");
    EXPECT_EQ(listed[0].data.size(), 10u << 20);
    EXPECT_EQ(listed[1].name, L"inner.zip");
    EXPECT_EQ(listed[1].error, "");
    EXPECT_LE(device.GetRestarts(), 2u);
}
} // namespace ZipArchiveReaderTestFile
