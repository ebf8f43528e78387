/*
 * Tests DirectorySourceReader and DirectoryIterator. They check the walk order, which entries are
 * skipped and what is logged or printed for them, the per-folder entry cap, the interruption
 * points, how many descriptors the walk uses, and how source bytes are counted. Each test builds a
 * tree under `_root` (`_root`, `_dir` and `_log` come from `FolderWalkTest`) and compares the
 * relative paths `Walk` returns with a list. Scoped helpers change shared process state for one
 * test and restore it in their destructors: `DebugLevel` sets the logger level,
 * `NoMoreDescriptors` lowers `RLIMIT_NOFILE`, and `InterruptOnRecord` adds a global log sink that
 * interrupts a thread.
 */
#include "sbimporter/DirectorySourceReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include "tests/sbimporter/SourceTestSupport.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/SkippedFiles.h"
#include "sbimporter/SourceReaderManager.h"

namespace DirectorySourceReaderTestFile
{

using namespace sourcetest;
namespace pt = boost::posix_time;

namespace
{
// Sets the logger's debug level for a scope. The destructor resets it to 0, not to the level that
// was in force before, so each case starts from level 0.
struct DebugLevel
{
    explicit DebugLevel(int level) { Logger::SetDebugLevel(level); }
    ~DebugLevel() { Logger::SetDebugLevel(0); }
};

// Lowers the limit of open descriptors so that the next open fails.
// `held` descriptors below the lowest free one count as unusable too, even
// once they are closed.
struct NoMoreDescriptors
{
    // `open` returns the lowest free number `fd`, so any later open needs a number of at least
    // `fd`. A soft limit of `fd - held` refuses that number and also the `held` numbers just below
    // it. Example: `fd` 7 and `held` 1 give a limit of 6, so descriptor 6 cannot be reopened once
    // it is closed.
    explicit NoMoreDescriptors(int held = 0)
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        int fd = ::open("/dev/null", O_RDONLY);
        ::close(fd);
        struct rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(fd - held);
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    // Puts back the limits read before lowering, so tests that run later get their descriptors
    // again.
    ~NoMoreDescriptors() { setrlimit(RLIMIT_NOFILE, &saved); }
    struct rlimit saved;
};

// Requests the interruption of a thread when a record holding the text is
// logged (by that thread, while it walks).
class InterruptOnRecord
{
public:
    // `target` is kept by reference, so the test can set the pointer after the sink is registered
    // and the thread exists.
    InterruptOnRecord(const std::wstring& text, boost::thread*& target)
        : _frontend(boost::make_shared<Frontend>(boost::make_shared<Backend>(text, target)))
    {
        // The core is global, so every record logged anywhere passes through `consume` while this
        // object lives.
        boost::log::core::get()->add_sink(_frontend);
    }
    ~InterruptOnRecord() { boost::log::core::get()->remove_sink(_frontend); }

private:
    // With `synchronized_feeding` the frontend serializes the calls to `consume`, even when
    // several threads log at once.
    class Backend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding>
    {
    public:
        Backend(const std::wstring& text, boost::thread*& target) : _text(text), _target(target) {}
        void consume(const boost::log::record_view& rec)
        {
            auto message = boost::log::extract<std::wstring>("Message", rec);
            // An empty `_text` never matches, so a case without a trigger text interrupts nothing
            // from here. Records that have no wide-string `Message` are ignored.
            if (!_text.empty() && message && message->find(_text) != std::wstring::npos)
                _target->interrupt();
        }

