// Helpers shared by the transport tests: the logger in a temporary folder
// with its records collected, events of an exact JSON length, files that hold
// a text. The captures and waits themselves are those of tests/support.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <rapidjson/document.h>

#include "common/cfapi/CFApiTransportBase.h"
#include "common/core/Event.h"
#include "common/utils/EventStats.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogFolder.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

namespace transport_test
{

// The agent id the importer's sender is made with.
const wchar_t* const kAgentName = L"SupportBundleImporter";

using testsupport::ConsoleCapture;
using testsupport::WaitUntil;

// Starts the logger in a temporary folder and collects the records; the debug
// level is 1 unless told otherwise.
class LogCapture : private testsupport::LogFolder, public testsupport::LogCapture
{
public:
    explicit LogCapture(int debugLevel = 1) : testsupport::LogCapture(debugLevel) {}
    using testsupport::LogFolder::Folder;
};

// An event whose JSON text is {"id":N,"text":"xx..."} of exactly jsonLength bytes.
class SizedEvent : public Event
{
public:
    explicit SizedEvent(size_t jsonLength) : _jsonLength(jsonLength) {}
    void ConvertToJsonMsg(rapidjson::Document& doc) const override
    {
        std::string head = "{\"id\":" + std::to_string(GetId()) + ",\"text\":\"";
        size_t fixed = head.size() + 2;
        std::string text(_jsonLength > fixed ? _jsonLength - fixed : 0, 'x');
        if (!_marker.empty() && text.size() >= _marker.size())
            text.replace(0, _marker.size(), _marker);
        doc.SetObject();
        doc.AddMember("id", rapidjson::Value(static_cast<int64_t>(GetId())), doc.GetAllocator());
        doc.AddMember("text", rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()),
                                                doc.GetAllocator()),
                      doc.GetAllocator());
    }
    void Describe(const wchar_t*) const override {}
    void SetMarker(const std::string& marker) { _marker = marker; }

private:
    size_t _jsonLength;
    std::string _marker;
};

// The number of events the stats count as sent.
inline uint64_t SentCount(EventStats& stats)
{
    boost::posix_time::ptime start;
    uint64_t sent = 0, dropped = 0;
    double rate = 0;
    stats.GetSentStats(start, sent, dropped, rate);
    return sent;
}

// The whole file as bytes; "" when it cannot be read.
inline std::string ReadFileText(const std::string& path)
{
    return testsupport::ReadFile(path);
}

// Every regular file under folder whose content contains text.
inline std::vector<std::string> FilesContaining(const std::string& folder, const std::string& text)
{
    std::vector<std::string> found;
    boost::system::error_code ec;
    if (!boost::filesystem::exists(folder, ec))
        return found;
    for (boost::filesystem::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec))
    {
        if (ec)
            break;
        if (boost::filesystem::is_regular_file(it->path(), ec) &&
            ReadFileText(it->path().string()).find(text) != std::string::npos)
            found.push_back(it->path().string());
    }
    return found;
}
} // namespace transport_test
