#include "common/streams/SeekableCodeConverter.h"

#include <algorithm>
#include <cstring>

#include <boost/thread/exceptions.hpp>

#include "common/core/CodeCvt.h"
#include "common/streams/BufferedRead.h"

namespace
{
const size_t kByteBufferSize = 16384;
const size_t kRefillBelow = 4096;
const wchar_t kReplacementChar = 0xFFFD;
} // namespace

SeekableCodeConverter::SeekableCodeConverter(std::istream& bytes, const std::locale& locale)
    : _in(&bytes), _locale(locale), _facet(&std::use_facet<Facet>(_locale)), _bytes(kByteBufferSize)
{
    try
    {
        std::streamoff here = _in->rdbuf() ? std::streamoff(_in->rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in)) : -1;
        _pos = here < 0 ? 0 : here;
    }
    catch (const boost::thread_interrupted&)
    {
        throw;
    }
    catch (...)
    {
        _pos = 0;
    }
    if (_pos == 0 && dynamic_cast<const CodeCvtUTF8*>(_facet))
        TakeUtf16ByteOrderMark();
}

void SeekableCodeConverter::TakeUtf16ByteOrderMark()
{
    ReadBytes(2);
    if (_end < 2)
        return;
    const unsigned char first = static_cast<unsigned char>(_bytes[0]);
    const unsigned char second = static_cast<unsigned char>(_bytes[1]);
    const wchar_t* charset = nullptr;
    if (first == 0xFF && second == 0xFE)
        charset = L"UTF-16LE";
    else if (first == 0xFE && second == 0xFF)
        charset = L"UTF-16BE";
    if (!charset)
        return;
    // The UTF-16 facet consumes the mark itself, here and after a seek to 0.
    _locale = MakeCharsetLocale(charset);
    _facet = &std::use_facet<Facet>(_locale);
}

void SeekableCodeConverter::Refill()
{
    if (_begin > 0)
    {
        std::memmove(_bytes.data(), _bytes.data() + _begin, Available());
        _end -= _begin;
        _begin = 0;
    }
    _last.valid = false;
    ReadBytes(_bytes.size());
}

void SeekableCodeConverter::ReadBytes(size_t upTo)
{
    std::streambuf* source = _in->rdbuf();
    if (!source)
    {
        _eof = true;
        return;
    }
    while (!Exhausted() && _end < upTo)
    {
        std::exception_ptr failure;
        std::streamsize wanted = static_cast<std::streamsize>(upTo - _end);
        if (_failure)
            wanted = std::min<std::streamsize>(wanted, _failedAt - ReadEnd());
        const std::streamsize got = misc::ReadKeeping(*source, _bytes.data() + _end, wanted, failure);
        _end += static_cast<size_t>(got);
        if (failure)
        {
            if (_in->exceptions() & std::ios::badbit)
            {
                _failure = failure;
                _failedAt = ReadEnd();
            }
            else
            {
                _in->setstate(std::ios::badbit);
                _eof = true;
            }
        }
        else if (got < wanted)
            _eof = true;
    }
}

std::streamsize SeekableCodeConverter::Replace(wchar_t* s, size_t bytes)
{
    _last.state = _state;
    _last.begin = _begin;
    _last.consumed = bytes;
    _last.produced = 1;
    _last.pos = _pos;
    _last.replaced = true;
    _last.valid = true;
    *s = kReplacementChar;
    _begin += bytes;
    _pos += static_cast<std::streamoff>(bytes);
    _state = StateAtBoundary(*_facet, _state);
    return 1;
}

