// Reading a stream whose device may fail part way (a damaged archive member):
// the bytes in front of the failure must not be lost with it.
#pragma once

#include <algorithm>
#include <exception>
#include <istream>
#include <streambuf>
#include <string>

#include <boost/thread/exceptions.hpp>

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

// Up to `count` characters, read on until there are that many or the buffer
// reports the end of its data, as sgetn reads. An error of the buffer's
// device does not take the characters in front of it along: they are
// returned and the error is put in `failure`. An interruption of the thread
// leaves as thrown.
template <typename CharT, typename Traits>
std::streamsize ReadKeeping(std::basic_streambuf<CharT, Traits>& source, CharT* dest, std::streamsize count,
                            std::exception_ptr& failure)
{
    std::streamsize got = 0;
    try
    {
        while (got < count)
        {
            if (Traits::eq_int_type(source.sgetc(), Traits::eof()))
                break;
            // What the buffer holds is copied without a call of its device.
            const std::streamsize held = std::max<std::streamsize>(source.in_avail(), 1);
            const std::streamsize taken = source.sgetn(dest + got, std::min(held, count - got));
            if (taken <= 0)
                break;
            got += taken;
        }
    }
    catch (const boost::thread_interrupted&)
    {
        throw;
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    return got;
}
} // namespace misc
