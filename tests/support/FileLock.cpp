/*
 * Takes a machine-wide exclusive flock on a file in the temporary folder, trying again every 20 ms
 * until a deadline, and releases it in the destructor. It also finds the importer's home folder
 * and removes the local-server pin file kept there.
 */
#include "tests/support/FileLock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <boost/filesystem.hpp>

namespace testsupport
{
FileLock::FileLock(const std::string& name, int timeoutMs)
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so the lock falls back to /tmp.
    const std::string path = std::string(base && *base ? base : "/tmp") + "/" + name + ".lock";
    _fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (_fd < 0)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Non-blocking attempts keep the wait bounded; EWOULDBLOCK (held elsewhere) and EINTR try
    // again, and any other error throws at once.
    while (flock(_fd, LOCK_EX | LOCK_NB) != 0)
    {
        if (errno != EWOULDBLOCK && errno != EINTR)
        {
            // errno is saved first because close may overwrite it before the message is built.
            const int error = errno;
            close(_fd);
            throw std::runtime_error("cannot lock " + path + ": " + std::strerror(error));
        }
        // The descriptor is closed before throwing because a constructor that throws never gets
        // its destructor run.
        if (std::chrono::steady_clock::now() > deadline)
        {
            close(_fd);
            throw std::runtime_error("another test held " + path + " for too long");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

FileLock::~FileLock()
{
    flock(_fd, LOCK_UN);
    close(_fd);
}

std::string ImporterHome()
{
    const struct passwd* entry = getpwuid(getuid());
    if (entry && entry->pw_dir && *entry->pw_dir)
        return entry->pw_dir;
    const char* home = std::getenv("HOME");
    return home ? home : "";
}

void RemoveLocalServerPin()
{
    boost::system::error_code ignored;
    // Errors are ignored, so a pin that is not there is not a failure.
    boost::filesystem::remove(ImporterHome() + "/.tidewarden-importer/cert/127.0.0.1.crt", ignored);
}
} // namespace testsupport
