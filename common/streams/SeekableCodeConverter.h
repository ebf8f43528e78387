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
    // dropped; GetLocale() then holds the UTF-16 facet.
    SeekableCodeConverter(std::istream& bytes, const std::locale& locale);

    // Decoded characters, or -1 at the end; every call that hands out
    // characters moves Position() on. An error of the byte stream's device
    // ends the text at the byte where it was met: once the bytes in front of
    // it have been decoded (a sequence they cut off becomes U+FFFD, as at the
    // end), that error leaves this call and every later one, and no byte at
    // or behind that offset is read again, whatever the device would give
    // next. A byte stream without exceptions on badbit ends there instead.
    std::streamsize read(wchar_t* s, std::streamsize n);

    // Byte positioning; throws nothing but an interruption of the thread.
    // seek(0, cur) is the offset of the next byte not yet decoded. Any other
    // seek moves the byte stream, drops what was read ahead and restarts
    // decoding; failure gives -1 and changes nothing. Once the byte stream
    // has failed, its end is the failure's offset: a target behind it fails.
    std::streampos seek(boost::iostreams::stream_offset off, std::ios_base::seekdir way);

    // Offset of the next byte not yet decoded (bytes the facet keeps for a
    // character not yet complete count as not decoded).
    std::streamoff Position() const { return _pos - Kept(_state); }
    // Offset just behind the first `chars` characters handed out by the last read.
    std::streamoff PositionAfter(std::streamsize chars);

    const std::locale& GetLocale() const { return _locale; }

private:
    // Bytes of an incomplete character that `state` holds.
    std::streamoff Kept(const std::mbstate_t& state) const;
    size_t Available() const { return _end - _begin; }
    void TakeUtf16ByteOrderMark();
    void Refill();
    // Reads until the buffer holds `upTo` bytes, the stream ends, its device
    // fails (kept in _failure) or the bytes reach an earlier failure.
    void ReadBytes(size_t upTo);
    // Offset of the byte behind the last one read.
    std::streamoff ReadEnd() const { return _pos + static_cast<std::streamoff>(Available()); }
    // No more bytes can be read: the end, or the failure's offset.
    bool Exhausted() const { return _eof || (_failure && ReadEnd() >= _failedAt); }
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
    // The byte stream's device failed at _failedAt: thrown by every read
    // that reaches it.
    std::exception_ptr _failure;
    std::streamoff _failedAt = 0;
};
