/*
 * Wraps one POSIX descriptor for writing and returns errno values instead of throwing, with 0 for
 * success; _fd is -1 while no file is open. _position follows the bytes written and the last Seek.
 */
#include "common/streams/OutputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

OutputFile::~OutputFile()
{
    if (_fd >= 0)
        ::close(_fd);
}

int OutputFile::Open(const std::string& path)
{
    // Opening while a file is open is refused with EBUSY, so the held descriptor is not lost.
    if (_fd >= 0)
        return EBUSY;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    _fd = fd;
    _position = 0;
    return 0;
}

int OutputFile::Write(const void* data, size_t size)
{
    if (_fd < 0)
        return EBADF;
    const char* bytes = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t written = ::write(_fd, bytes, size);
        if (written < 0)
        {
            // A write interrupted by a signal is retried; after a short write the loop goes on
            // from where it stopped.
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A write that takes nothing would loop forever, so it is reported as EIO.
        if (written == 0)
            return EIO;
        bytes += written;
        size -= static_cast<size_t>(written);
        _position += static_cast<uint64_t>(written);
    }
    return 0;
}

int OutputFile::Seek(uint64_t offset)
{
    if (_fd < 0)
        return EBADF;
    if (::lseek(_fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return errno;
    _position = offset;
    return 0;
}

int OutputFile::Close()
{
    if (_fd < 0)
        return 0;
    const int fd = _fd;
    _fd = -1;
    // The descriptor is gone whatever close answers, so it is not retried.
    return ::close(fd) == 0 ? 0 : errno;
}
