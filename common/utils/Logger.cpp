// Minimal logger core; the file sink, suppression and hints are filled in by
// the logging work.
#include "common/utils/Logger.h"

#include <boost/log/core.hpp>

std::atomic<int> Logger::sDebugLevel{0};

Logger::LoggerType& Logger::Get()
{
    static LoggerType logger;
    return logger;
}

void Logger::Init(const std::string&, const std::wstring&) {}

void Logger::SetDebugLevel(int level) { sDebugLevel.store(level); }

void Logger::Shutdown() {}

std::string Logger::SourcePrefix(const char* file, int line)
{
    std::string f(file ? file : "");
    size_t slash = f.rfind('/');
    std::string base = slash == std::string::npos ? f : f.substr(slash + 1);
    size_t dot = base.find('.');
    if (dot != std::string::npos)
        base.resize(dot);
    std::string lineText = std::to_string(line);
    long keep = 18 - static_cast<long>(lineText.size());
    if (keep < 0)
        keep = 0;
    if (base.size() > static_cast<size_t>(keep))
        base.resize(static_cast<size_t>(keep));
    std::string out = base + ":" + lineText;
    if (out.size() <= 18)
        out.resize(19, ' ');
    return out + "| ";
}