    private:
        std::wstring _text;
        // The pointer is read again on each record, so it sees the address assigned after
        // construction.
        boost::thread*& _target;
    };
    using Frontend = boost::log::sinks::synchronous_sink<Backend>;
    boost::shared_ptr<Frontend> _frontend;
};
} // namespace

// Tests that compare `_console.Text()` check what the reader printed while the fixture was alive.
class DirectorySourceReaderTest : public FolderWalkTest
{
protected:
    ConsoleCapture _console;
};

TEST_F(DirectorySourceReaderTest, WalkOrder)
{
    struct Case
    {
        const char* label;
        std::vector<std::string> files;
        std::vector<std::string> expected;
    };
    // The order is by descending bytes: 'b' (0x62) > 'a' (0x61) > 'Z' (0x5A), and "a.log.1" comes
    // before its prefix "a.log". A folder's files come before its subfolders, and each subfolder
    // is walked whole before the next.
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
        // Each case starts from an empty root, so no files are left over from the previous case.
        fs::remove_all(_root);
        fs::create_directories(_root);
        for (const std::string& f : c.files)
            WriteFile(_root / f, "x\n");
        DirectorySourceReader reader(_root);
        EXPECT_EQ(Walk(reader, _root), c.expected) << c.label;
        // Once the walk has ended, further calls keep returning nullptr.
        EXPECT_EQ(reader.NextFile(), nullptr) << c.label;
    }
    // None of these trees should make the reader print anything.
    EXPECT_EQ(_console.Text(), "");
}

TEST_F(DirectorySourceReaderTest, FileTimeAndSizeFromTheFileSystem)
{
    WriteFile(_root / "old.log", "12345");
    // Access and modification times are both set to 0, the epoch.
    struct utimbuf times = {0, 0};
    ASSERT_EQ(utime((_root / "old.log").c_str(), &times), 0);
    DirectorySourceReader reader(_root);
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetName(), _root / "old.log");
    // The size is the byte count of "12345".
    EXPECT_EQ(file->GetSize(), 5u);
    // The epoch is kept: folder files are never given the source's time.
    EXPECT_EQ(file->GetModificationTime(), pt::ptime(boost::gregorian::date(1970, 1, 1)));
}

TEST_F(DirectorySourceReaderTest, ZeroLengthFilesAreSkipped)
{
    MakeExampleTree();
    WriteFile(_root / "empty.log", "");
    WriteFile(_root / "x/empty.zip", "");
    DirectorySourceReader reader(_root);
    EXPECT_EQ(Walk(reader, _root), ExampleWalk());
    // One console line for each empty file, in walk order: the root's file comes before the one in
    // x. The empty ".zip" is skipped as zero-length rather than being opened as an archive.
    std::vector<std::string> lines = _console.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Skipping zero-length file \"" + (_root / "empty.log").string() + "\".");
    EXPECT_EQ(lines[1], "Skipping zero-length file \"" + (_root / "x/empty.zip").string() + "\".");
    EXPECT_TRUE(_log.Has(Logger::trace, L"Skipping zero-length file " + Quoted(_root / "empty.log") + L"."));
}

TEST_F(DirectorySourceReaderTest, UnlistableFolderIsSkipped)
{
    MakeExampleTree();
    WriteFile(_root / "sub/a.log", "a\n");
    DirectorySourceReader reader(_root);
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(file, nullptr);
    // The first call lists the root while descriptors are still available.
    EXPECT_EQ(file->GetName(), _root / "b.log");
    std::vector<std::string> rest;
    {
        // The root is listed; no other folder can be opened, nor the
        // descriptor the file handed out holds be used again.
        NoMoreDescriptors limit(1);
        rest = Walk(reader, _root);
    }
    // The remaining root files come out of the listing taken before the limit was set. Each of y,
    // x and sub fails to open and is skipped. The limit was restored when the block closed.
    EXPECT_EQ(rest, (std::vector<std::string>{"a.log", "Z.log"}));
    const std::wstring skipped = L". Folder will be skipped. Error: Too many open files";
    std::string console;
    // The folders fail in walk order (y, x, sub, by descending bytes), and each error is both
    // logged and printed.
    for (const char* folder : {"y", "x", "sub"})
    {
        std::wstring text = L"Error when trying to get files in " + Quoted(_root / folder) + skipped;
        EXPECT_TRUE(_log.Has(Logger::error, text)) << folder;
        console += misc::WideToUtf8(text) + "\n";
    }
    EXPECT_EQ(_console.Text(), console);
}

