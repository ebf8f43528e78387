// Helpers for the source reader tests: a temporary folder, captured log
// records and console lines.
#pragma once

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>
#include <boost/log/attributes/value_extraction.hpp>

#include "common/utils/Console.h"
#include "common/utils/Logger.h"

namespace sourcetest
{
namespace fs = boost::filesystem;

class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "tw-sources-XXXXXX").string();
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp failed");
        _path = fs::path(buf.data());
    }
    ~TempDir()
    {
        boost::system::error_code ec;
        fs::remove_all(_path, ec);
    }
    const fs::path& path() const { return _path; }

private:
    fs::path _path;
};

inline void WriteFile(const fs::path& path, const std::string& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << content;
}

struct LogRecord
{
    int severity;
    std::wstring text; // the message without its source prefix
};

// Collects log records while alive.
class LogCapture
{
public:
    LogCapture()
    {
        Logger::Get();
        _backend = boost::make_shared<Backend>();
        _sink = boost::make_shared<Sink>(_backend);
        auto core = boost::log::core::get();
        core->add_sink(_sink);
        _wasEnabled = core->get_logging_enabled();
        core->set_logging_enabled(true);
    }
    ~LogCapture()
    {
        auto core = boost::log::core::get();
        core->remove_sink(_sink);
        core->set_logging_enabled(_wasEnabled);
    }
    std::vector<LogRecord> Records() const
    {
        std::lock_guard<std::mutex> lock(_backend->mutex);
        return _backend->records;
    }
    // Records whose text contains the fragment.
    std::vector<LogRecord> Find(const std::wstring& fragment) const
    {
        std::vector<LogRecord> out;
        for (const LogRecord& r : Records())
            if (r.text.find(fragment) != std::wstring::npos)
                out.push_back(r);
        return out;
    }
    bool Has(int severity, const std::wstring& text) const
    {
        for (const LogRecord& r : Records())
            if (r.severity == severity && r.text == text)
                return true;
        return false;
    }

private:
    struct Backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding>
    {
        void consume(const boost::log::record_view& rec)
        {
            auto sev = boost::log::extract<Logger::SeverityLevel>("Severity", rec);
            auto msg = boost::log::extract<std::wstring>("Message", rec);
            std::wstring text = msg ? *msg : std::wstring();
            size_t bar = text.find(L"| ");
            if (bar != std::wstring::npos)
                text.erase(0, bar + 2);
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(LogRecord{sev ? static_cast<int>(*sev) : -1, text});
        }
        mutable std::mutex mutex;
        std::vector<LogRecord> records;
    };
    using Sink = boost::log::sinks::synchronous_sink<Backend>;

    boost::shared_ptr<Backend> _backend;
    boost::shared_ptr<Sink> _sink;
    bool _wasEnabled = false;
};

// Collects console output (UTF-8) while alive.
class ConsoleCapture
{
public:
    ConsoleCapture() { ConsoleSetOutput(&_out); }
    ~ConsoleCapture() { ConsoleSetOutput(nullptr); }
    std::string Text() const { return _out.str(); }
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(_out.str());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    std::ostringstream _out;
};

// Resident set size of this process in bytes.
inline long ResidentBytes()
{
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Number of open file descriptors of this process.
inline size_t OpenDescriptorCount()
{
    size_t n = 0;
    for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it)
        ++n;
    return n;
}
} // namespace sourcetest
