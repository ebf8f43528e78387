// An in-memory byte stream that records every read and every seek made on it,
// so a test can prove which bytes a cache or reader fetched, and in what order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

namespace testsupport
{
// Serves bytes straight from _data and buffers at most one character (from underflow). This keeps
// the logical position exact and records each fetched byte once.
class CountingStreambuf : public std::streambuf
{
public:
    // One fetch: where it started and how many bytes it delivered. Record merges fetches that
    // touch.
    struct Read
    {
        uint64_t offset;
        uint64_t length;
    };

    explicit CountingStreambuf(std::string data) : _data(std::move(data)) {}

    const std::string& Data() const { return _data; }
    // Reads that delivered bytes, in order.
    const std::vector<Read>& Reads() const { return _reads; }
    // Targets of the seeks that moved the position (position queries are not seeks).
    const std::vector<uint64_t>& Seeks() const { return _seeks; }
    // Sums every recorded length, so a byte fetched again after a seek back counts twice.
    uint64_t BytesRead() const
    {
        uint64_t n = 0;
        for (const Read& r : _reads)
            n += r.length;
        return n;
    }
    // True when every read starts at or after the end of the one before.
    bool ReadsAreForwardOnly() const
    {
        // For example, reads {0,4} then {6,2} pass (6 >= 0+4), but {0,4} then {2,2} fail.
        for (size_t i = 1; i < _reads.size(); ++i)
        {
            if (_reads[i].offset < _reads[i - 1].offset + _reads[i - 1].length)
                return false;
        }
        return true;
    }
    void ClearCounts()
    {
        _reads.clear();
        _seeks.clear();
    }

protected:
    // Hands out the character underflow left buffered, if any, then copies the rest straight from
    // _data at _pos, so a peeked byte is not fetched twice. Near the end it returns fewer than n.
    std::streamsize xsgetn(char* s, std::streamsize n) override
    {
        std::streamsize done = 0;
        if (gptr() < egptr() && n > 0)
        {
            *s = *gptr();
            gbump(1);
            done = 1;
        }
        // avail is 0 rather than wrapping when _pos sits at or past the end, as it does after a
        // seek to the end.
        uint64_t avail = _pos < _data.size() ? _data.size() - _pos : 0;
        uint64_t take = std::min<uint64_t>(avail, static_cast<uint64_t>(n - done));
        if (take > 0)
        {
            std::copy(_data.data() + _pos, _data.data() + _pos + take, s + done);
            Record(_pos, take);
            _pos += take;
        }
        return done + static_cast<std::streamsize>(take);
    }

    // Fetches one byte into _one and makes it the whole get area; _pos already points past it, and
    // Logical subtracts it back.
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        if (_pos >= _data.size())
            return traits_type::eof();
        _one = _data[_pos];
        Record(_pos, 1);
        ++_pos;
        setg(&_one, &_one, &_one + 1);
        return traits_type::to_int_type(_one);
    }

    // Resolves the target against the logical position, not _pos. For example, after underflow at
    // offset 5, _pos is 6 with one byte buffered, so Logical is 5 and seekoff(0, cur) is a query
    // that records no seek.
    pos_type seekoff(off_type off, std::ios_base::seekdir way, std::ios_base::openmode) override
    {
        const int64_t here = static_cast<int64_t>(Logical());
        int64_t base = way == std::ios_base::beg ? 0 : way == std::ios_base::cur ? here
                                                                                  : static_cast<int64_t>(_data.size());
        int64_t target = base + off;
        // Targets outside [0, size] fail; size itself is allowed as a seek to the end.
        if (target < 0 || target > static_cast<int64_t>(_data.size()))
            return pos_type(off_type(-1));
        if (target != here)
        {
            _seeks.push_back(static_cast<uint64_t>(target));
            // Dropping the buffered byte makes the next read fetch from the new _pos.
            setg(nullptr, nullptr, nullptr);
            _pos = static_cast<uint64_t>(target);
        }
        return pos_type(target);
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
    {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    // _pos minus the buffered bytes not yet consumed, which are 0 or 1.
    uint64_t Logical() const { return _pos - static_cast<uint64_t>(egptr() - gptr()); }
    // Extends the last read when this one begins where it ended, so a run of single-byte
    // underflows shows as one span.
    void Record(uint64_t offset, uint64_t length)
    {
        if (!_reads.empty() && _reads.back().offset + _reads.back().length == offset)
            _reads.back().length += length;
        else
            _reads.push_back({offset, length});
    }

    std::string _data;
    uint64_t _pos = 0;
    // Storage for the one-character get area set up in underflow.
    char _one = 0;
    std::vector<Read> _reads;
    std::vector<uint64_t> _seeks;
};

// A std::istream over a CountingStreambuf it owns.
class CountingStream : public std::istream
{
public:
    // The base is built with a null buffer because _buf is constructed after it; rdbuf attaches
    // _buf once it exists.
    explicit CountingStream(std::string data) : std::istream(nullptr), _buf(std::move(data)) { rdbuf(&_buf); }
    CountingStreambuf& Counts() { return _buf; }

private:
    CountingStreambuf _buf;
};
} // namespace testsupport
