/*
 * Writes the program's log through one Boost.Log file sink and supplies the formatting pieces the
 * logging macros use. Init builds the sink, replacing an earlier one through Shutdown, and enables
 * the logging core, which is kept disabled while no sink is attached. sSink, guarded by
 * sSinkMutex, is the state that Init, Shutdown, IsActive and SetFileOpenHandler share.
 * FormatRecord turns each record into one UTF-8 line and LogFileBackend writes it to numbered
 * files, starting a new file past a size and deleting the oldest kept files past a total.
 * LogSuppressor decides per instance whether a repeated message is written, and the hint functions
 * build caret lines that point at columns of a printed text.
 */
#include "common/utils/Logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <locale>
#include <ostream>
#include <sstream>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/frontend_requirements.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <boost/make_shared.hpp>

#include "common/utils/TextUtils.h"

namespace fs = boost::filesystem;
namespace logging = boost::log;
namespace sinks = boost::log::sinks;

namespace
{
// Default bytes per file before a new one is started; sRotationSize is read only by Init, so a
// test change applies to sinks made afterwards.
constexpr uintmax_t kRotationSize = 10485760;
std::atomic<uintmax_t> sRotationSize{kRotationSize};
// Total bytes of closed files kept in the folder before the oldest are deleted.
constexpr uintmax_t kMaxCollectedSize = 52428800;
constexpr wchar_t kReplacementChar = 0xFFFD;

void AppendUtf8(std::string& out, const std::wstring& text) { misc::AppendWideToUtf8(out, text.data(), text.size()); }

// UTF-8 <-> wide conversion through the project codec that never fails: each
// invalid input byte becomes U+FFFD, each invalid code point is written as
// U+FFFD. A sequence cut at the end of the input counts as invalid (the logger
// always converts whole texts).
class LenientUtf8Facet : public std::codecvt<wchar_t, char, std::mbstate_t>
{
public:
    // A reference count of 0 lets the locale holding the facet delete it.
    LenientUtf8Facet() : std::codecvt<wchar_t, char, std::mbstate_t>(size_t(0)) {}

protected:
    // ASCII bytes are copied directly; anything else is decoded as one sequence, and a length of 0
    // writes U+FFFD and skips a single byte so decoding resumes at the next byte. The result is
    // partial only when the output is full.
    result do_in(state_type&, const char* from, const char* fromEnd, const char*& fromNext, wchar_t* to,
                 wchar_t* toEnd, wchar_t*& toNext) const override
    {
        while (from < fromEnd && to < toEnd)
        {
            if (static_cast<unsigned char>(*from) < 0x80)
            {
                *to++ = static_cast<wchar_t>(*from++);
                continue;
            }
            uint32_t cp = 0;
            const size_t len = misc::DecodeUtf8Sequence(from, fromEnd, cp);
            *to++ = len == 0 ? kReplacementChar : static_cast<wchar_t>(cp);
            from += len == 0 ? 1 : len;
        }
        fromNext = from;
        toNext = to;
        return from == fromEnd ? ok : partial;
    }

    // A multi-byte character is encoded into buf first and copied only when it fits whole, so no
    // character is split across calls; when it does not fit, partial asks the caller for more
    // room.
    result do_out(state_type&, const wchar_t* from, const wchar_t* fromEnd, const wchar_t*& fromNext, char* to,
                  char* toEnd, char*& toNext) const override
    {
        char buf[4];
        while (from < fromEnd && to < toEnd)
        {
            const uint32_t cp = static_cast<uint32_t>(*from);
            if (cp < 0x80)
            {
                *to++ = static_cast<char>(cp);
                ++from;
                continue;
            }
            const size_t len = misc::EncodeCodePointUtf8(cp, buf);
            if (static_cast<size_t>(toEnd - to) < len)
                break;
            for (size_t i = 0; i < len; ++i)
                *to++ = buf[i];
            ++from;
        }
        fromNext = from;
        toNext = to;
        return from == fromEnd ? ok : partial;
    }

    // Stateless: there is never a shift sequence to write.
    result do_unshift(state_type&, char* to, char*, char*& toNext) const override
    {
        toNext = to;
        return noconv;
    }

    // 0 marks a variable-width encoding; 4 is the longest sequence one character needs.
    int do_encoding() const noexcept override { return 0; }
    bool do_always_noconv() const noexcept override { return false; }
    int do_max_length() const noexcept override { return 4; }

