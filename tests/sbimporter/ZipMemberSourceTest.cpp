#include "sbimporter/ZipMemberSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>

#include "common/utils/TextUtils.h"
#include "sbimporter/DirectorySourceReader.h"
#include "sbimporter/SkippedFiles.h"
#include "sbimporter/SourceReaderManager.h"
#include "tests/sbimporter/SourceTestSupport.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/ZipFixtures.h"

namespace ZipMemberSourceTestFile
{

using namespace sourcetest;
using testsupport::DirectoryRecordOffset;
using testsupport::ErrorOf;
using testsupport::LocalHeaderOffset;
using testsupport::Put16;
using testsupport::Put32;
using testsupport::ReadFile;
using testsupport::RunProgram;
using testsupport::RunPython;
namespace pt = boost::posix_time;

namespace
{
// Names below the root of every file handed out, with their text as the
// collector reads it.
struct Walked
{
    std::vector<std::string> names;
    std::vector<std::string> texts;
};

Walked Walk(SourceReaderInterface& reader, const fs::path& root)
{
    Walked out;
    while (SourceReaderInterface::FileInterface* file = reader.NextFile())
    {
        out.names.push_back(file->GetName().string().substr(root.string().size() + 1));
        std::wistream* in = file->OpenTextStream(L"UTF-8");
        std::wstring text;
        for (std::wint_t c; in && (c = in->get()) != WEOF;)
            text.push_back(static_cast<wchar_t>(c));
        out.texts.push_back(misc::WideToUtf8(text));
    }
    return out;
}

// The bytes as hex digits, for Python's bytes.fromhex.
std::string HexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes)
    {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The "warng" and "error" records: severity, blank, text.
std::vector<std::string> Problems(const LogCapture& log)
{
    std::vector<std::string> lines;
    for (const LogCapture::Record& r : log.Records())
    {
        if (r.severity == Logger::error || r.severity == Logger::warng)
            lines.push_back(Logger::SeverityName(r.severity) + " " + misc::WideToUtf8(r.text));
    }
    return lines;
}
} // namespace

class ZipMemberSourceTest : public ::testing::Test
{
protected:
    void SetUp() override { fs::create_directories(_root); }

    // Runs the Python body with `zipfile` and `io` imported, `out` naming the
    // archive and `nest(entries)` giving the bytes of a zip of (name, data).
    fs::path MakeZip(const std::string& name, const std::string& body)
    {
        fs::path path = _root / name;
        RunPython("import sys, zipfile, io\nout = sys.argv[1]\n"
                  "def nest(entries, when=(2021, 3, 4, 5, 6, 8)):\n"
                  "    b = io.BytesIO()\n"
                  "    with zipfile.ZipFile(b, 'w', zipfile.ZIP_DEFLATED) as z:\n"
                  "        for n, d in entries:\n"
                  "            z.writestr(zipfile.ZipInfo(n, when), d)\n"
                  "    return b.getvalue()\n" +
                      body,
                  {path.string()});
        return path;
    }

