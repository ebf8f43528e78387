// The "clf" parser matching one entry against the compiled format.
#include "common/parsers/CLFParser.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/parsers/TimestampRecognizer.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

using boost::string_ref;
namespace pt = boost::posix_time;

namespace
{
// Both a space and a tab count as blanks; these are what a literal step with skipBlanks passes
// over.
inline bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Invalid UTF-8 is replaced rather than rejected, so a report can always be built from raw entry
// bytes.
std::wstring Wide(const std::string& utf8) { return misc::Utf8ToWide(utf8, misc::InvalidUtf8::Replace); }

// Text as the debug records echo it, on one line.
std::wstring Echo(string_ref text) { return EchoEntry(text, echo::Clf).shown; }

// Works on a copy and turns CR and LF into visible escapes, so a multi-line text stays on one hint
// line.
std::wstring Echo(const std::wstring& text)
{
    std::wstring shown = text;
    EscapeCarriageReturns(shown);
    return shown;
}

// The echo column of a byte offset of the entry.
int EchoColumn(string_ref entry, size_t bytePos)
{
    return static_cast<int>(EchoEntry(entry, echo::Clf, bytePos).column);
}

// The entry echoed under "Failed to parse the following input:", the hint
// under the byte at pos.
void EchoFailedInput(LogHintStream& s, string_ref entry, size_t pos, const std::wstring& hint)
{
    const EchoedEntry echoed = EchoEntry(entry, echo::Clf, pos);
    // The column handed to WriteFailedInput is one past the echo column of pos.
    WriteFailedInput(s, L"Failed to parse the following input:", echoed.shown, static_cast<int>(echoed.column) + 1,
                     hint);
}

// Digits as a signed 64-bit number; past its range the largest value.
int64_t SaturatingNumber(string_ref digits)
{
    // Expects only digits, as ReadNumber yields for anything but "-".
    const int64_t max = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    for (char c : digits) {
        const int d = c - '0';
        // This test keeps value * 10 + d within range. Example: "9223372036854775808" reaches
        // value 922337203685477580 with d = 8, which exceeds (max - 8) / 10 = 922337203685477579,
        // so max is returned instead of overflowing.
        if (value > (max - d) / 10)
            return max;
        value = value * 10 + d;
    }
    return value;
}

// A number field: "-" stays text, digits become an integer.
void AddNumberField(ParsedFieldList& fields, const std::string& name, string_ref value)
{
    // value is never empty here because DoParse rejects empty values first; a lone "-" keeps only
    // its raw text with no typed value.
    if (value[0] == '-')
        fields.emplace_back(name, Value(), value);
    else
        fields.emplace_back(name, Value(SaturatingNumber(value)), value);
}

// A field whose text is URL-decoded when it holds "%" sequences.
void AddDecodedField(ParsedFieldList& fields, const std::string& name, string_ref value)
{
    // A decoded value is stored only when a "%" is present and UrlDecode turned at least one
    // sequence into a byte; otherwise only the raw text is kept.
    std::string decoded;
    if (value.find('%') != string_ref::npos && UrlDecode(value, decoded))
        fields.emplace_back(name, Value(std::move(decoded)), value);
    else
        fields.emplace_back(name, Value(), value);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Any other character gives -1, which makes UrlDecode keep the "%" sequence as written.
    return -1;
}

// The request methods ParseRequestLine accepts; the comparison is exact, so "get" is rejected.
const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "OPTIONS", "CONNECT", "PATCH"};
} // namespace

// ---- helpers ----

