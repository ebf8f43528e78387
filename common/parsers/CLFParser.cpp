// The "clf" parser's options and format language; matching entries is in
// CLFParserMatch.cpp.
#include "common/parsers/CLFParser.h"

#include <algorithm>
#include <memory>
#include <string>

#include "common/parsers/ParserOptions.h"
#include "common/utils/TextUtils.h"

// The format the constructor compiles when the section has no "format" option.
const char CLFParser::kDefaultFormat[] = "%h %l %u %t \"%r\" %s %b";

namespace
{
// Letters accepted after a plain "%". '%' is in the set, so "%%" passes ParseSpecifier and
// BuildSteps later turns it into a literal step.
const char kPlainLetters[] = "%aABbCcDEeFfhHiklLMmnopPqrRstTuUvVXxIOS";
// The only letters that may follow a "{...}" argument; any other letter after "}" is a
// configuration error.
const char kArgumentLetters[] = "CceinopPtx";

inline bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Scans the NUL-terminated set; a '\0' letter never matches because the loop stops before
// comparing the terminator.
bool IsOneOf(char c, const char* set)
{
    for (; *set != '\0'; ++set) {
        if (*set == c)
            return true;
    }
    return false;
}

// Invalid UTF-8 is replaced rather than dropped, so messages and the stored format text never lose
// a position.
std::wstring Wide(const std::string& utf8) { return misc::Utf8ToWide(utf8, misc::InvalidUtf8::Replace); }

// The number of characters of a UTF-8 text before a byte offset.
size_t WideOffset(const std::string& utf8, size_t bytePos)
{
    // Counts every byte that is not a continuation byte (10xxxxxx), one per character. For "é%"
    // (C3 A9 25) with bytePos 2 this gives 1. Offsets past the end are clamped, so passing the
    // size yields the total count.
    size_t chars = 0;
    for (size_t i = 0; i < bytePos && i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80)
            ++chars;
    }
    return chars;
}

// Never returns. The option is always "format", and the byte position becomes a character column
// so the hint lines up under the shown format.
[[noreturn]] void FormatError(const wchar_t* prefix, const std::string& message, const std::string& format,
                              size_t bytePos, const std::wstring& hint)
{
    throw BaseParser::ConfigError(prefix, L"format", message, format, WideOffset(format, bytePos), hint);
}
} // namespace

// ---- helpers ----

const char* SpecifierFieldName(char letter)
{
    // Maps a letter to its default output field name. Letters without one (C, c, e, i, n, o, x,
    // '%') give an empty name; BuildSteps then names those steps from their argument or leaves
    // them unnamed.
    switch (letter) {
    case 'a': return "remote_ip";
    case 'A': return "local_ip";
    case 'b':
    case 'B': return "response_size";
    case 'D': return "request_time_mcs";
    case 'E': return "error_status";
    case 'f':
    case 'F': return "file_name";
    case 'h': return "remote_host";
    case 'H': return "request_protocol";
    case 'I': return "received_bytes";
    case 'k': return "keepalive_request_count";
    case 'l': return "remote_log_name";
    case 'L': return "request_log_id";
    case 'm': return "request_method";
    case 'M': return "log_message";
    case 'O': return "sent_bytes";
    case 'p': return "server_port";
    case 'P': return "process_id";
    case 'q': return "query_string";
    case 'r': return "request";
    case 'R': return "response_handler";
    case 's': return "status_code";
    case 'S': return "transferred_size";
    case 't': return "timestamp";
    case 'T': return "request_time_sec";
    case 'u': return "remote_auth_user";
    case 'U': return "requested_url";
    case 'v': return "server_name";
    case 'V': return "self_referential_server_name";
    case 'X': return "connection_status";
    default: return "";
    }
}

// Letters whose unnamed, otherwise unhandled steps become Number steps in BuildSteps.
bool IsNumericSpecifier(char letter) { return IsOneOf(letter, "BDIOSTbks"); }

// ---- configuration ----

CLFParser::CLFParser() : _formatText(Wide(kDefaultFormat)) { BuildSteps(kDefaultFormat, {}, {}); }

BaseParser::Ptr CLFParser::Clone() const { return std::make_shared<CLFParser>(*this); }

