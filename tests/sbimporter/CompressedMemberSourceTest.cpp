#include "sbimporter/CompressedMemberSource.h"

#include <gtest/gtest.h>

#include "common/streams/BufferedRead.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/DirectorySourceReader.h"
#include "tests/sbimporter/SourceTestSupport.h"
#include "tests/support/CompressedData.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/TarBuilder.h"

namespace CompressedMemberSourceTestFile
{

using namespace sourcetest;
using namespace testsupport;
namespace pt = boost::posix_time;

namespace
{
const time_t kArchiveSeconds = 1500000000;
const pt::ptime kArchiveTime = pt::from_time_t(kArchiveSeconds);
const pt::ptime kTarTime = pt::from_time_t(1600000000); // TarBuilder's default

// Reads the stream into `data` up to its end or failure; the failure's text, or "".
std::string ReadToError(std::istream& in, std::string& data)
{
    char buffer[1000];
    return ErrorOf([&] {
        while (std::streamsize got = misc::ReadBuffered(in, buffer, sizeof buffer))
            data.append(buffer, static_cast<size_t>(got));
    });
}
} // namespace

class CompressedMemberSourceTest : public ::testing::Test
{
protected:
    TempFolder _dir{"tw-compressed"};
    LogCapture _log;
    ConsoleCapture _console;
};

// One compressed file as the source: the file it hands out, named and timed by
// the gzip header or by the archive, and the archive's error record when the
// data is no data of its kind.
TEST_F(CompressedMemberSourceTest, SourcesTable)
{
    const std::string tar = TarMember({"x.log", "x\n"}) + TarEnd();
    const std::string big = TextOfSize(200000, 9);
    const std::string bigger = TextOfSize(1500000, 4); // more than one 900k bzip2 block
    struct Case
    {
        const char* kind;
        std::string compression; // the archive's bytes
        const char* name;
        std::vector<WalkedFile> files;
        std::wstring error; // the log's error record
    };
    const Case cases[] = {
        {"gzip", GzipBytes("a\n", "app.log", 1700000000), "app.log.gz",
         {{"app.log", "a\n", pt::from_time_t(1700000000), 2}}, L""},
        {"gzip", GzipBytes("a\n"), "app.log.gz", {{"app.log", "a\n", kArchiveTime, 2}}, L""}, // no name, time 0
        {"gzip", GzipBytes("a\n", "dir/inner.log", 5), "other.gz", {{"dir/inner.log", "a\n", pt::from_time_t(5), 2}},
         L""},
        {"gzip", GzipBytes(tar), "logs.TGZ", {{"logs.tar/x.log", "x\n", kTarTime, 2}}, L""},
        {"gzip", GzipBytes(tar), "x.tar.gz", {{"x.tar/x.log", "x\n", kTarTime, 2}}, L""},
        {"gzip", GzipBytes(tar, "backup.tgz"), "named.tgz", {{"backup.tar/x.log", "x\n", kTarTime, 2}}, L""},
        {"gzip", GzipBytes(big, "two") + GzipBytes("end\n"), "two.gz",
         {{"two", big + "end\n", kArchiveTime, big.size() + 4}}, L""},
        {"gzip", GzipBytes(""), "empty.log.gz", {}, L""},

        {"bzip2", Bzip2Bytes("x\n"), "app.log.bz2", {{"app.log", "x\n", kArchiveTime, 2}}, L""},
        {"bzip2", Bzip2Bytes(tar), "x.tar.bz2", {{"x.tar/x.log", "x\n", kTarTime, 2}}, L""},
        {"bzip2", Bzip2Bytes(tar), "logs.tbz2", {{"logs.tar/x.log", "x\n", kTarTime, 2}}, L""},
        // Known by their bytes: the name is kept whole.
        {"bzip2", Bzip2Bytes("x\n"), "app.log", {{"app.log", "x\n", kArchiveTime, 2}}, L""},
        {"gzip", GzipBytes("a\n"), "app.log", {{"app.log", "a\n", kArchiveTime, 2}}, L""},
        {"bzip2", Bzip2Bytes(bigger), "big.BZ2", {{"big", bigger, kArchiveTime, bigger.size()}}, L""},
        {"bzip2", Bzip2Bytes("one\n") + Bzip2Bytes("") + Bzip2Bytes("two\n"), "streams.bz2",
         {{"streams", "one\ntwo\n", kArchiveTime, 8}}, L""},
        {"bzip2", Bzip2Bytes(""), "empty.log.bz2", {}, L""},
        {"bzip2", "not bzip2", "y.bz2", {},
         L"Corrupted bzip archive. Error: Error while decompressing data from bzip2 archive file. Bzlib error code "
         L"(-5): Compressed stream doesn't begin with the right magic bytes."},
    };
    for (const Case& c : cases)
    {
        _log.Clear();
        const size_t linesBefore = _console.Lines().size();
        const fs::path path = _dir.Path() / c.name;
        WriteFile(path, c.compression);
        SetTime(path, kArchiveSeconds);
        ArchiveSourceReader reader(FormatOf(c.kind), path);
        EXPECT_EQ(WalkFiles(reader, path), c.files) << c.name;
        EXPECT_EQ(reader.NextFile(), nullptr);
        // The record names the compressed file.
        EXPECT_EQ(_log.Texts(Logger::error),
                  c.error.empty() ? std::vector<std::wstring>()
                                  : std::vector<std::wstring>{L"\"" + misc::Utf8ToWide(path.string()) + L"\": " + c.error})
            << c.name;
        // The console tells of the damage, or of content that holds nothing.
        std::vector<std::string> lines;
        if (!c.error.empty())
            lines.push_back("Error: \"" + path.string() + "\": " + misc::WideToUtf8(c.error));
        else if (c.files.empty())
            lines.push_back("Skipping zero-length file \"" + (path / CompressedContentName(c.name)).string() + "\".");
        const std::vector<std::string> all = _console.Lines();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(linesBefore), all.end()), lines)
            << c.name;
        fs::remove(path);
    }
}

