#include "common/core/LogExtractor.h"

#include "common/streams/BufferedRead.h"
#include "common/utils/Logger.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <locale>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/chrono/duration.hpp>
#include <boost/thread/thread.hpp>

namespace
{
// iswcntrl or iswspace in the "C" locale.
inline bool IsTrimmed(wchar_t c)
{
    return (c >= 0 && c <= 0x20) || c == 0x7F;
}

// A line separator as the regular-expression library tests it: LF, CR, FF, and
// U+0085, U+2028, U+2029 compared on the low 16 bits.
inline bool IsLineSeparator(wchar_t c)
{
    const uint16_t low = static_cast<uint16_t>(c);
    return c == L'\n' || c == L'\r' || c == L'\f' || low == 0x85 || low == 0x2028 || low == 0x2029;
}

// Where "^" matches next after `from`, up to `end` itself, searched with
// match_not_bol: behind every line separator except between CR and LF.
inline const wchar_t* FindLineStart(const wchar_t* from, const wchar_t* end)
{
    const wchar_t* p = from;
    while (p < end) {
        const wchar_t c = *p++;
        if ((c > L'\r' && c < 0x85) || !IsLineSeparator(c))
            continue;
        if (p == end || !(c == L'\r' && *p == L'\n'))
            return p;
    }
    return nullptr;
}

int64_t SteadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const std::ios_base::openmode kIn = std::ios_base::in;

// Whether the stream stands at its first byte and decodes UTF-8 (its converter
// writes U+FEFF as EF BB BF). Only there is a leading U+FEFF a byte-order mark
// of the text: a UTF-16 converter consumes its own mark, and a stream resumed
// further on starts with a character of the text.
bool AtStartOfUtf8Stream(std::wistream& in)
{
    using Facet = std::codecvt<wchar_t, char, std::mbstate_t>;
    std::wstreambuf* buf = in.rdbuf();
    if (!buf || std::streamoff(buf->pubseekoff(0, std::ios_base::cur, kIn)) != 0)
        return false;
    const std::locale loc = in.getloc();
    if (!std::has_facet<Facet>(loc))
        return false;
    const wchar_t mark = 0xFEFF;
    const wchar_t* fromNext = nullptr;
    char bytes[8];
    char* toNext = bytes;
    std::mbstate_t state{};
    return std::use_facet<Facet>(loc).out(state, &mark, &mark + 1, fromNext, bytes, bytes + sizeof(bytes), toNext) ==
               std::codecvt_base::ok &&
           toNext - bytes == 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0;
}
} // namespace

void TrimEntry(std::wstring& entry)
{
    size_t b = 0;
    size_t e = entry.size();
    while (b < e && IsTrimmed(entry[b]))
        ++b;
    while (e > b && IsTrimmed(entry[e - 1]))
        --e;
    e = std::min(e, b + LogExtractor::kMaxEntryLength);
    entry.erase(e);
    entry.erase(0, b);
}

// The pending entries of one Run.
class LogExtractor::EntryBatch
{
public:
    EntryBatch(const LogExtractor& owner) : _owner(owner), _lastHandOver(owner._clock()) {}

    // Trims the text [b, e) and appends it; hands the list over when it is
    // time. False when nothing was left after trimming.
    bool Push(const wchar_t* b, const wchar_t* e)
    {
        while (b < e && IsTrimmed(*b))
            ++b;
        while (e > b && IsTrimmed(e[-1]))
            --e;
        if (b == e)
            return false;
        if (static_cast<size_t>(e - b) > kMaxEntryLength)
            e = b + kMaxEntryLength;
        // A node of an earlier list is reused with its string's room.
        if (_spare.empty()) {
            _entries.emplace_back(b, e);
        } else {
            _entries.splice(_entries.end(), _spare, _spare.begin());
            _entries.back().assign(b, e);
        }
        if (_entries.size() >= kMaxBatchEntries || _owner._clock() - _lastHandOver > kHandOverIntervalNs)
            HandOver();
        return true;
    }

