/*
 * Runs external programs and does file-tree and machine-id chores. Every child but
 * RunShellCommand's is started by Spawn through posix_spawnp, with stdout and stderr sent to a
 * pipe, /dev/null or the parent's own, and reaped through WaitPid; RunProgramOutput and
 * RunCommandCapture read their pipes to end of file before waiting, SpawnAndWait only waits, and
 * RunShellCommand goes through popen. Captured output stops growing once past kMaxCommandOutput,
 * yet the pipes are still drained so the child never blocks on a full pipe. CopyDirectory and
 * RemoveTree recurse over boost::filesystem trees, and GetMachineId caches the SMBIOS UUID for
 * about a second under a mutex.
 */
#include "common/utils/ProcessUtils.h"

#include "common/utils/Logger.h"
#include "common/utils/PosixUtils.h"
#include "common/utils/TextUtils.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

extern char** environ;

namespace fs = boost::filesystem;

namespace
{
// Pause between checks of a limited SpawnAndWait; it is loaded at each pause, so a test's change
// applies from the next pause on.
std::atomic<int> sSpawnWaitPauseMs{1000};

// Each byte becomes one wchar_t without decoding, so a UTF-8 byte 0xC3 turns into U+00C3.
std::wstring Widen(const std::string& text)
{
    std::wstring result;
    result.reserve(text.size());
    for (unsigned char c : text)
        result.push_back(static_cast<wchar_t>(c));
    return result;
}

std::string ErrorText(int err)
{
    return std::strerror(err);
}

// UTF-8 of wide text; surrogates and values past U+10FFFF are skipped.
std::string WideToUtf8Skipping(const std::wstring& text)
{
    std::string out;
    for (wchar_t wc : text) {
        // A negative wchar_t turns into a huge unsigned value here and is skipped with the
        // out-of-range ones.
        const uint32_t cp = static_cast<uint32_t>(wc);
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            continue;
        misc::AppendCodePointUtf8(out, cp);
    }
    return out;
}

// Arguments are joined with single spaces and no quoting; the result is used only in log text.
std::string JoinCommand(const std::vector<std::string>& argv)
{
    std::string text;
    for (const std::string& a : argv) {
        if (!text.empty())
            text.push_back(' ');
        text += a;
    }
    return text;
}

// Starts argv[0] (PATH searched) with descriptors 1 and 2 taken from outFd and
// errFd (-1: /dev/null, -2: inherited). Every descriptor from 3 up is closed
// in the child. Returns the pid, or -1 with err set.
pid_t Spawn(const std::vector<std::string>& argv, int outFd, int errFd, int& err)
{
    err = 0;
    // Starting nothing is reported as EINVAL without spawning.
    if (argv.empty() || argv[0].empty()) {
        err = EINVAL;
        return -1;
    }
    // Everything the child needs is prepared here, in the parent.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The char pointers point into argv's strings, which must stay alive until posix_spawnp has
    // returned.
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // An outFd or errFd of -2 adds no action, so the child inherits the parent's descriptor.
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    else if (outFd == -1)
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    else if (errFd == -1)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The pipe descriptors already placed on 1 and 2 survive; every other inherited descriptor,
    // such as the pipe ends, is closed in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // The child starts with default signal handling and an empty mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, which is why rc goes into
    // err.
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        err = rc;
        return -1;
    }
    return pid;
}

pid_t WaitPid(pid_t pid, int& status, int options)
{
    pid_t r;
    do {
        // Interrupted waits are retried; with WNOHANG a still-running child gives 0.
        r = waitpid(pid, &status, options);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Exit code of a reaped child, or -1 (with an error record) when a signal ended it.
int ExitCode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    const char* reason = WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "unknown status";
    LOG_ERROR << L"Child didn't terminated normally: " << Utf8Text{std::string(reason ? reason : "")};
    return -1;
}

void CloseFd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        // Setting fd to -1 makes further CloseFd calls on it do nothing.
        fd = -1;
    }
}

std::wstring FsText(const fs::path& p)
{
    return Widen(p.string());
}
} // namespace

