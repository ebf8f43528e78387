#include "common/service/posix/LinService.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "common/utils/CommandLineOptions.h"
#include "common/utils/Console.h"
#include "common/service/posix/Daemon.h"
#include "common/utils/Logger.h"
#include "common/utils/PosixUtils.h"
#include "common/utils/ProcessUtils.h"
#include "common/utils/SysLog.h"
#include "common/utils/TextUtils.h"

namespace fs = boost::filesystem;

namespace
{
Daemon* sDaemon = nullptr;
DaemonSetup sSetup;
pid_t sStarter = 0; // the process that waits for the start-up signal
LockFile* sStartLock = nullptr;
std::string sStartLockPath;
LockFile* sPidLock = nullptr;
std::string sPidFile;

// Written by the signal handlers.
volatile std::sig_atomic_t sStarted = 0;
volatile std::sig_atomic_t sTerminate = 0;
volatile std::sig_atomic_t sWakeFd = -1; // write end of the pipe the stopping thread watches
volatile std::sig_atomic_t sChildPid = 0;

constexpr int64_t kNsPerSecond = 1000000000;

std::string ErrnoText(int error) { return std::strerror(error); }

int64_t MonotonicNs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * kNsPerSecond + now.tv_nsec;
}

void OnTerminationSignal(int)
{
    const int saved = errno;
    sTerminate = 1;
    const int fd = sWakeFd;
    if (fd >= 0)
    {
        const char byte = 1;
        const ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    errno = saved;
}

// Only the daemon child announces its start: a SIGCONT from anyone else (the
// shell's "fg", another process) does not count.
void OnContinueSignal(int, siginfo_t* info, void*)
{
    if (info != nullptr && info->si_pid == static_cast<pid_t>(sChildPid))
        sStarted = 1;
}

void OnChildSignal(int) {}

void Install(int signal, void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

void PrintLine(const std::string& text)
{
    ConsoleWriteLine(text);
}

// The user named by the "user" option, when it is not the current one: its
// id and group. False without such an option.
bool OptionUser(uid_t& uid, gid_t& gid)
{
    if (!CommandLineOptions::IsSet("user"))
        return false;
    const std::string user = CommandLineOptions::GetValue("user", 0);
    uid = GetUserIdByName(user.c_str());
    if (uid == getuid())
        return false;
    const UserEntry entry = LookUpUser(uid);
    if (!entry.found)
        throw std::runtime_error("Cannot switch user to " + std::to_string(uid) + ": " + ErrnoText(entry.error));
    gid = entry.gid;
    return true;
}

[[noreturn]] void WaitForDaemonChild(pid_t child, int argc, const char* const* argv)
{
    bool ended = false; // the child was reaped: its id may be another's now
    try
    {
        // The daemon child takes the "user" option's user before it signals
        // its start: so does this process, or the signal could not reach it.
        bool parsed = true;
        try
        {
            CommandLineOptions::Parse(argc, argv);
        }
        catch (const std::exception&)
        {
            parsed = false; // the child reports the command line
        }
        uid_t uid = 0;
        gid_t gid = 0;
        if (parsed && OptionUser(uid, gid))
            SwitchUserAndGroup(uid, gid);
        sChildPid = child;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_sigaction = OnContinueSignal;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGCONT, &action, nullptr);
        Install(SIGCHLD, OnChildSignal);
        // The two signals stay pending outside the wait below, so that none
        // comes between a test of the flags and the wait.
        sigset_t watched;
        sigset_t waitMask;
        sigemptyset(&watched);
        sigaddset(&watched, SIGCONT);
        sigaddset(&watched, SIGCHLD);
        sigprocmask(SIG_BLOCK, &watched, &waitMask);
        sigdelset(&waitMask, SIGCONT);
        sigdelset(&waitMask, SIGCHLD);
        // From now on the child may go on.
        sStartLock->Unlock();
        // Until the child's start-up signal, the child's end or the deadline;
        // any other signal (a SIGCONT of the shell, a stray SIGTERM) waits on.
        const int64_t deadline = MonotonicNs() + int64_t(sSetup.startUpSeconds) * kNsPerSecond;
        int status = 0;
        while (!sStarted)
        {
            if (waitpid(child, &status, WNOHANG) == child)
            {
                ended = true;
                break;
            }
            const int64_t left = deadline - MonotonicNs();
            if (left <= 0)
                break;
            const struct timespec wait = {static_cast<time_t>(left / kNsPerSecond),
                                          static_cast<long>(left % kNsPerSecond)};
            ppoll(nullptr, 0, &wait, &waitMask);
        }
        if (!ended && waitpid(child, &status, WNOHANG) == child)
            ended = true;
        if (!sStarted)
            throw std::runtime_error("Initialization of daemon process failed.");
    }
    catch (const std::exception& e)
    {
        PrintLine(std::string("Error: ") + e.what());
        if (child != 0 && !ended)
            kill(child, SIGKILL);
        std::exit(1);
    }
    delete sStartLock;
    sStartLock = nullptr;
    std::exit(0);
}

// The "user" option, from root, before the service starts: the pid file and
// its folder go to the user (so that the daemon can remove its pid file at its
// stop), then the process takes the user's group, supplementary groups and
// id; the service's folders and log are then made by the user.
void DropPrivileges(int argc, const char* const* argv)
{
    try
    {
        CommandLineOptions::Parse(argc, argv);
    }
    catch (const std::exception& e)
    {
        throw std::runtime_error(std::string("Invalid start parameters: ") + e.what());
    }
    uid_t uid = 0;
    gid_t gid = 0;
    if (!OptionUser(uid, gid))
        return;
    SetFileOwner(sSetup.pidFolder, uid, gid);
    SetFileOwner(sPidFile, uid, gid);
    SwitchUserAndGroup(uid, gid);
}

// Standard input, output and error on /dev/null: later files never get
// descriptors 0 to 2, and stray writes go nowhere.
void ReopenStandardStreams()
{
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        throw std::runtime_error("Cannot open /dev/null: " + ErrnoText(errno));
    for (int target = 0; target <= 2; ++target)
        if (fd != target && dup2(fd, target) < 0)
            throw std::runtime_error("Cannot redirect standard streams to /dev/null: " + ErrnoText(errno));
    if (fd > 2)
        close(fd);
}

void WritePid(const std::string& path)
{
    const std::string text = std::to_string(getpid()) + "\n";
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0 && close(fd) != 0)
        written = false;
    if (!written)
        throw std::runtime_error("Unable to write the pid to file: " + path);
}

