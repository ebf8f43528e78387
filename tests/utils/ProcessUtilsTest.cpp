/*
 * Tests the process and file helpers from common/utils/ProcessUtils.h: running shell commands and
 * programs with output capture, spawning with a time-limited wait, user and executable lookup,
 * directory copy and removal, file matching, file-open wrappers and the machine id. Two local
 * helpers support these tests. One reads /proc to count this process's children. The other retries
 * the limited wait with longer pauses and sets the wait pause back to 1000 ms afterwards. Several
 * checks depend on captured output being capped near 1 MiB and on the child's standard error being
 * kept out of the returned text.
 */
#include "common/utils/ProcessUtils.h"

#include "common/utils/Logger.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogFolder.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/filesystem.hpp>

namespace ProcessUtilsTestFile
{

using testsupport::LogFolder;
using testsupport::ReadFile;
using testsupport::TempFolder;
using testsupport::WriteFile;

namespace fs = boost::filesystem;

namespace
{
TEST(ProcessUtils, RunShellCommand)
{
    // Only standard output comes back. An unknown command yields an empty string because the shell
    // reports it on standard error, and a command that prints nothing also yields an empty string.
    EXPECT_EQ(misc::RunShellCommand("echo hi"), "hi\n");
    EXPECT_EQ(misc::RunShellCommand("nosuchcmd_x"), "");
    EXPECT_EQ(misc::RunShellCommand("true"), "");
}

TEST(ProcessUtils, RunShellCommandCapsOutputAndReadsToTheEnd)
{
    TempFolder dir("procutils-test");
    const std::string marker = (dir.Path() / "done").string();
    // The doubled backslash puts '\0' into the shell text, so tr turns 2,000,000 zero bytes into
    // 'a' characters. The marker is touched only after the whole pipeline has written its output.
    const std::string out =
        misc::RunShellCommand(("head -c 2000000 /dev/zero | tr '\\0' a; touch " + marker).c_str());
    EXPECT_GE(out.size(), 1048576u);
    EXPECT_LE(out.size(), 1048575u + 127u);
    // 8,256 pieces make 1,048,512 bytes, which is still under the 1,048,576 cap, so the 8,257th
    // piece is appended whole, giving 1,048,639. The marker check below shows the command still
    // ran to its end after the cap was reached.
    EXPECT_EQ(out.size(), 1048639u); // 8,257 pieces of 127 bytes
    EXPECT_TRUE(fs::exists(marker)); // the command ran to its end
}

TEST(ProcessUtils, RunProgramOutputPassesArgumentsLiterally)
{
    // No shell is involved: the semicolon and $(id) reach echo as plain text. The child's standard
    // error is not captured, and a missing program or an empty argument list both give an empty
    // string.
    EXPECT_EQ(misc::RunProgramOutput({"echo", "a; echo b", "$(id)"}), "a; echo b $(id)\n");
    EXPECT_EQ(misc::RunProgramOutput({"sh", "-c", "echo out; echo err >&2"}), "out\n");
    EXPECT_EQ(misc::RunProgramOutput({"nosuchprogram_x"}), "");
    EXPECT_EQ(misc::RunProgramOutput({}), "");
    // 2,000,000 bytes go in, and the upper bound lets the last read overshoot the 1,048,575-byte
    // mark by at most 4096 bytes.
    const std::string big = misc::RunProgramOutput({"head", "-c", "2000000", "/dev/zero"});
    EXPECT_GE(big.size(), 1048576u);
    EXPECT_LE(big.size(), 1048575u + 4096u);
}

TEST(ProcessUtils, UserAndExecutable)
{
    // The prefix is expected to be empty here. The user name must match the passwd entry of the
    // real uid, widened byte by byte for the comparison.
    EXPECT_EQ(misc::GetUserNamePrefix(), L"");
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string name = pw->pw_name;
    EXPECT_EQ(misc::GetCurrentUserName(), std::wstring(name.begin(), name.end()));

    const std::wstring exe = misc::GetExecutablePath();
    EXPECT_EQ(exe.substr(0, 1), L"/");
    // The executable path is absolute, and the name is that of the test binary.
    EXPECT_EQ(misc::GetExecutableName(), L"utils_tests");
}

TEST(ProcessUtilsDeathTest, MissingPasswordEntryShowsNumericUid)
{
    // Only root can switch to an arbitrary uid, so other users skip this test.
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to take a uid without an entry";
    // The threadsafe style runs the statement in a freshly started child, so the setuid there
    // never changes the test runner's uid. Exit 2 marks a failed setuid and exit 1 marks a name
    // other than the numeric uid.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (setuid(54321) != 0)
                _exit(2);
            _exit(misc::GetCurrentUserName() == L"54321" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Children of this process: all of them, or only those in one state ("Z":
// ended but not reaped yet).
int ChildProcesses(const char* onlyState = nullptr)
{
    int count = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    // The parent-pid field is compared as text, so this process id is written in decimal to match
    // it.
    const std::string self = std::to_string(getpid());
    while (dirent* e = readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        // Entries that are not processes have no stat file and are skipped, as are processes that
        // ended while the directory was being read.
        if (!std::getline(stat, line))
            continue;
        // The command name sits in parentheses and may itself contain spaces or ')', so the last
        // ')' is searched for. Two characters further, past ') ', the state field begins, followed
        // by the parent pid.
        const size_t close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self && (!onlyState || state == onlyState))
            ++count;
    }
    closedir(proc);
    return count;
}

// The limited wait of a child that ends by itself. The wait gives up after
// five pauses; a busy machine may not even have started the child by then,
// so a wait that gave up is tried again with longer pauses (up to 75 s).
int LimitedSpawnAndWait(const std::string& program, const std::vector<std::string>& args)
{
    int result = -1;
    // With five pauses per wait, these steps give the child about 1 s, 10 s and then 75 s to
    // finish.
    for (int pauseMs : {200, 2000, 15000}) {
        testsupport::LogCapture log(1);
        misc::SetSpawnWaitPauseForTest(pauseMs);
        result = misc::SpawnAndWait(program, args, true);
        // Only a wait that logged its timeout is retried. Any other result, including -1 for a
        // failed start, is final.
        if (!log.Has("Waitpid timed out."))
            break;
    }
    // Leaves the pause at 1000 ms so later tests do not inherit a short or long pause.
    misc::SetSpawnWaitPauseForTest(1000);
    return result;
}

TEST(ProcessUtils, SpawnAndWait)
{
    struct Case
    {
        std::string program;
        std::vector<std::string> args;
        int expected;
    };
    // Each case runs twice, once with the plain wait and once with the limited one, and both must
    // report the same code. That code is the exit status, or -1 when the child was killed by a
    // signal or the program does not exist.
    const Case cases[] = {
        {"sh", {"-c", "exit 7"}, 7},
        {"true", {}, 0},
        {"false", {}, 1},
        {"sh", {"-c", "kill -9 $$"}, -1},
        {"nosuchprogram_x", {}, -1},
        // Outside text is one argument each, never shell syntax.
        {"test", {"a; exit 3", "=", "a; exit 3"}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(misc::SpawnAndWait(c.program, c.args, false), c.expected) << c.program;
        EXPECT_EQ(LimitedSpawnAndWait(c.program, c.args), c.expected) << c.program;
    }
    // The wide overload converts its arguments before running them; below, the lone surrogate is
    // dropped, so sh still receives 'exit 4' and returns 4.
    EXPECT_EQ(misc::SpawnAndWait(L"sh", {L"-c", L"exit 5"}, false), 5);
    std::wstring withSurrogate = L"exit 4";
    withSurrogate.push_back(static_cast<wchar_t>(0xD800)); // skipped
    EXPECT_EQ(misc::SpawnAndWait(L"sh", {L"-c", withSurrogate}, false), 4);
}

TEST(ProcessUtils, SpawnAndWaitTimesOutAndStillReapsTheChild)
{
    // The child cannot end before the test lets it (a file appears; it gives
    // up by itself only after 10 minutes), so the limited wait has to give up
    // while the child still runs.
    TempFolder dir("procutils-test");
    const std::string go = (dir.Path() / "go").string();
    testsupport::LogCapture log(1);
    // A 10 ms pause makes the limited wait give up after about 50 ms, long before the loop's
    // 12,000 steps of 0.05 s.
    misc::SetSpawnWaitPauseForTest(10);
    // The go path reaches the script as $0 of sh -c, so it is an argument rather than part of the
    // script text.
    EXPECT_EQ(misc::SpawnAndWait("sh", {"-c", "i=0; while [ ! -e \"$0\" ] && [ $i -lt 12000 ]; do sleep 0.05; "
                                              "i=$((i+1)); done", go}, true), -1);
    misc::SetSpawnWaitPauseForTest(1000);
    EXPECT_TRUE(log.Has("Waitpid timed out."));
    // After the timeout the child is still running, and it is the only child of this process.
    EXPECT_EQ(ChildProcesses(), 1);
    // Once it ends it must be reaped: no child at all is left, not even a zombie.
    WriteFile(go, "");
    // The test never waits for the child itself, so reaching zero shows the child was reaped after
    // the timeout without any help from the test.
    EXPECT_TRUE(testsupport::WaitUntil([] { return ChildProcesses() == 0; }));
    EXPECT_EQ(ChildProcesses("Z"), 0);
    EXPECT_EQ(ChildProcesses(), 0);
}

TEST(ProcessUtils, RunCommandCaptureExitCodesAndRecords)
{
    LogFolder log(L"proc-test");
    // The stale text shows that the output argument is replaced rather than appended to.
    std::string out = "stale";
    // Standard error goes to the log instead of the output, and the exit code 3 is returned.
    EXPECT_EQ(misc::RunCommandCapture({"/bin/sh", "-c", "echo o; echo e >&2; exit 3"}, out), 3);
    EXPECT_EQ(out, "o\n");
    // A child killed by a signal gives -1 and leaves the output empty.
    EXPECT_EQ(misc::RunCommandCapture({"/bin/sh", "-c", "kill -9 $$"}, out), -1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(misc::RunCommandCapture({"nosuchprogram_x"}, out), -1);
    // printf receives each argument literally and repeats its '%s|' format for both, so the space
    // and $(id) come through unchanged.
    EXPECT_EQ(misc::RunCommandCapture({"printf", "%s|", "a b", "$(id)"}, out), 0);
    EXPECT_EQ(out, "a b|$(id)|");
    // The log records the command line, its standard error lines indented by one space, its return
    // code, and an error line for the killed child.
    const std::string text = log.Text();
    EXPECT_NE(text.find("| Command: \"/bin/sh -c echo o; echo e >&2; exit 3\" standard error output:\n e\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("| Command: \"/bin/sh -c echo o; echo e >&2; exit 3\" returned: 3"), std::string::npos);
    EXPECT_NE(text.find("<error> "), std::string::npos);
    EXPECT_NE(text.find("Child didn't terminated normally: "), std::string::npos);
}

TEST(ProcessUtils, RunCommandCaptureBothPipesFullDoNotBlock)
{
    // Each stream gets 2,000,000 bytes before the final stderr line, so both pipes fill up.
    // Reading only one of them at a time would leave the child blocked writing to the other. The
    // captured standard output may exceed the 1,048,575-byte mark by at most 1024 bytes.
    std::string out;
    EXPECT_EQ(misc::RunCommandCapture(
                  {"sh", "-c", "head -c 2000000 /dev/zero >&2; head -c 2000000 /dev/zero; echo end >&2"}, out),
              0);
    EXPECT_GE(out.size(), 1048576u);
    EXPECT_LE(out.size(), 1048575u + 1024u);
}

void NoOpHandler(int) {}

TEST(ProcessUtils, RunCommandCaptureSurvivesInterruptedCalls)
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = &NoOpHandler; // no SA_RESTART: poll and read see EINTR
    struct sigaction old;
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    // The alarm fires every 5 ms, so the capture is interrupted many times during the roughly 0.4
    // s the command runs.
    itimerval timer{{0, 5000}, {0, 5000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    std::string out;
    const int rc = misc::RunCommandCapture({"sh", "-c", "sleep 0.3; echo done; sleep 0.1; echo again"}, out);
    // The timer and the old handler are put back before any check, so a failed expectation cannot
    // leave the alarm running for later tests.
    itimerval off{{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(rc, 0);
    // Both lines must arrive, which shows interrupted calls are retried rather than taken as the
    // end of output.
    EXPECT_EQ(out, "done\nagain\n");
}

TEST(ProcessUtils, CopyDirectoryCopiesLinksAsLinks)
{
    TempFolder dir("procutils-test");
    const fs::path src = dir.Path() / "src";
    const fs::path dst = dir.Path() / "dst";
    fs::create_directories(src / "sub");
    WriteFile(src / "a", "1");
    WriteFile(src / "same", "new!");
    WriteFile(src / "size", "longer text");
    WriteFile(src / "sub" / "b", "22");
    WriteFile(dir.Path() / "secret", "outside");
    // One absolute link points outside the source and one relative link points to a directory.
    // Both must arrive as links with the same target text.
    fs::create_symlink(dir.Path() / "secret", src / "ln");
    fs::create_symlink("sub", src / "dirlink");
    fs::create_directories(dst);
    WriteFile(dst / "same", "old!"); // same size: kept
    WriteFile(dst / "size", "short");  // other size: replaced
    WriteFile(dst / "extra", "x");     // merged into

    // Existing files are compared by size only. 'same' keeps its old content because both versions
    // are 4 bytes, while 'size' (5 against 11 bytes) is overwritten. Files present only at the
    // destination stay.
    EXPECT_TRUE(misc::CopyDirectory(src, dst));
    EXPECT_EQ(ReadFile(dst / "a"), "1");
    EXPECT_EQ(ReadFile(dst / "sub" / "b"), "22");
    EXPECT_EQ(ReadFile(dst / "same"), "old!");
    EXPECT_EQ(ReadFile(dst / "size"), "longer text");
    EXPECT_EQ(ReadFile(dst / "extra"), "x");
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(dst / "ln")));
    EXPECT_EQ(fs::read_symlink(dst / "ln"), dir.Path() / "secret");
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(dst / "dirlink")));
    EXPECT_EQ(fs::read_symlink(dst / "dirlink"), fs::path("sub"));

    // Again: nothing to do, still fine.
    EXPECT_TRUE(misc::CopyDirectory(src, dst));

    // A FIFO cannot be copied; it is skipped instead of blocking the copy.
    ASSERT_EQ(mkfifo((src / "fifo").c_str(), 0600), 0);
    // The FIFO makes the copy report false, yet the other entries are still copied and nothing is
    // created for the FIFO.
    EXPECT_FALSE(misc::CopyDirectory(src, dir.Path() / "dst2"));
    EXPECT_EQ(ReadFile(dir.Path() / "dst2" / "a"), "1");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Path() / "dst2" / "fifo")));
}

TEST(ProcessUtils, CopyDirectoryErrors)
{
    TempFolder dir("procutils-test");
    fs::create_directories(dir.Path() / "src");
    WriteFile(dir.Path() / "file", "x");
    // Each call must throw, and ADD_FAILURE flags the case where it returns instead. The messages,
    // including both paths, are matched exactly.
    try {
        misc::CopyDirectory(dir.Path() / "src", dir.Path() / "file");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot overwrite non-directory '" + (dir.Path() / "file").string() +
                                             "' with directory '" + (dir.Path() / "src").string() + "'");
    }
    try {
        misc::CopyDirectory(dir.Path() / "nope", dir.Path() / "out");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Source path " + (dir.Path() / "nope").string() + " does not exist");
    }
}

TEST(ProcessUtils, RemoveTreeNeverFollowsLinks)
{
    TempFolder dir("procutils-test");
    const fs::path outside = dir.Path() / "outside";
    fs::create_directories(outside);
    WriteFile(outside / "keep", "k");
    // The outside directory and file are read-only, so a removal that followed a link would have
    // to change these modes, and the checks below would see that.
    chmod(outside.c_str(), 0555);
    chmod((outside / "keep").c_str(), 0444);

    const fs::path tree = dir.Path() / "tree";
    fs::create_directories(tree / "ro" / "deep");
    WriteFile(tree / "ro" / "file", "f");
    chmod((tree / "ro" / "file").c_str(), 0444);
    fs::create_symlink(outside, tree / "ro" / "dirlink");
    fs::create_symlink(outside / "keep", tree / "filelink");
    fs::create_symlink(tree / "self", tree / "self");
    // A read-only directory, a read-only file, links to a directory and a file outside the tree,
    // and a link to itself must all be removed together.
    chmod((tree / "ro").c_str(), 0555);

    EXPECT_TRUE(misc::RemoveTree(tree));
    // symlink_status is used so that a leftover dangling link would still count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(ReadFile(outside / "keep"), "k");
    struct stat st;
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    ASSERT_EQ(stat((outside / "keep").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);

    EXPECT_FALSE(misc::RemoveTree(dir.Path() / "missing"));
    // A missing path and an empty path both report false.
    EXPECT_FALSE(misc::RemoveTree(fs::path()));
    // A link given directly: the link goes, its target stays.
    fs::create_symlink(outside, dir.Path() / "toplink");
    EXPECT_TRUE(misc::RemoveTree(dir.Path() / "toplink"));
    EXPECT_TRUE(fs::exists(outside / "keep"));
    // Makes the outside directory writable again so TempFolder can delete it.
    chmod(outside.c_str(), 0755);
}

TEST(ProcessUtils, CollectMatchingFiles)
{
    TempFolder dir("procutils-test");
    WriteFile(dir.Path() / "a.log", "123");
    WriteFile(dir.Path() / "b.log", "12345");
    WriteFile(dir.Path() / "c.txt", "1");
    fs::create_directories(dir.Path() / "sub.log");
    WriteFile(dir.Path() / "sub.log" / "d.log", "1");
    fs::create_symlink(dir.Path() / "a.log", dir.Path() / "e.log");
    std::list<std::string> files;
    uint64_t total = 0;
    // a.log, b.log and the link e.log are expected; c.txt, the directory sub.log and the d.log
    // inside it are not listed. The total of 11 is 3 + 5 + 3, because the link counts with its
    // target's size.
    EXPECT_TRUE(misc::CollectMatchingFiles(dir.Path(), boost::regex(".*\\.log"), files, &total));
    files.sort();
    const std::list<std::string> expected = {(dir.Path() / "a.log").string(), (dir.Path() / "b.log").string(),
                                             (dir.Path() / "e.log").string()};
    EXPECT_EQ(files, expected);
    EXPECT_EQ(total, 11u);

    total = 99;
    // On a missing directory the call fails and leaves the total untouched.
    EXPECT_FALSE(misc::CollectMatchingFiles(dir.Path() / "missing", boost::regex(".*"), files, &total));
    EXPECT_EQ(total, 99u);
}

TEST(ProcessUtils, FileOpenWrappers)
{
    TempFolder dir("procutils-test");
    WriteFile(dir.Path() / "f", "abc");
    // OpenFileReadOnly returns a plain descriptor, or -1 on failure. OpenFileBinary returns a
    // FILE*, or null on failure.
    const int fd = OpenFileReadOnly((dir.Path() / "f").string());
    ASSERT_GE(fd, 0);
    char buf[4] = {0};
    EXPECT_EQ(read(fd, buf, 3), 3);
    close(fd);
    FILE* f = OpenFileBinary((dir.Path() / "f").string());
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(OpenFileReadOnly((dir.Path() / "none").string()), -1);
    EXPECT_EQ(OpenFileBinary((dir.Path() / "none").string()), nullptr);
}

TEST(ProcessUtils, MachineIdIsEmptyOrUuid)
{
    const std::wstring id = GetMachineId();
    // 36 characters is the length of a UUID in its textual form. An empty id is also accepted, and
    // a second call must return the same value.
    EXPECT_TRUE(id.empty() || id.size() == 36u);
    EXPECT_EQ(GetMachineId(), id); // cached
}
} // namespace
} // namespace ProcessUtilsTestFile