namespace misc
{
void SetSpawnWaitPauseForTest(int milliseconds)
{
    sSpawnWaitPauseMs = milliseconds;
}

std::string RunShellCommand(const char* command)
{
    // A null command runs only the redirection; stderr is discarded and the exit status is
    // ignored.
    const std::string full = std::string(command ? command : "") + " 2>/dev/null";
    std::string output;
    FILE* pipe = popen(full.c_str(), "r");
    if (pipe == nullptr) {
        LOG_DEBUG << L"popen(\"" << Utf8Text{full} << L"\") failed: " << Utf8Text{ErrorText(errno)};
        return output;
    }
    char buf[128];
    while (std::fgets(buf, sizeof(buf), pipe) != nullptr) {
        // The check comes before appending, so output can pass the limit by up to 127 bytes, one
        // fgets chunk; later lines are read and dropped.
        if (output.size() <= kMaxCommandOutput)
            output += buf;
    }
    if (pclose(pipe) == -1) {
        LOG_DEBUG << L"pclose() failed: " << Utf8Text{ErrorText(errno)};
    }
    return output;
}

std::string RunProgramOutput(const std::vector<std::string>& argv)
{
    std::string output;
    int fds[2];
    // O_CLOEXEC keeps the pipe out of other children; the duplicate on the child's descriptor 1
    // stays open.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        LOG_DEBUG << L"pipe() failed: " << Utf8Text{ErrorText(errno)};
        return output;
    }
    int err = 0;
    const pid_t pid = Spawn(argv, fds[1], -1, err);
    // The parent closes its write end so that read sees end of file once the child and its
    // descendants close theirs.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        LOG_DEBUG << L"execve(\"" << Utf8Text{JoinCommand(argv)} << L"\") failed: " << Utf8Text{ErrorText(err)};
        return output;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n > 0) {
            // As in RunShellCommand, data past the limit is read and dropped so the child is not
            // blocked; output can pass the limit by one 4096-byte chunk.
            if (output.size() <= kMaxCommandOutput)
                output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    // The child is reaped only after its output is read, so it cannot block on a full pipe while
    // the parent waits; its exit status is ignored.
    if (WaitPid(pid, status, 0) < 0) {
        LOG_DEBUG << L"Unable to waitpid: " << Utf8Text{ErrorText(errno)};
    }
    return output;
}

std::wstring GetCurrentUserName()
{
    const uid_t uid = getuid();
    const UserEntry user = LookUpUser(uid);
    // A lookup error is returned as its message text in place of a name.
    if (user.error != 0)
        return Widen(ErrorText(user.error));
    if (!user.found)
        return std::to_wstring(uid); // no entry: show the number
    return Widen(user.name);
}

std::wstring GetUserNamePrefix()
{
    return std::wstring();
}

std::wstring GetExecutablePath()
{
    char buf[4096];
    // readlink writes no terminating null, so n gives the length; a longer path comes back cut to
    // the buffer size.
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
    if (n < 0)
        return Widen(ErrorText(errno));
    return Widen(std::string(buf, static_cast<size_t>(n)));
}

std::wstring GetExecutableName()
{
    std::wstring path = GetExecutablePath();
    const size_t slash = path.rfind(L'/');
    if (slash != std::wstring::npos)
        path.erase(0, slash + 1);
    // The dot is searched after the directory part is gone, so only the name's last extension
    // goes: "/opt/app/tool.bin" gives "tool", and a name without a dot is kept whole.
    const size_t dot = path.rfind(L'.');
    if (dot != std::wstring::npos)
        path.erase(dot);
    return path;
}

int SpawnAndWait(const std::string& program, const std::vector<std::string>& arguments, bool limitedWait)
{
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    int err = 0;
    // The child writes to the caller's own stdout and stderr.
    const pid_t pid = Spawn(argv, -2, -2, err);
    if (pid < 0) {
        LOG_ERROR << L"execve(\"" << Utf8Text{JoinCommand(argv)} << L"\") failed: " << Utf8Text{ErrorText(err)};
        return -1;
    }
    int status = 0;
    if (!limitedWait) {
        if (WaitPid(pid, status, 0) < 0) {
            LOG_ERROR << L"Unable to waitpid: " << Utf8Text{ErrorText(errno)};
            return -1;
        }
        return ExitCode(status);
    }
    // The first check is immediate and five pauses follow, so with the default 1000 ms the child
    // gets about five seconds.
    for (int check = 0; check < 6; ++check) {
        if (check > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(sSpawnWaitPauseMs.load()));
        const pid_t r = WaitPid(pid, status, WNOHANG);
        if (r == pid)
            return ExitCode(status);
        if (r < 0) {
            LOG_ERROR << L"Unable to waitpid: " << Utf8Text{ErrorText(errno)};
            return -1;
        }
    }
    LOG_DEBUG << L"Waitpid timed out.";
    // The child keeps running; reap it once it ends so it leaves no zombie.
    try {
        // std::thread throws std::system_error when it cannot start a thread, which the catch
        // below logs.
        std::thread([pid]() {
            int st = 0;
            WaitPid(pid, st, 0);
        }).detach();
    } catch (const std::exception& e) {
        LOG_WARNING << L"Cannot start a thread to reap child " << pid << L": " << Utf8Text{std::string(e.what())};
    }
    return -1;
}

int SpawnAndWait(const std::wstring& program, const std::vector<std::wstring>& arguments, bool limitedWait)
{
    std::vector<std::string> args;
    args.reserve(arguments.size());
    // Characters with no UTF-8 form are dropped rather than failing the call.
    for (const std::wstring& a : arguments)
        args.push_back(WideToUtf8Skipping(a));
    return SpawnAndWait(WideToUtf8Skipping(program), args, limitedWait);
}