bool UrlDecode(string_ref text, std::string& out)
{
    out.clear();
    out.reserve(text.size());
    bool decoded = false;
    bool highBytes = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both hex digits must lie inside the text, so a "%" among the last two bytes is copied
        // unchanged. Example: "a%41%zz" becomes "aA%zz" and the result is true.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = HexDigit(text[i + 1]);
            const int lo = HexDigit(text[i + 2]);
            // Anything but two hexadecimal digits, and a zero byte, stay as
            // written.
            if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
                const int byte = hi * 16 + lo;
                out.push_back(static_cast<char>(byte));
                // High bytes are tracked so that the UTF-8 check below runs only when the result
                // can hold non-ASCII text.
                highBytes = highBytes || byte >= 0x80;
                decoded = true;
                i += 2;
                continue;
            }
        }
        out.push_back(c);
        highBytes = highBytes || static_cast<unsigned char>(c) >= 0x80;
    }
    // Only when a prefix of the result is not valid UTF-8 is it rebuilt, with invalid sequences
    // repaired into U+FFFD.
    if (highBytes && misc::ValidUtf8Prefix(out.data(), out.size()) != out.size()) {
        std::string valid;
        valid.reserve(out.size() + 8);
        misc::AppendRepairedUtf8(valid, out.data(), out.size());
        out.swap(valid);
    }
    return decoded;
}

size_t CountLineBreaks(string_ref text)
{
    size_t count = 0;
    for (char c : text) {
        // A CRLF pair counts as two.
        if (c == '\r' || c == '\n')
            ++count;
    }
    return count;
}

void EscapeCarriageReturns(std::wstring& text)
{
    // Returns early so that text without line breaks is not copied.
    if (text.find_first_of(L"\r\n") == std::wstring::npos)
        return;
    std::wstring out;
    out.reserve(text.size() + 8);
    for (wchar_t c : text) {
        if (c == L'\r')
            out += L"\\r";
        else if (c == L'\n')
            out += L"\\n";
        else
            out.push_back(c);
    }
    text.swap(out);
}

// ---- readers ----

size_t CLFParser::ReadUntil(string_ref rest, string_ref& value, char delimiter)
{
    if (rest.empty())
        throw std::runtime_error("Incomplete log received. Cannot continue parsing process.");
    // Without the delimiter the whole rest is the value; a rest that starts with the delimiter
    // gives an empty value and length 0, which callers must check.
    const size_t end = rest.find(delimiter);
    value = end == string_ref::npos ? rest : rest.substr(0, end);
    return value.size();
}

size_t CLFParser::ReadNumber(string_ref rest, string_ref& value)
{
    if (rest.empty())
        throw std::runtime_error("Incomplete log received. Cannot continue parsing process.");
    size_t len = 0;
    // A leading "-" is read as a one-byte value even when more text follows. Otherwise the leading
    // digits are read, so "404 12" gives "404" and 3, and a non-digit first byte gives length 0.
    if (rest[0] == '-') {
        len = 1;
    } else {
        while (len < rest.size() && IsDigit(rest[len]))
            ++len;
    }
    value = rest.substr(0, len);
    return len;
}

size_t CLFParser::ReadUrl(string_ref rest, string_ref& value, char stop)
{
    size_t len = 0;
    // Unlike ReadUntil this never throws; it stops at "?" so that the query stays unread for a
    // following query step.
    while (len < rest.size() && rest[len] != '?' && rest[len] != stop)
        ++len;
    value = rest.substr(0, len);
    return len;
}

size_t CLFParser::ParseRequestLine(string_ref rest, string_ref& value, char end)
{
    if (rest.empty())
        throw std::runtime_error("Invalid log. Request is empty.");
    // A request that is empty before the end character gives an empty value and consumes nothing.
    if (rest[0] == end) {
        value = rest.substr(0, 0);
        return 0;
    }
    // "-" is accepted as a request placeholder only when the end character or the end of the entry
    // follows it.
    if (rest[0] == '-' && (rest.size() == 1 || rest[1] == end)) {
        value = rest.substr(0, 1);
        return 1;
    }
    const size_t methodEnd = rest.find(' ');
    if (methodEnd == string_ref::npos)
        throw std::runtime_error("Invalid log. Request format is wrong.");
    const string_ref method = rest.substr(0, methodEnd);
    bool known = false;
    for (const char* m : kMethods) {
        if (method == m) {
            known = true;
            break;
        }
    }
    if (!known)
        throw std::runtime_error("Cannot parse the request. Invalid method specified in the request.");
    // The URL runs to the next space, and at least one byte (the protocol) must follow that space.
    const size_t urlEnd = FindByte(rest, ' ', methodEnd + 1);
    if (urlEnd == string_ref::npos || urlEnd + 1 >= rest.size())
        throw std::runtime_error("Invalid log. Request format is wrong.");
    // Example: rest `GET /a HTTP/1.1" 200` with end '"' finds the spaces at 3 and 6 and the quote
    // at 15, so the value is "GET /a HTTP/1.1" and 15 is returned, with the quote left for the
    // next literal step.
    const size_t close = FindByte(rest, end, urlEnd + 1);
    if (close != string_ref::npos) {
        value = rest.substr(0, close);
    } else {
        // A missing closing double quote fails; with any other end character the request runs to
        // the end of the entry.
        if (end == '"')
            throw std::runtime_error("Invalid log format. Cannot find closing double quote character of the request.");
        value = rest;
    }
    return value.size();
}