// A gzip member of a tar that the tar's own end cuts short: its text up to
// the cut, where its data ends; the tar underneath says why, once.
TEST_F(CompressedMemberSourceTest, MemberCutByTheArchiveAroundIt)
{
    const std::string text = TextOfSize(100000);
    const std::string gz = GzipBytes(text);
    const std::string tar = TarMember({"logs/app.log.gz", gz});
    for (size_t keep : {gz.size() / 2, gz.size() - 16})
    {
        SCOPED_TRACE(keep);
        const fs::path path = _dir.Path() / "cut.tar";
        WriteFile(path, tar.substr(0, 512 + keep));
        ArchiveSourceReader reader(FormatOf("tar"), path);
        SourceReaderInterface::FileInterface* file = reader.NextFile();
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->GetName(), path / "logs/app.log.gz/app.log");
        std::istream* in = file->OpenBinaryStream();
        ASSERT_NE(in, nullptr);
        std::string data;
        EXPECT_EQ(ReadToError(*in, data), "");
        EXPECT_TRUE(file->EndedAtDamage());
        EXPECT_EQ(data, text.substr(0, data.size()));
        // What lies in the bytes kept: all but what the last few bytes carry.
        EXPECT_GT(data.size(), keep == gz.size() - 16 ? text.size() - 100 : text.size() / 3);
        _log.Clear();
        EXPECT_EQ(reader.NextFile(), nullptr);
        const std::vector<std::wstring> errors = _log.Texts(Logger::error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(L"\"" + misc::Utf8ToWide(path.string()) + L"\": Corrupted tar archive. Error: Unexpected end of file", 0), 0u) << errors[0];
    }
}

