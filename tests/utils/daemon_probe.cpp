// A service that runs itself as a daemon, driven by tests/utils/DaemonTest.cpp:
//   daemon_probe --datadir D --logdir L --lockdir K --piddir P [--start_up_seconds S]
//                [--user U] [--hold_until F]
// The start-up lock is taken in K/subsys (missing in the tests) or else in K,
// the pid file is P/daemon_probe.pid; the starting process waits S seconds
// (default 30) for the daemon's start-up signal. Its Run starts a worker thread and logs
// where its standard streams lead; its Stop ends the worker. Everything it
// does is in its log. With --hold_until its Run logs "probe holding" and
// returns only once the file F exists (at most a minute).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/service/posix/Daemon.h"
#include "common/service/posix/LinService.h"
#include "common/utils/Logger.h"

namespace
{
std::string LinkTarget(const std::string& path)
{
    char buffer[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? std::string("?") : std::string(buffer, static_cast<size_t>(n));
}

class ProbeDaemon : public Daemon
{
public:
    using Daemon::Daemon;

    std::string holdUntil;

    void Run() override
    {
        if (!holdUntil.empty()) {
            LOG_TRACE << L"probe holding";
            struct stat st;
            const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (stat(holdUntil.c_str(), &st) != 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string streams;
        for (int fd = 0; fd <= 2; ++fd)
            streams += " " + std::to_string(fd) + "=" + LinkTarget("/proc/self/fd/" + std::to_string(fd));
        LOG_TRACE << L"probe running, streams" << Utf8Text{streams};
        _worker = std::thread([this] {
            std::unique_lock<std::mutex> lock(_mutex);
            _changed.wait(lock, [this] { return _stop; });
        });
    }

    void Stop() override
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stop = true;
        }
        _changed.notify_all();
        _worker.join();
        LOG_TRACE << L"probe stopped";
    }

private:
    std::thread _worker;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _stop = false;
};

std::string Option(int argc, char** argv, const char* name)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return argv[i + 1];
    return std::string();
}
} // namespace

int main(int argc, char** argv)
{
    DaemonSetup setup;
    const std::string lockFolder = Option(argc, argv, "--lockdir");
    setup.lockFolder = lockFolder + "/subsys";
    setup.fallbackLockFolder = lockFolder;
    setup.pidFolder = Option(argc, argv, "--piddir");
    const std::string startUp = Option(argc, argv, "--start_up_seconds");
    if (!startUp.empty())
        setup.startUpSeconds = static_cast<unsigned>(std::stoul(startUp));
    ProbeDaemon daemon("/nonexistent/daemon_probe/data", "/nonexistent/daemon_probe/log");
    daemon.holdUntil = Option(argc, argv, "--hold_until");
    return RunAsDaemon(daemon, argc, argv, setup);
}