    // The list leaves the batch before the handler runs, so a handler that
    // throws never gets the same entries twice.
    void HandOver()
    {
        if (_entries.empty())
            return;
        std::list<std::wstring> entries;
        entries.swap(_entries);
        if (_owner._entryHandler)
            _owner._entryHandler(entries);
        _lastHandOver = _owner._clock();
        // What the handler left in the list is kept for the next entries;
        // an entry that grew past the usual size gives its room back.
        for (std::wstring& entry : entries) {
            if (entry.capacity() > kKeptEntryRoom)
                std::wstring().swap(entry);
        }
        _spare.splice(_spare.end(), entries);
    }

    size_t Pending() const { return _entries.size(); }

private:
    const LogExtractor& _owner;
    // Room kept in a reused entry string (characters).
    static constexpr size_t kKeptEntryRoom = 1024;

    int64_t _lastHandOver;
    std::list<std::wstring> _entries;
    std::list<std::wstring> _spare;
};

// Cuts the text of one Run into entries, fill by fill. Offsets count
// characters from the start of the read buffer, which holds, from `_base` on,
// a few characters already handed over (context for look-behind, "^" and
// "\b"), then the text not handed over yet from `_piece` on.
//
// Every search sees a window of at most kMaxWindow characters, so that a
// marker that scans ahead from every position (say "\X+QQQ|") costs time in
// proportion to the text, not to its square. A match is taken only when it
// ends kMargin characters or more before the end of what the search saw, or
// that end is the end of the text: what follows cannot change a match that,
// with what it looks ahead at, spans less than that. A match that ends closer
// is searched again with more text behind it. Without a full match, a partial
// one (an attempt that ran into the window's end) marks where the next search
// starts; without either, nothing in the window starts a match.
class LogExtractor::Cutter
{
public:
    Cutter(LogExtractor& owner, EntryBatch& batch, const wchar_t* buf)
        : _owner(owner), _batch(batch), _buf(buf), _mode(owner._lineStarts ? Mode::Lines : Mode::Prefix)
    {
    }

    // The text begins at `start` (behind a byte-order mark).
    void Begin(size_t start) { _base = _piece = _from = start; }

    // Cuts the buffer's text up to `end`; `last`: the text ends there. What
    // is not decided yet stays from Unconsumed() on for the next fill.
    void Cut(size_t end, bool last)
    {
        _end = end;
        _last = last;
        while (_mode != Mode::Lines) {
            Hit hit{false, 0, 0};
            try {
                hit = Search();
            } catch (const std::runtime_error& e) {
                // The library's limits (complexity, stack) raise plain runtime errors.
                _owner._markerError = e.what();
                LOG_DEBUG << L"Event marker failed, cutting the rest of the text at line starts: "
                          << Utf8Text{e.what()};
                _mode = Mode::Lines;
                break;
            }
            if (hit.found) {
                if (_mode == Mode::Prefix) {
                    CutLines(hit.start, true);
                    _mode = Mode::Entries;
                } else {
                    CloseEntry(hit.start);
                }
                _from = std::max(hit.end, hit.start + 1);
                continue;
            }
            if (last) {
                if (_mode == Mode::Prefix)
                    CutLines(end, true);
                else
                    CloseEntry(end);
                return;
            }
            _from = hit.start;
            if (_mode == Mode::Prefix)
                CutLines(_from, false);
            else
                HandOverPieces(_from, false);
            return;
        }
        // A carriage return at the end of a full buffer may have its line feed in the next fill.
        CutLines(last ? end : end - 1, last);
    }