pt::ptime CLFParser::ParseBracketedTimestamp(string_ref& rest, std::string* error, size_t* position) const
{
    if (rest.empty()) {
        if (error)
            *error = "Invalid log.";
        return pt::ptime(pt::not_a_date_time);
    }
    // Without a '[' the time is read directly, with no closing bracket required.
    if (rest[0] != '[')
        return ParseTimestamp(rest, error, position);
    rest.remove_prefix(1);
    if (rest.empty()) {
        if (error)
            *error = "Invalid log. No timestamp after '[' character in the log.";
        return pt::ptime(pt::not_a_date_time);
    }
    const pt::ptime time = ParseTimestamp(rest, error, position);
    // After a failure rest has already moved past '[' and any bytes read, which DoParse uses to
    // place the hint.
    if (time.is_not_a_date_time())
        return time;
    if (rest.empty() || rest[0] != ']') {
        if (error)
            *error = "No closing ']' character for the timestamp.";
        return pt::ptime(pt::not_a_date_time);
    }
    rest.remove_prefix(1);
    return time;
}

pt::ptime CLFParser::ParseTimestamp(string_ref& rest, std::string* error, size_t* position) const
{
    switch (_timestampKind) {
    case Format:
        return _timestamp.Parse(rest, error, position);
    case EpochMilliseconds:
    case EpochMicroseconds: {
        const bool millis = _timestampKind == EpochMilliseconds;
        const size_t want = millis ? 13 : 16;
        size_t len = 0;
        int64_t count = 0;
        // At most want digits are read, and rest advances past them even when there are too few.
        // Example: "1500000000000" in milliseconds is 1500000000000 * 1000 microseconds after the
        // epoch.
        while (len < want && len < rest.size() && IsDigit(rest[len]))
            count = count * 10 + (rest[len++] - '0');
        rest.remove_prefix(len);
        if (len != want) {
            if (error) {
                *error = millis ? "Failed to parse time represented in milliseconds."
                                : "Failed to parse time represented in microseconds.";
            }
            return pt::ptime(pt::not_a_date_time);
        }
        static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
        return epoch + pt::microseconds(millis ? count * 1000 : count);
    }
    case Detect:
    default: {
        const pt::ptime time = TimestampDetector().Detect(rest);
        if (time.is_not_a_date_time() && error)
            *error = "Cannot parse timestamp";
        return time;
    }
    }
}

// ---- matching ----

struct CLFParser::Match
{
    // Only one LF and a CR before it are removed, so inner line breaks remain part of the entry.
    string_ref entry; // without its final line break
    size_t pos = 0;   // the first unread byte
    size_t step = 0;  // the step being matched
};

