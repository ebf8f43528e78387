#include "common/core/LogExtractor.h"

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

    // Trims the text [b, e) and appends it; hands the list over when it is time.
    void Push(const wchar_t* b, const wchar_t* e)
    {
        while (b < e && IsTrimmed(*b))
            ++b;
        while (e > b && IsTrimmed(e[-1]))
            --e;
        if (b == e)
            return;
        if (static_cast<size_t>(e - b) > kMaxEntryLength)
            e = b + kMaxEntryLength;
        _entries.emplace_back(b, e);
        if (_entries.size() >= kMaxBatchEntries || _owner._clock() - _lastHandOver > kHandOverIntervalNs)
            HandOver();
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
    }

    size_t Pending() const { return _entries.size(); }

private:
    const LogExtractor& _owner;
    int64_t _lastHandOver;
    std::list<std::wstring> _entries;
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
    size_t carried = 0;
    bool firstFill = true;
    bool markMayLead = false;
    EntryBatch batch(*this);
    boost::match_results<const wchar_t*> match;

    try {
        for (;;) {
            boost::this_thread::interruption_point();
            if (_stopRequested && _stopRequested())
                break;
            if (firstFill)
                markMayLead = AtStartOfUtf8Stream(in);
            const size_t got = ReadChunk(in, buf + carried, kBufferSize - carried, _retryCount);
            const size_t filled = carried + got;
            carried = 0;
            if (filled == 0)
                break;
            const wchar_t* begin = buf;
            if (firstFill) {
                firstFill = false;
                if (markMayLead && buf[0] == 0xFEFF)
                    ++begin; // a UTF-8 byte-order mark
            }
            const bool complete = filled == kBufferSize;
            carried = ProcessFill(begin, buf + filled, complete, batch, match);
            if (carried > 0)
                std::memmove(buf, buf + filled - carried, carried * sizeof(wchar_t));
            if (!complete)
                break;
        }
    } catch (const boost::thread_interrupted&) {
        try {
            RewindUnconsumed(in, buf, carried);
        } catch (...) {
        }
        LOG_DEBUG << L"Log extraction interrupted, " << batch.Pending() << L" entries not handed over.";
        throw;
    } catch (...) {
        try {
            RewindUnconsumed(in, buf, carried);
        } catch (...) {
        }
        try {
            batch.HandOver();
        } catch (const std::exception& e) {
            LOG_ERROR << L"Failed to hand over log entries after an error. Error: " << Utf8Text{e.what()};
        } catch (...) {
            LOG_ERROR << L"Failed to hand over log entries after an error.";
        }
        throw;
    }

    std::exception_ptr rewindError;
    try {
        RewindUnconsumed(in, buf, carried);
    } catch (...) {
        rewindError = std::current_exception();
    }
    batch.HandOver();
    if (rewindError)
        std::rethrow_exception(rewindError);
}

size_t LogExtractor::ProcessFill(const wchar_t* begin, const wchar_t* end, bool complete, EntryBatch& batch,
                                 boost::match_results<const wchar_t*>& match) const
{
    const boost::match_flag_type nextFlags = boost::match_not_bol | boost::match_partial;
    const wchar_t* entryBegin = begin; // "^" matches at the beginning of the fill
    const wchar_t* from = begin;
    if (!_lineStarts) {
        if (!boost::regex_search(begin, end, match, _eventMarker))
            return 0; // nothing to start an entry in this fill
        entryBegin = match[0].first;
        from = match[0].second;
    }
    for (;;) {
        const wchar_t* next = nullptr; // the next full match, its beginning and end
        const wchar_t* nextEnd = nullptr;
        const wchar_t* cut = end;      // where a partial match begins
        if (_lineStarts) {
            next = nextEnd = FindLineStart(from, end);
        } else {
            bool found = boost::regex_search(from, end, match, _eventMarker, nextFlags);
            if (found && match[0].matched && match[0].first == entryBegin) {
                // An empty match at the entry's own beginning: look one character further.
                found = entryBegin != end && boost::regex_search(entryBegin + 1, end, match, _eventMarker,
                                                                 nextFlags | boost::match_prev_avail);
            }
            if (found && match[0].matched) {
                next = match[0].first;
                nextEnd = match[0].second;
            } else if (found) {
                cut = match[0].first;
            }
        }
        if (next) {
            batch.Push(entryBegin, next);
            entryBegin = next;
            from = nextEnd;
            continue;
        }
        if (cut == entryBegin)
            return 0;
        if (!complete) {
            batch.Push(entryBegin, end); // the last entry of the stream
            return 0;
        }
        // The open entry is cut here once it is long enough, or when carrying it
        // would leave no room for new text in the next fill.
        if (static_cast<size_t>(cut - entryBegin) >= kMaxEntryLength ||
            static_cast<size_t>(end - entryBegin) >= kBufferSize) {
            batch.Push(entryBegin, cut);
            entryBegin = cut;
        }
        return static_cast<size_t>(end - entryBegin);
    }
}

size_t LogExtractor::ReadChunk(std::wistream& in, wchar_t* dest, size_t wanted, uint64_t retryCount)
{
    in.clear();
    std::wstreambuf* buf = in.rdbuf();
    const std::wstreambuf::pos_type start = buf ? buf->pubseekoff(0, std::ios_base::cur, kIn)
                                                : std::wstreambuf::pos_type(std::streamoff(-1));
    if (wanted == 0)
        return 0;
    size_t total = 0;
    uint64_t pauses = 0;
    bool afterPause = false;
    try {
        for (;;) {
            in.read(dest + total, static_cast<std::streamsize>(wanted - total));
            if (in.bad())
                throw std::runtime_error("Failed to read the text stream.");
            in.clear();
            const size_t n = static_cast<size_t>(in.gcount());
            if (n > 0) {
                total += n;
                if (total >= wanted)
                    return total;
                afterPause = false;
                continue;
            }
            if (pauses >= retryCount || total == 0 || afterPause)
                return total;
            boost::this_thread::sleep_for(boost::chrono::milliseconds(200));
            ++pauses;
            afterPause = true;
        }
    } catch (const boost::thread_interrupted&) {
        if (buf && std::streamoff(start) >= 0) {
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