// Files made by the real tools inside a folder bundle: the names, and the
// times taken from the enclosing archive when the data stores none; members
// concatenated as parallel compressors do are read one after the other.
TEST_F(CompressedMemberSourceTest, ArchivesOfTheRealTools)
{
    const pt::ptime fileTime = pt::from_time_t(1600000000);
    struct Case
    {
        const char* kind;
        const char* make; // in a folder holding src/a.log ("a\n") and src/b.log ("b\n"), into b/
        std::vector<WalkedFile> files;
    };
    const Case cases[] = {
        {"gzip",
         "gzip -c src/a.log > b/x.gz && (cd src && tar czf ../b/b.tgz a.log) && gzip -n -c src/a.log > b/n.gz && "
         "cat b/x.gz b/n.gz > b/cat.gz",
         {{"x.gz/a.log", "a\n", fileTime, 2},
          {"n.gz/n", "a\n", kArchiveTime, 2},
          {"cat.gz/a.log", "a\na\n", fileTime, 4},
          {"b.tgz/b.tar/a.log", "a\n", fileTime, 2}}},
        {"bzip2",
         "bzip2 -c src/a.log > b/app.log.bz2 && (cd src && tar cjf ../b/x.tar.bz2 a.log) && "
         "bzip2 -c src/b.log > b/two.log.bz2 && bzip2 -c src/a.log >> b/two.log.bz2",
         {{"x.tar.bz2/x.tar/a.log", "a\n", fileTime, 2},
          {"two.log.bz2/two.log", "b\na\n", kArchiveTime, 4},
          {"app.log.bz2/app.log", "a\n", kArchiveTime, 2}}},
    };
    for (const Case& c : cases)
    {
        const fs::path folder = _dir.Path() / c.kind;
        ASSERT_TRUE(Shell(folder, std::string("mkdir -p b src && printf \"a\\n\" > src/a.log && "
                                              "printf \"b\\n\" > src/b.log && touch -d @1600000000 src/a.log && ") +
                                      c.make + " && touch -d @1500000000 b/*"));
        const fs::path root = folder / "b";
        DirectorySourceReader reader(root);
        EXPECT_EQ(WalkFiles(reader, root), c.files) << c.kind;
    }
}

// A compressed file inside an archive gets the entry's time when it stores
// none (bzip2 never does).
TEST_F(CompressedMemberSourceTest, NestedTimes)
{
    struct Case
    {
        const char* kind;
        TarEntry entry;
        const char* name; // below the folder
    };
    const Case cases[] = {
        {"gzip", {"inner.gz", GzipBytes("i\n")}, "outer.tar/inner.gz/inner"},
        {"bzip2", {"inner.log.bz2", Bzip2Bytes("i\n")}, "outer.tar/inner.log.bz2/inner.log"},
    };
    for (const Case& c : cases)
    {
        const fs::path folder = _dir.Path() / c.kind;
        fs::create_directories(folder);
        TarEntry entry = c.entry;
        entry.mtime = 1400000000;
        const fs::path path = folder / "outer.tar";
        WriteFile(path, TarMember(entry) + TarEnd());
        SetTime(path, kArchiveSeconds);
        DirectorySourceReader reader(folder);
        EXPECT_EQ(WalkFiles(reader, folder),
                  (std::vector<WalkedFile>{{c.name, "i\n", pt::from_time_t(1400000000), 2}}))
            << c.kind;
    }
}

// A gzip file cut short: its text up to the cut is handed out, where its data
// ends, and the archive's record follows; the size is what was decompressed.
TEST_F(CompressedMemberSourceTest, CorruptDataEndsTheArchive)
{
    const std::string text = TextOfSize(100000);
    const std::string whole = GzipBytes(text, "app.log");
    const fs::path path = _dir.Path() / "cut.gz";
    WriteFile(path, whole.substr(0, whole.size() / 2));
    ArchiveSourceReader reader(FormatOf("gzip"), path);
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(file, nullptr);
    std::istream* in = file->OpenBinaryStream();
    ASSERT_NE(in, nullptr);
    std::string data;
    EXPECT_EQ(ReadToError(*in, data), "");
    EXPECT_TRUE(file->EndedAtDamage());
    EXPECT_GT(data.size(), text.size() / 3);
    EXPECT_EQ(data, text.substr(0, data.size()));
    EXPECT_EQ(file->GetSize(), data.size());
    EXPECT_TRUE(_log.Texts(Logger::error).empty()); // said by whoever reads the stream
    EXPECT_EQ(reader.NextFile(), nullptr);
    EXPECT_EQ(reader.NextFile(), nullptr);
    const std::string said = "\"" + path.string() + "\": Corrupted gzip archive. Error: Unexpected end of file: file data is corrupted";
    EXPECT_EQ(_log.Texts(Logger::error), std::vector<std::wstring>{misc::Utf8ToWide(said)});
    EXPECT_EQ(_console.Text(), "Error: " + said + "\n");
}
} // namespace CompressedMemberSourceTestFile
