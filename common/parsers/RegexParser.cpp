/*
 * Implements the "regex" parser. Configure compiles "format" and scans its text for "(?<name>"
 * groups. Each group is kept twice: as written, for the Boost lookup, and as a trimmed,
 * lower-cased field name. DoParse runs one regex_search and turns each matched named group into a
 * field that slices the input.
 */
#include "common/parsers/RegexParser.h"

#include <memory>

#include "common/core/Event.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

using boost::string_ref;

namespace
{
inline bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string Trim(const std::string& text)
{
    size_t b = 0;
    size_t e = text.size();
    while (b < e && IsWhite(text[b]))
        ++b;
    while (e > b && IsWhite(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}
} // namespace

BaseParser::Ptr RegexParser::Clone() const { return std::make_shared<RegexParser>(*this); }

void RegexParser::Configure(Configurator& configurator)
{
    FieldParser::Configure(configurator);

    std::wstring value;
    // Without a "format" option the previous format, names and expression stay, for example those
    // copied from a base parser by Clone.
    if (!configurator.GetOption(L"format", value))
        return;
    _format = misc::WideToUtf8(value);
    _fieldNames.clear();
    _groupNames.clear();
    // The expression is compiled before the scan. An invalid format throws from Boost here, so the
    // hand scan below only sees text that compiled.
    _regex = boost::regex(_format);

    static const char kGroupStart[] = "(?<";
    size_t pos = 0;
    while (pos < _format.size()) {
        const size_t found = _format.find(kGroupStart, pos);
        if (found == std::string::npos)
            break;
        // q is the first character after "(?<". The forms "(?<=" and "(?<!" are lookbehind
        // assertions, not named groups, so they are skipped.
        const size_t q = found + 3;
        if (q < _format.size() && (_format[q] == '=' || _format[q] == '!')) {
            pos = q + 1;
            continue;
        }
        const size_t close = _format.find('>', q);
        if (close == std::string::npos) {
            throw ConfigError(L"Error in ", L"format", "", value, q,
                              L"Cannot find closing '>' character of the captured name.");
        }
        // Boost knows the group by its name as written, blanks included.
        const std::string written = _format.substr(q, close - q);
        // For example, "(?<User>\S+)" stores group "User" and field "user".
        const std::string fieldName = misc::ToLower(Trim(written));
        std::string error;
        if (!fieldName.empty() && !CheckFieldName(fieldName, &error))
            throw ConfigError(L"Error in ", L"format", "", value, q, misc::Utf8ToWide(error, misc::InvalidUtf8::Drop));
        _groupNames.push_back(written);
        _fieldNames.push_back(fieldName);
        pos = close + 1;
    }
    // A format that compiles but names no group is refused here.
    if (_fieldNames.empty())
        throw ConfigError(L"Error in ", L"format", "Cannot find any capture name in the format.");
}

void RegexParser::CheckRequiredOptions() const
{
    if (_format.empty())
        throw ConfigError(L"Missed required ", L"format", "");
    if (_fieldNames.empty())
        throw ConfigError(L"Error in ", L"format", "Format doesn't contain named capture groups. Cannot use such formats.");
}

ParsedFieldList RegexParser::DoParse(string_ref input) const
{
    ParsedFieldList fields;
    // An empty expression means no format was ever configured, so no fields come back.
    if (input.empty() || _regex.empty())
        return fields;

    boost::cmatch match;
    if (!boost::regex_search(input.begin(), input.end(), match, _regex)) {
        if (_debug) {
            LOG_SUPPRESSED(::Logger::warng) << L"Received input doesn't match the format: " << Utf8Text{_format};
        }
        return fields;
    }
    for (size_t i = 0; i < _groupNames.size(); ++i) {
        // The lookup uses the name exactly as written in the format, since that is the name Boost
        // registered.
        const boost::csub_match& group = match[_groupNames[i]];
        if (!group.matched)
            continue;
        // The offset is a pointer difference from the input's start, so the field value is a slice
        // of the input, not a copy.
        const size_t start = static_cast<size_t>(group.first - input.data());
        fields.emplace_back(_fieldNames[i], Value(), input.substr(start, static_cast<size_t>(group.second - group.first)));
    }
    return fields;
}
