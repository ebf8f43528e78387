/*
 * Captures records of the process-wide Boost.Log core for tests. Each LogCapture attaches its own
 * synchronous sink, whose backend copies the severity and message of every record into a vector
 * under a mutex, so several captures can live at once and each sees only what was logged while it
 * was attached. A counter of live captures decides, together with Logger::IsActive, whether the
 * core stays enabled once one is destroyed. Readers take a copy of the records and then filter it.
 */
#include "tests/support/LogCapture.h"

#include <mutex>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "common/utils/TextUtils.h"

namespace testsupport
{
namespace
{
class Backend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding>
{
public:
    void consume(const boost::log::record_view& rec)
    {
        // Records without a Severity or Message attribute keep trace and empty texts.
        LogCapture::Record r{Logger::trace, L"", L""};
        if (auto severity = boost::log::extract<Logger::SeverityLevel>("Severity", rec))
            r.severity = *severity;
        if (auto message = boost::log::extract<std::wstring>("Message", rec))
            r.message = *message;
        // Every record starts with the source prefix "<file>:<line>", padded, then "| ".
        const size_t bar = r.message.find(L"| ");
        // The first "| " ends the prefix: "Foo.cpp:12   | hello" gives text "hello", and a message
        // without it is kept whole as text.
        r.text = bar == std::wstring::npos ? r.message : r.message.substr(bar + 2);
        std::lock_guard<std::mutex> lock(_mutex);
        _records.push_back(std::move(r));
    }
    std::vector<LogCapture::Record> Records() const
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Returns a copy, so callers can iterate while logging goes on.
        return _records;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _records.clear();
    }

private:
    mutable std::mutex _mutex;
    std::vector<LogCapture::Record> _records;
};

// The logging core stays disabled while no sink is attached (the logger's own
// rule, so Boost.Log never writes to standard error): count the captures.
std::mutex sCapturesMutex;
int sCaptures = 0;
} // namespace

struct LogCapture::Sink
{
    boost::shared_ptr<Backend> backend = boost::make_shared<Backend>();
    boost::shared_ptr<boost::log::sinks::synchronous_sink<Backend>> frontend =
        boost::make_shared<boost::log::sinks::synchronous_sink<Backend>>(backend);
};

LogCapture::LogCapture()
{
    Logger::Get();
    _sink = std::make_shared<Sink>();
    // The counter and the core's enabled flag change together under one lock, so concurrent
    // captures agree on them.
    std::lock_guard<std::mutex> lock(sCapturesMutex);
    auto core = boost::log::core::get();
    core->add_sink(_sink->frontend);
    ++sCaptures;
    core->set_logging_enabled(true);
}

LogCapture::LogCapture(int debugLevel) : LogCapture()
{
    Logger::SetDebugLevel(debugLevel);
    // Remembered so the destructor sets the level to 0; the level in force before is not restored.
    _resetDebugLevel = true;
}

LogCapture::~LogCapture()
{
    if (_resetDebugLevel)
        Logger::SetDebugLevel(0);
    std::lock_guard<std::mutex> lock(sCapturesMutex);
    auto core = boost::log::core::get();
    core->remove_sink(_sink->frontend);
    --sCaptures;
    // The core stays enabled while another capture lives or the logger itself is active.
    core->set_logging_enabled(sCaptures > 0 || Logger::IsActive());
}

std::vector<LogCapture::Record> LogCapture::Records() const
{
    return _sink->backend->Records();
}

std::vector<std::wstring> LogCapture::Texts(Logger::SeverityLevel severity) const
{
    std::vector<std::wstring> out;
    for (const Record& r : Records())
        if (r.severity == severity)
            out.push_back(r.text);
    return out;
}

std::vector<std::wstring> LogCapture::AllTexts() const
{
    std::vector<std::wstring> out;
    for (const Record& r : Records())
        out.push_back(r.text);
    return out;
}

std::vector<LogCapture::Record> LogCapture::Find(const std::wstring& fragment) const
{
    std::vector<Record> out;
    for (const Record& r : Records())
        if (r.text.find(fragment) != std::wstring::npos)
            out.push_back(r);
    return out;
}

bool LogCapture::Has(Logger::SeverityLevel severity, const std::wstring& text) const
{
    for (const Record& r : Records())
        if (r.severity == severity && r.text == text)
            return true;
    return false;
}

void LogCapture::Clear()
{
    _sink->backend->Clear();
}

std::vector<std::string> LogCapture::Lines() const
{
    std::vector<std::string> lines;
    for (const Record& r : Records())
        lines.push_back(Logger::SeverityName(r.severity) + " " + misc::WideToUtf8(r.message));
    return lines;
}

size_t LogCapture::Count(const std::string& fragment) const
{
    // Counts matching lines, not occurrences: a line holding the fragment twice adds 1.
    size_t n = 0;
    for (const std::string& line : Lines())
        n += line.find(fragment) != std::string::npos;
    return n;
}

std::string LogCapture::All() const
{
    std::string all;
    for (const std::string& line : Lines())
        all += line + "\n";
    return all;
}
} // namespace testsupport