// Base options are read first. When "format" is absent, the steps already built (the default or a
// copied parser's) stay in force.
void CLFParser::Configure(Configurator& configurator)
{
    FieldParser::Configure(configurator);
    std::wstring value;
    if (!configurator.GetOption(L"format", value))
        return;
    // Space and TAB through CR count as blank on both ends. For example, L"  %h %u\n" becomes "%h
    // %u" before conversion to UTF-8.
    const auto isSpace = [](wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); };
    size_t b = 0;
    size_t e = value.size();
    while (b < e && isSpace(value[b]))
        ++b;
    while (e > b && isSpace(value[e - 1]))
        --e;
    const std::string format = misc::WideToUtf8(value.substr(b, e - b));
    // A value of blanks only is rejected the same way as an empty one.
    if (format.empty())
        throw ConfigError(L"Invalid ", L"format", " empty value is not allowed.");
    CompileFormat(format);
}

// Checks the letter at pos. A blank right after "%" or "}" means the letter is missing. With an
// argument, the letter must be in kArgumentLetters; without one, it must be in kPlainLetters.
void CLFParser::ParseSpecifier(size_t pos, const std::string& format, bool hasArgument) const
{
    const char letter = format[pos];
    if (IsBlankOrTab(letter))
        FormatError(L"Error in ", "Invalid log format:", format, pos, L"Format specifier is missing.");
    if (hasArgument) {
        if (!IsOneOf(letter, kArgumentLetters)) {
            FormatError(L"Error in ", "Invalid log format:", format, pos,
                        L"Named fields are not supported with format specifier '" + Wide(std::string(1, letter)) +
                            L"'.");
        }
    } else if (!IsOneOf(letter, kPlainLetters)) {
        FormatError(L"Error in ", "Invalid log format:", format, pos,
                    L"Invalid or unsupported format specifier '" + Wide(format.substr(pos, 1)) + L"'.");
    }
}

// Turns the argument of "%{...}t" into a time format and sets _timestampKind. "msec" and "usec"
// leave timeFormat untouched (empty for the callers here) and select an epoch kind. "begin:" and
// "end:" are stripped. Any other text is taken as the format itself.
void CLFParser::ParseTimeArgument(const std::string& argument, std::string& timeFormat)
{
    if (argument == "u") {
        timeFormat = "%a %b %e %H:%M:%S%f %Y";
        _timestampKind = Format;
    } else if (argument == "cu") {
        timeFormat = "%Y-%m-%e %H:%M:%S%f";
        _timestampKind = Format;
    } else if (argument == "sec") {
        timeFormat = "%s";
        _timestampKind = Format;
    } else if (argument == "msec") {
        _timestampKind = EpochMilliseconds;
    } else if (argument == "usec") {
        _timestampKind = EpochMicroseconds;
    } else if (argument == "msec_frac" || argument == "usec_frac") {
        timeFormat = "%f";
        _timestampKind = Format;
    } else {
        if (argument.compare(0, 6, "begin:") == 0)
            timeFormat = argument.substr(6);
        else if (argument.compare(0, 4, "end:") == 0)
            timeFormat = argument.substr(4);
        else
            timeFormat = argument;
        _timestampKind = Format;
    }
}

// Starting after the 't' at pos, collects literal text and joins each following "%{...}t" into
// _timestampFormat. It returns the bytes absorbed past pos, or 0 when nothing joined. Pending text
// not followed by a joined directive is discarded and left for CompileFormat to read.
size_t CLFParser::ParseTimestampFormat(size_t pos, const std::string& format)
{
    const size_t n = format.size();
    size_t result = 0;
    std::string buffer;
    size_t i = pos + 1;
    while (i < n) {
        if (format[i] != '%') {
            buffer.push_back(format[i++]);
            continue;
        }
        // A trailing '%' is reported at the end of the format.
        if (i + 1 >= n) {
            FormatError(L"Error in ", "Invalid timestamp format in CLF format:", format, n,
                        L"Format specifier is expected after '%' sign.");
        }
        // For "%{%d/%b}t:%{msec_frac}t", the ':' is buffered, the second directive yields "%f",
        // and the ':' is dropped, giving "%d/%b%f".
        if (format[i + 1] == '{') {
            const size_t close = format.find('}', i + 2);
            if (close == std::string::npos)
                FormatError(L"Error in ", "", format, i + 1, L"Cannot find closing } character in the format.");
            if (close + 1 >= n) {
                FormatError(L"Error in ", "", format, i + 1,
                            L"No format specifier after closing } character in the format.");
            }
            // Only a timestamp directive joins the run; the argument of any
            // other directive is a field name and leaves the time alone.
            if (format[close + 1] != 't')
                break;
            std::string timeFormat;
            ParseTimeArgument(format.substr(i + 2, close - i - 2), timeFormat);
            // A fraction drops the one separator character before it (such as '.' or ':'); longer
            // pending text keeps its other characters.
            if (timeFormat == "%f" && !buffer.empty())
                buffer.pop_back();
            _timestampFormat += buffer;
            _timestampFormat += timeFormat;
            buffer.clear();
            result = close + 1 - pos;
            i = close + 2;
            continue;
        }
        if (format[i + 1] == 't') {
            buffer.push_back('t');
            i += 2;
            continue;
        }
        break;
    }
    return result;
}

