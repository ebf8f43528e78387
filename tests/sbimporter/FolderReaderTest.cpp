/*
 * Tests the folder source reader and its walker from the outside. Each test builds a tree under
 * the fixture's root (folder b in a temporary folder) and walks it with DirectorySourceReader
 * through NextFile, or with DirectoryIterator through Next. It then compares the relative paths
 * handed out, the captured log records and the console text with what is expected. The expected
 * orders follow one rule: a folder's files come first, in descending byte order of their names,
 * then its subfolders in descending order, each walked through before the next.
 */
#include "sbimporter/FolderReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>

#include "tests/sbimporter/SourceTestSupport.h"
#include "common/utils/TextUtils.h"

using namespace sourcetest;
namespace pt = boost::posix_time;

namespace
{
// Every file the reader hands out, as paths relative to the root.
std::vector<std::string> Walk(SourceReaderInterface& reader, const fs::path& root)
{
    // Strips the root and its separator, so "<root>/x/1.log" becomes "x/1.log"; the loop stops at
    // the first null from NextFile.
    std::vector<std::string> names;
    while (SourceReaderInterface::FileInterface* file = reader.NextFile())
        names.push_back(file->GetName().string().substr(root.string().size() + 1));
    return names;
}

// Wide and wrapped in double quotes, the form in which log records name paths.
std::wstring Quoted(const fs::path& path)
{
    return L"\"" + path.wstring() + L"\"";
}

// Sets the level for one scope and resets it to 0, not to the level before, so a failed case
// cannot carry its level into later ones.
struct DebugLevel
{
    explicit DebugLevel(int level) { Logger::SetDebugLevel(level); }
    ~DebugLevel() { Logger::SetDebugLevel(0); }
};
} // namespace

class FolderReaderTest : public ::testing::Test
{
protected:
    // Only the path is set here; each test creates the tree it needs.
    void SetUp() override { _root = _dir.Path() / "b"; }

    // b.log, a.log, Z.log, x/1.log, y/2.log
    void MakeExampleTree()
    {
        for (const char* name : {"b.log", "a.log", "Z.log", "x/1.log", "y/2.log"})
            WriteFile(_root / name, std::string(name) + "\n");
    }

    TempFolder _dir{"tw-sources"};
    fs::path _root;
    LogCapture _log;
    ConsoleCapture _console;
};

TEST_F(FolderReaderTest, WalkOrder)
{
    struct Case
    {
        const char* label;
        std::vector<std::string> files;
        std::vector<std::string> expected;
    };
    // In the byte-order case, the name starting with byte 0xC3 sorts highest, "a.log.1" beats its
    // prefix "a.log", and '_' (0x5F) beats 'B' (0x42), unlike a case-folding locale order.
    const Case cases[] = {
        {"files by descending bytes, then folders",
         {"b.log", "a.log", "Z.log", "x/1.log", "y/2.log"},
         {"b.log", "a.log", "Z.log", "y/2.log", "x/1.log"}},
        {"each folder walked completely before the next",
         {"x/1.log", "x/sub/3.log", "x/0.log", "y/2.log", "y/deep/er/4.log", "top.txt"},
         {"top.txt", "y/2.log", "y/deep/er/4.log", "x/1.log", "x/0.log", "x/sub/3.log"}},
        {"byte order of names, not locale order",
         {"B.log", "a.log", "b.log", "a.log.1", "\xC3\xA9.log", "_.log"},
         {"\xC3\xA9.log", "b.log", "a.log.1", "a.log", "_.log", "B.log"}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases)
    {
        // The root is emptied and recreated per case, so files from an earlier case cannot show
        // up, and the empty case still has a root to walk.
        fs::remove_all(_root);
        fs::create_directories(_root);
        for (const std::string& f : c.files)
            WriteFile(_root / f, "x\n");
        DirectorySourceReader reader(_root);
        EXPECT_EQ(Walk(reader, _root), c.expected) << c.label;
        // Once the walk has ended, a further call must keep returning null rather than start over.
        EXPECT_EQ(reader.NextFile(), nullptr) << c.label;
    }
    // No case, the empty one included, may print anything to the console.
    EXPECT_EQ(_console.Text(), "");
}

TEST_F(FolderReaderTest, FileTimeAndSizeFromTheFileSystem)
{
    WriteFile(_root / "old.log", "12345");
    // Both access and modification times become 0, so the expected time below is the epoch.
    struct utimbuf times = {0, 0};
    ASSERT_EQ(utime((_root / "old.log").c_str(), &times), 0);
    DirectorySourceReader reader(_root);
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetName(), _root / "old.log");
    EXPECT_EQ(file->GetSize(), 5u);
    // The epoch is kept: folder files are never given the source's time.
    EXPECT_EQ(file->GetModificationTime(), pt::ptime(boost::gregorian::date(1970, 1, 1)));
}

