// Read-only file-descriptor devices and byte streams over files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>

#include "common/streams/SourceLedger.h"

namespace misc
{
// A file's bytes; with a ledger, every byte read is recorded there as read
// from the run's source (by the file's device, inode and offset), and the
// ledger is told when the last copy of the device goes.
class SourceFileDevice : public boost::iostreams::file_descriptor_source
{
public:
    SourceFileDevice(const boost::iostreams::file_descriptor_source& device, SourceLedger* ledger,
                     SourceLedger::Opening opening = SourceLedger::Opening::kKept);
    std::streamsize read(char* s, std::streamsize n);
    std::streampos seek(boost::iostreams::stream_offset off, std::ios_base::seekdir way);

private:
    // The file open in the ledger while it lives.
    struct Held
    {
        Held(SourceLedger& in, uint64_t dev, uint64_t ino, uint64_t size, SourceLedger::Opening opening);
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        ~Held();

        SourceLedger& ledger;
        const uint64_t device;
        const uint64_t inode;
    };

    std::shared_ptr<const Held> _held;
    uint64_t _offset = 0;
};

using FileByteStream = boost::iostreams::stream<SourceFileDevice>;

// Opens the file read-only. Never throws for a refused open: the device is
// then not open and errno holds the system's reason (errno is cleared first).
boost::iostreams::file_descriptor_source OpenFileDescriptorSource(const std::string& path);

// A byte stream over the file with exceptions(badbit) set, so a read error
// reaches the reader; its reads are recorded in the ledger when one is given
// (borrowed, outliving the stream), as `opening` says. Null when the open
// failed or the stream is unusable; errno then tells why (it stays 0 when the
// stream itself failed).
std::unique_ptr<std::istream> OpenFileByteStream(const std::string& path, SourceLedger* ledger,
                                                 SourceLedger::Opening opening = SourceLedger::Opening::kKept);

// The stream is one OpenFileByteStream made: it seeks at no cost.
bool IsFileByteStream(const std::istream& stream);
} // namespace misc