    // Counts the bytes of at most max characters, stepping like do_in so the count matches what
    // do_in consumes.
    int do_length(state_type&, const char* from, const char* fromEnd, size_t max) const override
    {
        const char* p = from;
        while (p < fromEnd && max > 0)
        {
            uint32_t cp = 0;
            const size_t len = misc::DecodeUtf8Sequence(p, fromEnd, cp);
            p += len == 0 ? 1 : len;
            --max;
        }
        return static_cast<int>(p - from);
    }
};

// Writes records to "<base>_<date>_<nn>.log" files of one folder. Every file
// is created new: a name that exists (another run's file, a link) is never
// opened, the next number is taken instead. A full file is closed and the
// next one created at the next record. Closed files are kept up to a total
// size, the oldest deleted first.
class LogFileBackend
    : public sinks::basic_formatted_sink_backend<
          char, sinks::combine_requirements<sinks::synchronized_feeding, sinks::flushing>::type>
{
public:
    LogFileBackend(fs::path folder, std::string base, uintmax_t rotationSize, uintmax_t maxKept)
        : _folder(std::move(folder)), _base(std::move(base)), _rotationSize(rotationSize), _maxKept(maxKept)
    {
        Scan();
    }
    ~LogFileBackend() { Close(); }

    void consume(const logging::record_view&, const string_type& text)
    {
        // The file is switched before a record would make it reach the rotation size: with a size
        // of 100 and 90 bytes written, a 10-byte record goes to a new file. A record larger than
        // the size still goes whole into one fresh file, and the first file is created only with
        // the first record.
        if (_fd >= 0 && _written + text.size() >= _rotationSize)
            Close();
        if (_fd < 0)
            Open();
        Write(text.data(), text.size());
        Write("\n", 1);
    }

    // Every Write goes straight to the descriptor, so there is nothing to flush.
    void flush() {}

    void set_open_handler(Logger::FileOpenHandler handler) { _openHandler = handler; }

private:
    struct Kept
    {
        fs::path path;
        uintmax_t size;
        std::time_t time;
    };

    // Number of a name "<base>_YYYY-MM-DD_<digits>.log", or -1.
    long NumberOf(const std::string& name) const
    {
        // The shortest name is the head, a 10-character date, "_", one digit and ".log", hence the
        // 6. With base "app", "app_YYYY-MM-DD_07.log" with digits for the letters gives 7. Only
        // the digit and dash positions of the date are checked, not its values.
        const std::string head = _base + "_";
        const size_t dateLen = 10;
        if (name.size() < head.size() + dateLen + 6 || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - 4, 4, ".log") != 0)
            return -1;
        const char* d = name.c_str() + head.size();
        for (size_t i = 0; i < dateLen; ++i) {
            const bool dash = i == 4 || i == 7;
            if (dash ? d[i] != '-' : (d[i] < '0' || d[i] > '9'))
                return -1;
        }
        if (d[dateLen] != '_')
            return -1;
        const size_t from = head.size() + dateLen + 1;
        const size_t to = name.size() - 4;
        // More than 9 digits are refused, so n always fits in a long.
        if (to - from > 9)
            return -1;
        long n = 0;
        for (size_t i = from; i < to; ++i) {
            if (name[i] < '0' || name[i] > '9')
                return -1;
            n = n * 10 + (name[i] - '0');
        }
        return n;
    }

    // Numbering continues after the highest number in the folder; the
    // regular files found are kept with this run's own, oldest first.
    void Scan()
    {
        boost::system::error_code ec;
        // A listing error ends the scan quietly, keeping what was found so far.
        for (fs::directory_iterator it(_folder, ec), end; !ec && it != end; it.increment(ec)) {
            const long n = NumberOf(it->path().filename().string());
            if (n < 0)
                continue;
            // Every matching name raises the next number, but only regular files, checked with
            // lstat so links are not followed, count toward the kept size.
            _next = std::max(_next, static_cast<unsigned long>(n) + 1);
            struct stat st;
            if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
                _kept.push_back(Kept{it->path(), static_cast<uintmax_t>(st.st_size), st.st_mtime});
        }
        // Oldest modification time first, keeping the listing order among equal times; Close
        // deletes from the front.
        std::stable_sort(_kept.begin(), _kept.end(),
                         [](const Kept& a, const Kept& b) { return a.time < b.time; });
    }