TEST_F(FolderReaderTest, ZeroLengthFilesAreSkipped)
{
    MakeExampleTree();
    WriteFile(_root / "empty.log", "");
    WriteFile(_root / "x/empty.zip", "");
    DirectorySourceReader reader(_root);
    EXPECT_EQ(Walk(reader, _root), (std::vector<std::string>{"b.log", "a.log", "Z.log", "y/2.log", "x/1.log"}));
    std::vector<std::string> lines = _console.Lines();
    // One console line per skipped file, in walk order: the root's file comes before the one in x,
    // and the empty .zip is skipped for its length, not treated as an archive.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Skipping zero-length file \"" + (_root / "empty.log").string() + "\".");
    EXPECT_EQ(lines[1], "Skipping zero-length file \"" + (_root / "x/empty.zip").string() + "\".");
    EXPECT_TRUE(_log.Has(Logger::trace, L"Skipping zero-length file " + Quoted(_root / "empty.log") + L"."));
}

TEST_F(FolderReaderTest, UnlistableFolderIsSkipped)
{
    MakeExampleTree();
    WriteFile(_root / "sub/a.log", "a\n");
    // The link named loop points at itself; the expected result is that the whole sub folder,
    // a.log included, is left out with one error on the console and in the log.
    fs::create_symlink("loop", _root / "sub/loop");
    DirectorySourceReader reader(_root);
    EXPECT_EQ(Walk(reader, _root), (std::vector<std::string>{"b.log", "a.log", "Z.log", "y/2.log", "x/1.log"}));
    std::wstring text = L"Error when trying to get files in " + Quoted(_root / "sub") +
                        L". Folder will be skipped. Error: Too many levels of symbolic links";
    EXPECT_EQ(_console.Text(), misc::WideToUtf8(text) + "\n");
    EXPECT_TRUE(_log.Has(Logger::error, text));
}

TEST_F(FolderReaderTest, OnlyRegularFilesAndFolders)
{
    MakeExampleTree();
    ASSERT_EQ(mkfifo((_root / "p.log").c_str(), 0644), 0);
    fs::create_symlink(_root / "missing.log", _root / "dead.log");
    DirectorySourceReader reader(_root);
    EXPECT_EQ(Walk(reader, _root), (std::vector<std::string>{"b.log", "a.log", "Z.log", "y/2.log", "x/1.log"}));
    EXPECT_EQ(_console.Text(), "");
    // The pipe and the dangling link must be passed over quietly: no record at warning level or
    // above.
    for (const LogCapture::Record& r : _log.Records())
        EXPECT_LT(r.severity, Logger::warng) << misc::WideToUtf8(r.text);
}

