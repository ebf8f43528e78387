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

    // Decoded characters, or -1 at the end. An error of the byte stream's
    // device leaves a call as it was thrown, once the bytes read in front of
    // it have been decoded (a sequence they cut off becomes U+FFFD, as at the
    // end). A byte stream without exceptions on badbit ends there instead.
    std::streamsize read(wchar_t* s, std::streamsize n);

    // Byte positioning; throws nothing but an interruption of the thread.
    // seek(0, cur) is the offset of the next byte not yet decoded. Any other
    // seek moves the byte stream, drops what was read ahead and restarts
    // decoding (and forgets a device error not thrown yet); failure gives -1
    // and changes nothing.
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
    // Reads until the buffer holds `upTo` bytes, the stream ends or its
    // device fails (kept in _readError).
    void ReadBytes(size_t upTo);
    // No more bytes can be read: the end, or a failure not thrown yet.
    bool Exhausted() const { return _eof || _readError; }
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
    std::exception_ptr _readError; // thrown when the bytes before it are decoded
};