TEST_F(DirectorySourceReaderTest, EntriesWhoseStatusFailsAreSkippedAlone)
{
    MakeExampleTree();
    WriteFile(_root / "sub/a.log", "a\n");
    // A link to itself, plus two links that point at each other: resolving any of them fails with
    // a loop error.
    fs::create_symlink("loop", _root / "sub/loop");
    fs::create_symlink("pong", _root / "x/ping");
    fs::create_symlink("ping", _root / "x/pong");
    DirectorySourceReader reader(_root);
    // Only the three links are dropped; their siblings x/1.log and sub/a.log are still walked.
    EXPECT_EQ(Walk(reader, _root),
              (std::vector<std::string>{"b.log", "a.log", "Z.log", "y/2.log", "x/1.log", "sub/a.log"}));
    for (const char* link : {"sub/loop", "x/ping", "x/pong"})
        EXPECT_TRUE(_log.Has(Logger::warng, L"Skipping symbolic link " + Quoted(_root / link) +
                                                L": its target cannot be resolved. Error: Too many levels of "
                                                L"symbolic links"))
            << link;
    // These skips are warnings in the log only; nothing is printed.
    EXPECT_EQ(_console.Text(), "");
}

TEST_F(DirectorySourceReaderTest, KindOfAListedEntry)
{
    using Kind = DirectoryIterator::EntryKind;
    WriteFile(_root / "file.log", "x\n");
    fs::create_directories(_root / "folder");
    ASSERT_EQ(mkfifo((_root / "fifo").c_str(), 0644), 0);
    fs::create_symlink("file.log", _root / "to-file");
    fs::create_symlink("folder", _root / "to-folder");
    fs::create_symlink("missing", _root / "dangling");
    fs::create_symlink("self", _root / "self");
    fs::create_symlink("fifo", _root / "to-fifo");
    fs::create_symlink("/dev/null", _root / "to-device");
    // Binding a Unix socket leaves a socket file at the path. Closing the descriptor does not
    // remove that file.
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (_root / "socket").string();
    // `sun_path` has a fixed size, so the path must fit, with its terminator, before `strcpy`
    // copies it.
    ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(listening, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    ::close(listening);
    struct Case
    {
        const char* name;
        Kind kind;
        std::wstring warning; // empty: none; each warning is a skip counted
    };
    const std::wstring unresolved = L": its target cannot be resolved. Error: Too many levels of symbolic links";
    const std::wstring pipe = L": it is a named pipe (FIFO), not a file or a folder.";
    const Case cases[] = {
        {"file.log", Kind::File, L""},
        {"folder", Kind::Folder, L""},
        {"to-file", Kind::File, L""},
        {"to-folder", Kind::Folder, L""},
        {"fifo", Kind::Skipped, L"Skipping " + Quoted(_root / "fifo") + pipe},
        {"to-fifo", Kind::Skipped, L"Skipping " + Quoted(_root / "to-fifo") + pipe},
        {"socket", Kind::Skipped, L"Skipping " + Quoted(_root / "socket") + L": it is a socket, not a file or a folder."},
        {"to-device", Kind::Skipped,
         L"Skipping " + Quoted(_root / "to-device") + L": it is a device, not a file or a folder."},
        {"dangling", Kind::Skipped,
         L"Skipping symbolic link " + Quoted(_root / "dangling") + L": its target \"missing\" does not exist."},
        {"self", Kind::Skipped, L"Skipping symbolic link " + Quoted(_root / "self") + unresolved},
        // Listed, then removed before its status was read.
        {"gone", Kind::Skipped, L"Skipping " + Quoted(_root / "gone") + L": it vanished while the source was read."},
    };
    for (const Case& c : cases)
    {
        // A fresh capture and a reset count for each case, so only the warnings and skips of this
        // `KindOf` call are checked.
        LogCapture log;
        ResetSkippedFileCount();
        // `KindOf` follows links: "to-file" is a File and "to-folder" a Folder. "gone" was never
        // created, so reading its status fails.
        EXPECT_EQ(DirectoryIterator::KindOf(fs::directory_entry(_root / c.name)), c.kind) << c.name;
        std::vector<std::wstring> warnings = log.Texts(Logger::warng);
        EXPECT_EQ(warnings, c.warning.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{c.warning})
            << c.name;
        EXPECT_EQ(SkippedFileCount(), c.warning.empty() ? 0u : 1u) << c.name;
    }
}

// A pipe is never opened (the walk would wait on it); it and a link to
// nothing are skips with a reason in the log, said nowhere else.
TEST_F(DirectorySourceReaderTest, OnlyRegularFilesAndFolders)
{
    MakeExampleTree();
    ASSERT_EQ(mkfifo((_root / "p.log").c_str(), 0644), 0);
    // The target is an absolute path, so the warning quotes the full missing path.
    fs::create_symlink(_root / "missing.log", _root / "dead.log");
    ResetSkippedFileCount();
    DirectorySourceReader reader(_root);
    EXPECT_EQ(Walk(reader, _root), ExampleWalk());
    EXPECT_EQ(_console.Text(), "");
    std::vector<std::wstring> warnings;
    for (const LogCapture::Record& r : _log.Records())
    {
        // This collects warnings and anything more severe, so an error record would also fail the
        // comparison.
        if (r.severity >= Logger::warng)
            warnings.push_back(r.text);
    }
    // Sorting makes the check independent of the order in which the two entries are met.
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, (std::vector<std::wstring>{
                            L"Skipping " + Quoted(_root / "p.log") + L": it is a named pipe (FIFO), not a file or a folder.",
                            L"Skipping symbolic link " + Quoted(_root / "dead.log") + L": its target " +
                                Quoted(_root / "missing.log") + L" does not exist."}));
    // The pipe and the dead link count as one skip each.
    EXPECT_EQ(SkippedFileCount(), 2u);
}

