// Pieces of the error texts the stream devices and archive readers share.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ios>
#include <stdexcept>
#include <string>

namespace misc
{
// The system's text for an errno value.
inline std::string SystemErrorText(int error)
{
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

// " Error: <the system's text>" for a non-zero errno value, which is then
// cleared from errno; "" for 0.
inline std::string TakeErrnoSuffix(int error)
{
    if (error == 0)
        return std::string();
    errno = 0;
    return " Error: " + SystemErrorText(error);
}

// "std::ios_base::beg", "std::ios_base::cur" or "std::ios_base::end".
inline const char* SeekWayName(std::ios_base::seekdir way)
{
    if (way == std::ios_base::end)
        return "std::ios_base::end";
    if (way == std::ios_base::cur)
        return "std::ios_base::cur";
    return "std::ios_base::beg";
}

// "Cannot seek to given position: offset <offset> relative to <way>.", the
// start of the texts of a seek outside the data.
inline std::string SeekOutsideText(int64_t offset, std::ios_base::seekdir way)
{
    return "Cannot seek to given position: offset " + std::to_string(offset) + " relative to " + SeekWayName(way) + ".";
}

// What a device's seek throws for a target outside its data (below 0, or
// past its end once the end is known), with a text that starts with
// SeekOutsideText: a reader above can tell it from a failure of the data.
class SeekOutsideData : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
} // namespace misc
