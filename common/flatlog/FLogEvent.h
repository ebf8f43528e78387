// The event made for one entry of a log file.
#pragma once

#include <list>
#include <string>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/core/Event.h"

// The syslog-message form of a file-log event.
struct SyslogRecord
{
    int facility = 0;
    int severity = 0;
    boost::posix_time::ptime time;
    std::string hostname; // 8-bit
    std::string appname;  // 8-bit
    std::string text;
    std::list<std::pair<std::string, std::string>> fields; // name, value text
    bool raw = false;
};

class FLogEvent : public Event
{
public:
    // The attribute holding the path of the log file.
    inline static const UTF8String FilepathField{"filepath"};
    inline static const UTF8String RawSyslogField{"+rawsyslog"};

    // At debug level 2: one record, prefix + " EventId=" + id.
    void Describe(const wchar_t* prefix) const override;
    EventTypeId GetType() const override;
    void ConvertToSyslogMsg(SyslogRecord& msg) const override;
    Ptr Clone() const override;
};
