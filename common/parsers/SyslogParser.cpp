/*
 * Reads a syslog header step by step: an optional "<PRI>" with a version marker, a timestamp or
 * "-", HOSTNAME and APP-NAME. For version 1 entries it also reads PROCID, MSGID and structured
 * data. Every step advances one string_ref cursor over the input, and a failed step gives no
 * fields at all. Structured data elements go to the inner _structuredDataParser set up in the
 * constructor. Whatever follows the header goes to the optional message_decoder.
 */
#include "common/parsers/SyslogParser.h"

#include <memory>

#include "common/core/Event.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

using boost::string_ref;
namespace pt = boost::posix_time;

namespace
{
// Written in the backslash-escaped delimiter notation, where \s stands for a space.
const wchar_t kStructuredDataDelimiters[] = L"\\s\\r\\n\\t,;";

struct HeaderField
{
    const char* name;
    int limit;
    const char* ends;
};

// Indexed 0 to 3 by ParseHeaderField and SyslogHeaderFieldLimit, so the order matters. limit is
// the longest allowed field in bytes, and ends lists the characters that end the field.
const HeaderField kHeaderFields[] = {
    {"HOSTNAME", 255, " "},
    {"APP-NAME", 48, ":[ "},
    {"PROCID", 128, " "},
    {"MSGID", 32, " "},
};

// Entries this short cannot hold a header.
constexpr size_t kMinInputLength = 12;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t Offset(string_ref input, string_ref cursor) { return static_cast<size_t>(cursor.data() - input.data()); }

// The warning of a header that cannot be read, the input echoed with a hint
// under the byte position.
std::wstring ReportText(const std::wstring& parserName, string_ref input, size_t position, const std::string& message)
{
    const EchoedEntry echoed = EchoEntry(input, echo::Syslog, position);
    LogHintStream stream;
    stream << L"Parser '" << parserName << L"' error:";
    WriteFailedInput(stream, L"Failed to parse the following input:", echoed.shown, static_cast<int>(echoed.column),
                     misc::Utf8ToWide(message, misc::InvalidUtf8::Drop));
    return stream.str();
}
} // namespace

// Any index outside 0 to 3 gives -1.
int SyslogHeaderFieldLimit(int index)
{
    if (index < 0 || index > 3)
        return -1;
    return kHeaderFields[index].limit;
}

SyslogParser::SyslogParser()
{
    _structuredDataParser.SetDelimiters(kStructuredDataDelimiters);
    _structuredDataParser.SetAllFields(true);
}

BaseParser::Ptr SyslogParser::Clone() const { return std::make_shared<SyslogParser>(*this); }

void SyslogParser::Configure(Configurator& configurator)
{
    FieldParser::Configure(configurator);

    std::wstring value;
    if (configurator.GetOption(L"message_decoder", value)) {
        const std::wstring name = misc::TrimBlanks(value);
        if (name.empty())
            throw ConfigError(L"Invalid ", L"message_decoder", " empty value is not allowed.");
        _messageDecoder = configurator.GetParser(name);
    }

    value.clear();
    if (configurator.GetOption(L"extract_sd", value)) {
        const std::wstring trimmed = misc::TrimBlanks(value);
        if (trimmed.empty())
            throw ConfigError(L"Invalid ", L"extract_sd", " empty value is not allowed.");
        const std::wstring lower = misc::ToLower(trimmed);
        if (lower == L"yes") {
            _extractStructuredData = true;
        } else if (lower == L"no") {
            _extractStructuredData = false;
        } else {
            throw ConfigError(L"Error in ", L"extract_sd",
                              "Invalid value '" + misc::WideToUtf8(trimmed) +
                                  "' specified in the configuration. Only 'yes' and 'no' values are supported.");
        }
    }
}

