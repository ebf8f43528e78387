// Cuts log entries out of a decoded wide text stream at the matches of an
// event-start expression and hands them over in small lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <list>
#include <string>

#include <boost/function.hpp>
#include <boost/regex.hpp>

// Removes leading and trailing control and blank characters (ASCII, as in the
// "C" locale) and keeps at most the first 16384 characters.
void TrimEntry(std::wstring& entry);

class LogExtractor
{
public:
    // Receives each list of entries; it may take the strings out of the list.
    using EntryHandlerFn = boost::function<void(std::list<std::wstring>&)>;
    // Returns true to make Run stop before its next buffer fill.
    using StopFn = boost::function<bool()>;
    // Monotonic time in nanoseconds.
    using ClockFn = boost::function<int64_t()>;

    static constexpr size_t kBufferSize = 32768;
    static constexpr size_t kMaxEntryLength = 16384;
    static constexpr size_t kMaxBatchEntries = 32;
    static constexpr int64_t kHandOverIntervalNs = 400000000;

    // Compiles the event-start expression (Perl syntax, case-sensitive); an
    // invalid expression throws boost::regex_error.
    LogExtractor(const std::wstring& eventMarker, EntryHandlerFn entryHandler);

    void SetEntryHandler(EntryHandlerFn entryHandler) { _entryHandler = std::move(entryHandler); }
    void SetStopFn(StopFn stopRequested) { _stopRequested = std::move(stopRequested); }
    // How often one read may pause 200 ms for more data (1 after construction).
    void SetRetryCount(uint64_t retryCount) { _retryCount = retryCount; }
    // Replaces the monotonic clock of the 400 ms hand-over rule (tests).
    void SetClock(ClockFn clock) { _clock = std::move(clock); }

    // Extracts every entry of the stream and hands them over. The stream must
    // answer position queries (byte offsets) on its input side. Errors of the
    // stream, of the matching and of the handler, and boost::thread_interrupted,
    // leave Run after characters read but not consumed have been given back to
    // the stream; pending entries are handed over first, except on interruption
    // (a hand-over may block in a full queue that nothing drains any more).
    // A U+FEFF at byte 0 of a UTF-8 stream is a byte-order mark and is dropped.
    void Run(std::wistream& in);

    // Reads up to `wanted` characters, pausing at most `retryCount` times when a
    // read yields nothing; returns the number read. When interrupted, the stream
    // is put back where the call found it.
    size_t ReadChunk(std::wistream& in, wchar_t* dest, size_t wanted, uint64_t retryCount);
    // Moves the stream back by the encoded size of the given characters.
    static void RewindUnconsumed(std::wistream& in, const wchar_t* chars, size_t count);

private:
    class EntryBatch;

    // Cuts the entries of one fill; returns the number of characters to carry
    // over to the next fill (they end at `end`).
    size_t ProcessFill(const wchar_t* begin, const wchar_t* end, bool complete, EntryBatch& batch,
                       boost::match_results<const wchar_t*>& match) const;

    boost::wregex _eventMarker;
    // The default marker "^" is searched without the regular-expression engine.
    bool _lineStarts;
    EntryHandlerFn _entryHandler;
    StopFn _stopRequested;
    uint64_t _retryCount;
    ClockFn _clock;
};