TEST_F(FolderReaderTest, DebugRecordsByLevel)
{
    MakeExampleTree();
    const std::wstring checking = L"Checking for files in folder: " + Quoted(_root);
    const std::wstring found = L"Found 3 files and 2 folders in " + Quoted(_root);
    struct Case
    {
        int level;
        bool checking;
        bool found;
    };
    // Level 1 adds only the debug record, level 2 adds the debg2 count as well, and -1 behaves
    // like 2.
    const Case cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {-1, true, true}};
    for (const Case& c : cases)
    {
        LogCapture log;
        DebugLevel level(c.level);
        DirectorySourceReader reader(_root);
        Walk(reader, _root);
        EXPECT_EQ(log.Has(Logger::debug, checking), c.checking) << c.level;
        EXPECT_EQ(log.Has(Logger::debg2, found), c.found) << c.level;
    }
}

TEST_F(FolderReaderTest, TooManyEntriesInOneFolder)
{
    for (const char* name : {"a.log", "b.log", "c.log", "d/1.log"})
        WriteFile(_root / name, "x\n");
    ASSERT_EQ(mkfifo((_root / "p.log").c_str(), 0644), 0);
    const std::wstring warning =
        L"There were too many files in " + Quoted(_root) + L" folder. Only first 3 files will be read.";
    {
        // Four entries kept (the pipe does not count): exactly the cap, no warning.
        DirectoryIterator walker(_root, 4);
        fs::path p;
        size_t n = 0;
        while (walker.Next(p))
            ++n;
        EXPECT_EQ(n, 4u);
        EXPECT_TRUE(_log.Find(L"There were too many files").empty());
    }
    // With a cap of 3 the walker returns three paths and logs the warning exactly once, even
    // though more entries remain.
    DirectoryIterator walker(_root, 3);
    fs::path p;
    size_t n = 0;
    while (walker.Next(p))
        ++n;
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(_log.Has(Logger::warng, warning));
    EXPECT_EQ(_log.Find(L"There were too many files").size(), 1u);
}

TEST_F(FolderReaderTest, WalkerRoot)
{
    WriteFile(_dir.Path() / "file.log", "x");
    struct Case
    {
        fs::path root;
        std::string error;
    };
    const Case cases[] = {
        {_dir.Path() / "file.log", (_dir.Path() / "file.log").string() + " is not a directory."},
        {_dir.Path() / "missing", (_dir.Path() / "missing").string() + " does not exist."},
    };
    for (const Case& c : cases)
    {
        try
        {
            // The constructor must throw for a root that is a plain file or is missing; reaching
            // the next line means it did not.
            DirectoryIterator walker(c.root);
            ADD_FAILURE() << "no error for " << c.root;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(e.what(), c.error);
        }
    }

    WriteFile(_root / "a.log", "x");
    DirectoryIterator walker(_root);
    fs::path p;
    EXPECT_TRUE(walker.Next(p));
    EXPECT_EQ(p, _root / "a.log");
    // After the end, Next keeps returning false and leaves p at the last path it gave.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_FALSE(walker.Next(p));
        EXPECT_EQ(p, _root / "a.log");
    }
}

TEST_F(FolderReaderTest, LinkedFolderInsideTheRootIsWalkedUnderTheLinkPath)
{
    WriteFile(_root / "real/r.log", "x\n");
    WriteFile(_root / "a.log", "x\n");
    fs::create_symlink("real", _root / "alias");
    fs::create_symlink("a.log", _root / "link.log");
    DirectorySourceReader reader(_root);
    // Both links are followed: link.log sorts above a.log, and the linked folder alias is walked
    // under its own path after real, with no skipping record.
    EXPECT_EQ(Walk(reader, _root), (std::vector<std::string>{"link.log", "a.log", "real/r.log", "alias/r.log"}));
    EXPECT_TRUE(_log.Find(L"Skipping").empty());
}

