// Collects the records written through the process-wide logger while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>

#include "common/utils/Logger.h"

class LogCapture
{
public:
    struct Record
    {
        Logger::SeverityLevel severity;
        std::wstring text; // without the source prefix
    };

    LogCapture()
    {
        // Logger::Get() is called before the core is touched, so the logger exists before this
        // sink is attached.
        Logger::Get();
        _backend = boost::make_shared<Backend>();
        _sink = boost::make_shared<Sink>(_backend);
        auto core = boost::log::core::get();
        core->add_sink(_sink);
        // Turns logging on for the whole process while the capture lives.
        core->set_logging_enabled(true);
    }

    ~LogCapture()
    {
        auto core = boost::log::core::get();
        core->remove_sink(_sink);
        // Turns logging off for the whole process on destruction, whatever its earlier state, so a
        // capture made afterwards must enable it again, as the constructor does.
        core->set_logging_enabled(false);
    }

    // Returns a copy taken under the lock, so callers can iterate while consume keeps appending.
    std::vector<Record> Records() const
    {
        std::lock_guard<std::mutex> lock(_backend->mutex);
        return _backend->records;
    }

    // The texts of the records of one severity, in order.
    std::vector<std::wstring> Texts(Logger::SeverityLevel severity) const
    {
        std::vector<std::wstring> out;
        for (const Record& r : Records()) {
            if (r.severity == severity)
                out.push_back(r.text);
        }
        return out;
    }

    std::vector<std::wstring> AllTexts() const
    {
        std::vector<std::wstring> out;
        for (const Record& r : Records())
            out.push_back(r.text);
        return out;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(_backend->mutex);
        _backend->records.clear();
    }

private:
    struct Backend : boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding>
    {
        void consume(const boost::log::record_view& rec)
        {
            // A record without a Severity attribute is filed as trace; one without a Message gets
            // empty text.
            Record r{Logger::trace, L""};
            if (auto sev = boost::log::extract<Logger::SeverityLevel>("Severity", rec))
                r.severity = *sev;
            if (auto msg = boost::log::extract<std::wstring>("Message", rec))
                r.text = *msg;
            // The source prefix is 21 characters: "<file>:<line>" padded, then "| ".
            size_t bar = r.text.find(L"| ");
            // The prefix is cut only when "| " appears within the first 21 characters, so a "| "
            // later in the message body is kept.
            if (bar != std::wstring::npos && bar < 21)
                r.text.erase(0, bar + 2);
            std::lock_guard<std::mutex> lock(mutex);
            records.push_back(std::move(r));
        }

        // Guards records between consume on the logging side and the readers.
        mutable std::mutex mutex;
        std::vector<Record> records;
    };
    using Sink = boost::log::sinks::synchronous_sink<Backend>;

    boost::shared_ptr<Backend> _backend;
    boost::shared_ptr<Sink> _sink;
};
