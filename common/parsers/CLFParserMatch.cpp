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
inline bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::wstring Wide(const std::string& utf8) { return misc::Utf8ToWide(utf8, misc::InvalidUtf8::Replace); }

// Text as the debug records echo it, on one line.
std::wstring Echo(string_ref text)
{
    std::wstring shown = ShowEntryText(text, false);
    EscapeCarriageReturns(shown);
    return shown;
}

std::wstring Echo(const std::wstring& text)
{
    std::wstring shown = text;
    EscapeCarriageReturns(shown);
    return shown;
}

// The echo column of a byte offset of the entry.
int EchoColumn(string_ref entry, size_t bytePos)
{
    return static_cast<int>(Echo(entry.substr(0, bytePos)).size());
}

// The entry echoed under "Failed to parse the following input:", the hint
// under the byte at pos.
void EchoFailedInput(LogHintStream& s, string_ref entry, size_t pos, const std::wstring& hint)
{
    WriteFailedInput(s, L"Failed to parse the following input:", Echo(entry), EchoColumn(entry, pos) + 1, hint);
}

// Digits as a signed 64-bit number; past its range the largest value.
int64_t SaturatingNumber(string_ref digits)
{
    const int64_t max = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    for (char c : digits) {
        const int d = c - '0';
        if (value > (max - d) / 10)
            return max;
        value = value * 10 + d;
    }
    return value;
}

// A number field: "-" stays text, digits become an integer.
void AddNumberField(ParsedFieldList& fields, std::string name, string_ref value)
{
    if (value[0] == '-')
        fields.emplace_back(std::move(name), Value(), value);
    else
        fields.emplace_back(std::move(name), Value(SaturatingNumber(value)), value);
}

// A field whose text is URL-decoded when it holds "%" sequences.
void AddDecodedField(ParsedFieldList& fields, const char* name, string_ref value)
{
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
    return -1;
}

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
        if (c == '%' && i + 2 < text.size()) {
            const int hi = HexDigit(text[i + 1]);
            const int lo = HexDigit(text[i + 2]);
            // Anything but two hexadecimal digits, and a zero byte, stay as
            // written.
            if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
                const int byte = hi * 16 + lo;
                out.push_back(static_cast<char>(byte));
                highBytes = highBytes || byte >= 0x80;
                decoded = true;
                i += 2;
                continue;
            }
        }
        out.push_back(c);
        highBytes = highBytes || static_cast<unsigned char>(c) >= 0x80;
    }
    if (highBytes) {
        // Bytes that do not form valid UTF-8 become U+FFFD, one at a time.
        std::string valid;
        valid.reserve(out.size() + 8);
        const char* p = out.data();
        const char* const end = p + out.size();
        while (p < end) {
            uint32_t cp = 0;
            const size_t len = misc::DecodeUtf8Sequence(p, end, cp);
            if (len == 0) {
                misc::AppendCodePointUtf8(valid, 0xFFFD);
                ++p;
            } else {
                valid.append(p, len);
                p += len;
            }
        }
        out.swap(valid);
    }
    return decoded;
}

size_t CountLineBreaks(string_ref text)
{
    size_t count = 0;
    for (char c : text) {
        if (c == '\r' || c == '\n')
            ++count;
    }
    return count;
}

void EscapeCarriageReturns(std::wstring& text)
{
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

std::wstring ShowEntryText(string_ref text, bool showTabs)
{
    std::wstring out;
    out.reserve(text.size());
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const unsigned char b = static_cast<unsigned char>(*p);
        if ((b >= 0x20 && b < 0x7F) || b == '\r' || b == '\n') {
            out.push_back(static_cast<wchar_t>(b));
            ++p;
            continue;
        }
        if (b == '\t') {
            out += showTabs ? L"<TAB>" : L"\t";
            ++p;
            continue;
        }
        if (b >= 0x80) {
            uint32_t cp = 0;
            const size_t len = misc::DecodeUtf8Sequence(p, end, cp);
            if (len > 0 && cp >= 0xA0) {
                out.push_back(static_cast<wchar_t>(cp));
                p += len;
                continue;
            }
        }
        wchar_t escaped[8];
        swprintf(escaped, 8, L"\\x%02X", static_cast<unsigned>(b));
        out += escaped;
        ++p;
    }
    return out;
}

// ---- readers ----