    TempFolder _dir{"tw-zipreader"};
    fs::path _root = _dir.Path() / "b";
    LogCapture _log;
    ConsoleCapture _console;
};

TEST_F(ZipMemberSourceTest, FoldersSkippedEmptyFilesReported)
{
    MakeZip("z.zip", R"(
with zipfile.ZipFile(out, "w") as z:
    z.writestr("dir/", "")
    z.writestr("dir/a.log", "x\n")
    z.writestr("dir/empty.log", "")
    z.writestr("logs\\a.log", "back\n")
    z.writestr("logs\\\\b.log", "two\n")
)");
    DirectorySourceReader reader(_root);
    Walked walked = Walk(reader, _root);
    EXPECT_EQ((std::vector<std::string>{"z.zip/dir/a.log", "z.zip/logs/a.log", "z.zip/logs/b.log"}), walked.names);
    EXPECT_EQ((std::vector<std::string>{"x\n", "back\n", "two\n"}), walked.texts);
    const std::string skipped = "Skipping zero-length file \"" + (_root / "z.zip/dir/empty.log").string() + "\".";
    EXPECT_EQ(std::vector<std::string>{skipped}, _console.Lines());
    EXPECT_TRUE(_log.Has(Logger::trace, misc::Utf8ToWide(skipped)));
}

// The earliest DOS time stands for a missing one: the file gets the archive's
// time, that of the zip file itself or of the entry that holds a nested zip.
TEST_F(ZipMemberSourceTest, MissingTimesComeFromTheArchive)
{
    MakeZip("t.zip", R"(
early = (1980, 1, 1, 0, 0, 0)
with zipfile.ZipFile(out, "w") as z:
    z.writestr(zipfile.ZipInfo("early.log", early), "e\n")
    z.writestr(zipfile.ZipInfo("dated.log", (2022, 6, 7, 8, 9, 10)), "d\n")
    z.writestr(zipfile.ZipInfo("inner.zip", (2023, 1, 2, 3, 4, 6)), nest([("in.log", "i\n")], early))
    z.writestr(zipfile.ZipInfo("undated.zip", early), nest([("un.log", "u\n")], early))
)");
    SetTime(_root / "t.zip", 1500000000);
    ArchiveSourceReader reader(FormatOf("zip"), _root / "t.zip");
    std::vector<std::pair<std::string, pt::ptime>> got;
    while (SourceReaderInterface::FileInterface* file = reader.NextFile())
        got.emplace_back(file->GetName().string().substr(_root.string().size() + 1), file->GetModificationTime());
    const std::vector<std::pair<std::string, pt::ptime>> expected = {
        {"t.zip/early.log", pt::from_time_t(1500000000)},
        {"t.zip/dated.log", pt::time_from_string("2022-06-07 08:09:10")},
        {"t.zip/inner.zip/in.log", pt::time_from_string("2023-01-02 03:04:06")},
        {"t.zip/undated.zip/un.log", pt::from_time_t(1500000000)},
    };
    EXPECT_EQ(expected, got);
}

// A nested archive's files come out in its place, before the next entry of
// the archive that holds it, named with the whole chain.
TEST_F(ZipMemberSourceTest, NestedZipsDepthFirst)
{
    MakeZip("outer.zip", R"(
with zipfile.ZipFile(out, "w") as z:
    z.writestr("a.log", "a\n")
    z.writestr("mid.zip", nest([("m.log", "m\n"), ("deep.zip", nest([("app/z.log", "z\n")])), ("n.log", "n\n")]))
    z.writestr("y.log", "y\n")
    z.writestr("empty.zip", "")
    z.writestr("notzip.zip", b"PK\x03\x04 not a zip\n")
    z.writestr("plain.zip", "not a zip\n")
    z.writestr("inner.7z", "7z\n")
)");
    DirectorySourceReader reader(_root);
    Walked walked = Walk(reader, _root);
    EXPECT_EQ((std::vector<std::string>{"outer.zip/a.log", "outer.zip/mid.zip/m.log", "outer.zip/mid.zip/deep.zip/app/z.log",
                                        "outer.zip/mid.zip/n.log", "outer.zip/y.log", "outer.zip/inner.7z"}),
              walked.names);
    EXPECT_EQ((std::vector<std::string>{"a\n", "m\n", "z\n", "n\n", "y\n", "7z\n"}), walked.texts);
    // A ".zip" without a zip header is looked for by its end record.
    const std::string noEnd = "\": Cannot open zip file on given stream. Error: no end of central directory record in "
                              "its last 65,557 bytes.";
    EXPECT_EQ((std::vector<std::string>{
                  "Skipping zero-length file \"" + (_root / "outer.zip/empty.zip").string() + "\".",
                  "Error: Failed to read data from \"" + (_root / "outer.zip/notzip.zip").string() + noEnd,
                  "Error: Failed to read data from \"" + (_root / "outer.zip/plain.zip").string() + noEnd}),
              _console.Lines());
}

// Entries that cannot be read are skipped one by one, with a log record each;
// encrypted entries are never handed out.
TEST_F(ZipMemberSourceTest, EntriesThatCannotBeReadAreSkippedAlone)
{
    fs::path src = _dir.Path() / "src";
    WriteFile(src / "a.log", "a\n");
    WriteFile(src / "secret.log", "secret text\n");
    WriteFile(src / "z.log", "z\n");
    ASSERT_EQ(0, RunProgram({"zip", "-q", "e.zip", "a.log"}, src.string()));
    ASSERT_EQ(0, RunProgram({"zip", "-q", "-P", "pw", "e.zip", "secret.log"}, src.string()));
    ASSERT_EQ(0, RunProgram({"zip", "-q", "e.zip", "z.log"}, src.string()));
    fs::path zip = MakeZip("m.zip", R"(
with zipfile.ZipFile(out, "w") as z:
    z.writestr("e.zip", open(sys.argv[1].replace("/b/m.zip", "/src/e.zip"), "rb").read())
    z.writestr("dated.log", "no date\n")
    z.writestr("odd.log", "odd method\n", zipfile.ZIP_LZMA)
    z.writestr("dir/", "")
    z.writestr("c.log", "c\n")
)");
    std::string bytes = ReadFile(zip);
    Put16(bytes, DirectoryRecordOffset(bytes, "dated.log") + 14, 0);
    Put16(bytes, DirectoryRecordOffset(bytes, "dir/") + 14, 0); // a folder: nothing to report
    WriteFile(zip, bytes);

    DirectorySourceReader reader(_root);
    Walked walked = Walk(reader, _root);
    EXPECT_EQ((std::vector<std::string>{"m.zip/e.zip/a.log", "m.zip/e.zip/z.log", "m.zip/dated.log", "m.zip/c.log"}),
              walked.names);
    const std::string m = (_root / "m.zip").string();
    EXPECT_EQ((std::vector<std::string>{
                  "error Skipping zip entry \"" + m + "/e.zip/secret.log\". Error: Cannot open file in zip. (the "
                                                      "entry is encrypted)",
                  "error Skipping zip entry \"" + m + "/odd.log\". Error: Cannot open file in zip. (compression "
                                                      "method 14 is not supported)"}),
              Problems(_log));
    EXPECT_EQ(std::string::npos, _log.All().find("Corrupted zip archive"));
    EXPECT_TRUE(_console.Lines().empty());
}

// The corrupted archives of a bundle: each has its effect and its record, and
// the rest of the bundle is read.
TEST_F(ZipMemberSourceTest, CorruptedArchives)
{
    const fs::path good = MakeZip("good.zip", R"(
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("a.log", "a\n" * 50)
    z.writestr("b.log", "b\n" * 50)
    z.writestr("dir/", "")
    z.writestr("c.log", "c\n" * 50)
)");
    const std::string bytes = ReadFile(good);
    fs::remove(good);
    using Damage = std::function<void(std::string&)>;
    struct Case
    {
        const char* name;
        Damage damage;
        std::vector<std::string> files; // besides ok.log, which always comes last
        std::string log;                // a record of the log ("" for none)
        std::string console;            // the console line ("" for none)
    };
    const std::string z = (_root / "z.zip").string();
    const std::string kNoEnd = " Error: no end of central directory record in its last 65,557 bytes.";
    const Case cases[] = {
        {"not a zip", [](std::string& b) { b = std::string("PK\x03\x04 not a zip\n"); }, {}, "",
         "Error: Failed to read data from \"" + z + "\": Cannot open zip file on given stream." + kNoEnd},
        {"cut inside the central directory", [](std::string& b) { b.resize(DirectoryRecordOffset(b, "b.log") + 10); },
         {}, "", "Error: Failed to read data from \"" + z + "\": Cannot open zip file on given stream." + kNoEnd},
        {"end record hidden behind 70,000 bytes", [](std::string& b) { b += std::string(70000, '\0'); }, {}, "",
         "Error: Failed to read data from \"" + z + "\": Cannot open zip file on given stream." + kNoEnd},
        {"empty archive", [](std::string& b) { b = std::string("PK\x05\x06", 4) + std::string(18, '\0'); }, {},
         "error \"" + z + "\": Corrupted zip archive. Error: Cannot seek to first file in zip.", ""},
        {"later directory record corrupt", [](std::string& b) { b[DirectoryRecordOffset(b, "b.log") + 2] = 9; },
         {"a.log"}, "error \"" + z + "\": Corrupted zip archive. Error: The central directory breaks off after 1 of its 4 entries.",
         ""},
        // Read by the local header, which holds the sizes.
        {"later record's size 0xFFFFFFFF without zip64 data",
         [](std::string& b) { Put32(b, DirectoryRecordOffset(b, "c.log") + 20, 0xFFFFFFFF); }, {"a.log", "b.log", "c.log"},
         "", ""},
        {"a record's sizes 0xFFFFFFFF, its local header damaged",
         [](std::string& b) {
             Put32(b, DirectoryRecordOffset(b, "b.log") + 24, 0xFFFFFFFF);
             b[LocalHeaderOffset(b, "b.log") + 3] = 9;
         },
         {"a.log", "c.log"},
         "error \"" + z + "/b.log\": Corrupted zip archive. Error: Cannot open file in zip. (the local header is damaged)",
         ""},
        {"a record's offset 0xFFFFFFFF without zip64 data",
         [](std::string& b) { Put32(b, DirectoryRecordOffset(b, "a.log") + 42, 0xFFFFFFFF); }, {"b.log", "c.log"},
         "error \"" + z + "/a.log\": Corrupted zip archive. Error: Cannot open file in zip. (its directory record holds a "
         "size or offset of 0xFFFFFFFF without zip64 data)",
         ""},
        {"an entry pointing at another's data",
         [](std::string& b) { Put32(b, DirectoryRecordOffset(b, "c.log") + 42, testsupport::Get32(b, DirectoryRecordOffset(b, "a.log") + 42)); },
         {"a.log", "b.log"},
         "error Skipping zip entry \"" + z + "/c.log\". Error: Cannot open file in zip. (its data overlaps an entry "
         "read before)",
         ""},
        {"bad local header", [](std::string& b) { b[LocalHeaderOffset(b, "b.log") + 3] = 9; }, {"a.log", "c.log"},
         "error \"" + z + "/b.log\": Corrupted zip archive. Error: Cannot open file in zip. (the local header is damaged)",
         ""},
        {"no date: read without a time", [](std::string& b) { Put16(b, DirectoryRecordOffset(b, "b.log") + 14, 0x1F << 5); },
         {"a.log", "b.log", "c.log"}, "", ""},
        // A folder's data is never read: nothing can be lost with it.
        {"bad CRC of a folder entry",
         [](std::string& b) { Put32(b, DirectoryRecordOffset(b, "dir/") + 16, 7); }, {"a.log", "b.log", "c.log"}, "",
         ""},
        {"bad CRC of a file: read whole, then reported",
         [](std::string& b) { Put32(b, DirectoryRecordOffset(b, "a.log") + 16, 7); }, {"a.log", "b.log", "c.log"},
         "error \"" + z + "/a.log\": Corrupted zip archive. Error: Cannot close file in zip. Error: crc error", ""},
        {"a comment that hides the end record",
         [](std::string& b) {
             std::string fake = std::string("PK\x05\x06", 4) + std::string(18, '\x7F');
             Put16(b, b.rfind(std::string("PK\x05\x06", 4)) + 20, static_cast<uint16_t>(fake.size()));
             b += fake;
         },
         {"a.log", "b.log", "c.log"}, "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string damaged = bytes;
        c.damage(damaged);
        WriteFile(_root / "z.zip", damaged);
        WriteFile(_root / "ok.log", "ok\n");
        _log.Clear();
        ConsoleCapture console;
        DirectorySourceReader reader(_root);
        Walked walked = Walk(reader, _root);
        std::vector<std::string> expected;
        for (const std::string& f : c.files)
            expected.push_back("z.zip/" + f);
        expected.push_back("ok.log");
        EXPECT_EQ(expected, walked.names);
        for (size_t i = 0; i + 1 < walked.texts.size(); ++i)
            EXPECT_EQ(100u, walked.texts[i].size()) << walked.names[i];
        std::vector<std::string> expectedLog;
        if (!c.log.empty())
            expectedLog.push_back(c.log);
        // The log names what is damaged as the console line does.
        if (!c.console.empty())
            expectedLog.push_back("error " + c.console.substr(std::string("Error: ").size()));
        EXPECT_EQ(expectedLog, Problems(_log));
        // The damage record reaches the console after the archive's name.
        std::vector<std::string> shown, damage, records;
        for (const std::string& line : console.Lines())
        {
            const size_t at = line.find("\": Corrupted ");
            if (at != std::string::npos && line.rfind("Error: \"", 0) == 0)
                damage.push_back(line.substr(at + 3));
            else
                shown.push_back(line);
        }
        for (const std::string& record : expectedLog)
            if (record.rfind("error \"", 0) == 0 && record.find("\": Corrupted ") != std::string::npos)
                records.push_back(record.substr(record.find("\": Corrupted ") + 3));
        EXPECT_EQ(damage, records);
        if (!c.console.empty() && c.console.rfind("Corrupted ", 0) != 0)
            EXPECT_EQ(std::vector<std::string>{c.console}, shown);
        else
            EXPECT_TRUE(shown.empty());
    }
}

// The entry's byte stream seeks lazily: backwards re-opens the entry,
// forwards inflates what lies between. A seek past the declared size is
// refused only once the data is known to end before it.
TEST_F(ZipMemberSourceTest, EntryStreamSeeks)
{
    MakeZip("s.zip", R"(
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("dir/a.log", bytes(i % 251 for i in range(300000)))
    z.writestr("short.log", "0123456789" * 3000)
    z.writestr("zero.log", bytes(i % 251 for i in range(300000)))
)");
    // short.log's recorded size claims more than its data holds, zero.log's
    // none of it.
    std::string bytes = ReadFile(_root / "s.zip");
    Put32(bytes, DirectoryRecordOffset(bytes, "short.log") + 24, 40000);
    Put32(bytes, DirectoryRecordOffset(bytes, "zero.log") + 24, 0);
    Put32(bytes, LocalHeaderOffset(bytes, "zero.log") + 22, 0);
    WriteFile(_root / "s.zip", bytes);

    ArchiveSourceReader reader(FormatOf("zip"), _root / "s.zip");
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(nullptr, file);
    std::istream* in = file->OpenBinaryStream();
    ASSERT_NE(nullptr, in);
    std::string all((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(300000u, all.size());
    in->clear();
    in->seekg(0);
    std::string again((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, again);
    in->clear();
    in->seekg(123456);
    char c = 0;
    in->read(&c, 1);
    EXPECT_EQ(static_cast<char>(123456 % 251), c);
    in->seekg(300000);
    EXPECT_EQ(std::char_traits<char>::eof(), in->get());
    in->clear();
    std::string error;
    try
    {
        in->seekg(300001);
    }
    catch (const std::exception& e)
    {
        error = e.what();
    }
    EXPECT_EQ("Cannot seek to given position: offset 300001 relative to std::ios_base::beg. Position is outside of "
              "dir/a.log file boundaries.",
              error);

    // A second stream of the same file starts at the entry's first byte,
    // whatever the first one read.
    std::wistream* text = file->OpenTextStream(L"UTF-8");
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(L'\0', text->get());
    EXPECT_EQ(L'\x01', text->get());

    // Data that ends before the recorded size: what is there, then the end,
    // also after a seek into the missing part.
    file = reader.NextFile();
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(40000u, file->GetSize());
    in = file->OpenBinaryStream();
    std::string got(40000, '\0');
    in->read(&got[0], 40000);
    EXPECT_EQ(30000, in->gcount());
    EXPECT_TRUE(in->eof());
    in->clear();
    in->seekg(35000);
    EXPECT_EQ(std::char_traits<char>::eof(), in->get());
    std::string expected;
    for (int i = 0; i < 3000; ++i)
        expected += "0123456789";
    EXPECT_EQ(expected, got.substr(0, 30000));

    // Past the declared 0: taken while the data's end is not known, which a
    // read there finds; refused once it is.
    file = reader.NextFile();
    ASSERT_NE(nullptr, file);
    EXPECT_EQ(0u, file->GetSize());
    in = file->OpenBinaryStream();
    in->seekg(250000);
    EXPECT_EQ(static_cast<char>(250000 % 251), static_cast<char>(in->get()));
    in->seekg(300001);
    EXPECT_TRUE(in->good());
    EXPECT_EQ(std::char_traits<char>::eof(), in->get());
    in->clear();
    EXPECT_EQ("Cannot seek to given position: offset 300001 relative to std::ios_base::beg. Position is outside of "
              "zero.log file boundaries.",
              ErrorOf<std::exception>([&] { in->seekg(300001); }));
    in->clear();
    in->seekg(300000);
    EXPECT_EQ(std::char_traits<char>::eof(), in->get());
}

// Entries made on Unix as symbolic links: one whose data reads as a link's
// target (at most 4 KiB, no line break or NUL) is passed over with a log
// record naming it and its target, and not counted as skipped; any other is
// read as a file, every byte of it, from a zip file and from one in a gzip,
// which cannot seek back.
TEST_F(ZipMemberSourceTest, LinkEntriesAreReadUnlessTheirDataIsATarget)
{
    const auto lines = [](int n) {
        std::string text;
        for (int i = 1; i <= n; ++i)
            text += "2024-05-06 07:08:10 app line " + std::to_string(i) + "\n";
        return text;
    };
    struct Case
    {
        const char* name;
        std::string data;
        bool stored;
        bool link; // passed over; otherwise read
    };
    const Case cases[] = {
        {"current.log", "app.log.1", false, true},
        {"at-most.log", std::string(4096, 'x'), false, true},
        {"one-more.log", std::string(4097, 'x'), false, false},
        {"lines.log", lines(20), false, false},
        {"stored-lines.log", lines(20), true, false},
        {"long-lines.log", lines(300), false, false},
        {"cr.log", "app.log.1\r", true, false},
        {"nul.log", std::string("app\0log", 7), true, false},
    };
    std::string entries; // a Python list of (name, data in hex, method)
    for (const Case& c : cases)
        entries += std::string("    (\"") + c.name + "\", \"" + HexOf(c.data) + "\", zipfile.ZIP_" +
                   (c.stored ? "STORED" : "DEFLATED") + "),\n";
    MakeZip("z.zip", "import gzip\nentries = [\n" + entries + "]\n" + R"(
with zipfile.ZipFile(out, "w") as z:
    for name, data, method in entries:
        info = zipfile.ZipInfo(name, (2021, 3, 4, 5, 6, 8))
        info.create_system, info.external_attr, info.compress_type = 3, 0o120777 << 16, method
        z.writestr(info, bytes.fromhex(data))
open(out + ".gz", "wb").write(gzip.compress(open(out, "rb").read()))
)");
    ResetSkippedFileCount();
    DirectorySourceReader reader(_root);
    const Walked walked = Walk(reader, _root);

    Walked expected;
    for (const std::string prefix : {"z.zip.gz/z.zip/", "z.zip/"})
    {
        for (const Case& c : cases)
        {
            const std::wstring record = L"Skipping zip entry \"" + misc::Utf8ToWide((_root / prefix).string()) +
                                        misc::Utf8ToWide(c.name) + L"\": it is a symbolic link to \"" +
                                        misc::Utf8ToWide(c.data) + L"\".";
            EXPECT_EQ(_log.Has(Logger::warng, record), c.link) << prefix << c.name;
            if (c.link)
                continue;
            expected.names.push_back(prefix + c.name);
            expected.texts.push_back(c.data);
        }
    }
    EXPECT_EQ(expected.names, walked.names);
    EXPECT_EQ(expected.texts, walked.texts);
    EXPECT_EQ(4u, _log.Count("it is a symbolic link"));
    EXPECT_EQ(0u, SkippedFileCount());
    EXPECT_TRUE(_console.Lines().empty()) << ::testing::PrintToString(_console.Lines());
}

// A link entry whose data fails its check is damage, said as any entry's,
// and not passed over as a link.
TEST_F(ZipMemberSourceTest, LinkEntryThatFailsItsCheckIsDamage)
{
    const fs::path zip = MakeZip("l.zip", R"(
with zipfile.ZipFile(out, "w") as z:
    info = zipfile.ZipInfo("current.log", (2021, 3, 4, 5, 6, 8))
    info.create_system, info.external_attr = 3, 0o120777 << 16
    z.writestr(info, "app.log.1")
    z.writestr("app.log", "a\n")
)");
    std::string bytes = ReadFile(zip);
    Put32(bytes, LocalHeaderOffset(bytes, "current.log") + 14, 7);
    Put32(bytes, DirectoryRecordOffset(bytes, "current.log") + 16, 7);
    WriteFile(zip, bytes);
    ResetSkippedFileCount();
    DirectorySourceReader reader(_root);
    const Walked walked = Walk(reader, _root);
    EXPECT_EQ(std::vector<std::string>{"l.zip/app.log"}, walked.names);
    const std::string damage = "Error: \"" + zip.string() +
                               "/current.log\": Corrupted zip archive. Error: Cannot close file in zip. Error: crc error";
    EXPECT_EQ(std::vector<std::string>{damage}, _console.Lines());
    EXPECT_EQ(1u, SkippedFileCount());
    EXPECT_FALSE(_log.Has("symbolic link"));
}

// An interruption request of the thread ends a long skip inside an entry
// between two chunks.
TEST_F(ZipMemberSourceTest, InterruptionEndsASkip)
{
    MakeZip("big.zip", R"(
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("big.log", b"x" * (64 << 20))
)");
    ArchiveSourceReader reader(FormatOf("zip"), _root / "big.zip");
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(nullptr, file);
    std::istream* in = file->OpenBinaryStream();
    std::atomic<bool> go{false};
    std::atomic<int> outcome{0}; // 1 interrupted, 2 read to the end
    boost::thread walker([&] {
        while (!go)
            std::this_thread::yield();
        try
        {
            in->seekg((64 << 20) - 10);
            char tail[10];
            in->read(tail, 10);
            outcome = 2;
        }
        catch (const boost::thread_interrupted&)
        {
            outcome = 1;
        }
    });
    walker.interrupt();
    go = true;
    ASSERT_TRUE(walker.try_join_for(boost::chrono::seconds(60)));
    EXPECT_EQ(1, outcome.load());
}

// An archive more than 16 archive levels deep is refused: its files stay
// out, the rest is read.
TEST_F(ZipMemberSourceTest, NestingBeyondSixteenLevelsIsRefused)
{
    MakeZip("z1.zip", R"(
data = nest([("level18.log", "18\n")])
for level in range(17, 1, -1):
    data = nest([("level%d.log" % level, "%d\n" % level), ("z%d.zip" % (level + 1), data)])
with zipfile.ZipFile(out, "w") as z:
    z.writestr("level1.log", "1\n")
    z.writestr("z2.zip", data)
    z.writestr("last.log", "last\n")
)");
    std::unique_ptr<SourceReaderInterface> reader = SourceReaderManager::CreateReader(_root / "z1.zip");
    Walked walked = Walk(*reader, _root);
    ASSERT_EQ(17u, walked.names.size());
    EXPECT_EQ("z1.zip/level1.log", walked.names.front());
    EXPECT_EQ("z1.zip/z2.zip/z3.zip/z4.zip/z5.zip/z6.zip/z7.zip/z8.zip/z9.zip/z10.zip/z11.zip/z12.zip/z13.zip/z14.zip/"
              "z15.zip/z16.zip/level16.log",
              walked.names[15]);
    EXPECT_EQ("z1.zip/last.log", walked.names.back());
    ASSERT_EQ(1u, _console.Lines().size());
    EXPECT_NE(std::string::npos, _console.Lines()[0].find("/z16.zip/z17.zip\": Archives are nested more than 16 levels deep."));
}
} // namespace ZipMemberSourceTestFile
