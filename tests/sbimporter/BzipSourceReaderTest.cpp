/*
 * Tests how bzip2 files are read. Each case writes an archive into a temporary folder, sets its
 * modification time and walks it with BzipSourceReader, or with DirectorySourceReader for a whole
 * folder. It then compares the files produced, the logged errors and the console lines. A plain
 * .bz2 yields one file named after the archive without its compressed extension, while a tar
 * inside yields its members under the tar's name. The fixture's captures gather output across
 * every case of a test.
 */
#include "sbimporter/BzipSourceReader.h"

#include "common/utils/TextUtils.h"

#include <gtest/gtest.h>

#include "sbimporter/DirectorySourceReader.h"
#include "tests/sbimporter/SourceTestSupport.h"
#include "tests/support/CompressedData.h"
#include "tests/support/TarBuilder.h"

using namespace sourcetest;
using namespace testsupport;
namespace pt = boost::posix_time;

namespace
{
// Every written archive gets this time, and plain decompressed files must carry it because a bzip2
// stream stores none.
const time_t kArchiveSeconds = 1500000000;
const pt::ptime kArchiveTime = pt::from_time_t(kArchiveSeconds);
} // namespace

class BzipSourceReaderTest : public ::testing::Test
{
protected:
    TempFolder _dir{"tw-bzip"};
    LogCapture _log;
    // Console lines pile up across cases, so the table test checks the last line after each error
    // case and the first line once every case has run.
    ConsoleCapture _console;
};

TEST_F(BzipSourceReaderTest, SourcesTable)
{
    const std::string tar = TarMember({"a.log", "a\n"}) + TarEnd();
    const std::string big = TextOfSize(1500000, 4); // more than one 900k block
    struct Case
    {
        const char* archive;
        std::string bytes;
        std::vector<WalkedFile> files;
        std::wstring error; // the log's error record
    };
    // Tar members expect 1600000000 rather than kArchiveTime, so they keep the time stored in the
    // tar. The streams case joins three streams, one of them empty, into 8 bytes (4 + 4). The
    // empty archive yields no file at all.
    const Case cases[] = {
        {"app.log.bz2", Bzip2Bytes("x\n"), {{"app.log", "x\n", kArchiveTime, 2}}, L""},
        {"x.tar.bz2", Bzip2Bytes(tar), {{"x.tar/a.log", "a\n", pt::from_time_t(1600000000), 2}}, L""},
        // Not renamed to .tar, yet read as a tar by its bytes.
        {"logs.tbz2", Bzip2Bytes(tar), {{"logs/a.log", "a\n", pt::from_time_t(1600000000), 2}}, L""},
        {"big.BZ2", Bzip2Bytes(big), {{"big", big, kArchiveTime, big.size()}}, L""},
        {"streams.bz2", Bzip2Bytes("one\n") + Bzip2Bytes("") + Bzip2Bytes("two\n"),
         {{"streams", "one\ntwo\n", kArchiveTime, 8}}, L""},
        {"empty.log.bz2", Bzip2Bytes(""), {}, L""},
        {"y.bz2", "not bzip2", {},
         L"Corrupted bzip archive. Error: Error while decompressing data from bzip2 archive file. Bzlib error code (-5): "
         L"Compressed stream doesn't begin with the right magic bytes."},
    };
    for (const Case& c : cases)
    {
        _log.Clear();
        const fs::path path = _dir.Path() / c.archive;
        WriteFile(path, c.bytes);
        SetTime(path, kArchiveSeconds);
        BzipSourceReader reader(path);
        EXPECT_EQ(WalkFiles(reader, path), c.files) << c.archive;
        // Once the walk is done, the reader keeps returning null.
        EXPECT_EQ(reader.NextFile(), nullptr);
        // Only a failing archive logs an error, and it logs exactly one.
        EXPECT_EQ(_log.Texts(Logger::error), c.error.empty() ? std::vector<std::wstring>() : std::vector<std::wstring>{c.error})
            << c.archive;
        if (!c.error.empty())
        {
            EXPECT_EQ(_console.Lines().back(), "Error: \"" + path.string() + "\": " + misc::WideToUtf8(c.error));
        }
        fs::remove(path);
    }
    // The empty archive's zero-length inner file is reported at its decompressed path, ahead of
    // any later error line.
    EXPECT_EQ(_console.Lines().front(), "Skipping zero-length file \"" +
                                            (_dir.Path() / "empty.log.bz2/empty.log").string() + "\".");
}

// Made by the real bzip2 and tar, and concatenated as parallel compressors do.
TEST_F(BzipSourceReaderTest, ArchivesOfTheRealTools)
{
    const fs::path root = _dir.Path() / "b";
    // two.log.bz2 is two real bzip2 outputs appended to each other, and every archive is stamped
    // 1500000000 after the tar member was stamped 1600000000.
    ASSERT_TRUE(Shell(_dir.Path(), "mkdir -p b src && printf \"a\\n\" > src/a.log && printf \"b\\n\" > src/b.log && "
                                   "touch -d @1600000000 src/a.log && bzip2 -c src/a.log > b/app.log.bz2 && "
                                   "(cd src && tar cjf ../b/x.tar.bz2 a.log) && "
                                   "bzip2 -c src/b.log > b/two.log.bz2 && bzip2 -c src/a.log >> b/two.log.bz2 && "
                                   "touch -d @1500000000 b/*"));
    DirectorySourceReader reader(root);
    EXPECT_EQ(WalkFiles(reader, root), (std::vector<WalkedFile>{
                                           {"x.tar.bz2/x.tar/a.log", "a\n", pt::from_time_t(1600000000), 2},
                                           {"two.log.bz2/two.log", "b\na\n", kArchiveTime, 4},
                                           {"app.log.bz2/app.log", "a\n", kArchiveTime, 2},
                                       }));
}

// bzip2 stores no time: a nested file gets the time of the entry holding it.
TEST_F(BzipSourceReaderTest, NestedTimes)
{
    TarEntry entry{"inner.log.bz2", Bzip2Bytes("i\n")};
    // The nested bzip2 file inherits this entry time instead of the outer tar's file time.
    entry.mtime = 1400000000;
    WriteFile(_dir.Path() / "outer.tar", TarMember(entry) + TarEnd());
    DirectorySourceReader reader(_dir.Path());
    EXPECT_EQ(WalkFiles(reader, _dir.Path()),
              (std::vector<WalkedFile>{{"outer.tar/inner.log.bz2/inner.log", "i\n", pt::from_time_t(1400000000), 2}}));
}
