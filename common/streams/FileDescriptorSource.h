// Read-only file-descriptor devices and byte streams over files.
#pragma once

#include <memory>
#include <string>

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>

namespace misc
{
// A file's bytes; every byte read counts as read from the run's source (the
// structure budget grows with them).
class SourceFileDevice : public boost::iostreams::file_descriptor_source
{
public:
    explicit SourceFileDevice(const boost::iostreams::file_descriptor_source& device)
        : boost::iostreams::file_descriptor_source(device)
    {
    }
    std::streamsize read(char* s, std::streamsize n);
};

using FileByteStream = boost::iostreams::stream<SourceFileDevice>;

// Opens the file read-only. Never throws for a refused open: the device is
// then not open and errno holds the system's reason (errno is cleared first).
boost::iostreams::file_descriptor_source OpenFileDescriptorSource(const std::string& path);

// A byte stream over the file with exceptions(badbit) set, so a read error
// reaches the reader. Null when the open failed or the stream is unusable;
// errno then tells why (it stays 0 when the stream itself failed).
std::unique_ptr<std::istream> OpenFileByteStream(const std::string& path);

// The stream is one OpenFileByteStream made: it seeks at no cost.
bool IsFileByteStream(const std::istream& stream);
} // namespace misc