size_t CLFParser::ReadUntil(string_ref rest, string_ref& value, char delimiter)
{
    if (rest.empty())
        throw std::runtime_error("Incomplete log received. Cannot continue parsing process.");
    const size_t end = rest.find(delimiter);
    value = end == string_ref::npos ? rest : rest.substr(0, end);
    return value.size();
}

size_t CLFParser::ReadNumber(string_ref rest, string_ref& value)
{
    if (rest.empty())
        throw std::runtime_error("Incomplete log received. Cannot continue parsing process.");
    size_t len = 0;
    if (rest[0] == '-') {
        len = 1;
    } else {
        while (len < rest.size() && IsDigit(rest[len]))
            ++len;
    }
    value = rest.substr(0, len);
    return len;
}

size_t CLFParser::ReadUrl(string_ref rest, string_ref& value, size_t formatPos, bool& query) const
{
    size_t s = formatPos;
    query = _format.compare(s, 2, "%q") == 0;
    if (query)
        s += 2;
    const bool hasStop = s < _format.size() && _format[s] != '%';
    const char stop = hasStop ? _format[s] : '?';
    size_t len = 0;
    while (len < rest.size() && rest[len] != '?' && rest[len] != stop)
        ++len;
    value = rest.substr(0, len);
    return len;
}