    fs::path NameFor(unsigned long n) const
    {
        // The local date at opening; numbering continues across days instead of restarting, and n
        // is padded to at least two digits.
        const std::time_t now = std::time(nullptr);
        struct tm parts{};
        localtime_r(&now, &parts);
        char tail[48];
        std::snprintf(tail, sizeof(tail), "_%04d-%02d-%02d_%02lu.log", parts.tm_year + 1900, parts.tm_mon + 1,
                      parts.tm_mday, n);
        return _folder / (_base + tail);
    }

    void Open()
    {
        fs::create_directories(_folder);
        for (;;) {
            const fs::path path = NameFor(_next++);
            // O_CREAT|O_EXCL with O_NOFOLLOW fails on any existing name, a symbolic link included,
            // and the loop moves on to the next number; any other error is thrown as a
            // filesystem_error.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) {
                _fd = fd;
                _path = path;
                _written = 0;
                break;
            }
            if (errno != EEXIST)
                throw fs::filesystem_error("Failed to open file for writing", path,
                                           boost::system::error_code(errno, boost::system::system_category()));
        }
        // The handler's text heads each new file and counts toward its size.
        if (_openHandler) {
            std::ostringstream head;
            _openHandler(head);
            const std::string text = head.str();
            Write(text.data(), text.size());
        }
    }

    // A failed write is dropped: there is nowhere to report it.
    void Write(const char* data, size_t size)
    {
        // A short write continues with the rest and EINTR retries; any other error, or a write of
        // 0 bytes, drops the rest of the data.
        while (size > 0) {
            const ssize_t n = ::write(_fd, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            data += n;
            size -= static_cast<size_t>(n);
            _written += static_cast<uintmax_t>(n);
        }
    }

    void Close()
    {
        if (_fd < 0)
            return;
        ::close(_fd);
        _fd = -1;
        // The closed file joins the list with its bytes written and the close time, then the
        // oldest go until the total fits: with a limit of 50 and sizes 20, 20 and 15, the first is
        // deleted, leaving 35. A failed delete still counts as removed, and a newest file larger
        // than the limit is deleted too.
        _kept.push_back(Kept{_path, _written, std::time(nullptr)});
        uintmax_t total = 0;
        for (const Kept& k : _kept)
            total += k.size;
        while (total > _maxKept && !_kept.empty()) {
            boost::system::error_code ec;
            fs::remove(_kept.front().path, ec);
            total -= _kept.front().size;
            _kept.pop_front();
        }
    }

    const fs::path _folder;
    const std::string _base;
    const uintmax_t _rotationSize;
    const uintmax_t _maxKept;
    Logger::FileOpenHandler _openHandler = nullptr;
    std::deque<Kept> _kept;
    unsigned long _next = 0;
    int _fd = -1;
    fs::path _path;
    uintmax_t _written = 0;
};

using FileSink = sinks::synchronous_sink<LogFileBackend>;

// Guards sSink, and the order of adding or removing the sink against the core's enabled flag.
std::mutex sSinkMutex;
boost::shared_ptr<FileSink> sSink;

// When set, a test clock that replaces steady_clock in LogSuppressor::Now.
std::atomic<LogSuppressor::ClockFn> sClock{nullptr};

