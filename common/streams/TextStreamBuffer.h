// Wide stream buffer over a SeekableCodeConverter whose positions are byte
// offsets of the underlying byte stream, exact also in the middle of its
// buffer, so a reader can note a position and come back to it.
#pragma once

#include <streambuf>
#include <vector>

#include "common/streams/SeekableCodeConverter.h"

class TextStreamBuffer : public std::wstreambuf
{
public:
    static const size_t kDefaultBufferSize = 4096;

    // Borrows the converter; it must outlive the buffer.
    explicit TextStreamBuffer(SeekableCodeConverter& converter, size_t bufferSize = kDefaultBufferSize);

protected:
    int_type underflow() override;
    std::streamsize showmanyc() override;
    // Byte offsets; never throw: a failed seek gives -1 and keeps the position
    // (an interruption of the thread passes).
    pos_type seekoff(off_type off, std::ios_base::seekdir way, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

private:
    std::streamoff CurrentPosition();

    SeekableCodeConverter* _converter;
    std::vector<wchar_t> _buffer;
};