    // The first character not handed over.
    size_t Unconsumed() const { return _piece; }
    // The first character the next fill must keep.
    size_t KeepFrom() const { return _piece - std::min(_piece - _base, kContext); }
    // The buffer's characters from `by` on have moved to its front.
    void Shift(size_t by)
    {
        if (by > _base)
            _textStart = false;
        _base = 0;
        _piece -= by;
        _from = _from > by ? _from - by : 0;
    }

private:
    enum class Mode
    {
        Prefix,  // no match of the marker yet: lines are entries
        Entries, // an entry is open at _piece
        Lines,   // the marker is "^", or it failed: lines are entries
    };
    struct Hit
    {
        bool found;   // a match at [start, end); else start is where to search on with more text
        size_t start;
        size_t end;
    };

    static constexpr size_t kContext = 256;
    static constexpr size_t kWindow = 640;
    static constexpr size_t kMargin = 256;
    static constexpr size_t kMaxWindow = 4096;

    Hit Search()
    {
        const boost::match_flag_type flags =
            _textStart ? boost::match_default : boost::match_not_bol | boost::match_not_bob | boost::match_not_bow;
        size_t from = _from;
        size_t span = kWindow;
        for (;;) {
            if (from > _end)
                return {false, _end, _end};
            const size_t windowEnd = std::min(_end, from + span);
            const bool textEnd = _last && windowEnd == _end;
            // A partial match (one that ran into the window's end) tells where
            // more text could still make a match; without one, nothing before
            // the window's end can start a match.
            bool found = Find(from, windowEnd, textEnd ? flags : flags | boost::match_partial);
            bool settled = !textEnd;
            if (found && !_match[0].matched) {
                const size_t p = static_cast<size_t>(_match[0].first - _buf);
                if (p + kMargin >= windowEnd) {
                    if (windowEnd == _end)
                        return {false, p, 0};
                    from = p;
                    continue;
                }
                // Far from the end: a full match may still follow it.
                found = Find(from, windowEnd, flags);
                settled = false;
            }
            if (found) {
                const size_t s = static_cast<size_t>(_match[0].first - _buf);
                const size_t e = static_cast<size_t>(_match[0].second - _buf);
                if (textEnd || e + kMargin <= windowEnd)
                    return {true, s, e};
                if (windowEnd == _end)
                    return {false, s, s};
                if (s > from) {
                    from = s;
                } else if (span >= kMaxWindow) {
                    return {true, s, e};
                } else {
                    span *= 2;
                }
                continue;
            }
            if (textEnd)
                return {false, _end, _end};
            const size_t resume = settled ? windowEnd : std::max(from, windowEnd - std::min(windowEnd, kMargin));
            if (windowEnd == _end)
                return {false, resume, 0};
            from = resume;
            span = kWindow;
        }
    }

    bool Find(size_t from, size_t to, boost::match_flag_type flags)
    {
        _owner._searchedCharacters += to - from;
        return boost::regex_search(_buf + from, _buf + to, _match, _owner._eventMarker, flags, _buf + _base);
    }

    // Hands over the lines of [_piece, limit); with `final` the text before
    // `limit` ends there, else an open line stays open.
    void CutLines(size_t limit, bool final)
    {
        const wchar_t* const scanEnd = _buf + std::min(_end, limit + 1);
        for (;;) {
            const wchar_t* next = FindLineStart(_buf + _piece, scanEnd);
            if (!next || static_cast<size_t>(next - _buf) > limit)
                break;
            CloseEntry(static_cast<size_t>(next - _buf));
        }
        if (final)
            CloseEntry(limit);
        else
            HandOverPieces(limit, false);
    }

    // The open entry ends at `end`.
    void CloseEntry(size_t end)
    {
        HandOverPieces(end, true);
        _pieces = 0;
    }

    // Hands over the open entry's text before `limit` in pieces of 16384
    // characters while more than that is there; with `all` also the rest.
    void HandOverPieces(size_t limit, bool all)
    {
        size_t b = _piece;
        for (;;) {
            while (b < limit && IsTrimmed(_buf[b]))
                ++b;
            if (limit - b <= kMaxEntryLength)
                break;
            Push(b, b + kMaxEntryLength);
            b += kMaxEntryLength;
        }
        if (all) {
            Push(b, limit);
            b = limit;
        }
        _piece = b;
    }

