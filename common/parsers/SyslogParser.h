// The "syslog" parser: the header of a syslog message in the RFC 5424 layout
// ("<PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID STRUCTURED-DATA MSG") or
// the BSD layout of RFC 3164 ("<PRI>TIMESTAMP HOSTNAME TAG: MSG", the
// "<PRI>" optional).
#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/utility/string_ref.hpp>

#include "common/parsers/BaseParser.h"
#include "common/parsers/KVParser.h"
#include "common/parsers/TimestampRecognizer.h"

// The greatest length in bytes of header field 0 (HOSTNAME), 1 (APP-NAME),
// 2 (PROCID) or 3 (MSGID); -1 for any other index.
int SyslogHeaderFieldLimit(int index);

class SyslogParser : public FieldParser
{
public:
    SyslogParser();
    // Copies every option; the message decoder object is shared.
    SyslogParser(const SyslogParser& other) = default;
    SyslogParser& operator=(const SyslogParser&) = delete;

    BaseParser::Ptr Clone() const override;
    // The common options, then "message_decoder" (a parser name) and
    // "extract_sd" ("yes" or "no", any case).
    void Configure(Configurator& configurator) override;
    void CheckRequiredOptions() const override {}
    // "timestamp", "pri_facility", "pri_severity", (RFC 5424:) "procid",
    // "msgid", the structured-data parameters, then "appname" and the message
    // decoder's fields. A header that cannot be read gives no fields.
    ParsedFieldList DoParse(boost::string_ref input) const override;

    // The steps of DoParse; each advances the cursor over what it read.
    bool ParsePrival(boost::string_ref input, boost::string_ref& cursor, int64_t& facility, int64_t& severity,
                     bool& version, std::string& error) const;
    bool ParseTimestamp(boost::string_ref input, boost::string_ref& cursor, boost::posix_time::ptime& time) const;
    bool ParseHeaderField(boost::string_ref input, boost::string_ref& cursor, int index,
                          boost::string_ref* field) const;
    bool ParseStructuredData(boost::string_ref input, boost::string_ref& cursor, ParsedFieldList& fields) const;

    const BaseParser::Ptr& GetMessageDecoder() const { return _messageDecoder; }
    bool IsExtractingStructuredData() const { return _extractStructuredData; }

private:
    BaseParser::Ptr _messageDecoder;
    bool _extractStructuredData = false;
    KVParser _structuredDataParser;
    TimestampDetector _timestampDetector;
};