// Rewrites the argument into a field name: "canonical" becomes server_port, and "local" or
// "remote" get the prefix, e.g. local_server_port.
void CLFParser::ParsePortArgument(std::string& argument, const std::string& format, size_t pos) const
{
    if (argument == "canonical") {
        argument = SpecifierFieldName('p');
    } else if (argument == "local" || argument == "remote") {
        argument = argument + "_" + SpecifierFieldName('p');
    } else {
        FormatError(L"Invalid CLF format ", "", format, pos,
                    L"'" + Wide(argument) + L"' is invalid format for server port number");
    }
}

// "pid" names process_id; both thread forms name thread_id.
void CLFParser::ParsePidArgument(std::string& argument, const std::string& format, size_t pos) const
{
    if (argument == "pid") {
        argument = "process_id";
    } else if (argument == "tid" || argument == "hextid") {
        argument = "thread_id";
    } else {
        FormatError(L"Invalid CLF format ", "", format, pos,
                    L"'" + Wide(argument) + L"' is invalid format for process ID or thread ID");
    }
}

// Produces compiled text in which escapes are resolved, "%>" is dropped, "%{arg}t" becomes "%{t"
// and other named directives become "%{letter". A parallel vector maps each compiled byte back to
// its format byte for error columns. The argument names are collected in order for BuildSteps to
// hand out.
void CLFParser::CompileFormat(const std::string& format)
{
    // A new format starts afresh: nothing of an earlier one (a base parser's)
    // carries over.
    _timestampFormat.clear();
    _timestamp = TimestampFormat();
    _timestampKind = Detect;

    const size_t n = format.size();
    std::string out;
    // Kept one-to-one with out: every byte pushed through emit records its source, and the "{}"
    // removal pops both together.
    std::vector<size_t> sources; // for each compiled byte, its byte in format
    std::vector<std::string> names;
    out.reserve(n);
    sources.reserve(n + 1);
    auto emit = [&](char c, size_t source) {
        out.push_back(c);
        sources.push_back(source);
    };

    // A bare "%t" is allowed only before any named timestamp or while afterTimestamp holds. Only a
    // directive other than 't' clears that flag; literal text between timestamps does not.
    int timestampCount = 0;
    bool afterTimestamp = false;
    size_t i = 0;
    while (i < n) {
        const char c = format[i];
        if (c == '\\') {
            if (i + 1 >= n) {
                emit('\\', i);
                break;
            }
            char escaped = 0;
            switch (format[i + 1]) {
            case 'n': escaped = '\n'; break;
            case 'r': escaped = '\r'; break;
            case 't': escaped = '\t'; break;
            case '"': escaped = '"'; break;
            case '\\': escaped = '\\'; break;
            default: break;
            }
            if (escaped != 0) {
                emit(escaped, i);
                i += 2;
            } else {
                // Kept, and the next character is read on its own.
                emit('\\', i);
                ++i;
            }
            continue;
        }
        if (c != '%') {
            emit(c, i++);
            continue;
        }

        emit('%', i++);
        // The '>' modifier is skipped and emits nothing.
        if (i < n && format[i] == '>')
            ++i;
        if (i >= n) {
            FormatError(L"Error in ", "Invalid CLF format:", format, n,
                        L"Format specifier is expected after '%' sign.");
        }
        char letter = 0;
        if (format[i] == '{') {
            const size_t close = format.find('}', i + 1);
            if (close == std::string::npos)
                FormatError(L"Error in ", "", format, i, L"Cannot find closing } character in the format.");
            emit('{', i);
            std::string argument = format.substr(i + 1, close - i - 1);
            const size_t letterPos = close + 1;
            if (letterPos >= n)
                FormatError(L"Error in ", "", format, n, L"Expected format specifier after '}' symbol.");
            ParseSpecifier(letterPos, format, true);
            letter = format[letterPos];
            if (letter == 't') {
                std::string timeFormat;
                ParseTimeArgument(argument, timeFormat);
                // A later named timestamp must resolve to the same text as everything collected
                // before it, joined runs included.
                if (!_timestampFormat.empty() && _timestampFormat != timeFormat) {
                    FormatError(L"Error in ", "Defined format is not supported:", format, letterPos,
                                L"Timestamp is already defined before which is different from this definition.");
                }
                _timestampFormat = timeFormat;
                const size_t advance = ParseTimestampFormat(letterPos, format);
                ++timestampCount;
                // The parsed format is rebuilt after each named timestamp. Its check runs only for
                // the Format kind, not for the epoch kinds.
                _timestamp = TimestampFormat(TimestampFormat::ExpandComposites(_timestampFormat));
                if (_timestampKind == Format)
                    TimestampFormat::CheckFormat(_timestamp.GetFormat());
                afterTimestamp = true;
                emit('t', letterPos);
                // Skips past the directives ParseTimestampFormat joined, landing after the last
                // absorbed 't'.
                i = letterPos + advance + 1;
            } else {
                if (!argument.empty()) {
                    if (letter == 'p')
                        ParsePortArgument(argument, format, letterPos);
                    else if (letter == 'P')
                        ParsePidArgument(argument, format, letterPos);
                    // The rewritten argument (a port or pid name, or the argument itself) is
                    // sanitised as a field name. It lines up with the step that BuildSteps names
                    // next.
                    names.push_back(SanitizeFieldName(*this, Wide(argument), L"format"));
                } else {
                    // "%{}i" is "%i".
                    out.pop_back();
                    sources.pop_back();
                }
                afterTimestamp = false;
                emit(letter, letterPos);
                i = letterPos + 1;
            }
        } else {
            ParseSpecifier(i, format, false);
            letter = format[i];
            if (letter == 't') {
                if (timestampCount != 0 && !afterTimestamp) {
                    FormatError(L"Invalid CLF format ", "", format, i,
                                L"Timestamp formats which are scattered in the CLF format are not supported.");
                }
            } else {
                afterTimestamp = false;
            }
            emit(letter, i);
            ++i;
        }
        // Two directives need a delimiter between them.
        if (i + 1 < n && format[i] == '%' && format[i + 1] != '%' && !(letter == 'U' && format[i + 1] == 'q'))
            FormatError(L"Error in ", "Invalid CLF format:", format, i, L"Delimiter is expected before '%' sign.");
    }

    // An escaped blank is a plain blank.
    std::string compiled;
    // The character column in the original format of each compiled byte, plus one entry for the
    // end position.
    std::vector<size_t> columns;
    compiled.reserve(out.size());
    columns.reserve(out.size() + 1);
    for (size_t k = 0; k < out.size(); ++k) {
        if (out[k] == '\\' && k + 1 < out.size() && out[k + 1] == ' ') {
            compiled.push_back(' ');
            columns.push_back(WideOffset(format, sources[k]));
            ++k;
            continue;
        }
        compiled.push_back(out[k]);
        columns.push_back(WideOffset(format, sources[k]));
    }
    columns.push_back(WideOffset(format, n));

    BuildSteps(compiled, columns, names);
    // The stored text is the trimmed format as given, not the compiled one.
    _formatText = Wide(format);
}