    void Push(size_t b, size_t e)
    {
        if (_batch.Push(_buf + b, _buf + e) && ++_pieces == 2)
            ++_owner._continuedEntries;
    }

    LogExtractor& _owner;
    EntryBatch& _batch;
    const wchar_t* const _buf;
    Mode _mode;
    size_t _base = 0;
    size_t _piece = 0;
    size_t _from = 0;
    size_t _end = 0;
    bool _last = false;
    bool _textStart = true; // _base is the beginning of the text
    unsigned _pieces = 0;   // pieces of the open entry handed over
    boost::match_results<const wchar_t*> _match;
};

LogExtractor::LogExtractor(const std::wstring& eventMarker, EntryHandlerFn entryHandler)
    : _eventMarker(eventMarker), _lineStarts(eventMarker == L"^"), _entryHandler(std::move(entryHandler)),
      _retryCount(1), _clock(&SteadyNowNs)
{
}

void LogExtractor::Run(std::wistream& in)
{
    std::unique_ptr<wchar_t[]> buffer(new wchar_t[kBufferSize]);
    wchar_t* const buf = buffer.get();
    _continuedEntries = 0;
    _searchedCharacters = 0;
    _markerError.clear();
    _readError = nullptr;
    _streamFailed = false;
    size_t kept = 0;       // characters at the buffer's front from the previous fill
    size_t unconsumed = 0; // the last of them, not handed over yet
    bool firstFill = true;
    EntryBatch batch(*this);
    Cutter cutter(*this, batch, buf);

    try {
        for (;;) {
            // Clearing the request is safe: no stream lies between here and the caller, and the catch rethrows.
            boost::this_thread::interruption_point();
            if (_stopRequested && _stopRequested())
                break;
            const bool markMayLead = firstFill && AtStartOfUtf8Stream(in);
            const size_t got = ReadChunk(in, buf + kept, kBufferSize - kept, _retryCount);
            const size_t filled = kept + got;
            // The text ends at a read error; the error leaves after the cut.
            const bool failed = ReadFailed();
            const bool complete = filled == kBufferSize && !failed;
            if (firstFill) {
                firstFill = false;
                cutter.Begin(markMayLead && got > 0 && buf[0] == 0xFEFF ? 1 : 0); // a UTF-8 byte-order mark
            }
            unconsumed = 0;
            cutter.Cut(filled, !complete);
            if (failed)
                ThrowReadError();
            if (!complete)
                break;
            const size_t keepFrom = cutter.KeepFrom();
            kept = filled - keepFrom;
            unconsumed = filled - cutter.Unconsumed();
            std::memmove(buf, buf + keepFrom, kept * sizeof(wchar_t));
            cutter.Shift(keepFrom);
        }
    } catch (const boost::thread_interrupted&) {
        try {
            RewindUnconsumed(in, buf + kept - unconsumed, unconsumed);
        } catch (...) {
        }
        LOG_DEBUG << L"Log extraction interrupted, " << batch.Pending() << L" entries not handed over.";
        throw;
    } catch (...) {
        // The clean-up steps must not swallow an interruption: it leaves
        // instead of the error once they are done.
        bool interrupted = false;
        try {
            RewindUnconsumed(in, buf + kept - unconsumed, unconsumed);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        } catch (...) {
        }
        if (!interrupted) {
            try {
                batch.HandOver();
            } catch (const boost::thread_interrupted&) {
                interrupted = true;
            } catch (const std::exception& e) {
                LOG_ERROR << L"Failed to hand over log entries after an error. Error: " << Utf8Text{e.what()};
            } catch (...) {
                LOG_ERROR << L"Failed to hand over log entries after an error.";
            }
        }
        if (interrupted) {
            LOG_DEBUG << L"Log extraction interrupted after an error, " << batch.Pending()
                      << L" entries not handed over.";
            throw boost::thread_interrupted();
        }
        throw;
    }

    // A rewind that is interrupted leaves at once: the hand-over could wait
    // in a full queue for ever.
    std::exception_ptr rewindError;
    try {
        RewindUnconsumed(in, buf + kept - unconsumed, unconsumed);
    } catch (const boost::thread_interrupted&) {
        throw;
    } catch (...) {
        rewindError = std::current_exception();
    }
    batch.HandOver();
    if (rewindError)
        std::rethrow_exception(rewindError);
}