TEST_F(DirectorySourceReaderTest, DebugRecordsByLevel)
{
    MakeExampleTree();
    const std::wstring checking = L"Checking for files in folder: " + Quoted(_root);
    // The root holds b.log, a.log and Z.log, and the folders x and y.
    const std::wstring found = L"Found 3 files and 2 folders in " + Quoted(_root);
    struct Case
    {
        int level;
        bool checking;
        bool found;
    };
    // Level 1 logs only the "Checking" record at debug. Level 2 and level -1 also log the "Found"
    // record at debg2.
    const Case cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {-1, true, true}};
    for (const Case& c : cases)
    {
        LogCapture log;
        // The level goes back to 0 when the iteration ends.
        DebugLevel level(c.level);
        DirectorySourceReader reader(_root);
        Walk(reader, _root);
        EXPECT_EQ(log.Has(Logger::debug, checking), c.checking) << c.level;
        EXPECT_EQ(log.Has(Logger::debg2, found), c.found) << c.level;
    }
}

TEST_F(DirectorySourceReaderTest, TooManyEntriesInOneFolder)
{
    // The root holds a.log, b.log, c.log and folder d. The pipe added next is dropped when it is
    // listed.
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
        // With a cap of 4, the three root files and d/1.log all come out.
        EXPECT_EQ(n, 4u);
        EXPECT_TRUE(_log.Find(L"There were too many files").empty());
    }
    DirectoryIterator walker(_root, 3);
    fs::path p;
    size_t n = 0;
    while (walker.Next(p))
        ++n;
    // A cap of 3 drops one root entry, and the walk yields three paths.
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(_log.Has(Logger::warng, warning));
    // The warning is logged once, for the one folder over the cap.
    EXPECT_EQ(_log.Find(L"There were too many files").size(), 1u);
}