// Walks the compiled text. Each plain byte, "%%" or trailing '%' becomes a Literal step. Each
// directive becomes a step whose kind follows its letter, with the byte after it as delimiter (' '
// at the end) and its column in the user's format. _steps is replaced only once the walk is
// complete.
void CLFParser::BuildSteps(const std::string& format, const std::vector<size_t>& columns,
                           const std::vector<std::string>& names)
{
    std::vector<Step> steps;
    steps.reserve(format.size());
    size_t nameIndex = 0;
    // Hands out names in the order CompileFormat pushed them, one per named directive other than a
    // timestamp; empty once exhausted.
    auto nextName = [&]() -> std::string { return nameIndex < names.size() ? names[nameIndex++] : std::string(); };
    // Without a column table (the default format) the byte offset is the column; otherwise
    // positions past the end take the last entry.
    auto column = [&](size_t pos) { return columns.empty() ? pos : columns[std::min(pos, columns.size() - 1)]; };

    const size_t n = format.size();
    size_t f = 0;
    while (f < n) {
        const char c = format[f];
        const bool percentLiteral = c == '%' && f + 1 < n && format[f + 1] == '%';
        if (c != '%' || percentLiteral || f + 1 >= n) {
            Step step{Step::Literal, c, 0, false, false, std::string(), column(f)};
            f += percentLiteral ? 2 : 1;
            // A blank before anything but another blank or "%q" takes every
            // blank that follows it in the entry.
            step.skipBlanks = IsBlankOrTab(c) && f < n && !IsBlankOrTab(format[f]) && format.compare(f, 2, "%q") != 0;
            steps.push_back(std::move(step));
            continue;
        }
        size_t g = f + 1;
        const bool named = format[g] == '{';
        // A "%{" at the very end stops the walk without a step for it.
        if (named && ++g >= n)
            break;
        const char letter = format[g];
        const size_t after = g + 1;
        Step step{Step::Text, letter, after < n ? format[after] : ' ', named, false, std::string(), column(f)};
        switch (letter) {
        case 'C':
        case 'c':
        case 'e':
        case 'i':
        case 'n':
        case 'o':
        case 'x':
            // These letters yield a field only when named; unnamed, their text is skipped.
            step.kind = named ? Step::Field : Step::Skip;
            if (named)
                step.name = nextName();
            break;
        case 'M':
            step.kind = Step::Message;
            break;
        case 'P':
        case 'p':
            step.kind = letter == 'P' ? Step::Field : Step::Port;
            // Unnamed, these take their default names, process_id and server_port.
            step.name = named ? nextName() : std::string(SpecifierFieldName(letter));
            break;
        case 'U': {
            // The URL ends at "?" and at what follows it, or "%q" and what
            // follows that.
            size_t stop = after;
            // For "%U%q " the delimiter is ' '. For "%U?" it is '?'. At the end of the format, or
            // when another directive follows, it falls back to '?'.
            if (format.compare(stop, 2, "%q") == 0)
                stop += 2;
            step.kind = Step::Url;
            step.delimiter = stop < n && format[stop] != '%' ? format[stop] : '?';
            break;
        }
        case 'q':
            step.kind = Step::Query;
            break;
        case 'r':
            step.kind = Step::Request;
            break;
        case 't':
            step.kind = Step::Time;
            break;
        default:
            step.kind = IsNumericSpecifier(letter) ? Step::Number : Step::Text;
            break;
        }
        // Skip steps stay unnamed, and Field and Port steps already have their names; every other
        // kind gets the letter's default, such as timestamp or log_message.
        if (step.name.empty() && step.kind != Step::Skip && step.kind != Step::Field && step.kind != Step::Port)
            step.name = SpecifierFieldName(letter);
        steps.push_back(std::move(step));
        f = after;
    }
    _steps.swap(steps);
}

// Rebuilds the compiled form from firstStep on. Literal '%' is doubled again and named directives
// are shown as "%{" plus the letter, without their argument.
std::string CLFParser::CompiledText(size_t firstStep) const
{
    std::string text;
    for (size_t k = firstStep; k < _steps.size(); ++k) {
        const Step& step = _steps[k];
        if (step.kind == Step::Literal) {
            text += step.letter;
            if (step.letter == '%')
                text += '%';
            continue;
        }
        text += '%';
        if (step.named)
            text += '{';
        text += step.letter;
    }
    return text;
}

// Only named directives contribute, in format order. Timestamps are left out because their
// argument is a time format, not a name.
std::vector<std::string> CLFParser::GetFieldNames() const
{
    std::vector<std::string> names;
    for (const Step& step : _steps) {
        if (step.named && step.kind != Step::Time)
            names.push_back(step.name);
    }
    return names;
}