size_t CLFParser::ParseRequestLine(string_ref rest, string_ref& value, char end)
{
    if (rest.empty())
        throw std::runtime_error("Invalid log. Request is empty.");
    if (rest[0] == end) {
        value = rest.substr(0, 0);
        return 0;
    }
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
    const size_t urlEnd = FindByte(rest, ' ', methodEnd + 1);
    if (urlEnd == string_ref::npos || urlEnd + 1 >= rest.size())
        throw std::runtime_error("Invalid log. Request format is wrong.");
    const size_t close = FindByte(rest, end, urlEnd + 1);
    if (close != string_ref::npos) {
        value = rest.substr(0, close);
    } else {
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
    if (rest[0] != '[')
        return ParseTimestamp(rest, error, position);
    rest.remove_prefix(1);
    if (rest.empty()) {
        if (error)
            *error = "Invalid log. No timestamp after '[' character in the log.";
        return pt::ptime(pt::not_a_date_time);
    }
    const pt::ptime time = ParseTimestamp(rest, error, position);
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
    string_ref entry;     // without its final line break
    size_t pos = 0;       // the first unread byte
    size_t formatPos = 0; // where in the compiled format matching stands
};

ParsedFieldList CLFParser::DoParse(string_ref input) const
{
    ParsedFieldList fields;
    if (input.empty())
        return fields;
    string_ref entry = input;
    if (entry.back() == '\n') {
        entry.remove_suffix(1);
        if (!entry.empty() && entry.back() == '\r')
            entry.remove_suffix(1);
    }
    if (_format.empty())
        return fields;

    const std::string& format = _format;
    const size_t n = format.size();
    Match m;
    m.entry = entry;
    size_t f = 0;
    size_t nameIndex = 0;
    char letter = 0;
    auto nextName = [&]() -> std::string {
        return nameIndex < _fieldNames.size() ? _fieldNames[nameIndex++] : std::string();
    };
    try {
        while (f < n) {
            m.formatPos = f;
            const char c = format[f];
            const bool percentLiteral = c == '%' && f + 1 < n && format[f + 1] == '%';
            if (c != '%' || percentLiteral || f + 1 >= n) {
                // A literal character, "%%" included.
                if (m.pos >= entry.size() || entry[m.pos] != c) {
                    if (_debug)
                        ReportMismatch(m);
                    return ParsedFieldList();
                }
                ++m.pos;
                f += percentLiteral ? 2 : 1;
                if (IsBlankOrTab(c) && f < n && !IsBlankOrTab(format[f]) && format.compare(f, 2, "%q") != 0) {
                    while (m.pos < entry.size() && IsBlankOrTab(entry[m.pos]))
                        ++m.pos;
                }
                if (f >= n)
                    return fields;
                continue;
            }

            size_t g = f + 1;
            const bool named = format[g] == '{';
            if (named && ++g >= n)
                return fields;
            letter = format[g];
            const size_t after = g + 1;
            const char delimiter = after < n ? format[after] : ' ';
            const string_ref rest = entry.substr(m.pos);
            string_ref value;
            switch (letter) {
            case 'C':
            case 'c':
            case 'e':
            case 'i':
            case 'n':
            case 'o':
            case 'x':
                m.pos += ReadUntil(rest, value, delimiter);
                if (named) {
                    if (value.empty()) {
                        if (_debug)
                            ReportEmptyValue(m, letter);
                        return ParsedFieldList();
                    }
                    fields.emplace_back(nextName(), Value(), value);
                }
                break;
            case 'M':
                if (!rest.empty())
                    fields.emplace_back(SpecifierFieldName('M'), Value(), rest);
                return fields;
            case 'P':
            case 'p': {
                const size_t len = letter == 'P' ? ReadUntil(rest, value, delimiter) : ReadNumber(rest, value);
                if (value.empty()) {
                    if (_debug)
                        ReportEmptyValue(m, letter);
                    return ParsedFieldList();
                }
                m.pos += len;
                std::string name = named ? nextName() : std::string(SpecifierFieldName(letter));
                if (letter == 'P')
                    fields.emplace_back(std::move(name), Value(), value);
                else
                    AddNumberField(fields, std::move(name), value);
                break;
            }
            case 'U': {
                bool query = false;
                m.pos += ReadUrl(rest, value, after, query);
                if (value.empty()) {
                    if (_debug)
                        ReportEmptyValue(m, letter);
                    return ParsedFieldList();
                }
                fields.emplace_back(SpecifierFieldName('U'), Value(), value);
                break;
            }
            case 'q':
                if (!rest.empty() && rest[0] == '?') {
                    m.pos += ReadUntil(rest, value, delimiter);
                    AddDecodedField(fields, SpecifierFieldName('q'), value);
                }
                break;
            case 'r':
                m.pos += ParseRequestLine(rest, value, delimiter);
                if (!value.empty())
                    AddDecodedField(fields, SpecifierFieldName('r'), value);
                break;
            case 't': {
                string_ref unread = rest;
                std::string error;
                size_t formatPosition = 0;
                const pt::ptime time = ParseBracketedTimestamp(unread, &error, &formatPosition);
                m.pos = static_cast<size_t>(unread.data() - entry.data());
                if (time.is_not_a_date_time()) {
                    if (_debug)
                        ReportTimestamp(m, error, formatPosition);
                    return ParsedFieldList();
                }
                fields.emplace_back(SpecifierFieldName('t'), Value(time));
                break;
            }
            default: {
                const size_t len =
                    IsNumericSpecifier(letter) ? ReadNumber(rest, value) : ReadUntil(rest, value, delimiter);
                if (value.empty()) {
                    if (_debug)
                        ReportEmptyValue(m, letter);
                    return ParsedFieldList();
                }
                m.pos += len;
                if (IsNumericSpecifier(letter))
                    AddNumberField(fields, SpecifierFieldName(letter), value);
                else
                    fields.emplace_back(SpecifierFieldName(letter), Value(), value);
                break;
            }
            }
            f = after;
            if (f >= n) {
                if (m.pos < entry.size() && _debug)
                    ReportLeftover(m);
                return fields;
            }
        }
    } catch (const std::runtime_error& e) {
        if (_debug)
            ReportReaderError(m, letter, e.what());
        return ParsedFieldList();
    }
    return fields;
}

// ---- debug records ----

void CLFParser::ReportMismatch(const Match& m) const
{
    const size_t next = _format.find('%', m.formatPos);
    const std::string expected =
        next == std::string::npos ? _format.substr(m.formatPos, 32) : _format.substr(m.formatPos, next - m.formatPos);
    std::wstring found = L"end of log";
    if (m.pos < m.entry.size()) {
        uint32_t cp = 0;
        const char* p = m.entry.data() + m.pos;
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
    Logger::PrintHint(s, LogHint{static_cast<int>(FormatTextColumn(m.formatPos)) + 1, 0,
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
    if (_timestampKind == Format) {
        // The format as it is matched, composites expanded.
        const std::string& timeFormat = _timestamp.GetFormat();
        s << L"Timestamp of the above input does not match the expected timestamp format: ";
        Logger::NewHintLine(s);
        Logger::NewHintLine(s);
        s << Echo(string_ref(timeFormat));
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
    Logger::PrintHint(s, LogHint{EchoColumn(m.entry, m.pos), 0,
                                 L"This part of log did not pass through the defined format."});
    LOG_SUPPRESSED(::Logger::warng) << s;
}
