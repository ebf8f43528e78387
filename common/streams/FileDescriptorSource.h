// Read-only file-descriptor devices and byte streams over files.
#pragma once

#include <memory>
#include <string>

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>

namespace misc
{
using FileByteStream = boost::iostreams::stream<boost::iostreams::file_descriptor_source>;

// Opens the file read-only. Never throws for a refused open: the device is
// then not open and errno holds the system's reason (errno is cleared first).
boost::iostreams::file_descriptor_source OpenFileDescriptorSource(const std::string& path);

// A byte stream over the file with exceptions(badbit) set, so a read error
// reaches the reader. Null when the open failed or the stream is unusable;
// errno then tells why (it stays 0 when the stream itself failed).
std::unique_ptr<std::istream> OpenFileByteStream(const std::string& path);
} // namespace misc