int RunCommandCapture(const std::vector<std::string>& argv, std::string& output)
{
    output.clear();
    const std::string command = JoinCommand(argv);
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    // When only the first pipe2 succeeds, errPipe stays at -1, and CloseFd skips those entries.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        LOG_ERROR << L"Cannot open pipe for child process, pipe() failed: " << Utf8Text{ErrorText(errno)};
        CloseFd(outPipe[0]);
        CloseFd(outPipe[1]);
        CloseFd(errPipe[0]);
        CloseFd(errPipe[1]);
        return -1;
    }
    int err = 0;
    const pid_t pid = Spawn(argv, outPipe[1], errPipe[1], err);
    CloseFd(outPipe[1]);
    CloseFd(errPipe[1]);
    if (pid < 0) {
        // EAGAIN and ENOMEM are logged as a fork failure and other errors as an exec failure.
        if (err == EAGAIN || err == ENOMEM) {
            LOG_ERROR << L"Cannot execute '" << Utf8Text{command} << L"' command. fork() failed: "
                      << Utf8Text{ErrorText(err)};
        } else {
            LOG_ERROR << L"execve(\"" << Utf8Text{command} << L"\") failed: " << Utf8Text{ErrorText(err)};
        }
        CloseFd(outPipe[0]);
        CloseFd(errPipe[0]);
        return -1;
    }

    std::string errorText;
    int* fds[2] = {&outPipe[0], &errPipe[0]};
    std::string* texts[2] = {&output, &errorText};
    const wchar_t* readFailure[2] = {L"Child process stdout read() failed: ", L"Child process stderr read() failed: "};
    bool failed = false;
    // Both read ends are polled together so a child filling one pipe is never blocked while the
    // other is read; each end leaves the poll set once it reaches end of file.
    while (!failed && (outPipe[0] >= 0 || errPipe[0] >= 0)) {
        pollfd pfds[2];
        int map[2];
        nfds_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (*fds[i] >= 0) {
                pfds[count].fd = *fds[i];
                pfds[count].events = POLLIN;
                pfds[count].revents = 0;
                // map turns a pollfd position back into the stream index, since a closed stream
                // leaves the set and shifts the rest.
                map[count] = i;
                ++count;
            }
        }
        // A timeout returns 0 with no revents set, so the loop just polls again; only a read error
        // or a poll failure ends it early.
        const int ready = poll(pfds, count, 5000);
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            LOG_ERROR << L"select() failed: " << Utf8Text{ErrorText(errno)};
            break;
        }
        for (nfds_t k = 0; k < count && !failed; ++k) {
            if (pfds[k].revents == 0)
                continue;
            const int i = map[k];
            char buf[1024];
            const ssize_t n = read(*fds[i], buf, sizeof(buf));
            if (n > 0) {
                if (texts[i]->size() <= kMaxCommandOutput)
                    texts[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0) {
                CloseFd(*fds[i]);
            } else if (errno != EINTR && errno != EAGAIN) {
                LOG_ERROR << readFailure[i] << Utf8Text{ErrorText(errno)};
                failed = true;
            }
        }
    }
    // Closing the read ends also stops a child still writing.
    CloseFd(outPipe[0]);
    CloseFd(errPipe[0]);
    // The child's stderr is only logged, at trace level, and never returned.
    if (!errorText.empty())
        LOG_TRACE << L"Command: \"" << Utf8Text{command} << L"\" standard error output:\n" << Utf8Text{errorText};

    int status = 0;
    if (WaitPid(pid, status, 0) < 0) {
        LOG_ERROR << L"Unable to waitpid: " << Utf8Text{ErrorText(errno)};
        return -1;
    }
    const int code = ExitCode(status);
    // A child ended by a signal gives -1, the same as a wait failure.
    if (code < 0)
        return -1;
    LOG_TRACE << L"Command: \"" << Utf8Text{command} << L"\" returned: " << code;
    return code;
}