void WaitForTermination()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("Cannot wait for the termination signal: " + ErrnoText(errno));
    sWakeFd = fds[1];
    while (!sTerminate)
    {
        pollfd p{fds[0], POLLIN, 0};
        poll(&p, 1, -1);
        char buffer[16];
        while (read(fds[0], buffer, sizeof buffer) > 0)
        {
        }
    }
    sWakeFd = -1;
    close(fds[0]);
    close(fds[1]);
    LOG_TRACE << L"Termination signal received";
}

// Signals of one kind do not queue: a SIGCONT of someone else (the shell's
// "bg") still pending at the starting process when this one arrives takes its
// place, and the start would fail with a running daemon. So the signal is sent
// again until the starting process, which exits once it has it, is gone, or
// its wait is over.
void AnnounceStart()
{
    const int64_t deadline = MonotonicNs() + int64_t(sSetup.startUpSeconds) * kNsPerSecond;
    const struct timespec pause = {0, 20 * 1000 * 1000};
    while (getppid() == sStarter)
    {
        kill(sStarter, SIGCONT);
        if (MonotonicNs() >= deadline)
            break;
        nanosleep(&pause, nullptr);
    }
}

int RunDaemonChild(int argc, const char* const* argv)
{
    // The inherited descriptor shares the parent's lock: a descriptor of our
    // own waits until the parent has released it.
    sStartLock->Abandon();
    delete sStartLock;
    sStartLock = new LockFile(sStartLockPath);
    try
    {
        sStartLock->Lock(true);
    }
    catch (const std::exception& e)
    {
        PrintLine(std::string("Error: ") + e.what());
        std::exit(1);
    }
    delete sStartLock;
    sStartLock = nullptr;

    fs::create_directories(sSetup.pidFolder);
    fs::permissions(sSetup.pidFolder, fs::perms(0755));
    umask(027);

    sPidFile = (fs::path(sSetup.pidFolder) / (misc::WideToUtf8(sDaemon->Name()) + ".pid")).string();
    std::unique_ptr<LockFile> pidLock(new LockFile(sPidFile));
    pidLock->Lock(false); // a second instance stops here, without waiting
    WritePid(sPidFile);   // on failure the file goes with its lock
    sPidLock = pidLock.release();

    try
    {
        DropPrivileges(argc, argv);
        sDaemon->Start(argc, argv);
        if (setsid() < 0)
            throw std::runtime_error("Cannot create a new SID for the child process: " + ErrnoText(errno));
        if (chdir("/") != 0)
            throw std::runtime_error("Cannot change the working directory to root: " + ErrnoText(errno));
        ReopenStandardStreams();
        for (int signal = 1; signal <= 24; ++signal)
            if (signal != SIGTERM && signal != SIGCHLD)
                std::signal(signal, SIG_IGN); // SIGKILL and SIGSTOP refuse: nothing to do
        sDaemon->Run();
        if (getppid() == 1)
            throw std::runtime_error("Parent process has exited unexpectedly");
        AnnounceStart();
    }
    catch (const std::exception& e)
    {
        const std::string message = std::string("twagent daemon start - EXCEPTION: ") + e.what();
        try
        {
            DaemonFatalExit(message);
        }
        catch (...)
        {
            SyslogMessage(message.c_str());
            _exit(1);
        }
    }

    WaitForTermination();
    sDaemon->Stop();
    LOG_TRACE << L"daemon EXITING, exit code EXITCODE_SUCCESS";
    delete sPidLock; // unlocks and removes the pid file
    sPidLock = nullptr;
    return 0;
}
} // namespace

