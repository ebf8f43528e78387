// The daemon service driven for real: tests/utils/daemon_probe runs itself as
// a daemon through the whole start-up (start-up lock, fork and handshake, pid
// file, new session, signals, standard streams); the tests start it, look at
// the running process, stop it with SIGTERM and check what is left.
#include "common/service/posix/Daemon.h"
#include "common/service/posix/LinService.h"
#include "common/utils/Logger.h"
#include "common/utils/PosixUtils.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/LogFolder.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

extern char** environ;

namespace DaemonTestFile
{

namespace fs = boost::filesystem;
using testsupport::FileMode;
using testsupport::ReadFile;
using testsupport::WaitUntil;

namespace
{
const std::string kProbe = std::string(TW_BINARY_DIR) + "/tests/daemon_probe";
const unsigned kStartUpSeconds = testsupport::kStartBoundMs / 1000;

std::string LinkTarget(const std::string& path)
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// The lines of /proc/<pid>/status by their names ("Uid", "SigIgn", ...).
std::string StatusLine(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name + ":", 0) == 0)
            return line.substr(name.size() + 1);
    return std::string();
}

bool SignalBit(const std::string& hexMask, int signal)
{
    return (std::stoull(hexMask, nullptr, 16) >> (signal - 1)) & 1u;
}

// The state letter of /proc/<pid>/stat ('S' sleeping, 'Z' zombie), or 0.
char ProcessState(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return 0;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Alive and not a zombie.
bool IsRunning(pid_t pid)
{
    const char state = ProcessState(pid);
    return state != 0 && state != 'Z';
}

struct Started
{
    int exitCode = -1; // of the starting process; -1 when it did not end
    std::string output;
};

class DaemonTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The daemons, orphaned when their starting process exits, become
        // children of this process: their exit status can be read, and none
        // is left behind.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        fs::create_directories(_lock);
    }

    void TearDown() override
    {
        // A daemon left running by a failed test is ended.
        const pid_t pid = DaemonPid();
        if (pid > 0 && IsRunning(pid) && getppid() != pid)
        {
            const std::string exe = LinkTarget("/proc/" + std::to_string(pid) + "/exe");
            if (fs::path(exe).filename() == "daemon_probe")
                kill(pid, SIGKILL);
        }
        WaitUntil([] { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; });
    }

    std::string PidFile() const { return _pids + "/daemon_probe.pid"; }

    // Runs the probe with the test's folders and the extra arguments, and waits
    // for the starting process to end.
    Started Start(const std::vector<std::string>& extra = {}) { return Finish(Spawn(extra)); }

    // Starts the probe; its output goes to start.out. -1 when it cannot start.
    // The starting process waits for the daemon's signal as long as a test
    // waits for a child to be ready: a busy machine is no failed start.
    pid_t Spawn(const std::vector<std::string>& extra)
    {
        std::vector<std::string> args = {kProbe,   "--datadir", _data,  "--logdir", _log,
                                          "--lockdir", _lock,     "--piddir", _pids,
                                          "--start_up_seconds", std::to_string(kStartUpSeconds)};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const std::string out = _temp.File("start.out");
        fs::remove(out);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, kProbe.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0)
        {
            ADD_FAILURE() << "cannot start " << kProbe;
            return -1;
        }
        return pid;
    }

    // Waits for the starting process to end.
    Started Finish(pid_t pid)
    {
        Started started;
        if (pid < 0)
            return started;
        const std::string out = _temp.File("start.out");
        // The starting process waits for the daemon's signal, and then some.
        int status = 0;
        if (WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                      testsupport::kStartBoundMs + testsupport::kWaitBoundMs))
            started.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        else
            kill(pid, SIGKILL);
        started.output = ReadFile(out);
        return started;
    }

    pid_t DaemonPid() const { return std::atoi(ReadFile(PidFile()).c_str()); }

    // SIGTERM, then the daemon's exit status (-1 when it did not end in time).
    int Terminate(pid_t pid)
    {
        if (kill(pid, SIGTERM) != 0)
            return -1;
        int status = 0;
        if (!WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }))
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The texts appear in this order in the daemon's log.
    void ExpectLogInOrder(const std::vector<std::string>& texts)
    {
        const std::string log = testsupport::ReadLogFolder(_log);
        size_t at = 0;
        for (const std::string& text : texts)
        {
            const size_t found = log.find(text, at);
            EXPECT_NE(found, std::string::npos) << text << "\n" << log;
            if (found != std::string::npos)
                at = found + text.size();
        }
    }

    testsupport::TempFolder _temp{"tw-daemon"};
    const std::string _data = _temp.File("data");
    const std::string _log = _temp.File("log");
    const std::string _lock = _temp.File("lock");
    const std::string _pids = _temp.File("run/twagent");
};