// Returns false without moving the cursor when there is no '<'. DoParse uses that to tell a
// missing PRI from a bad one. Worked example: "<34>1 " reads up to three digits, giving prival 34,
// facility 4, severity 2 and version true, with the cursor after the space.
bool SyslogParser::ParsePrival(string_ref input, string_ref& cursor, int64_t& facility, int64_t& severity,
                               bool& version, std::string& error) const
{
    if (cursor.empty() || cursor[0] != '<')
        return false;
    cursor.remove_prefix(1);
    int prival = 0;
    size_t digits = 0;
    while (digits < 3 && digits < cursor.size() && IsDigit(cursor[digits])) {
        prival = prival * 10 + (cursor[digits] - '0');
        ++digits;
    }
    if (digits == 0) {
        if (_debug)
            error = "Failed to find PRIVAL after '<' character.";
        return false;
    }
    cursor.remove_prefix(digits);
    if (prival >= 192) {
        if (_debug)
            error = "An invalid PRIVAL detected in the log. PRIVAL can be only in range 0-191.";
        return false;
    }
    if (cursor.empty() || cursor[0] != '>') {
        if (_debug)
            error = "Failed to find '>' character after PRIVAL.";
        return false;
    }
    cursor.remove_prefix(1);
    facility = prival / 8;
    severity = prival % 8;
    // After '>' either a single space is skipped, or "1 " marks a version 1 header. Anything else
    // is left for the timestamp step.
    if (!cursor.empty() && cursor[0] == ' ') {
        cursor.remove_prefix(1);
    } else if (cursor.size() >= 2 && cursor[0] == '1' && cursor[1] == ' ') {
        cursor.remove_prefix(2);
        version = true;
    }
    return true;
}

bool SyslogParser::ParseTimestamp(string_ref input, string_ref& cursor, pt::ptime& time) const
{
    // A "-" is the empty timestamp. time stays not_a_date_time, and no timestamp field is emitted
    // later.
    if (!cursor.empty() && cursor[0] == '-') {
        cursor.remove_prefix(1);
        time = pt::ptime(pt::not_a_date_time);
    } else {
        std::string reason;
        time = _timestampDetector.Detect(cursor, _debug ? &reason : nullptr);
        if (time.is_not_a_date_time()) {
            if (_debug) {
                LOG_SUPPRESSED(::Logger::warng) << ReportText(_name, input, Offset(input, cursor), reason);
            }
            return false;
        }
    }
    // A timestamp with nothing after it fails, since the host name must still follow.
    if (cursor.empty())
        return false;
    if (cursor[0] == ' ')
        cursor.remove_prefix(1);
    return true;
}

// end of 0 means an empty field and npos means no terminator; both fail. end also counts the
// field's bytes for the limit check. Since end is not npos, cursor[end] is always the terminator.
bool SyslogParser::ParseHeaderField(string_ref input, string_ref& cursor, int index, string_ref* field) const
{
    const HeaderField& header = kHeaderFields[index];
    size_t end = cursor.find_first_of(header.ends);
    if (end == 0 || end == string_ref::npos) {
        if (_debug) {
            LOG_SUPPRESSED(::Logger::warng) << ReportText(
                _name, input, Offset(input, cursor), std::string("Failed to find ") + header.name + " in the log.");
        }
        return false;
    }
    if (end > static_cast<size_t>(header.limit)) {
        if (_debug) {
            LOG_SUPPRESSED(::Logger::warng) << ReportText(
                _name, input, Offset(input, cursor),
                std::string(header.name) + " detected in the log is too long for Syslog.");
        }
        return false;
    }
    if (field != nullptr)
        *field = cursor.substr(0, end);
    // With a message decoder, a bracketed part after APP-NAME is consumed too. For "app[42]: msg",
    // end goes from 3 to 6, and seven bytes are removed, leaving ": msg" for the decoder.
    if (index == 1 && cursor[end] == '[' && _messageDecoder) {
        const size_t close = cursor.substr(end).find(']');
        if (close != string_ref::npos)
            end += close;
    }
    cursor.remove_prefix(end + 1);
    return true;
}

