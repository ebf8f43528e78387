#include "sbimporter/GzipSourceReader.h"

#include <gtest/gtest.h>

#include "common/streams/BufferedRead.h"
#include "common/utils/TextUtils.h"
#include "tests/support/ErrorOf.h"
#include "sbimporter/DirectorySourceReader.h"
#include "tests/sbimporter/SourceTestSupport.h"
#include "tests/support/CompressedData.h"
#include "tests/support/TarBuilder.h"

using namespace sourcetest;
using namespace testsupport;
namespace pt = boost::posix_time;

namespace
{
const time_t kArchiveSeconds = 1500000000;
const pt::ptime kArchiveTime = pt::from_time_t(kArchiveSeconds);
} // namespace

class GzipSourceReaderTest : public ::testing::Test
{
protected:
    TempFolder _dir{"tw-gzip"};
    LogCapture _log;
    ConsoleCapture _console;
};

// One gzip file as the source: the file it hands out, named and timed by
// the header or by the archive.
TEST_F(GzipSourceReaderTest, SourcesTable)
{
    const std::string tar = TarMember({"x.log", "x\n"}) + TarEnd();
    const std::string big = TextOfSize(200000, 9);
    struct Case
    {
        const char* archive;
        std::string bytes;
        std::vector<WalkedFile> files;
    };
    const Case cases[] = {
        {"app.log.gz", GzipBytes("a\n", "app.log", 1700000000), {{"app.log", "a\n", pt::from_time_t(1700000000), 2}}},
        {"app.log.gz", GzipBytes("a\n"), {{"app.log", "a\n", kArchiveTime, 2}}}, // no name, time 0
        {"other.gz", GzipBytes("a\n", "dir/inner.log", 5), {{"dir/inner.log", "a\n", pt::from_time_t(5), 2}}},
        {"logs.TGZ", GzipBytes(tar), {{"logs.tar/x.log", "x\n", pt::from_time_t(1600000000), 2}}},
        {"x.tar.gz", GzipBytes(tar), {{"x.tar/x.log", "x\n", pt::from_time_t(1600000000), 2}}},
        {"named.tgz", GzipBytes(tar, "backup.tgz"), {{"backup.tar/x.log", "x\n", pt::from_time_t(1600000000), 2}}},
        {"two.gz", GzipBytes(big, "two") + GzipBytes("end\n"),
         {{"two", big + "end\n", kArchiveTime,
           big.size() + 4}}},
        {"empty.log.gz", GzipBytes(""), {}},
    };
    for (const Case& c : cases)
    {
        const fs::path path = _dir.Path() / c.archive;
        WriteFile(path, c.bytes);
        SetTime(path, kArchiveSeconds);
        GzipSourceReader reader(path);
        EXPECT_EQ(WalkFiles(reader, path), c.files) << c.archive;
        EXPECT_EQ(reader.NextFile(), nullptr);
        fs::remove(path);
    }
    EXPECT_EQ(_console.Lines(), std::vector<std::string>{"Skipping zero-length file \"" +
                                                         (_dir.Path() / "empty.log.gz/empty.log").string() + "\"."});
}

// Files made by the real gzip and tar inside a folder bundle: the names, and
// the times taken from the enclosing archive when the header has none.
TEST_F(GzipSourceReaderTest, ArchivesOfTheRealTools)
{
    const fs::path root = _dir.Path() / "b";
    ASSERT_TRUE(Shell(_dir.Path(), "mkdir -p b src && printf \"a\\n\" > src/app.log && touch -d @1600000000 src/app.log && "
                                   "gzip -c src/app.log > b/x.gz && (cd src && tar czf ../b/b.tgz app.log) && "
                                   "gzip -n -c src/app.log > b/n.gz && cat b/x.gz b/n.gz > b/cat.gz && "
                                   "touch -d @1500000000 b/*"));
    DirectorySourceReader reader(root);
    const pt::ptime fileTime = pt::from_time_t(1600000000);
    EXPECT_EQ(WalkFiles(reader, root), (std::vector<WalkedFile>{
                                           {"x.gz/app.log", "a\n", fileTime, 2},
                                           {"n.gz/n", "a\n", kArchiveTime, 2},
                                           {"cat.gz/app.log", "a\na\n", fileTime, 4},
                                           {"b.tgz/b.tar/app.log", "a\n", fileTime, 2},
                                       }));
}

// A gzip file inside an archive gets the entry's time when its header has none.
TEST_F(GzipSourceReaderTest, NestedTimes)
{
    TarEntry entry{"inner.gz", GzipBytes("i\n")};
    entry.mtime = 1400000000;
    const fs::path path = _dir.Path() / "outer.tar";
    WriteFile(path, TarMember(entry) + TarEnd());
    SetTime(path, kArchiveSeconds);
    DirectorySourceReader reader(_dir.Path());
    EXPECT_EQ(WalkFiles(reader, _dir.Path()),
              (std::vector<WalkedFile>{{"outer.tar/inner.gz/inner", "i\n", pt::from_time_t(1400000000), 2}}));
}

// A gzip file cut short: its text up to the cut is handed out, the read that
// meets the cut fails, and the archive's record follows; the size is what was
// decompressed.
TEST_F(GzipSourceReaderTest, CorruptDataEndsTheArchive)
{
    const std::string text = TextOfSize(100000);
    const std::string whole = GzipBytes(text, "app.log");
    const fs::path path = _dir.Path() / "cut.gz";
    WriteFile(path, whole.substr(0, whole.size() / 2));
    GzipSourceReader reader(path);
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(file, nullptr);
    std::istream* in = file->OpenBinaryStream();
    ASSERT_NE(in, nullptr);
    std::string data;
    char buffer[1000];
    EXPECT_EQ(ErrorOf([&] {
                  while (std::streamsize got = misc::ReadBuffered(*in, buffer, sizeof buffer))
                      data.append(buffer, static_cast<size_t>(got));
              }),
              "Unexpected end of file: file data is corrupted");
    EXPECT_GT(data.size(), text.size() / 3);
    EXPECT_EQ(data, text.substr(0, data.size()));
    EXPECT_EQ(file->GetSize(), data.size());
    EXPECT_TRUE(_log.Texts(Logger::error).empty()); // said by whoever reads the stream
    EXPECT_EQ(reader.NextFile(), nullptr);
    EXPECT_EQ(reader.NextFile(), nullptr);
    EXPECT_EQ(_log.Texts(Logger::error),
              std::vector<std::wstring>{L"Corrupted gzip archive. Error: Unexpected end of file: file data is corrupted"});
    EXPECT_EQ(_console.Text(), "Error: \"" + (_dir.Path() / "cut.gz").string() +
                                   "\": Corrupted gzip archive. Error: Unexpected end of file: file data is corrupted\n");
}
