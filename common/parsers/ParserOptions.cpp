/*
 * Implements the option readers declared for BaseParser::Configurator and ParserOptions.h: yes/no
 * flags, JSON object options, separated lists, escaped delimiters and field-name repair. Each
 * member reader first asks the virtual GetOption for the raw text. When the key is absent it gives
 * back the default or false and leaves the output untouched. Text that cannot be used throws
 * BaseParser::ConfigError, mostly built by OptionError as "Error in" plus the key.
 */
#include "common/parsers/ParserOptions.h"

#include <algorithm>

#include "common/core/JsonHelpers.h"
#include "common/core/Event.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

namespace
{
using WideDocument = rapidjson::GenericDocument<rapidjson::UTF32<wchar_t>>;
using WideJsonValue = rapidjson::GenericValue<rapidjson::UTF32<wchar_t>>;

// Built from pointer and length rather than a terminated string, so a JSON string holding an
// embedded NUL keeps its full length.
std::wstring JsonString(const WideJsonValue& v) { return std::wstring(v.GetString(), v.GetStringLength()); }

std::string Utf8(const std::wstring& s) { return misc::WideToUtf8(s); }

BaseParser::ConfigError OptionError(const std::wstring& key, const std::string& message)
{
    return BaseParser::ConfigError(L"Error in ", key, message);
}
} // namespace

// An absent key returns defaultValue unchecked. A present value is lower-cased first, so "YES" and
// "No" pass, while "true" or an empty value throws.
bool BaseParser::Configurator::GetYesNoOption(const std::wstring& key, bool defaultValue)
{
    std::wstring value;
    if (!GetOption(key, value))
        return defaultValue;
    value = misc::ToLower(value);
    if (value == L"1" || value == L"yes")
        return true;
    if (value == L"0" || value == L"no")
        return false;
    throw OptionError(key, "Only 'yes', 1, 'no' or 0 are acceptable.");
}

// Returns false with pairs untouched when the key is absent. Otherwise pairs is cleared, but
// definitions is only appended to, so the caller decides whether earlier entries stay.
bool BaseParser::Configurator::GetJsonObjectOption(const std::wstring& key, Pairs& pairs,
                                                   std::vector<ConditionalDecoderDefinition>* definitions)
{
    std::wstring value;
    if (!GetOption(key, value))
        return false;
    pairs.clear();

    WideDocument doc;
    rapidjson::GenericStringStream<rapidjson::UTF32<wchar_t>> stream(value.c_str());
    const rapidjson::ParseResult parsed = JsonParseStream(doc, stream);
    if (parsed.IsError())
        throw OptionError(key, JsonParseErrorText(parsed.Code()));
    if (!doc.IsObject())
        throw OptionError(key, "JSON object expected.");

    // Only "field_decoder" may hold object values. For any other key an object member falls
    // through to the string check below and throws.
    const bool conditionalAllowed = key == L"field_decoder";
    for (auto member = doc.MemberBegin(); member != doc.MemberEnd(); ++member) {
        const std::wstring name = JsonString(member->name);
        if (conditionalAllowed && member->value.IsObject()) {
            // Without a definitions vector, conditional members are skipped silently rather than
            // rejected.
            if (definitions == nullptr)
                continue;
            LOG_WARNING << L"There is an object specified as JSON value in 'field_decoder' option, hence "
                           L"conditional nested parsers will be configured";
            const WideJsonValue& condition = member->value;
            // The expected shape is one condition field mapping case values to parser names. For
            // example {"msg": {"kind": {"a": "p1", "b": "p2"}}} gives fieldName "msg",
            // conditionField "kind" and parsers (a, p1), (b, p2).
            if (condition.MemberCount() > 1) {
                throw OptionError(key, "More than one conditional field is listed for the field: '" + Utf8(name) +
                                           "'. Only one conditional field can be used.");
            }
            // An object without a condition field names no condition either.
            if (condition.MemberCount() == 0 || !condition.MemberBegin()->value.IsObject())
                throw OptionError(key, "JSON object expected as a condition for conditional parsing.");
            ConditionalDecoderDefinition definition;
            definition.fieldName = name;
            definition.conditionField = JsonString(condition.MemberBegin()->name);
            const WideJsonValue& cases = condition.MemberBegin()->value;
            for (auto item = cases.MemberBegin(); item != cases.MemberEnd(); ++item) {
                if (!item->value.IsString())
                    throw OptionError(key, "Value of '" + Utf8(name) + "' is not a string.");
                definition.parsers.emplace_back(JsonString(item->name), JsonString(item->value));
            }
            definitions->push_back(std::move(definition));
            continue;
        }
        if (!member->value.IsString())
            throw OptionError(key, "Value of '" + Utf8(name) + "' is not a string.");
        pairs.emplace_back(name, JsonString(member->value));
    }
    return true;
}

