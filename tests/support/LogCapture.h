// Collects the records written through the process-wide logger while it lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/utils/Logger.h"

namespace testsupport
{
// Works with or without a log file (see LogFolder); several may live at once.
class LogCapture
{
public:
    struct Record
    {
        Logger::SeverityLevel severity;
        std::wstring text;    // the message after its source prefix
        std::wstring message; // the whole message, source prefix included
    };

    LogCapture();
    // Also sets the debug level for its life (back to 0 at the end).
    explicit LogCapture(int debugLevel);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> Records() const;
    // The texts of the records of one severity, in order.
    std::vector<std::wstring> Texts(Logger::SeverityLevel severity) const;
    std::vector<std::wstring> AllTexts() const;
    // Records whose text contains the fragment.
    std::vector<Record> Find(const std::wstring& fragment) const;
    // A record of this severity with exactly this text.
    bool Has(Logger::SeverityLevel severity, const std::wstring& text) const;
    void Clear();

    // The records as UTF-8 lines "<severity name> <whole message>".
    std::vector<std::string> Lines() const;
    // Lines that contain the fragment.
    size_t Count(const std::string& fragment) const;
    bool Has(const std::string& fragment) const { return Count(fragment) > 0; }
    // Every line, each ended by "\n".
    std::string All() const;

private:
    struct Sink;
    std::shared_ptr<Sink> _sink;
    bool _resetDebugLevel = false;
};
} // namespace testsupport