void AppendTwoDigits(std::string& out, unsigned v)
{
    // Only the last two decimal digits of v are written, zero-padded.
    out.push_back(static_cast<char>('0' + (v / 10) % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

// The message as written: control characters blanked (outside words such as
// file names may hold any), line feeds kept, and each line after a line feed
// starts with a blank, so that only record heads start at a line's first
// column and no text in a record can pass for another record.
std::wstring ShownMessage(const std::wstring& message)
{
    const std::wstring blanked = misc::BlankControlCharacters(message, misc::LineFeeds::Keep);
    std::wstring shown;
    shown.reserve(blanked.size());
    // After each line feed followed by text, one blank is inserted: "a\nb" becomes "a\n b" and
    // "a\n\nb" becomes "a\n\n b", since an empty line gets none.
    for (size_t i = 0; i < blanked.size(); ++i) {
        shown.push_back(blanked[i]);
        if (blanked[i] == L'\n' && i + 1 < blanked.size() && blanked[i + 1] != L' ' && blanked[i + 1] != L'\n')
            shown.push_back(L' ');
    }
    return shown;
}

// "%Y-%m-%d %H:%M:%S.%f 0x<16 hex> <sev> " then message and suffix.
void FormatRecord(const logging::record_view& rec, logging::formatting_ostream& strm)
{
    std::string line;
    line.reserve(128);

    // Each part is appended only when its attribute is present; without a time stamp the line
    // starts with a blank.
    auto ts = logging::extract<boost::posix_time::ptime>("TimeStamp", rec);
    if (ts && !ts->is_special())
    {
        auto date = ts->date();
        auto tod = ts->time_of_day();
        char buf[64];
        // The year goes through snprintf since it can have more than two digits; the other fields
        // use AppendTwoDigits.
        std::snprintf(buf, sizeof(buf), "%04d-", static_cast<int>(date.year()));
        line += buf;
        AppendTwoDigits(line, date.month());
        line.push_back('-');
        AppendTwoDigits(line, date.day());
        line.push_back(' ');
        AppendTwoDigits(line, static_cast<unsigned>(tod.hours()));
        line.push_back(':');
        AppendTwoDigits(line, static_cast<unsigned>(tod.minutes()));
        line.push_back(':');
        AppendTwoDigits(line, static_cast<unsigned>(tod.seconds()));
        std::snprintf(buf, sizeof(buf), ".%06ld", static_cast<long>(tod.fractional_seconds()));
        line += buf;
    }
    line.push_back(' ');

    auto tid = logging::extract<logging::attributes::current_thread_id::value_type>("ThreadID", rec);
    if (tid)
    {
        char buf[32];
        std::snprintf(buf, sizeof(buf), "0x%016llx", static_cast<unsigned long long>(tid->native_id()));
        line += buf;
    }
    line += " <";
    auto sev = logging::extract<Logger::SeverityLevel>("Severity", rec);
    if (sev)
    {
        int v = static_cast<int>(*sev);
        // A value outside the named range is printed as a number.
        if (v >= 0 && v <= 5)
            line += Logger::SeverityName(*sev);
        else
            line += std::to_string(v);
    }
    line += "> ";

    auto msg = logging::extract<std::wstring>("Message", rec);
    if (msg)
        AppendUtf8(line, ShownMessage(*msg));
    auto suffix = logging::extract<std::wstring>("Suffix", rec);
    if (suffix)
        AppendUtf8(line, *suffix);
    // Written as raw bytes, already UTF-8.
    strm.write(line.data(), static_cast<std::streamsize>(line.size()));
}

// The logging core stays disabled while no sink is attached, so that Boost.Log
// never falls back to its default sink on standard error.
Logger::LoggerType& MakeLogger()
{
    {
        std::lock_guard<std::mutex> lock(sSinkMutex);
        if (!sSink)
            logging::core::get()->set_logging_enabled(false);
    }
    static Logger::LoggerType logger;
    return logger;
}
} // namespace

std::atomic<int> Logger::sDebugLevel{0};

Logger::LoggerType& Logger::Get()
{
    // MakeLogger runs only on the first call; later calls return the same logger.
    static LoggerType& logger = MakeLogger();
    return logger;
}

void Logger::Init(const std::string& logFolder, const std::wstring& baseName)
{
    // Get runs first so the core is disabled before the sink exists; Shutdown removes an earlier
    // sink, so a second Init replaces it.
    Get();
    Shutdown();

    boost::filesystem::path folder(logFolder);
    boost::filesystem::create_directories(folder);

    std::string base;
    AppendUtf8(base, baseName);
    auto backend = boost::make_shared<LogFileBackend>(folder, base, sRotationSize.load(), kMaxCollectedSize);

    auto sink = boost::make_shared<FileSink>(backend);
    sink->set_formatter(&FormatRecord);
    // The sink's stream converts wide text with the lenient codec, so no message fails conversion.
    sink->imbue(Logger::Utf8Locale());

    auto core = logging::core::get();
    core->add_global_attribute("TimeStamp", logging::attributes::local_clock());
    core->add_global_attribute("ThreadID", logging::attributes::current_thread_id());

    // The core is enabled only after the sink is attached and published in sSink under the lock.
    std::lock_guard<std::mutex> lock(sSinkMutex);
    core->add_sink(sink);
    sSink = sink;
    core->set_logging_enabled(true);
}

const std::locale& Logger::Utf8Locale()
{
    static const std::locale loc(std::locale::classic(), new LenientUtf8Facet);
    return loc;
}

void Logger::SetDebugLevel(int level) { sDebugLevel.store(level); }

// 0 restores the default; the value applies from the next Init.
void Logger::SetRotationSizeForTest(uintmax_t bytes) { sRotationSize.store(bytes ? bytes : kRotationSize); }

void Logger::Shutdown()
{
    // The sink is detached under the lock and flushed after it is released; the backend's
    // destructor closes the file when its last reference goes. Without a sink, nothing is done.
    boost::shared_ptr<FileSink> sink;
    {
        std::lock_guard<std::mutex> lock(sSinkMutex);
        if (!sSink)
            return;
        sink.swap(sSink);
        auto core = logging::core::get();
        core->set_logging_enabled(false);
        core->remove_sink(sink);
    }
    sink->flush();
}

bool Logger::IsActive()
{
    std::lock_guard<std::mutex> lock(sSinkMutex);
    return static_cast<bool>(sSink);
}

void Logger::SetFileOpenHandler(FileOpenHandler handler)
{
    std::lock_guard<std::mutex> lock(sSinkMutex);
    // Ignored without a sink, and a null handler cannot clear one already set. The handler heads
    // files opened from now on, not the current one; locked_backend holds the sink's lock, so no
    // record is written meanwhile.
    if (!sSink || !handler)
        return;
    sSink->locked_backend()->set_open_handler(handler);
}

namespace
{
// Writes the 21-character prefix (longer only for lines of 19+ digits) into
// out, which must hold 40 characters; returns its length.
size_t FormatSourcePrefix(const char* file, int line, char* out)
{
    const char* path = file ? file : "";
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    size_t baseLen = std::strcspn(base, ".");
    char lineText[16];
    int lineLen = std::snprintf(lineText, sizeof(lineText), "%d", line);
    long keep = 18 - lineLen;
    if (keep < 0)
        keep = 0;
    if (baseLen > static_cast<size_t>(keep))
        baseLen = static_cast<size_t>(keep);
    size_t n = 0;
    std::memcpy(out, base, baseLen);
    n += baseLen;
    out[n++] = ':';
    std::memcpy(out + n, lineText, static_cast<size_t>(lineLen));
    n += static_cast<size_t>(lineLen);
    while (n < 19)
        out[n++] = ' ';
    out[n++] = '|';
    out[n++] = ' ';
    out[n] = '\0';
    return n;
}
} // namespace

std::string Logger::SourcePrefix(const char* file, int line)
{
    // 40 characters hold any prefix the format produces.
    char buf[40];
    size_t n = FormatSourcePrefix(file, line, buf);
    return std::string(buf, n);
}

std::string Logger::SeverityName(SeverityLevel level)
{
    // Indexed by severity value 0 to 5; other values are printed as numbers.
    static const char* const names[] = {"debg2", "debug", "trace", "warng", "error", "fatal"};
    int v = static_cast<int>(level);
    if (v >= 0 && v <= 5)
        return names[v];
    return std::to_string(v);
}

void Logger::WriteSeverity(std::ostream& os, SeverityLevel level) { os << SeverityName(level); }

void Logger::LogThreadId(const char* threadName)
{
    unsigned long id = static_cast<unsigned long>(pthread_self());
    char buf[32];
    // An id of 0 is printed as a fixed text instead of a number.
    if (id == 0)
        std::snprintf(buf, sizeof(buf), "{Not-any-thread}");
    else
        std::snprintf(buf, sizeof(buf), "%lx", id);
    LOG_TRACE << L"Thread \"" << (threadName ? threadName : "") << L"\" has id 0x" << buf;
}

boost::log::wrecord_ostream& operator<<(boost::log::wrecord_ostream& os, const Logger::RecordStart& start)
{
    // The record stream gets the lenient locale before its first output, then the narrow source
    // prefix.
    os.imbue(Logger::Utf8Locale());
    char buf[40];
    FormatSourcePrefix(start.file, start.line, buf);
    os << static_cast<const char*>(buf);
    return os;
}

boost::log::wrecord_ostream& operator<<(boost::log::wrecord_ostream& os, const Utf8Text& t)
{
    // Invalid UTF-8 bytes are replaced, never refused.
    os << misc::Utf8ToWide(t.text, misc::InvalidUtf8::Replace);
    return os;
}

// ---- suppression ----

LogSuppressor::LogSuppressor() : _deadline(Now() + kWindowNs) {}

// Process-wide: every suppressor reads the same clock.
void LogSuppressor::SetClockForTest(ClockFn clock) { sClock.store(clock); }

int64_t LogSuppressor::Now()
{
    // Nanoseconds from the test clock when set, otherwise from steady_clock.
    ClockFn clock = sClock.load();
    if (clock)
        return clock();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool LogSuppressor::Check(std::wstring& suffix)
{
    // Any nonzero debug level turns suppression off.
    if (Logger::sDebugLevel.load() != 0)
        return true;
    int64_t now = Now();
    std::lock_guard<std::mutex> lock(_mutex);
    // Outside suppression, a message after the deadline opens a new window and passes; the first
    // message in a window passes; a second in the same window passes with a notice and starts
    // suppression without moving the deadline. With a window opened at t0, messages at t1 and t2
    // before its deadline both pass, the one at t2 carrying the notice.
    if (!_suppressing)
    {
        if (now > _deadline)
        {
            _deadline = now + kWindowNs;
            _count = 1;
            return true;
        }
        if (_count == 0)
        {
            _count = 1;
            return true;
        }
        _count = 0;
        suffix += L" \t[Suppressing further messages like this]";
        _suppressing = true;
        return true;
    }
    // While suppressing, messages before the deadline are counted and dropped. The first after it
    // passes with the count and opens a new window, staying in suppression; with three dropped it
    // reports "3 messages like this suppressed". If none were dropped, suppression ends.
    if (now <= _deadline)
    {
        ++_count;
        return false;
    }
    if (_count != 0)
    {
        suffix += L" \t[" + std::to_wstring(_count) + L" messages like this suppressed since last output]";
        _count = 0;
        _deadline = now + kWindowNs;
        return true;
    }
    _suppressing = false;
    _count = 1;
    _deadline = now + kWindowNs;
    return true;
}

// ---- hints ----

LogHintStream::LogHintStream() = default;

std::wstring LogHintStream::str() const
{
    // Copies the characters accumulated in the stream's vector buffer.
    const Buffer& v = _stream.vector();
    return std::wstring(v.begin(), v.end());
}

LogHintStream& Logger::NewHintLine(LogHintStream& s)
{
    // Hint columns after this count from the 4-blank indent, so they line up with text printed on
    // this line.
    s.stream() << L"\n    ";
    s._columnBase = 4;
    return s;
}

LogHintStream& Logger::PrintHint(LogHintStream& s, const LogHint& h)
{
    static const wchar_t kFarArrow[] = L"    ----- see hint on the right ----->";
    constexpr long kFarArrowLen = 38;
    auto& os = s.stream();
    os << L'\n';
    os.flush();
    // A negative column counts as 0. Both layouts put "^" at col: when the text fits to its left
    // with room to spare it is printed before the arrow, otherwise the arrow starts at the caret
    // and the text follows. Base 4, column 10 and text "bad" give col 14 and f 5, so 5 blanks,
    // "bad" and " -----^" put "^" at position 14.
    long column = h.column < 0 ? 0 : h.column;
    long col = static_cast<long>(s._columnBase) + column;
    long len = static_cast<long>(h.text.size());
    // With no text, f is col itself and only "^" is printed after the blanks.
    long f = h.text.empty() ? col : col - len - 6;
    if (f > 3)
    {
        // Past column 140, a fixed 38-character arrow text takes the place of as many blanks,
        // pointing on to the far hint.
        if (f > 140)
        {
            os << kFarArrow;
            f -= kFarArrowLen;
        }
        os << std::wstring(static_cast<size_t>(f), L' ') << h.text;
        os << (h.text.empty() ? L"^" : L" -----^");
        // A span of more than 1 marks its last column too: with span 4, two dashes follow and a
        // second "^" lands at col+3.
        if (h.span > 1)
            os << std::wstring(h.span - 2, L'-') << L'^';
    }
    else
    {
        long n = col;
        if (col > 140)
        {
            os << kFarArrow;
            n = col - kFarArrowLen;
        }
        if (n > 0)
            os << std::wstring(static_cast<size_t>(n), L' ');
        // The same span marking, ahead of the arrow that leads to the text.
        if (h.span > 1)
            os << L'^' << std::wstring(h.span - 2, L'-');
        os << L"^----- " << h.text;
    }
    return s;
}

namespace LoggerHints
{
// Forward to the Logger members of the same names.
LogHintStream& NewHintLine(LogHintStream& s) { return Logger::NewHintLine(s); }
LogHintStream& PrintHint(LogHintStream& s, const LogHint& h) { return Logger::PrintHint(s, h); }
} // namespace LoggerHints

LogHintStream& operator<<(LogHintStream& s, const LogHint& h) { return Logger::PrintHint(s, h); }

boost::log::wrecord_ostream& operator<<(boost::log::wrecord_ostream& os, const LogHintStream& s)
{
    // Adds the accumulated hint text to the log record.
    os << s.str();
    return os;
}