int RunAsDaemon(Daemon& daemon, int argc, const char* const* argv, const DaemonSetup& setup)
{
    const std::string name = misc::WideToUtf8(daemon.Name());
    sDaemon = &daemon;
    sSetup = setup;
    sStarter = getpid();
    Install(SIGTERM, OnTerminationSignal);

    pid_t child = -1;
    try
    {
        sStartLockPath = setup.lockFolder + "/" + name;
        sStartLock = new LockFile(sStartLockPath);
        if (!sStartLock->TryLock(true))
        {
            delete sStartLock;
            sStartLockPath = setup.fallbackLockFolder + "/" + name;
            sStartLock = new LockFile(sStartLockPath);
            sStartLock->Lock(true);
        }
        child = fork();
        if (child < 0)
            throw std::runtime_error("Cannot create a daemon process: " + ErrnoText(errno));
    }
    catch (const std::exception& e)
    {
        PrintLine(std::string("Error: ") + e.what());
        std::exit(1);
    }
    if (child > 0)
        WaitForDaemonChild(child, argc, argv);
    try
    {
        return RunDaemonChild(argc, argv);
    }
    catch (const std::exception& e)
    {
        PrintLine(std::string("Unable to start the child process: ") + e.what());
        return 1;
    }
}

void DaemonFatalExit(const std::string& message)
{
    SyslogMessage(message.c_str());
    LOG_ERROR << Utf8Text{message};
    LOG_ERROR << L"twagent daemon EXITING, exit code = EXIT_FAILURE";
    // The service's threads may be running: the log is flushed and the process
    // ends without running static destructors under them.
    Logger::Shutdown();
    _exit(1);
}

void DaemonFatalExitWithError(const std::string& message, int error)
{
    DaemonFatalExit(message + " " + ErrnoText(error));
}