TEST_F(FolderReaderTest, LinksLeadingOutsideAreSkipped)
{
    MakeExampleTree();
    WriteFile(_dir.Path() / "secret/key.log", "secret\n");
    fs::create_symlink(_dir.Path() / "secret/key.log", _root / "c.log");
    fs::create_symlink("../../secret", _root / "x/out");
    DirectorySourceReader reader(_root);
    EXPECT_EQ(Walk(reader, _root), (std::vector<std::string>{"b.log", "a.log", "Z.log", "y/2.log", "x/1.log"}));
    // The target is given in canonical form, so the temporary folder's path is made canonical too
    // before comparing.
    EXPECT_TRUE(_log.Has(Logger::warng, L"Skipping symbolic link " + Quoted(_root / "c.log") + L": its target " +
                                            Quoted(fs::canonical(_dir.Path()) / "secret/key.log") +
                                            L" lies outside the source folder."));
    // Two records: the absolute file link c.log and the relative folder link x/out.
    EXPECT_EQ(_log.Find(L"lies outside the source folder.").size(), 2u);
}

TEST_F(FolderReaderTest, LinkCyclesAreNotFollowed)
{
    WriteFile(_root / "a.log", "x\n");
    WriteFile(_root / "sub/s.log", "x\n");
    fs::create_symlink("..", _root / "sub/up");
    fs::create_symlink(".", _root / "self");
    DirectorySourceReader reader(_root);
    // Neither up (pointing at the root) nor self (pointing at the root) is entered, so each real
    // file appears once.
    EXPECT_EQ(Walk(reader, _root), (std::vector<std::string>{"a.log", "sub/s.log"}));
    EXPECT_TRUE(_log.Has(Logger::warng, L"Skipping folder " + Quoted(_root / "sub/up") +
                                            L": it leads back to a folder above it (symbolic link cycle)."));
    EXPECT_EQ(_log.Find(L"symbolic link cycle").size(), 2u);
}

TEST_F(FolderReaderTest, VanishedFilesAreSkipped)
{
    MakeExampleTree();
    DirectorySourceReader reader(_root);
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetName(), _root / "b.log");
    // These are removed after the first file is out, yet the reader still meets both later and
    // reports each as vanished instead of failing.
    fs::remove(_root / "a.log");
    fs::remove_all(_root / "y");
    EXPECT_EQ(Walk(reader, _root), (std::vector<std::string>{"Z.log", "x/1.log"}));
    EXPECT_TRUE(_log.Has(Logger::warng, L"Skipping file " + Quoted(_root / "a.log") +
                                            L": it vanished while the source was read. Error: No such file or directory"));
    EXPECT_EQ(_log.Find(L"vanished").size(), 2u);
}

TEST_F(FolderReaderTest, NamesThatAreNotUtf8AreSkipped)
{
    MakeExampleTree();
    WriteFile(_root / "caf\xE9.log", "latin-1 name\n");
    WriteFile(_root / "d\xFF/in.log", "x\n");
    DirectorySourceReader reader(_root);
    EXPECT_EQ(Walk(reader, _root), (std::vector<std::string>{"b.log", "a.log", "Z.log", "y/2.log", "x/1.log"}));
    // The invalid byte is shown as U+FFFD; the root's closing quote is cut off so the file name
    // can be placed inside the same quotes.
    EXPECT_TRUE(_log.Has(Logger::warng, L"Skipping file " + Quoted(_root).substr(0, Quoted(_root).size() - 1) +
                                            L"/caf\uFFFD.log\": its name is not valid UTF-8."));
    // One record for the file and one for the folder, whose contents are not walked.
    EXPECT_EQ(_log.Find(L"is not valid UTF-8").size(), 2u);
}

TEST_F(FolderReaderTest, FailedOpenNamesThePathBelowTheSource)
{
    WriteFile(_root / "sub/a.log", "x\n");
    DirectorySourceReader reader(_root);
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(file, nullptr);
    fs::remove(_root / "sub/a.log");
    EXPECT_EQ(file->OpenTextStream(L"UTF-8"), nullptr);
    EXPECT_EQ(file->OpenBinaryStream(), nullptr);
    // Each failed open prints this line, which names the path relative to the source, once for the
    // text stream and once for the binary one.
    const std::string line = "Failed to open \"sub/a.log\". Error: No such file or directory";
    EXPECT_EQ(_console.Text(), line + "\n" + line + "\n");
    EXPECT_TRUE(_log.Has(Logger::error, misc::Utf8ToWide(line)));
}

