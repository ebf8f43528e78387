// Process-wide logger: one rotating UTF-8 log file, severity levels, a source
// prefix on every record, repeated-message suppression and column hints.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <boost/interprocess/streams/vectorstream.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/utility/manipulators/add_value.hpp>
#include <vector>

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

    // Creates the log folder and attaches the rotating file sink.
    static void Init(const std::string& logFolder, const std::wstring& baseName);
    static void SetDebugLevel(int level);
    static void Shutdown();

    // "<base>:<line>" cut to 18 characters, padded to 19, then "| ".
    static std::string SourcePrefix(const char* file, int line);
    static std::string SeverityName(SeverityLevel level);
    static void LogThreadId(const char* threadName);

    static bool DebugEnabled() { return sDebugLevel.load() != 0; }
    static bool Debug2Enabled() { return static_cast<unsigned>(sDebugLevel.load()) > 1; }

    static LoggerType& Get();

    static std::atomic<int> sDebugLevel;
};

// Per-site throttle for messages that may repeat quickly; keep one as a
// function-local static at the log site.
class LogSuppressor
{
public:
    LogSuppressor();
    // True when the record shall be written; may append a note to suffix.
    bool Check(std::wstring& suffix);

    // For tests: the monotonic clock in nanoseconds can be replaced.
    using ClockFn = int64_t (*)();
    static void SetClockForTest(ClockFn clock);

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

    LogHintStream();
    Stream& stream() { return _stream; }
    std::wstring str() const;

    template <typename T>
    LogHintStream& operator<<(const T& v)
    {
        _stream << v;
        return *this;
    }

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

// Streams narrow text into a wide record as UTF-8 (never throws).
struct Utf8Text
{
    const std::string& text;
};
boost::log::wrecord_ostream& operator<<(boost::log::wrecord_ostream& os, const Utf8Text& t);

#define TW_LOG_SEV(sev) \
    BOOST_LOG_SEV(::Logger::Get(), sev) << ::Logger::SourcePrefix(__FILE__, __LINE__).c_str()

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
#define LOG_SUPPRESSED(sev)                                                                 \
    if (std::wstring twSuffix;                                                              \
        ![]() -> ::LogSuppressor& { static ::LogSuppressor s; return s; }().Check(twSuffix)) { \
    } else                                                                                  \
        BOOST_LOG_SEV(::Logger::Get(), sev)                                                 \
            << ::boost::log::add_value("Suffix", twSuffix)                                  \
            << ::Logger::SourcePrefix(__FILE__, __LINE__).c_str()