// An absent key returns false with list untouched. A present but empty value returns true with an
// empty list.
bool BaseParser::Configurator::GetListOption(const std::wstring& key, std::vector<std::string>& list)
{
    std::wstring value;
    if (!GetOption(key, value))
        return false;
    list.clear();
    if (value.empty())
        return true;
    size_t start = 0;
    while (true) {
        // Items are split on ";" or ",", trimmed, lower-cased and de-duplicated, keeping the first
        // one. So "A, b;a" gives ["a", "b"], and "a,,b" gives ["a", "", "b"]. When end is npos,
        // substr takes the rest of the text.
        size_t end = value.find_first_of(L";,", start);
        std::string item = ToLowerUtf8(Utf8(misc::TrimBlanks(value.substr(start, end - start))));
        if (std::find(list.begin(), list.end(), item) == list.end())
            list.push_back(std::move(item));
        if (end == std::wstring::npos)
            break;
        start = end + 1;
    }
    return true;
}

std::wstring ParseDelimiterOption(const std::wstring& value, const std::wstring& optionName)
{
    // Raw control characters are refused before decoding, so such characters can only come from an
    // escape such as \t.
    if (value.find_first_of(L"\n\t\v\b\r\f\a") != std::wstring::npos) {
        throw BaseParser::ConfigError(L"Error in ", optionName,
                                      "Invalid delimiter defined in the configuration. Non-escaped Escape Sequence "
                                      "Character detected as a delimiter");
    }
    std::wstring result;
    for (size_t i = 0; i < value.size(); ++i) {
        const wchar_t c = value[i];
        // A bare quote is refused. Only the escaped forms \" and \' put a quote in the result.
        if (c == L'"' || c == L'\'') {
            throw BaseParser::ConfigError(L"Invalid delimiter. Double quote or single quote characters should be "
                                          L"escaped by '\\' character.",
                                          optionName, std::string());
        }
        if (c != L'\\') {
            result.push_back(c);
            continue;
        }
        // A backslash as the last character has nothing to escape and is refused.
        if (i + 1 >= value.size()) {
            throw BaseParser::ConfigError(L"Invalid delimiter. Backslash without following character observed at the "
                                          L"end of",
                                          optionName, std::string());
        }
        const wchar_t e = value[++i];
        switch (e) {
        case L'"':
        case L'\'':
        case L'\\':
            result.push_back(e);
            break;
        case L'a':
            result.push_back(L'\a');
            break;
        case L'b':
            result.push_back(L'\b');
            break;
        case L'f':
            result.push_back(L'\f');
            break;
        case L'n':
            result.push_back(L'\n');
            break;
        case L'r':
            result.push_back(L'\r');
            break;
        // \s stands for a space, so the option text \s\t decodes to a space followed by a tab.
        case L's':
            result.push_back(L' ');
            break;
        case L't':
            result.push_back(L'\t');
            break;
        case L'v':
            result.push_back(L'\v');
            break;
        default:
            throw BaseParser::ConfigError(L"Invalid escape character observed after backslash character.", optionName,
                                          std::string());
        }
    }
    return result;
}

// Worked example: "2-Count" becomes "2_Count", then gets a leading "_" because it starts with a
// digit, giving "_2_count". An empty name becomes "_".
std::string SanitizeFieldName(const BaseParser& parser, const std::wstring& name, const std::wstring& optionName)
{
    std::wstring repaired = name;
    for (wchar_t& c : repaired) {
        if (!misc::IsAlnum(static_cast<int>(c)) && c != L'_')
            c = L'_';
    }
    if (repaired.empty() || (!misc::IsAlpha(static_cast<int>(repaired[0])) && repaired[0] != L'_'))
        repaired.insert(repaired.begin(), L'_');
    std::string result = ToLowerUtf8(Utf8(repaired));

    std::string error;
    if (!CheckFieldName(result, &error)) {
        throw BaseParser::ConfigError(L"Error in ", optionName,
                                      "Invalid field name is specified in the configuration. " + error);
    }
    // The comparison is against the lower-cased original, so a name that differs only in case is
    // not logged as repaired.
    if (result != ToLowerUtf8(Utf8(name))) {
        LOG_TRACE << L"Field name '" << name << L"' specified in configuration option '" << optionName
                  << L"' of parser '" << parser.GetName() << L"' contains invalid characters. Renamed it to '"
                  << misc::Utf8ToWide(result) << L"'.";
    }
    return result;
}
