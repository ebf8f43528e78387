/*
 * Gives the file-log event its debug line, type id, copying and conversion to a syslog record.
 * ConvertToSyslogMsg visits every attribute: the timestamp, host and application names fill header
 * fields, names starting with "+" are internal and dropped except for the raw flag, and every
 * other attribute becomes a field taken from its value or from a slice of the event text.
 */
#include "common/flatlog/FLogEvent.h"

#include "common/utils/Logger.h"

void FLogEvent::Describe(const wchar_t* prefix) const
{
    LOG_DEBUG2 << (prefix ? prefix : L"") << L" EventId=" << _id;
}

EventTypeId FLogEvent::GetType() const
{
    return FLogEventType;
}

Event::Ptr FLogEvent::Clone() const
{
    auto copy = std::make_shared<FLogEvent>(*this);
    // The copy keeps every attribute and the text but has id 0 rather than the source's id.
    copy->_id = 0;
    return copy;
}

void FLogEvent::ConvertToSyslogMsg(SyslogRecord& msg) const
{
    // Every event gets the same facility and severity; no attribute changes them.
    msg.facility = 1;
    msg.severity = 6;
    msg.text = _text;
    ForEachAttribute([&](const UTF8String& name, const Attribute& attribute) {
        if (name == TimestampField) {
            msg.time = attribute.value.ToTime();
        } else if (name == HostnameField) {
            msg.hostname = ValueToNarrowString(attribute.value);
        } else if (name == AppnameField) {
            msg.appname = ValueToNarrowString(attribute.value);
        } else if (!name.empty() && name[0] == '+') {
            if (name == RawSyslogField)
                msg.raw = attribute.value == Value(int64_t(1));
        } else {
            std::string text;
            if (!attribute.value.IsEmpty()) {
                text = ValueToUtf8String(attribute.value);
            } else if (attribute.length != 0 && attribute.start != Attribute::NoSlice &&
                       static_cast<size_t>(attribute.start) + attribute.length <= _text.size()) {
                text = _text.substr(attribute.start, attribute.length);
            }
            msg.fields.emplace_back(name, std::move(text));
        }
    });
}