void LogExtractor::ThrowReadError()
{
    if (!_readError)
        return;
    std::exception_ptr error = _readError;
    _readError = nullptr;
    _streamFailed = true;
    std::rethrow_exception(error);
}

size_t LogExtractor::ReadChunk(std::wistream& in, wchar_t* dest, size_t wanted, uint64_t retryCount)
{
    ThrowReadError();
    in.clear();
    std::wstreambuf* buf = in.rdbuf();
    if (!buf)
        throw std::runtime_error("Failed to read the text stream.");
    const std::wstreambuf::pos_type start = buf->pubseekoff(0, std::ios_base::cur, kIn);
    if (wanted == 0)
        return 0;
    size_t total = 0;
    uint64_t pauses = 0;
    bool afterPause = false;
    try {
        for (;;) {
            std::exception_ptr failure;
            const size_t n = static_cast<size_t>(
                misc::ReadKeeping(*buf, dest + total, static_cast<std::streamsize>(wanted - total), failure));
            total += n;
            if (failure) {
                // Kept for the next call; the characters before it are returned.
                if (in.exceptions() & std::ios_base::badbit) {
                    _readError = failure;
                } else {
                    in.setstate(std::ios_base::badbit);
                    _readError = std::make_exception_ptr(std::runtime_error("Failed to read the text stream."));
                }
                return total;
            }
            if (n > 0) {
                if (total >= wanted)
                    return total;
                afterPause = false;
                continue;
            }
            if (pauses >= retryCount || total == 0 || afterPause)
                return total;
            if (_pause)
                _pause(kPauseMs);
            else
                boost::this_thread::sleep_for(boost::chrono::milliseconds(kPauseMs));
            ++pauses;
            afterPause = true;
        }
    } catch (const boost::thread_interrupted&) {
        if (std::streamoff(start) >= 0) {
            try {
                in.clear();
                buf->pubseekpos(start, kIn);
            } catch (...) {
            }
        }
        throw;
    }
}

void LogExtractor::RewindUnconsumed(std::wistream& in, const wchar_t* chars, size_t count)
{
    using Facet = std::codecvt<wchar_t, char, std::mbstate_t>;
    if (count == 0)
        return;
    const std::locale loc = in.getloc();
    if (!std::has_facet<Facet>(loc)) {
        LOG_DEBUG << L"Couldn't extract the code converter from the worker input stream.";
        return;
    }
    const Facet& facet = std::use_facet<Facet>(loc);
    in.clear();
    std::vector<char> scratch(count * 6, 0);
    std::mbstate_t state{};
    const wchar_t* fromNext = chars;
    char* toNext = scratch.data();
    const std::codecvt_base::result r =
        facet.out(state, chars, chars + count, fromNext, scratch.data(), scratch.data() + scratch.size(), toNext);
    if (r != std::codecvt_base::ok)
        return;
    std::wstreambuf* buf = in.rdbuf();
    if (!buf)
        return;
    const std::streamoff bytes = toNext - scratch.data();
    const std::streamoff pos = buf->pubseekoff(0, std::ios_base::cur, kIn);
    if (pos < 0)
        return;
    buf->pubseekpos(pos - std::min(bytes, pos), kIn);
}
