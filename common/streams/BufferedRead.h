// Reading a stream whose device may fail part way (a damaged archive member):
// the bytes in front of the failure must not be lost with it.
#pragma once

#include <algorithm>
#include <istream>
#include <string>

namespace misc
{
// Up to `count` bytes; what the stream's buffer holds is delivered before its
// device is asked for more, so an error of the device (thrown as it is) comes
// from the call after the bytes in front of it. 0 only at the end of the
// stream. The stream's state flags are not touched.
inline std::streamsize ReadBuffered(std::istream& in, char* buffer, std::streamsize count)
{
    std::streambuf& source = *in.rdbuf();
    std::streamsize got = 0;
    while (got < count)
    {
        const std::streamsize held = source.in_avail();
        if (held <= 0)
        {
            if (got > 0 || source.sgetc() == std::char_traits<char>::eof())
                break;
            continue;
        }
        const std::streamsize taken = source.sgetn(buffer + got, std::min(held, count - got));
        if (taken <= 0)
            break;
        got += taken;
    }
    return got;
}
} // namespace misc