ParsedFieldList CLFParser::DoParse(string_ref input) const
{
    ParsedFieldList fields;
    // An empty input yields an empty list, which is the same result as a failed match.
    if (input.empty())
        return fields;
    string_ref entry = input;
    // Only one final line break is stripped, so a ReportLeftover check sees any other trailing
    // bytes.
    if (entry.back() == '\n') {
        entry.remove_suffix(1);
        if (!entry.empty() && entry.back() == '\r')
            entry.remove_suffix(1);
    }

    Match m;
    m.entry = entry;
    const size_t count = _steps.size();
    try {
        for (; m.step < count; ++m.step) {
            const Step& step = _steps[m.step];
            if (step.kind == Step::Literal) {
                // A literal fails at the end of the entry as well as on a different byte.
                if (m.pos >= entry.size() || entry[m.pos] != step.letter) {
                    if (_debug)
                        ReportMismatch(m);
                    return ParsedFieldList();
                }
                ++m.pos;
                if (step.skipBlanks) {
                    while (m.pos < entry.size() && IsBlankOrTab(entry[m.pos]))
                        ++m.pos;
                }
                continue;
            }

            const string_ref rest = entry.substr(m.pos);
            string_ref value;
            switch (step.kind) {
            // An empty rest makes ReadUntil throw, and that is reported by the catch below.
            case Step::Skip:
                m.pos += ReadUntil(rest, value, step.delimiter);
                break;
            // Matching ends here, so any steps after the message are never checked; an empty rest
            // succeeds with no field.
            case Step::Message:
                if (!rest.empty())
                    fields.emplace_back(step.name, Value(), rest);
                return fields;
            case Step::Field:
            case Step::Text:
            case Step::Url:
            case Step::Port:
            case Step::Number: {
                size_t len = 0;
                if (step.kind == Step::Url)
                    len = ReadUrl(rest, value, step.delimiter);
                else if (step.kind == Step::Port || step.kind == Step::Number)
                    len = ReadNumber(rest, value);
                else
                    len = ReadUntil(rest, value, step.delimiter);
                // Every value read in this branch must be non-empty, so for example a number
                // position holding a letter fails the entry.
                if (value.empty()) {
                    if (_debug)
                        ReportEmptyValue(m, step.letter);
                    return ParsedFieldList();
                }
                m.pos += len;
                if (step.kind == Step::Port || step.kind == Step::Number)
                    AddNumberField(fields, step.name, value);
                else
                    fields.emplace_back(step.name, Value(), value);
                break;
            }
            case Step::Query:
                // The query is optional: when "?" is not next, nothing is consumed and no field is
                // added. The stored value begins with the "?".
                if (!rest.empty() && rest[0] == '?') {
                    m.pos += ReadUntil(rest, value, step.delimiter);
                    AddDecodedField(fields, step.name, value);
                }
                break;
            case Step::Request:
                m.pos += ParseRequestLine(rest, value, step.delimiter);
                // An empty request adds no field, while "-" is added as text.
                if (!value.empty())
                    AddDecodedField(fields, step.name, value);
                break;
            case Step::Time: {
                string_ref unread = rest;
                std::string error;
                size_t formatPosition = 0;
                const pt::ptime time = ParseBracketedTimestamp(unread, &error, &formatPosition);
                // The position follows rest even on failure, so the timestamp hint points at the
                // place where reading stopped.
                m.pos = static_cast<size_t>(unread.data() - entry.data());
                if (time.is_not_a_date_time()) {
                    if (_debug)
                        ReportTimestamp(m, error, formatPosition);
                    return ParsedFieldList();
                }
                // The time is stored without the raw text of the entry.
                fields.emplace_back(step.name, Value(time));
                break;
            }
            case Step::Literal:
                break;
            }
            // Leftover bytes after the last step are only reported, and the entry is still
            // accepted. A literal last step skips this check through the continue above.
            if (m.step + 1 == count && m.pos < entry.size() && _debug)
                ReportLeftover(m);
        }
    } catch (const std::runtime_error& e) {
        // m.step still names the step whose reader threw, so its letter identifies the directive.
        if (_debug)
            ReportReaderError(m, _steps[m.step].letter, e.what());
        return ParsedFieldList();
    }
    return fields;
}

// ---- debug records ----