TEST_F(DaemonTest, RunsDetachedRefusesASecondInstanceAndStopsCleanly)
{
    const Started first = Start();
    ASSERT_EQ(first.exitCode, 0) << first.output;
    EXPECT_EQ(first.output, "");
    const pid_t pid = DaemonPid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ReadFile(PidFile()), std::to_string(pid) + "\n");
    ASSERT_TRUE(IsRunning(pid));

    // A daemon: a session of its own, "/" as working folder, standard streams
    // on /dev/null; signals 1 to 24 ignored except SIGTERM (handled), SIGCHLD,
    // and SIGKILL and SIGSTOP (which cannot be).
    EXPECT_EQ(getsid(pid), pid);
    const std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(LinkTarget(proc + "/cwd"), "/");
    for (int fd = 0; fd <= 2; ++fd)
        EXPECT_EQ(LinkTarget(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
    const std::string ignored = StatusLine(pid, "SigIgn");
    ASSERT_FALSE(ignored.empty());
    for (int signal = 1; signal <= 24; ++signal)
        EXPECT_EQ(SignalBit(ignored, signal), signal != SIGKILL && signal != SIGTERM && signal != SIGCHLD &&
                                                  signal != SIGSTOP)
            << "signal " << signal;
    EXPECT_TRUE(SignalBit(StatusLine(pid, "SigCgt"), SIGTERM));

    // The folders of the command line, the pid folder 0755 with the pid file
    // under the daemon's file-creation mask, the start-up lock gone.
    EXPECT_TRUE(fs::is_directory(_data));
    EXPECT_TRUE(fs::is_directory(_log));
    EXPECT_EQ(FileMode(_pids), "0755");
    EXPECT_EQ(FileMode(PidFile()), "0640");
    EXPECT_FALSE(fs::exists(_lock + "/daemon_probe"));
    EXPECT_FALSE(fs::exists(_lock + "/subsys"));
    ExpectLogInOrder({"probe running, streams 0=/dev/null 1=/dev/null 2=/dev/null"});

    // The daemon holds the pid file's lock: a second start is refused there,
    // without waiting, and the first daemon goes on.
    LockFile probe(PidFile());
    EXPECT_FALSE(probe.TryLock(false));
    const Started second = Start();
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.output, "Unable to start the child process: Cannot acquire a lock on file " + PidFile() +
                                 ": Resource temporarily unavailable\n"
                                 "Error: Initialization of daemon process failed.\n");
    EXPECT_EQ(DaemonPid(), pid);
    EXPECT_TRUE(IsRunning(pid));

    // SIGTERM: the service stops, the pid file goes, the exit status is 0.
    EXPECT_EQ(Terminate(pid), 0);
    EXPECT_FALSE(fs::exists(PidFile()));
    EXPECT_TRUE(fs::is_directory(_pids));
    ExpectLogInOrder({"Termination signal received", "probe stopped", "daemon EXITING, exit code EXITCODE_SUCCESS"});
}