std::streamsize SeekableCodeConverter::read(wchar_t* s, std::streamsize n)
{
    if (n <= 0)
        return 0;
    for (;;)
    {
        if (Available() < kRefillBelow && !Exhausted())
            Refill();
        if (Available() == 0)
        {
            // Bytes the facet keeps for a character the input never finished
            // (a UTF-16 text ending on an odd byte): one replacement character.
            if (Kept(_state) > 0)
                return Replace(s, 0);
            if (!_failure)
                return -1;
            std::rethrow_exception(_failure);
        }

        const char* from = _bytes.data() + _begin;
        const char* fromEnd = _bytes.data() + _end;
        const char* fromNext = from;
        wchar_t* toNext = s;
        std::mbstate_t before = _state;
        std::codecvt_base::result r = _facet->in(_state, from, fromEnd, fromNext, s, s + n, toNext);
        size_t consumed = static_cast<size_t>(fromNext - from);
        std::streamsize produced = toNext - s;

        if (produced > 0 && r != std::codecvt_base::noconv)
        {
            _last.state = before;
            _last.begin = _begin;
            _last.consumed = consumed;
            _last.produced = produced;
            _last.pos = _pos;
            _last.replaced = false;
            _last.valid = true;
            _begin += consumed;
            _pos += static_cast<std::streamoff>(consumed);
            return produced;
        }
        if (r == std::codecvt_base::error || r == std::codecvt_base::noconv)
        {
            // The facet refused the next byte: one replacement character for it.
            _state = before;
            return Replace(s, 1);
        }
        if (consumed > 0)
        {
            // Only a byte-order mark or the like was taken; decode on.
            _begin += consumed;
            _pos += static_cast<std::streamoff>(consumed);
            continue;
        }
        // An incomplete sequence: more bytes, or its end is a cut sequence.
        if (!Exhausted() && Available() < _bytes.size())
        {
            Refill();
            continue;
        }
        _state = before;
        return Replace(s, Exhausted() ? Available() : 1);
    }
}

std::streamoff SeekableCodeConverter::Kept(const std::mbstate_t& state) const
{
    return static_cast<std::streamoff>(PartialInputBytes(*_facet, state));
}

std::streamoff SeekableCodeConverter::PositionAfter(std::streamsize chars)
{
    if (!_last.valid || chars >= _last.produced)
        return Position();
    if (chars <= 0 || _last.replaced)
        return _last.pos - Kept(_last.state);
    // The read saw every byte up to _end (a refill since would have dropped
    // _last): decoding them again with room for `chars` characters stops
    // where it stopped then. Only the consumed bytes would cut a sequence
    // that the read decoded whole as one character and a replacement.
    _scratch.resize(static_cast<size_t>(chars));
    std::mbstate_t state = _last.state;
    const char* from = _bytes.data() + _last.begin;
    const char* fromNext = from;
    wchar_t* toNext = _scratch.data();
    _facet->in(state, from, _bytes.data() + _end, fromNext, _scratch.data(), _scratch.data() + chars, toNext);
    const std::streamoff taken = std::min<std::streamoff>(fromNext - from, static_cast<std::streamoff>(_last.consumed));
    return _last.pos + taken - Kept(state);
}

std::streampos SeekableCodeConverter::seek(boost::iostreams::stream_offset off, std::ios_base::seekdir way)
{
    if (way == std::ios_base::cur && off == 0)
        return Position();
    std::streambuf* buf = _in->rdbuf();
    if (!buf)
        return std::streampos(std::streamoff(-1));
    std::streampos result(std::streamoff(-1));
    try
    {
        if (way == std::ios_base::end && !_failure)
            result = buf->pubseekoff(off, std::ios_base::end, std::ios_base::in);
        else
        {
            const std::streamoff target = way == std::ios_base::cur ? _pos + off
                                          : way == std::ios_base::end ? _failedAt + off
                                                                      : off;
            if (target < 0 || (_failure && target > _failedAt))
                return std::streampos(std::streamoff(-1));
            // At the failure itself, the next read throws it: no byte is asked for.
            result = _failure && target == _failedAt ? std::streampos(target)
                                                     : buf->pubseekpos(target, std::ios_base::in);
        }
    }
    catch (const boost::thread_interrupted&)
    {
        throw;
    }
    catch (...)
    {
        result = std::streampos(std::streamoff(-1));
    }
    if (std::streamoff(result) < 0)
        return std::streampos(std::streamoff(-1));
    _in->clear();
    _begin = _end = 0;
    _eof = false;
    // Past the start, a UTF-16 text keeps the byte order its start settled: a
    // U+FEFF there is a character, not a mark.
    _state = std::streamoff(result) == 0 ? std::mbstate_t() : StateAtBoundary(*_facet, _state);
    _pos = std::streamoff(result);
    _last.valid = false;
    return result;
}