TEST_F(DirectorySourceReaderTest, WalkerRoot)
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
            DirectoryIterator walker(c.root);
            // This line is reached only if the constructor did not throw.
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
    // After the end, `Next` keeps returning false and leaves `p` at the last path it gave.
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_FALSE(walker.Next(p));
        EXPECT_EQ(p, _root / "a.log");
    }
}

TEST_F(DirectorySourceReaderTest, VanishedFilesAreSkipped)
{
    MakeExampleTree();
    DirectorySourceReader reader(_root);
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetName(), _root / "b.log");
    // These entries are removed after the root was listed, so the walk meets them as vanished.
    fs::remove(_root / "a.log");
    fs::remove_all(_root / "y");
    EXPECT_EQ(Walk(reader, _root), (std::vector<std::string>{"Z.log", "x/1.log"}));
    for (const auto& gone : {std::make_pair(L"file ", "a.log"), std::make_pair(L"folder ", "y")})
        EXPECT_TRUE(_log.Has(Logger::warng, L"Skipping " + std::wstring(gone.first) + Quoted(_root / gone.second) +
                                                L": it vanished while the source was read. Error: No such file or "
                                                L"directory"))
            << gone.second;
    // Exactly two records mention "vanished": one for the file and one for the folder.
    EXPECT_EQ(_log.Find(L"vanished").size(), 2u);
}

TEST_F(DirectorySourceReaderTest, NamesThatAreNotUtf8AreRead)
{
    MakeExampleTree();
    // 0xE9 and 0xFF are not valid UTF-8 bytes here.
    WriteFile(_root / "caf\xE9.log", "latin-1 name\n");
    WriteFile(_root / "d\xFF/in.log", "x\n");
    DirectorySourceReader reader(_root);
    // Opened by their bytes, named with U+FFFD for each bad byte.
    std::vector<std::string> expected = ExampleWalk();
    // "c" sorts above "b", so the file is the root's first. Folder "d…" sorts below "x", so its
    // file comes last.
    expected.insert(expected.begin(), "caf\xEF\xBF\xBD.log");
    expected.push_back("d\xEF\xBF\xBD/in.log");
    EXPECT_EQ(Walk(reader, _root), expected);
    // No record mentions UTF-8, so the invalid names cause no warning.
    EXPECT_TRUE(_log.Find(L"UTF-8").empty());
}

TEST_F(DirectorySourceReaderTest, FailedOpenNamesThePathBelowTheSource)
{
    // The source as given: plain, with a trailing separator, not valid UTF-8.
    for (const std::string& source : {std::string("b"), std::string("b/"), std::string("caf\xE9")})
    {
        const fs::path root = _dir.Path() / source;
        WriteFile(root / "sub/a.log", "x\n");
        // `shown` marks how much was printed before, so only this source's lines are compared.
        const size_t shown = _console.Text().size();
        _log.Clear();
        DirectorySourceReader reader(root);
        SourceReaderInterface::FileInterface* file = reader.NextFile();
        ASSERT_NE(file, nullptr) << source;
        // The stream the walk looked at the file's start through is the first one handed out.
        EXPECT_NE(file->OpenBinaryStream(), nullptr) << source;
        // Removing the file makes every later open fail.
        fs::remove(root / "sub/a.log");
        EXPECT_EQ(file->OpenTextStream(L"UTF-8"), nullptr) << source;
        EXPECT_EQ(file->OpenBinaryStream(), nullptr) << source;
        const std::string line = "Failed to open \"sub/a.log\". Error: No such file or directory";
        // Each failed open prints one line. The path is relative to the source, so the line is the
        // same for all three roots.
        EXPECT_EQ(_console.Text().substr(shown), line + "\n" + line + "\n") << source;
        EXPECT_TRUE(_log.Has(Logger::error, misc::Utf8ToWide(line))) << source;
    }
}

