// A file written through its descriptor, for the archive writers: every call
// answers with the system's error number (0 on success) so that the writers
// compose their own texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class OutputFile
{
public:
    OutputFile() = default;
    // Closes the file without looking at the result.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates or truncates the file (mode 0644 before the umask).
    int Open(const std::string& path);
    // Writes every byte, going on after interrupted and short writes.
    int Write(const void* data, size_t size);
    // Moves to an absolute offset.
    int Seek(uint64_t offset);
    int Close();

    bool IsOpen() const { return _fd >= 0; }
    // Offset at which the next write lands.
    uint64_t Position() const { return _position; }

private:
    int _fd = -1;
    uint64_t _position = 0;
};