bool CopyDirectory(const fs::path& source, const fs::path& destination)
{
    if (!fs::exists(source))
        throw std::runtime_error("Source path " + source.string() + " does not exist");
    // A non-directory at the destination is replaced only when the source is not a directory.
    if (fs::exists(destination) && !fs::is_directory(destination)) {
        if (fs::is_directory(source))
            throw std::runtime_error("Cannot overwrite non-directory '" + destination.string() +
                                     "' with directory '" + source.string() + "'");
        fs::remove(destination);
    }
    if (!fs::exists(destination))
        fs::create_directory(destination, source);

    bool result = true;
    for (fs::directory_iterator it(source), end; it != end; ++it) {
        const fs::path& entry = it->path();
        const fs::path target = destination / entry.filename();
        const fs::file_status st = it->symlink_status();
        boost::system::error_code ec;
        const fs::file_status targetStatus = fs::symlink_status(target, ec);
        if (fs::is_directory(st)) {
            if (!CopyDirectory(entry, target))
                result = false;
        } else if (fs::is_symlink(st)) {
            // A link already pointing at the same target is left as it is.
            if (fs::is_symlink(targetStatus) && fs::read_symlink(target, ec) == fs::read_symlink(entry))
                continue;
            try {
                if (fs::exists(targetStatus))
                    fs::remove(target, ec);
                fs::copy_symlink(entry, target);
            } catch (const fs::filesystem_error& e) {
                LOG_WARNING << L"Cannot copy link " << FsText(entry) << L": " << Utf8Text{std::string(e.what())};
                result = false;
            }
        } else if (fs::is_regular_file(st)) {
            // A regular file of the same size is skipped; the contents are not compared.
            if (fs::is_regular_file(targetStatus) && fs::file_size(target) == fs::file_size(entry))
                continue;
            try {
                if (fs::exists(targetStatus))
                    fs::remove(target, ec);
                fs::copy_file(entry, target, fs::copy_options::overwrite_existing);
            } catch (const fs::filesystem_error& e) {
                LOG_WARNING << L"Cannot copy file " << FsText(entry) << L": " << Utf8Text{std::string(e.what())};
                result = false;
            }
        } else {
            // A FIFO, socket or device has no content to copy (reading a FIFO would block).
            LOG_WARNING << L"Skipping " << FsText(entry) << L": not a regular file, folder or link.";
            result = false;
        }
    }
    return result;
}

bool RemoveTree(const fs::path& path)
{
    if (path.empty())
        return false;
    boost::system::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    // A missing path, or an error other than not found, gives false with nothing removed.
    if ((ec && ec != boost::system::errc::no_such_file_or_directory) || !fs::exists(st))
        return false;
    if (fs::is_symlink(st)) {
        // The link itself is removed and its target is never followed.
        fs::remove(path);
        return true;
    }
    bool result = true;
    if (fs::is_directory(st)) {
        // The owner needs write permission on the folder to remove its entries.
        struct stat ls;
        // Only the owner write bit is added, the other permission bits are kept, and the mode of a
        // link is never changed.
        if (lstat(path.c_str(), &ls) == 0 && S_ISDIR(ls.st_mode) && !(ls.st_mode & S_IWUSR))
            fchmodat(AT_FDCWD, path.c_str(), (ls.st_mode & 07777) | S_IWUSR, AT_SYMLINK_NOFOLLOW);
        // Entries are collected before any is removed, so the folder does not change while it is
        // being iterated.
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(path), end; it != end; ++it)
            entries.push_back(it->path());
        for (const fs::path& entry : entries)
            if (!RemoveTree(entry))
                result = false;
    }
    fs::remove(path);
    return result;
}

bool CollectMatchingFiles(const fs::path& folder, const boost::regex& expression, std::list<std::string>& files,
                          uint64_t* totalSize)
{
    uint64_t sum = 0;
    try {
        for (fs::directory_iterator it(folder), end; it != end; ++it) {
            // status follows links, so a link to a regular file is counted with its target's size;
            // subfolders are not searched.
            if (!fs::is_regular_file(it->status()))
                continue;
            // regex_match must match the whole file name, not just part of it.
            if (!boost::regex_match(it->path().filename().string(), expression))
                continue;
            files.push_back(it->path().string());
            sum += fs::file_size(it->path());
        }
    } catch (const std::exception&) {
        // On any exception files may hold some names already, and totalSize is left unchanged.
        return false;
    }
    if (totalSize != nullptr)
        *totalSize = sum;
    return true;
}
} // namespace misc

std::wstring GetMachineIdInt()
{
    try {
        SmbiosReader reader;
        return reader.GetSystemUuid();
    } catch (const std::exception& e) {
        LOG_ERROR << L"GetMachineIdInt: " << Utf8Text{std::string(e.what())};
        // Any failure, including a missing device, gives an empty id.
        return std::wstring();
    }
}

std::wstring GetMachineId()
{
    static boost::mutex mutex;
    static std::wstring cached;
    static int64_t lastLookup = 0;
    boost::lock_guard<boost::mutex> lock(mutex);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t now = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    // The SMBIOS lookup runs at most once a second; an empty result is cached for that second too.
    if (now - lastLookup > 999999999) {
        lastLookup = now;
        cached = GetMachineIdInt();
    }
    return cached;
}

int OpenFileReadOnly(const std::string& path)
{
    // Returns -1 with errno set when the file cannot be opened.
    return open(path.c_str(), O_RDONLY);
}

FILE* OpenFileBinary(const std::string& path)
{
    return std::fopen(path.c_str(), "rb");
}