TEST_F(DirectorySourceReaderTest, TextOfAFolderFile)
{
    // FF FE would mean little-endian; these six bytes are FE FF followed by "\0h\0i", which is
    // "hi" in UTF-16BE. The length is passed because the string holds NULs.
    WriteFile(_root / "w.txt", std::string("\xFE\xFF\0h\0i", 6));
    DirectorySourceReader reader(_root);
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(file, nullptr);
    std::wistream* text = file->OpenTextStream(L"UTF-16BE");
    ASSERT_NE(text, nullptr);
    std::wstring got;
    std::getline(*text, got);
    // The byte-order mark is not part of the text that is read.
    EXPECT_EQ(got, L"hi");
}

TEST_F(DirectorySourceReaderTest, ArchivesAreNotHandedOut)
{
    MakeExampleTree();
    WriteFile(_root / "logs.zip", std::string("PK\x03\x04 not really\n"));
    WriteFile(_root / "named.zip", "plain text named as a zip\n");
    WriteFile(_root / "x/inner.7z", "7z\n");
    DirectorySourceReader reader(_root);
    // Neither ".zip" is handed out, even though both fail to open as archives. The ".7z" is handed
    // out as a plain file, before 1.log because 'i' > '1'.
    EXPECT_EQ(Walk(reader, _root),
              (std::vector<std::string>{"b.log", "a.log", "Z.log", "y/2.log", "x/inner.7z", "x/1.log"}));
    // A ".zip" without a zip header is looked for by its end record, in vain.
    const std::string noEnd = "\": Cannot open zip file on given stream. Error: no end of central directory record in "
                              "its last 65,557 bytes.";
    // The errors follow walk order: "named" comes before "logs" because 'n' > 'l'.
    EXPECT_EQ(_console.Lines(),
              (std::vector<std::string>{"Error: Failed to read data from \"" + (_root / "named.zip").string() + noEnd,
                                        "Error: Failed to read data from \"" + (_root / "logs.zip").string() + noEnd}));
}

