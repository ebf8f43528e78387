// Read-only file-descriptor devices and byte streams over files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>

class SourceLedger;

namespace misc
{
// A file's bytes; with a ledger, every byte read is recorded there as read
// from the run's source (by the file's device, inode and offset).
class SourceFileDevice : public boost::iostreams::file_descriptor_source
{
public:
    SourceFileDevice(const boost::iostreams::file_descriptor_source& device, SourceLedger* ledger);
    std::streamsize read(char* s, std::streamsize n);
    std::streampos seek(boost::iostreams::stream_offset off, std::ios_base::seekdir way);

private:
    SourceLedger* _ledger;
    uint64_t _device = 0;
    uint64_t _inode = 0;
    uint64_t _offset = 0;
};

using FileByteStream = boost::iostreams::stream<SourceFileDevice>;

// Opens the file read-only. Never throws for a refused open: the device is
// then not open and errno holds the system's reason (errno is cleared first).
boost::iostreams::file_descriptor_source OpenFileDescriptorSource(const std::string& path);

// A byte stream over the file with exceptions(badbit) set, so a read error
// reaches the reader; its reads are recorded in the ledger when one is given
// (borrowed, outliving the stream). Null when the open failed or the stream
// is unusable; errno then tells why (it stays 0 when the stream itself failed).
std::unique_ptr<std::istream> OpenFileByteStream(const std::string& path, SourceLedger* ledger);

// The stream is one OpenFileByteStream made: it seeks at no cost.
bool IsFileByteStream(const std::istream& stream);
} // namespace misc