// Starts that meet something in the way: what is printed, whether a daemon
// runs, and what is left of the files.
TEST_F(DaemonTest, StartsAgainstWhatIsThere)
{
    struct Case
    {
        const char* name;
        std::function<void()> before;
        std::vector<std::string> extra;
        int exitCode;
        std::string output; // "${PID}" stands for the pid file, "${LOCK}" for the lock folder
        bool runs;
        std::function<void()> after; // more checks
    };
    const std::string outside = _temp.File("outside.txt");
    const Case cases[] = {
        {"stale pid file of a dead process",
         [this] {
             // The pid of a process that has ended, in an unlocked pid file.
             pid_t dead = fork();
             if (dead == 0)
                 _exit(0);
             waitpid(dead, nullptr, 0);
             fs::create_directories(_pids);
             testsupport::WriteFile(PidFile(), std::to_string(dead) + "\n");
         },
         {},
         0,
         "",
         true,
         nullptr},
        {"pid file that is a link",
         [this, outside] {
             testsupport::WriteFile(outside, "not a pid file\n");
             fs::create_directories(_pids);
             fs::create_symlink(outside, PidFile());
         },
         {},
         1,
         "Unable to start the child process: Cannot open lock file ${PID}: Too many levels of symbolic links\n"
         "Error: Initialization of daemon process failed.\n",
         false,
         [this, outside] {
             EXPECT_EQ(ReadFile(outside), "not a pid file\n");
             EXPECT_TRUE(fs::is_symlink(PidFile()));
         }},
        {"no lock folder",
         [this] { fs::remove_all(_lock); },
         {},
         1,
         "Error: Cannot open lock file ${LOCK}/daemon_probe: No such file or directory\n",
         false,
         [this] { EXPECT_FALSE(fs::exists(_pids)); }},
        {"command line refused",
         nullptr,
         {"-x"},
         1,
         "Error: Initialization of daemon process failed.\n",
         false,
         [this] {
             // The failed start leaves its pid file unlocked: a stale file that
             // the next start takes over.
             LockFile pidLock(PidFile());
             EXPECT_TRUE(pidLock.TryLock(false));
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(_temp.File("run"));
        fs::remove_all(_lock);
        fs::create_directories(_lock);
        if (c.before)
            c.before();
        const std::string stale = fs::is_regular_file(PidFile()) ? ReadFile(PidFile()) : std::string();
        const Started started = Start(c.extra);
        EXPECT_EQ(started.exitCode, c.exitCode) << started.output;
        std::string output = c.output;
        for (const auto& name : {std::make_pair(std::string("${PID}"), PidFile()),
                                 std::make_pair(std::string("${LOCK}"), _lock)})
            for (size_t at = output.find(name.first); at != std::string::npos; at = output.find(name.first))
                output.replace(at, name.first.size(), name.second);
        EXPECT_EQ(started.output, output);
        if (c.runs)
        {
            const pid_t pid = DaemonPid();
            EXPECT_NE(ReadFile(PidFile()), stale);
            EXPECT_EQ(ReadFile(PidFile()), std::to_string(pid) + "\n");
            ASSERT_TRUE(IsRunning(pid));
            EXPECT_EQ(Terminate(pid), 0);
            EXPECT_FALSE(fs::exists(PidFile()));
        }
        if (c.after)
            c.after();
    }
}

// A signal other than the daemon's own reaching the starting process while it
// waits (a SIGCONT of the shell's "bg", a stray SIGTERM) neither ends the wait
// nor kills the daemon: the start succeeds once the daemon signals.
TEST_F(DaemonTest, StartUpWaitOutlastsOtherSignals)
{
    struct Case
    {
        const char* name;
        int signal;
    };
    const Case cases[] = {{"SIGCONT", SIGCONT}, {"SIGTERM", SIGTERM}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(_log);
        const std::string release = _temp.File("release");
        fs::remove(release);
        const pid_t starter = Spawn({"--hold_until", release});
        ASSERT_GT(starter, 0);
        // The daemon holds in its Run, so the starter is waiting for it.
        ASSERT_TRUE(WaitUntil([&] { return testsupport::ReadLogFolder(_log).find("probe holding") != std::string::npos; },
                              testsupport::kStartBoundMs));
        ASSERT_TRUE(WaitUntil([&] { return ProcessState(starter) == 'S'; }));
        ASSERT_EQ(kill(starter, c.signal), 0);
        testsupport::WriteFile(release, "");
        const Started started = Finish(starter);
        EXPECT_EQ(started.exitCode, 0) << started.output;
        EXPECT_EQ(started.output, "");
        const pid_t pid = DaemonPid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(IsRunning(pid));
        EXPECT_EQ(Terminate(pid), 0);
        ExpectLogInOrder({"probe holding", "probe running", "probe stopped"});
    }
}

// Signals of one kind do not queue: a SIGCONT of someone else that is still
// pending at the starting process when the daemon's own arrives swallows it.
// The starting process is held in a ptrace stop, where signals stay pending,
// while both arrive; the start still succeeds once it goes on.
TEST_F(DaemonTest, StartUpSignalOutlastsAnotherPendingSigcont)
{
    const std::string release = _temp.File("release");
    const pid_t starter = Spawn({"--hold_until", release});
    ASSERT_GT(starter, 0);
    ASSERT_TRUE(WaitUntil([&] { return testsupport::ReadLogFolder(_log).find("probe holding") != std::string::npos; },
                          testsupport::kStartBoundMs));
    ASSERT_TRUE(WaitUntil([&] { return ProcessState(starter) == 'S'; }));
    if (ptrace(PTRACE_SEIZE, starter, nullptr, nullptr) != 0)
    {
        Finish(starter);
        GTEST_SKIP() << "cannot trace the starting process: " << std::strerror(errno);
    }
    ASSERT_EQ(ptrace(PTRACE_INTERRUPT, starter, nullptr, nullptr), 0);
    int status = 0;
    ASSERT_EQ(waitpid(starter, &status, __WALL), starter);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(kill(starter, SIGCONT), 0);

    // The daemon signals its start while the other SIGCONT is pending.
    testsupport::WriteFile(release, "");
    // Its worker runs once its Run is done; asleep after that, it has sent it.
    ASSERT_TRUE(WaitUntil([&] { return testsupport::ReadLogFolder(_log).find("probe running") != std::string::npos; }));
    const pid_t pid = DaemonPid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return StatusLine(pid, "Threads") == "\t2" && ProcessState(pid) == 'S'; }));
    ASSERT_EQ(ptrace(PTRACE_DETACH, starter, nullptr, nullptr), 0);

    const Started started = Finish(starter);
    EXPECT_EQ(started.exitCode, 0) << started.output;
    EXPECT_EQ(started.output, "");
    ASSERT_TRUE(IsRunning(pid));
    EXPECT_EQ(Terminate(pid), 0);
}

