// The "auto" parser: the input's first part (up to a NUL byte) is option
// lines of a parser section based on it, the rest one entry; an input
// without a NUL byte is one entry for the built-in parser itself.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::Text(data, size);
    if (text.find('\0') == std::string::npos) {
        fuzz::ParseEntry("auto", "", text);
        return 0;
    }
    const std::vector<std::string> parts = fuzz::Split(text, 2);
    fuzz::ParseEntry("auto", parts[0], parts[1]);
    return 0;
}
