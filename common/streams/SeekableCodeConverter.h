// Wide input device that decodes the bytes of a std::istream through a
// locale's codecvt facet. Positions are byte offsets of the underlying stream.
#pragma once

#include <cwchar>
#include <exception>
#include <ios>
#include <istream>
#include <locale>
#include <vector>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/positioning.hpp>

class SeekableCodeConverter
{
public:
    typedef wchar_t char_type;
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag
    {
    };
    using Facet = std::codecvt<wchar_t, char, std::mbstate_t>;

    // Borrows the byte stream: it must outlive the converter and is never closed.
    // The locale must hold a wide codecvt facet. With the UTF-8 facet over a
    // stream at its first byte, a UTF-16 byte-order mark there (FF FE or FE FF,
    // which no UTF-8 text begins with) selects UTF-16 in that byte order, mark
    // dropped; GetLocale() then holds the UTF-16 facet. An error of the byte
    // stream's device while its first bytes are read leaves the first read.
    SeekableCodeConverter(std::istream& bytes, const std::locale& locale);

    // Decoded characters, or -1 at the end. Errors of the byte stream's device
    // leave this call as they were thrown.
    std::streamsize read(wchar_t* s, std::streamsize n);

    // Byte positioning; throws nothing but an interruption of the thread.
    // seek(0, cur) is the offset of the next byte not yet decoded. Any other
    // seek moves the byte stream, drops what was read ahead and restarts
    // decoding; failure gives -1 and changes nothing.
    std::streampos seek(boost::iostreams::stream_offset off, std::ios_base::seekdir way);

    // Offset of the next byte not yet decoded.
    std::streamoff Position() const { return _pos; }
    // Offset just behind the first `chars` characters handed out by the last read.
    std::streamoff PositionAfter(std::streamsize chars);

    const std::locale& GetLocale() const { return _locale; }

private:
    size_t Available() const { return _end - _begin; }
    void TakeUtf16ByteOrderMark();
    void Refill();
    // Reads until the buffer holds `upTo` bytes or the stream ends.
    void ReadBytes(size_t upTo);
    std::streamsize Replace(wchar_t* s, size_t bytes);

    // What the last read decoded, so a character count can be mapped back to bytes.
    struct LastRead
    {
        std::mbstate_t state{};
        size_t begin = 0;         // index in _bytes
        size_t consumed = 0;      // bytes taken
        std::streamsize produced = 0;
        std::streamoff pos = 0;   // byte offset of _bytes[begin]
        bool replaced = false;    // one U+FFFD made here, not by the facet
        bool valid = false;
    };

    std::istream* _in;
    std::locale _locale;
    const Facet* _facet;
    std::vector<char> _bytes;
    size_t _begin = 0;
    size_t _end = 0;
    bool _eof = false;
    std::streamoff _pos = 0;
    std::mbstate_t _state{};
    LastRead _last;
    std::vector<wchar_t> _scratch;
    std::exception_ptr _openError;
};