// From root, "--user nobody": the daemon runs with nobody's user id, group and
// supplementary groups (no trace of root's), and can still remove its pid file.
TEST_F(DaemonTest, DropsPrivilegesToTheNamedUser)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root: dropping privileges to nobody is not possible as uid " << getuid();
    const passwd* pw = getpwnam("nobody");
    if (pw == nullptr)
        GTEST_SKIP() << "this machine has no user nobody";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    ASSERT_GE(getgrouplist("nobody", gid, groups.data(), &count), 0);
    groups.resize(static_cast<size_t>(count));
    std::sort(groups.begin(), groups.end());
    std::string expectedGroups;
    for (gid_t g : groups)
        expectedGroups += std::to_string(g) + " ";

    // The service's folders belong to its user, as an operator would set them
    // up; nobody must also reach the pid folder to remove its pid file.
    chmod(_temp.Path().c_str(), 0755);
    for (const std::string& folder : {_data, _log})
    {
        fs::create_directories(folder);
        ASSERT_EQ(chown(folder.c_str(), uid, gid), 0);
    }
    const Started started = Start({"--user", "nobody"});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    const pid_t pid = DaemonPid();
    ASSERT_TRUE(IsRunning(pid));
    const std::string uids = StatusLine(pid, "Uid");
    const std::string gids = StatusLine(pid, "Gid");
    const std::string groupLine = StatusLine(pid, "Groups");
    std::cout << "daemon " << pid << " as nobody: Uid:" << uids << " Gid:" << gids << " Groups:" << groupLine
              << std::endl;
    RecordProperty("uid", uids);
    RecordProperty("gid", gids);
    RecordProperty("groups", groupLine);
    const std::string u = std::to_string(uid);
    const std::string g = std::to_string(gid);
    EXPECT_EQ(uids, "\t" + u + "\t" + u + "\t" + u + "\t" + u);
    EXPECT_EQ(gids, "\t" + g + "\t" + g + "\t" + g + "\t" + g);
    std::istringstream listed(groupLine);
    std::vector<gid_t> actual;
    for (long value; listed >> value;)
        actual.push_back(static_cast<gid_t>(value));
    std::sort(actual.begin(), actual.end());
    std::string actualGroups;
    for (gid_t a : actual)
        actualGroups += std::to_string(a) + " ";
    EXPECT_EQ(actualGroups, expectedGroups);

    struct stat st;
    ASSERT_EQ(stat(PidFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(Terminate(pid), 0);
    EXPECT_FALSE(fs::exists(PidFile()));
    ExpectLogInOrder({"Termination signal received", "probe stopped", "daemon EXITING, exit code EXITCODE_SUCCESS"});
}

// The base class alone: folders from the command line, refused command lines.
TEST(Daemon, StartReadsItsFoldersFromTheCommandLine)
{
    class Quiet : public Daemon
    {
    public:
        using Daemon::Daemon;
        void Run() override {}
        void Stop() override {}
    };
    testsupport::TempFolder temp("tw-daemon-start");
    const std::string data = temp.File("d/data");
    const std::string log = temp.File("l/log");
    {
        Quiet daemon(temp.File("default-data"), temp.File("default-log"));
        EXPECT_EQ(daemon.Name(), L"utils_tests");
        const char* argv[] = {"prog", "--datadir", data.c_str(), "--logdir", log.c_str()};
        daemon.Start(5, argv);
        EXPECT_EQ(daemon.DataFolder(), data);
        EXPECT_EQ(daemon.LogFolder(), log);
        EXPECT_TRUE(fs::is_directory(data));
        EXPECT_TRUE(fs::is_directory(log));
        EXPECT_FALSE(fs::exists(temp.File("default-data")));
    }
    EXPECT_FALSE(Logger::IsActive()); // the destructor shut the log down
    struct Case
    {
        std::vector<const char*> argv;
        const char* error;
    };
    const Case cases[] = {
        {{"prog", "x"}, "Invalid start parameters: -- expected before \"x\"."},
        {{"prog", "--datadir"}, "Invalid start parameters: Value not found for the specified option: datadir"},
        {{"prog", "--logdir", "a", "--logdir", "b"},
         "Invalid start parameters: Duplicated parameter. The option --logdir is given more than once."},
    };
    for (const Case& c : cases)
    {
        Quiet daemon(temp.File("default-data"), temp.File("default-log"));
        try
        {
            daemon.Start(static_cast<int>(c.argv.size()), c.argv.data());
            ADD_FAILURE() << c.error;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), c.error);
        }
    }

    class FailingPrepare : public Quiet
    {
    public:
        using Quiet::Quiet;
        void Prepare() override { throw std::runtime_error("no disk"); }
    };
    FailingPrepare failing(temp.File("data2"), temp.File("log2"));
    const char* argv[] = {"prog"};
    try
    {
        failing.Start(1, argv);
        ADD_FAILURE();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Preparing failed during daemon initialization: no disk");
    }
    EXPECT_FALSE(Logger::IsActive());
}
} // namespace
} // namespace DaemonTestFile
