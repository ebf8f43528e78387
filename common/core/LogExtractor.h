// Cuts log entries out of a decoded wide text stream at the matches of an
// event-start expression and hands them over in small lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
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
    // Waits the given number of milliseconds for more data; an interruption point.
    using PauseFn = boost::function<void(int64_t)>;

    static constexpr size_t kBufferSize = 32768;
    static constexpr size_t kMaxEntryLength = 16384;
    static constexpr size_t kMaxBatchEntries = 32;
    static constexpr int64_t kHandOverIntervalNs = 400000000;
    static constexpr int64_t kPauseMs = 200;

    // Compiles the event-start expression (Perl syntax, case-sensitive); an
    // invalid expression throws boost::regex_error.
    LogExtractor(const std::wstring& eventMarker, EntryHandlerFn entryHandler);

    void SetEntryHandler(EntryHandlerFn entryHandler) { _entryHandler = std::move(entryHandler); }
    void SetStopFn(StopFn stopRequested) { _stopRequested = std::move(stopRequested); }
    // How often one read may pause 200 ms for more data (1 after construction).
    void SetRetryCount(uint64_t retryCount) { _retryCount = retryCount; }
    // Replaces the monotonic clock of the 400 ms hand-over rule (tests).
    void SetClock(ClockFn clock) { _clock = std::move(clock); }
    // Replaces the interruptible sleep of a read's pause (tests).
    void SetPauseFn(PauseFn pause) { _pause = std::move(pause); }

    // Extracts every entry of the stream and hands them over; no character of
    // the text is dropped other than the blanks and controls trimmed from
    // entry edges. An entry starts at each match of the marker; text before the
    // first match is cut at line starts. An entry longer than 16384 characters
    // goes on as further entries of at most 16384 characters each. When the
    // marker fails at run time (the regular-expression library's complexity or
    // stack limit), the rest of the text is cut at line starts. Matching stays
    // linear in the text: each search sees a bounded window of it, so a match
    // that, with what it looks ahead at, spans more than 256 characters may be
    // cut short or missed (its text still arrives).
    //
    // The stream must answer position queries (byte offsets) on its input side.
    // An error of the stream ends the text where it was met: the characters
    // read before it are cut as at the end of the text and handed over, then
    // the error leaves Run. Errors of the handler, and boost::thread_interrupted,
    // leave Run after characters read but not handed over have been given back
    // to the stream; pending entries are handed over first, except on
    // interruption (a hand-over may block in a full queue that nothing drains
    // any more). An interruption met while handing over after an error leaves
    // Run instead of that error.
    // A U+FEFF at byte 0 of a UTF-8 stream is a byte-order mark and is dropped.
    void Run(std::wistream& in);

    // Entries of the last Run that were longer than 16384 characters and went
    // on as further entries.
    uint64_t ContinuedEntries() const { return _continuedEntries; }
    // Why the marker failed in the last Run (the regular-expression library's
    // text), empty when it did not.
    const std::string& MarkerError() const { return _markerError; }
    // Characters the marker's searches were given in the last Run: a measure
    // of the matching work.
    uint64_t SearchedCharacters() const { return _searchedCharacters; }
    // Whether the last Run ended at an error of its stream (its text ends
    // at damage), not of the handler.
    bool StreamFailed() const { return _streamFailed; }

    // Reads up to `wanted` characters, pausing at most `retryCount` times when a
    // read yields nothing; returns the number read. When interrupted, the stream
    // is put back where the call found it. An error of the stream ends the
    // call with the characters read before it; the error is kept and thrown
    // by the next call (ReadFailed() tells). A stream without exceptions on
    // badbit gets badbit and a std::runtime_error instead.
    size_t ReadChunk(std::wistream& in, wchar_t* dest, size_t wanted, uint64_t retryCount);
    // Whether the last ReadChunk ended at an error of the stream.
    bool ReadFailed() const { return static_cast<bool>(_readError); }
    // Moves the stream back by the encoded size of the given characters.
    static void RewindUnconsumed(std::wistream& in, const wchar_t* chars, size_t count);

private:
    class EntryBatch;
    // Throws the error kept by ReadChunk, if any, and forgets it.
    void ThrowReadError();
    class Cutter;

    boost::wregex _eventMarker;
    // The default marker "^" is searched without the regular-expression engine.
    bool _lineStarts;
    EntryHandlerFn _entryHandler;
    StopFn _stopRequested;
    uint64_t _retryCount;
    ClockFn _clock;
    PauseFn _pause;
    uint64_t _continuedEntries = 0;
    uint64_t _searchedCharacters = 0;
    std::string _markerError;
    std::exception_ptr _readError; // met by ReadChunk, not thrown yet
    bool _streamFailed = false;
};
