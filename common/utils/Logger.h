// Process-wide logger: one rotating UTF-8 log file, severity levels, a source
// prefix on every record, repeated-message suppression and column hints.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <locale>
#include <mutex>
#include <string>
#include <vector>

#include <boost/interprocess/streams/vectorstream.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/utility/manipulators/add_value.hpp>

class LogHintStream;
struct LogHint;

class Logger
{
public:
    enum SeverityLevel
    {
        debg2 = 0,
        debug = 1,
        trace = 2,
        warng = 3,
        error = 4,
        fatal = 5
    };

    using LoggerType = boost::log::sources::wseverity_logger_mt<SeverityLevel>;
    using FileOpenHandler = void (*)(std::ostream&);

    // Creates the log folder and attaches the rotating file sink. Records are
    // written only between Init and Shutdown; Init after Init restarts the sink.
    static void Init(const std::string& logFolder, const std::wstring& baseName);
    static void SetDebugLevel(int level);
    // For tests: the size at which later Inits rotate their files (0
    // restores the default).
    static void SetRotationSizeForTest(uintmax_t bytes);
    // Detaches, flushes and drops the sink; later records go nowhere.
    static void Shutdown();
    static bool IsActive();

    // "<base>:<line>" cut to 18 characters, padded to 19, then "| ".
    static std::string SourcePrefix(const char* file, int line);
    static std::string SeverityName(SeverityLevel level);
    // Writes the severity name, or its number above 5.
    static void WriteSeverity(std::ostream& os, SeverityLevel level);
    static void LogThreadId(const char* threadName);
    static void SetFileOpenHandler(FileOpenHandler handler);
    // The locale of record streams: lenient UTF-8 for narrow text, through
    // the project's codec in TextUtils.
    static const std::locale& Utf8Locale();

    // Column hints under an echoed input line.
    static LogHintStream& NewHintLine(LogHintStream& s);
    static LogHintStream& PrintHint(LogHintStream& s, const LogHint& h);

    static bool DebugEnabled() { return sDebugLevel.load() != 0; }
    static bool Debug2Enabled() { return static_cast<unsigned>(sDebugLevel.load()) > 1; }

    static LoggerType& Get();

    static std::atomic<int> sDebugLevel;

    // First thing streamed into every record: switches the record stream to
    // lenient UTF-8 for narrow text and writes the source prefix.
    struct RecordStart
    {
        RecordStart(const char* f, int l) : file(f), line(l) {}
        const char* file;
        int line;
    };
};

boost::log::wrecord_ostream& operator<<(boost::log::wrecord_ostream& os, const Logger::RecordStart& start);

// Per-site throttle for messages that may repeat quickly; keep one as a
// function-local static at the log site.
class LogSuppressor
{
public:
    static constexpr int64_t kWindowNs = 30000000000LL;

    LogSuppressor();
    // True when the record shall be written; may append a note to suffix.
    bool Check(std::wstring& suffix);

    // For tests: the monotonic clock in nanoseconds can be replaced (null
    // restores the real clock).
    using ClockFn = int64_t (*)();
    static void SetClockForTest(ClockFn clock);
    static int64_t Now();

private:
    std::mutex _mutex;
    bool _suppressing = false;
    uint64_t _count = 0;
    int64_t _deadline = 0;
};

// A multi-line record under construction, with a column base for hints.
class LogHintStream
{
public:
    using Buffer = std::vector<wchar_t>;
    using Stream = boost::interprocess::basic_ovectorstream<Buffer>;
    using Manipulator = LogHintStream& (*)(LogHintStream&);

    LogHintStream();
    Stream& stream() { return _stream; }
    std::wstring str() const;

    template <typename T>
    LogHintStream& operator<<(const T& v)
    {
        _stream << v;
        return *this;
    }
    LogHintStream& operator<<(Manipulator m) { return m(*this); }

    int _columnBase = 75;

private:
    Stream _stream;
};

struct LogHint
{
    int column = 0;
    size_t span = 0;
    std::wstring text;
};

namespace LoggerHints
{
LogHintStream& NewHintLine(LogHintStream& s);
LogHintStream& PrintHint(LogHintStream& s, const LogHint& h);
} // namespace LoggerHints

LogHintStream& operator<<(LogHintStream& s, const LogHint& h);
boost::log::wrecord_ostream& operator<<(boost::log::wrecord_ostream& os, const LogHintStream& s);
inline boost::log::wrecord_ostream& operator<<(boost::log::wrecord_ostream& os, LogHintStream& s)
{
    return os << static_cast<const LogHintStream&>(s);
}

// Streams narrow text into a wide record as UTF-8 (invalid bytes become
// U+FFFD; never throws).
struct Utf8Text
{
    const std::string& text;
};
boost::log::wrecord_ostream& operator<<(boost::log::wrecord_ostream& os, const Utf8Text& t);
inline boost::log::wrecord_ostream& operator<<(boost::log::wrecord_ostream& os, Utf8Text& t)
{
    return os << static_cast<const Utf8Text&>(t);
}

// The one logging macro: opens a record and starts it with the prefix of
// this source file and line.
#define TW_LOG_SEV(sev) \
    BOOST_LOG_SEV(::Logger::Get(), sev) << ::Logger::RecordStart(__FILE__, __LINE__)

// Usage: LOG_TRACE << L"text " << value;
#define LOG_TRACE TW_LOG_SEV(::Logger::trace)
#define LOG_WARNING TW_LOG_SEV(::Logger::warng)
#define LOG_ERROR TW_LOG_SEV(::Logger::error)
#define LOG_FATAL TW_LOG_SEV(::Logger::fatal)
#define LOG_DEBUG                    \
    if (!::Logger::DebugEnabled()) { \
    } else                           \
        TW_LOG_SEV(::Logger::debug)
#define LOG_DEBUG2                    \
    if (!::Logger::Debug2Enabled()) { \
    } else                            \
        TW_LOG_SEV(::Logger::debg2)

// A site that may repeat quickly: LOG_SUPPRESSED(::Logger::warng) << L"...";
// Each lambda is its own type, so every site gets its own suppressor.
#define LOG_SUPPRESSED(sev)                                                                     \
    if (std::wstring twSuffix;                                                                  \
        ![]() -> ::LogSuppressor& { static ::LogSuppressor s; return s; }().Check(twSuffix)) { \
    } else                                                                                      \
        TW_LOG_SEV(sev) << ::boost::log::add_value("Suffix", twSuffix)
