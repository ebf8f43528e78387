// UTF-16 bytes of ASCII text, as editors that save "Unicode" write them.
#pragma once

#include <string>

namespace testsupport
{
inline std::string Utf16Bytes(const std::string& ascii, bool bigEndian = false)
{
    std::string bytes;
    for (char ch : ascii)
    {
        bytes += bigEndian ? '\0' : ch;
        bytes += bigEndian ? ch : '\0';
    }
    return bytes;
}
} // namespace testsupport