// Structured data is optional. An empty cursor or any first character other than '-' or '['
// returns true without consuming anything.
bool SyslogParser::ParseStructuredData(string_ref input, string_ref& cursor, ParsedFieldList& fields) const
{
    if (cursor.empty())
        return true;
    if (cursor[0] == '-') {
        if (cursor.size() >= 2 && cursor[1] == ' ')
            cursor.remove_prefix(2);
        return true;
    }
    if (cursor[0] != '[')
        return true;

    size_t start = 0;
    while (true) {
        size_t close = start + 1;
        // A ']' preceded by a backslash does not close the element.
        while (close < cursor.size() && !(cursor[close] == ']' && cursor[close - 1] != '\\'))
            ++close;
        if (close >= cursor.size()) {
            if (_debug) {
                LOG_SUPPRESSED(::Logger::warng)
                    << ReportText(_name, input, Offset(input, cursor),
                                  "Invalid Structured Data detected in the log. Cannot find ']' character.");
            }
            return false;
        }
        if (_extractStructuredData) {
            ParsedFieldList parameters = _structuredDataParser.DoParse(cursor.substr(start + 1, close - start - 1));
            fields.splice(fields.end(), parameters);
        }
        // Adjacent elements such as "[a x=1][b y=2] msg" are read in turn, leaving the cursor at
        // "msg".
        if (close + 1 < cursor.size() && cursor[close + 1] == '[') {
            start = close + 1;
            continue;
        }
        size_t consumed = close + 1;
        if (consumed < cursor.size() && cursor[consumed] == ' ')
            ++consumed;
        cursor.remove_prefix(consumed);
        return true;
    }
}

ParsedFieldList SyslogParser::DoParse(string_ref input) const
{
    ParsedFieldList result;
    // Shorter entries give no fields before any parsing starts.
    if (input.size() < kMinInputLength)
        return result;

    string_ref cursor = input;
    int64_t facility = 0;
    int64_t severity = 0;
    bool version = false;
    std::string error;
    const bool hasPrival = ParsePrival(input, cursor, facility, severity, version, error);
    // A moved cursor means a '<' was seen but the PRI was invalid, so the whole entry is refused.
    // Input without a leading '<' goes on without PRI fields.
    if (!hasPrival && cursor.data() != input.data()) {
        if (_debug) {
            LOG_SUPPRESSED(::Logger::warng) << ReportText(_name, input, 1, error);
        }
        return result;
    }

    pt::ptime time;
    string_ref appName;
    // HOSTNAME is read with a null field, so it is only checked and skipped.
    if (!ParseTimestamp(input, cursor, time) || !ParseHeaderField(input, cursor, 0, nullptr) ||
        !ParseHeaderField(input, cursor, 1, &appName)) {
        return result;
    }

    string_ref procId;
    string_ref msgId;
    ParsedFieldList structuredData;
    if (version) {
        if (!ParseHeaderField(input, cursor, 2, &procId) || !ParseHeaderField(input, cursor, 3, &msgId) ||
            !ParseStructuredData(input, cursor, structuredData)) {
            return result;
        }
    }

    // Fields come out in this order: timestamp, facility, severity, procid, msgid, structured data
    // parameters, appname, then the decoder's fields.
    if (!time.is_not_a_date_time())
        result.emplace_back(Event::TimestampField, Value(time));
    if (hasPrival) {
        result.emplace_back("pri_facility", Value(facility));
        result.emplace_back("pri_severity", Value(severity));
        if (version) {
            result.emplace_back("procid", Value(), procId);
            result.emplace_back("msgid", Value(), msgId);
            if (_extractStructuredData)
                result.splice(result.end(), structuredData);
        }
    }
    result.emplace_back("appname", Value(), appName);

    if (_messageDecoder) {
        // The decoder gets only the text left after the header.
        ParsedFieldList message = _messageDecoder->Parse(cursor, std::string());
        result.splice(result.end(), message);
    }
    return result;
}