void CLFParser::ReportMismatch(const Match& m) const
{
    const std::string rest = CompiledText(m.step);
    const size_t next = rest.find('%');
    // What was expected is the compiled format from the failing step up to its next directive, or
    // the first 32 bytes when no directive remains.
    const std::string expected = next == std::string::npos ? rest.substr(0, 32) : rest.substr(0, next);
    std::wstring found = L"end of log";
    if (m.pos < m.entry.size()) {
        uint32_t cp = 0;
        const char* p = m.entry.data() + m.pos;
        // The whole UTF-8 sequence at pos is echoed so that a multi-byte character is not split; a
        // zero-length decode falls back to one byte.
        size_t len = misc::DecodeUtf8Sequence(p, m.entry.data() + m.entry.size(), cp);
        found = Echo(m.entry.substr(m.pos, len == 0 ? 1 : len));
    }
    LogHintStream s;
    s << L"Parser '" << _name << L"' error:";
    EchoFailedInput(s, m.entry, m.pos,
                    L"character sequence '" + Echo(string_ref(expected)) + L"' was expected but '" + found +
                        L"' encountered instead.");
    s << L"The above input does not match the expected format:";
    Logger::NewHintLine(s);
    Logger::NewHintLine(s);
    s << L"\"" << Echo(_formatText) << L"\"";
    // The format is echoed after an opening quote, so the step's column is shifted by one.
    Logger::PrintHint(s, LogHint{static_cast<int>(_steps[m.step].column) + 1, 0,
                                 L"cannot continue matching starting from here."});
    Logger::NewHintLine(s);
    Logger::NewHintLine(s);
    LOG_SUPPRESSED(::Logger::warng) << s;
}

void CLFParser::ReportEmptyValue(const Match& m, char letter) const
{
    LogHintStream s;
    s << L"Parser '" << _name << L"' error:";
    EchoFailedInput(s, m.entry, m.pos,
                    L"Value was expected to exist in this position for format specifier '" +
                        std::wstring(1, static_cast<wchar_t>(letter)) + L"'. Failed to extract value for the field '" +
                        Wide(SpecifierFieldName(letter)) + L"'");
    LOG_SUPPRESSED(::Logger::warng) << s;
}

void CLFParser::ReportTimestamp(const Match& m, const std::string& error, size_t formatPosition) const
{
    LogHintStream s;
    s << L"Parser '" << _name << L"' error: Failed to extract value for the field 'timestamp':";
    EchoFailedInput(s, m.entry, m.pos, Wide(error));
    // Only the configured time format has a format position to point at; the detected and epoch
    // kinds report just the error text.
    if (_timestampKind == Format) {
        // The format as it is matched, composites expanded.
        const std::string& timeFormat = _timestamp.GetFormat();
        s << L"Timestamp of the above input does not match the expected timestamp format: ";
        Logger::NewHintLine(s);
        Logger::NewHintLine(s);
        s << Echo(string_ref(timeFormat));
        // formatPosition is a byte offset into the time format, turned into an echo column the
        // same way as entry offsets.
        Logger::PrintHint(s, LogHint{EchoColumn(timeFormat, formatPosition), 0,
                                     L"cannot continue matching starting from here."});
        Logger::NewHintLine(s);
        Logger::NewHintLine(s);
    }
    LOG_SUPPRESSED(::Logger::warng) << s;
}

void CLFParser::ReportReaderError(const Match& m, char letter, const std::string& what) const
{
    LogHintStream s;
    s << Wide(what);
    Logger::NewHintLine(s);
    s << Echo(m.entry);
    // The hint sits under the start of the value that failed to be read, because m.pos has not yet
    // moved past it.
    Logger::PrintHint(s, LogHint{EchoColumn(m.entry, m.pos), 0,
                                 L" Inconsistent data is detected for the format specifier '" +
                                     std::wstring(1, static_cast<wchar_t>(letter)) +
                                     L"'. Failed to extract value for the field '" +
                                     Wide(SpecifierFieldName(letter)) + L"'"});
    LOG_SUPPRESSED(::Logger::warng) << s;
}

void CLFParser::ReportLeftover(const Match& m) const
{
    LogHintStream s;
    s << L"Parser '" << _name
      << L"' could not completely parse the log. Log entry contains more fields than specified in the format:\t\""
      << Echo(_formatText) << L"\"";
    Logger::NewHintLine(s);
    s << Echo(m.entry);
    // m.pos is the first byte that no step consumed.
    Logger::PrintHint(s, LogHint{EchoColumn(m.entry, m.pos), 0,
                                 L"This part of log did not pass through the defined format."});
    LOG_SUPPRESSED(::Logger::warng) << s;
}
