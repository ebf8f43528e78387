// Helpers shared by the transport tests: log and console capture, events of
// an exact JSON length.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/make_shared.hpp>
#include <rapidjson/document.h>

#include "common/core/Event.h"
#include "common/utils/Console.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

namespace transport_test
{
// Collects the text of every log record (severity name, message, suffix).
class RecordCollector : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding>
{
public:
    void consume(const boost::log::record_view& rec)
    {
        std::wstring line;
        if (auto sev = boost::log::extract<Logger::SeverityLevel>("Severity", rec))
            line += misc::Utf8ToWide(Logger::SeverityName(*sev)) + L" ";
        if (auto msg = boost::log::extract<std::wstring>("Message", rec))
            line += *msg;
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back(misc::WideToUtf8(line));
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _lines;
};

// Starts the logger in a temporary folder and collects the records.
class LogCapture
{
public:
    explicit LogCapture(int debugLevel = 1)
    {
        _folder = (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("twlog-%%%%-%%%%"))
                      .string();
        Logger::Init(_folder, L"tidewarden-importer");
        Logger::SetDebugLevel(debugLevel);
        _collector = boost::make_shared<RecordCollector>();
        _sink = boost::make_shared<Sink>(_collector);
        boost::log::core::get()->add_sink(_sink);
    }
    ~LogCapture()
    {
        boost::log::core::get()->remove_sink(_sink);
        Logger::SetDebugLevel(0);
        Logger::Shutdown();
        boost::system::error_code ec;
        boost::filesystem::remove_all(_folder, ec);
    }
    std::vector<std::string> Lines() { return _collector->Lines(); }
    size_t Count(const std::string& text)
    {
        size_t n = 0;
        for (const auto& l : Lines())
            n += l.find(text) != std::string::npos;
        return n;
    }
    bool Has(const std::string& text) { return Count(text) > 0; }
    std::string All()
    {
        std::string all;
        for (const auto& l : Lines())
            all += l + "\n";
        return all;
    }
    const std::string& Folder() const { return _folder; }

private:
    using Sink = boost::log::sinks::synchronous_sink<RecordCollector>;
    std::string _folder;
    boost::shared_ptr<RecordCollector> _collector;
    boost::shared_ptr<Sink> _sink;
};

// Redirects the console into a string.
class ConsoleCapture
{
public:
    ConsoleCapture() { ConsoleSetOutput(&_out); }
    ~ConsoleCapture() { ConsoleSetOutput(nullptr); }
    std::string Text()
    {
        ConsoleFlush();
        return _out.str();
    }

private:
    std::ostringstream _out;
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

// Waits (bounded) until pred holds.
template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 5000)
{
    for (int waited = 0; waited < timeoutMs; waited += 10)
    {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

inline std::string ReadFileText(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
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
