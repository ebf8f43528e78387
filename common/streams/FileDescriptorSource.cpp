/*
 * Opens files read-only and wraps them in byte streams whose device, when a ledger is given,
 * records each byte range it reads by the file's device, inode and offset. SourceFileDevice tracks
 * its own offset through read and seek. Its shared Held object opens the file in the ledger on
 * construction and closes it there on destruction. OpenFileByteStream builds on
 * OpenFileDescriptorSource and gives the caller back errno as it was after the open.
 */
#include "common/streams/FileDescriptorSource.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace misc
{
SourceFileDevice::SourceFileDevice(const boost::iostreams::file_descriptor_source& device, SourceLedger* ledger,
                                   SourceLedger::Opening opening)
    : boost::iostreams::file_descriptor_source(device)
{
    struct stat info;
    // Without a ledger, or when fstat fails, _held stays null and reads go unrecorded.
    if (ledger && is_open() && ::fstat(handle(), &info) == 0)
    {
        const uint64_t id = static_cast<uint64_t>(info.st_dev), inode = static_cast<uint64_t>(info.st_ino);
        // A size of 0 or less is passed to the ledger as 0.
        const uint64_t size = info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
        _held = std::make_shared<const Held>(*ledger, id, inode, size, opening);
    }
}

SourceFileDevice::Held::Held(SourceLedger& in, uint64_t dev, uint64_t ino, uint64_t size,
                             SourceLedger::Opening opening)
    : ledger(in), device(dev), inode(ino)
{
    ledger.Open(device, inode, size, opening);
}

SourceFileDevice::Held::~Held()
{
    ledger.Close(device, inode);
}

std::streamsize SourceFileDevice::read(char* s, std::streamsize n)
{
    const std::streamsize got = boost::iostreams::file_descriptor_source::read(s, n);
    if (got > 0)
    {
        // Each range is recorded at the offset before the read: reading 10 bytes at offset 100
        // records 100..110, then _offset becomes 110.
        if (_held)
            _held->ledger.Record(_held->device, _held->inode, _offset, static_cast<uint64_t>(got));
        _offset += static_cast<uint64_t>(got);
    }
    return got;
}

std::streampos SourceFileDevice::seek(boost::iostreams::stream_offset off, std::ios_base::seekdir way)
{
    const std::streampos at = boost::iostreams::file_descriptor_source::seek(off, way);
    // Later reads are recorded from the position the seek returns.
    _offset = static_cast<uint64_t>(static_cast<std::streamoff>(at));
    return at;
}

boost::iostreams::file_descriptor_source OpenFileDescriptorSource(const std::string& path)
{
    errno = 0;
    int fd;
    // An open interrupted by a signal (EINTR) is retried.
    do
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return boost::iostreams::file_descriptor_source();
    // Boost may leave a stale errno behind while wrapping the descriptor.
    int saved = errno;
    boost::iostreams::file_descriptor_source device(fd, boost::iostreams::close_handle);
    errno = saved;
    return device;
}

std::unique_ptr<std::istream> OpenFileByteStream(const std::string& path, SourceLedger* ledger,
                                                 SourceLedger::Opening opening)
{
    boost::iostreams::file_descriptor_source device = OpenFileDescriptorSource(path);
    if (!device.is_open())
        return nullptr;
    // Constructing the stream may change errno, so the open's errno is restored for the caller.
    int saved = errno;
    std::unique_ptr<FileByteStream> stream;
    try
    {
        stream.reset(new FileByteStream(SourceFileDevice(device, ledger, opening)));
    }
    catch (const std::exception&)
    {
        return nullptr;
    }
    errno = saved;
    if (!stream->is_open() || stream->fail())
        return nullptr;
    stream->exceptions(std::ios::badbit);
    return stream;
}

bool IsFileByteStream(const std::istream& stream)
{
    // True only for streams whose buffer is a stream_buffer of SourceFileDevice, the type
    // FileByteStream uses.
    return dynamic_cast<const boost::iostreams::stream_buffer<SourceFileDevice>*>(stream.rdbuf()) != nullptr;
}
} // namespace misc
