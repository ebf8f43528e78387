/*
 * Wide stream buffer whose get area is refilled from the converter and whose positions are the
 * converter's byte offsets. underflow fills the area, CurrentPosition maps the characters consumed
 * so far to an offset, and seekoff seeks the converter and then empties the area so the next read
 * refills from there.
 */
#include "common/streams/TextStreamBuffer.h"

#include <boost/thread/exceptions.hpp>

TextStreamBuffer::TextStreamBuffer(SeekableCodeConverter& converter, size_t bufferSize)
    : _converter(&converter), _buffer(bufferSize ? bufferSize : 1)
{
    setg(_buffer.data(), _buffer.data(), _buffer.data());
}

TextStreamBuffer::int_type TextStreamBuffer::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    wchar_t* base = _buffer.data();
    // Emptied before reading, so a read that throws or gives nothing leaves no stale characters.
    setg(base, base, base);
    std::streamsize n = _converter->read(base, static_cast<std::streamsize>(_buffer.size()));
    if (n <= 0)
        return traits_type::eof();
    setg(base, base, base + n);
    return traits_type::to_int_type(*gptr());
}

std::streamsize TextStreamBuffer::showmanyc()
{
    return egptr() - gptr();
}

std::streamoff TextStreamBuffer::CurrentPosition()
{
    if (gptr() == egptr())
        return _converter->Position();
    // With 10 characters of the buffer consumed, this is the offset just after those 10.
    return _converter->PositionAfter(gptr() - eback());
}

TextStreamBuffer::pos_type TextStreamBuffer::seekoff(off_type off, std::ios_base::seekdir way,
                                                     std::ios_base::openmode which)
{
    const pos_type failed(off_type(-1));
    if (!(which & std::ios_base::in))
        return failed;
    try
    {
        if (way == std::ios_base::cur)
        {
            std::streamoff here = CurrentPosition();
            if (off == 0)
                return pos_type(here);
            // Made absolute because the converter's own position lies past the buffered
            // characters.
            off += here;
            way = std::ios_base::beg;
        }
        std::streampos result = _converter->seek(off, way);
        if (std::streamoff(result) < 0)
            return failed;
        wchar_t* base = _buffer.data();
        setg(base, base, base);
        return result;
    }
    catch (const boost::thread_interrupted&)
    {
        throw;
    }
    catch (...)
    {
        return failed;
    }
}

TextStreamBuffer::pos_type TextStreamBuffer::seekpos(pos_type pos, std::ios_base::openmode which)
{
    return seekoff(off_type(pos), std::ios_base::beg, which);
}