TEST_F(DirectorySourceReaderTest, InterruptionEndsTheWalk)
{
    MakeExampleTree();
    DirectorySourceReader reader(_root);
    std::atomic<bool> requested{false};
    std::atomic<bool> interrupted{false};
    boost::thread worker([&] {
        {
            // With interruption disabled, the request posted below stays pending instead of being
            // consumed before `NextFile` runs. The deadline stops the wait after 5 s if the flag
            // is never set.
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
    // The interrupt is posted while the worker still holds interruption off.
    worker.interrupt();
    requested = true;
    worker.join();
    // The pending request makes `NextFile` throw `thread_interrupted`.
    EXPECT_TRUE(interrupted);
}

TEST_F(DirectorySourceReaderTest, InterruptionPoints)
{
    struct Case
    {
        const char* label;
        std::wstring trigger; // the record that requests the interruption; empty: the first file handed out
        std::vector<std::string> before;
        bool sorted; // the folder's entries were all read
        std::vector<std::string> after;
    };
    // The first trigger interrupts while the entries are read, before the sort, so the "Found"
    // record is never logged. The second interrupts during the sort. In the third, the worker
    // interrupts itself after c.log, so b.log is lost and the later walk gives only a.log.
    const Case cases[] = {
        {"per folder entry", L"Checking for files in folder: ", {}, false, {}},
        // The listing is lost with the interrupted sort.
        {"per comparison while sorting", L"Found 3 files and 0 folders", {}, true, {}},
        // The file taken from the stack is lost.
        {"per file handed out", L"", {"c.log"}, true, {"a.log"}},
    };
    for (const char* name : {"c.log", "b.log", "a.log"})
        WriteFile(_root / name, "x\n");
    // Level 2 makes both trigger records get logged.
    DebugLevel level(2);
    for (const Case& c : cases)
    {
        LogCapture log;
        // `target` stays null until the worker exists. The worker waits on `ready`, so no record
        // can reach the sink before the pointer is set.
        boost::thread* target = nullptr;
        InterruptOnRecord onRecord(c.trigger, target);
        DirectorySourceReader reader(_root);
        std::atomic<bool> ready{false};
        bool interrupted = false;
        std::vector<std::string> before, after;
        boost::thread worker([&] {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!ready && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            try
            {
                while (SourceReaderInterface::FileInterface* file = reader.NextFile())
                {
                    before.push_back(file->GetName().filename().string());
                    if (c.trigger.empty())
                        target->interrupt();
                }
            }
            catch (const boost::thread_interrupted&)
            {
                interrupted = true;
            }
            // Walks what is left after the interruption, to show which files were lost.
            after = Walk(reader, _root);
        });
        target = &worker;
        ready = true;
        worker.join();
        EXPECT_TRUE(interrupted) << c.label;
        EXPECT_EQ(before, c.before) << c.label;
        // The "Found 3 files" record is the sign that all of the folder's entries were read.
        EXPECT_EQ(!log.Find(L"Found 3 files").empty(), c.sorted) << c.label;
        EXPECT_EQ(after, c.after) << c.label;
    }
}

TEST_F(DirectorySourceReaderTest, ManyFilesWithFewDescriptors)
{
    // The process may open only a few more descriptors than it holds, and the
    // tree has hundreds of times more files, in one folder and down a chain of
    // nested folders: a walk that kept a descriptor per file or per folder, or
    // a file's stream once the next file is taken, fails to open a stream.
    // (bench/bench_folder_walk.cpp shows the walk's cost growing linearly with the files.)
    const size_t count = 3000;
    const size_t depth = 40;
    const size_t headroom = 4;
    // Creates the file with "x\n" and returns false if open or write fails. The descriptor is
    // closed in both cases.
    auto make = [](const fs::path& path) {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        const bool ok = fd >= 0 && ::write(fd, "x\n", 2) == 2;
        if (fd >= 0)
            ::close(fd);
        return ok;
    };
    fs::create_directories(_root / "many");
    char name[64];
    for (size_t i = 0; i < count; ++i)
    {
        // Six-digit zero padding makes byte order match numeric order, which the check on `many`
        // relies on.
        std::snprintf(name, sizeof name, "%06zu.log", i);
        ASSERT_TRUE(make(_root / "many" / name));
    }
    fs::path deep = _root / "deep";
    // Each of the 40 nested levels holds one f.log.
    for (size_t level = 0; level < depth; ++level, deep /= "d")
    {
        fs::create_directories(deep);
        ASSERT_TRUE(make(deep / "f.log"));
    }

    // Descriptors that can still be opened: opens /dev/null until it fails.
    auto freeDescriptors = [] {
        std::vector<int> fds;
        for (int fd; fds.size() < 1000 && (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
            fds.push_back(fd);
        for (int fd : fds)
            ::close(fd);
        return fds.size();
    };
    struct Limit
    {
        // Restores the saved limits at the end of the test, even when an assertion returns early.
        Limit() { getrlimit(RLIMIT_NOFILE, &saved); }
        ~Limit() { setrlimit(RLIMIT_NOFILE, &saved); }
        bool Set(rlim_t value)
        {
            struct rlimit lowered = saved;
            lowered.rlim_cur = value;
            // Refuses any value above the saved soft limit, which stops the loop below.
            return value <= saved.rlim_cur && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        }
        struct rlimit saved;
    } limit;
    const int lowest = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    // Starts at the lowest free number plus `headroom` and raises the limit until exactly
    // `headroom` opens succeed. Numbers above `lowest` may already be in use: with `lowest` 5 and
    // 7 taken, a limit of 9 leaves only 5, 6 and 8 free, so it grows to 10.
    rlim_t value = static_cast<rlim_t>(lowest) + headroom;
    while (limit.Set(value) && freeDescriptors() < headroom)
        ++value;
    ASSERT_EQ(freeDescriptors(), headroom);

    std::vector<std::string> many;
    size_t deepFiles = 0;
    {
        DirectorySourceReader reader(_root);
        while (SourceReaderInterface::FileInterface* file = reader.NextFile())
        {
            // Opens and reads each file before the next is taken. If the walk kept descriptors, an
            // open would fail here.
            std::istream* stream = file->OpenBinaryStream();
            ASSERT_NE(stream, nullptr) << file->GetName().string();
            ASSERT_EQ(stream->get(), 'x') << file->GetName().string();
            if (file->GetName().parent_path() == _root / "many")
                many.push_back(file->GetName().filename().string());
            else
                ++deepFiles;
        }
    }
    // Once the reader is gone, all `headroom` descriptors can be opened again.
    EXPECT_EQ(freeDescriptors(), headroom);
    EXPECT_EQ(many.size(), count);
    EXPECT_EQ(deepFiles, depth);
    // The names in the walker's order: descending.
    EXPECT_TRUE(std::is_sorted(many.rbegin(), many.rend()));
    // No file is handed out twice.
    EXPECT_EQ(std::adjacent_find(many.begin(), many.end()), many.end());
}

// However many paths reach a file (a symbolic link to it or to a folder above
// it, a second hard-linked name), the walk counts each byte of the source
// once, and a file it read whole leaves no record in the ledger, archives
// among them.
TEST_F(DirectorySourceReaderTest, EachSourceByteCountsOnceAndFilesReadWholeLeaveNoRecord)
{
    // Makes b/a.log and b/x/big.log, which holds 3000 numbered lines. Each case appends its own
    // links or archives.
    const std::string files = "mkdir -p b/x && printf \"one\\n\" > b/a.log && seq 1 3000 > b/x/big.log && ";
    struct Case
    {
        const char* what;
        std::string script;
        size_t handedOut; // files the walk hands out
    };
    const Case cases[] = {
        {"no link", files + "true", 2},
        {"a symbolic link to a file", files + "ln -s x/big.log b/link.log", 3},
        {"a symbolic link to a folder", files + "ln -s x b/y", 3},
        {"a second hard-linked name", files + "ln b/x/big.log b/again.log", 3},
        {"a .tgz, a link to it and a second name of it",
         files + "tar czf b/t.tgz -C b x && ln -s t.tgz b/u.tgz && ln b/t.tgz b/x/v.tgz", 4},
        {"a zip and a link to it", files + "(cd b && zip -q z.zip a.log x/big.log) && ln -s z.zip b/l.zip", 6},
    };
    // Gives each case its own work folder.
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const fs::path work = _dir.Path() / ("c" + std::to_string(n++));
        ASSERT_TRUE(Shell(work, c.script));
        // Files are keyed by (device, inode), so a hard-linked second name adds no bytes. `lstat`
        // does not follow links, so a symbolic link is not a regular file and adds nothing either.
        std::set<std::pair<uint64_t, uint64_t>> seen;
        uint64_t sourceBytes = 0;
        for (fs::recursive_directory_iterator it(work / "b"), end; it != end; ++it)
        {
            struct stat info;
            if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                seen.insert({static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)}).second)
                sourceBytes += static_cast<uint64_t>(info.st_size);
        }
        std::unique_ptr<SourceReaderInterface> reader = SourceReaderManager::CreateReader(work / "b");
        EXPECT_EQ(WalkFiles(*reader, work / "b").size(), c.handedOut);
        // Every distinct byte of the source is counted once as a first read, whatever paths reach
        // it.
        EXPECT_EQ(reader->Allowances().source.FirstReads(), sourceBytes);
        // Files that were read whole leave nothing held.
        EXPECT_EQ(reader->Allowances().source.Held(), 0u);
    }
}
} // namespace DirectorySourceReaderTestFile