TEST_F(FolderReaderTest, TextOfAFolderFile)
{
    WriteFile(_root / "w.txt", std::string("\xFE\xFF\0h\0i", 6));
    DirectorySourceReader reader(_root);
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(file, nullptr);
    // The two order-mark bytes must not appear in the text read; only "hi" comes back.
    std::wistream* text = file->OpenTextStream(L"UTF-16BE");
    ASSERT_NE(text, nullptr);
    std::wstring got;
    std::getline(*text, got);
    EXPECT_EQ(got, L"hi");
}

TEST_F(FolderReaderTest, ArchivesAreNotHandedOut)
{
    MakeExampleTree();
    WriteFile(_root / "logs.zip", "PK not really\n");
    WriteFile(_root / "x/inner.7z", "7z\n");
    DirectorySourceReader reader(_root);
    // The .7z file is handed out as an ordinary file, between y and x/1.log since 'i' sorts above
    // '1'; only the zip yields an error.
    EXPECT_EQ(Walk(reader, _root),
              (std::vector<std::string>{"b.log", "a.log", "Z.log", "y/2.log", "x/inner.7z", "x/1.log"}));
    EXPECT_EQ(_console.Lines(), std::vector<std::string>{"Error: Failed to read data from \"" +
                                                         (_root / "logs.zip").string() +
                                                         "\": Reading zip archives is not supported."});
}

TEST_F(FolderReaderTest, InterruptionEndsTheWalk)
{
    MakeExampleTree();
    DirectorySourceReader reader(_root);
    std::atomic<bool> requested{false};
    std::atomic<bool> interrupted{false};
    boost::thread worker([&] {
        {
            // Interruption is held back while waiting, so the interrupt requested below stays
            // pending until NextFile runs; the deadline keeps a lost signal from hanging the test.
            boost::this_thread::disable_interruption hold;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!requested && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        }
        try
        {
            reader.NextFile();
        }
        catch (const boost::thread_interrupted&)
        {
            interrupted = true;
        }
    });
    // The interrupt is requested before the flag is set, so it is already pending when the worker
    // leaves the hold; NextFile must reach an interruption point and throw.
    worker.interrupt();
    requested = true;
    worker.join();
    EXPECT_TRUE(interrupted);
}

TEST_F(FolderReaderTest, HundredThousandFilesWithFewDescriptors)
{
    const size_t count = 100000;
    fs::create_directories(_root / "many");
    char name[64];
    for (size_t i = 0; i < count; ++i)
    {
        // Six zero-padded digits make byte order match numeric order, so each name must sort below
        // the one before it.
        std::snprintf(name, sizeof name, "%06zu.log", i);
        int fd = ::open((_root / "many" / name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "x\n", 2), 2);
        ::close(fd);
    }
    const size_t baseline = OpenDescriptorCount();
    DirectorySourceReader reader(_root);
    size_t seen = 0, maxDescriptors = 0;
    std::string previous;
    while (SourceReaderInterface::FileInterface* file = reader.NextFile())
    {
        std::string current = file->GetName().filename().string();
        if (!previous.empty())
        {
            ASSERT_LT(current, previous);
        }
        previous = current;
        if (++seen % 10000 == 0)
        {
            // Opening a stream on every ten-thousandth file samples the descriptors in use while
            // the walk is deep in the folder.
            ASSERT_NE(file->OpenBinaryStream(), nullptr);
            maxDescriptors = std::max(maxDescriptors, OpenDescriptorCount());
        }
    }
    EXPECT_EQ(seen, count);
    // The walk of 100,000 files may hold at most three descriptors above the count before it
    // started.
    EXPECT_LE(maxDescriptors, baseline + 3);
}
