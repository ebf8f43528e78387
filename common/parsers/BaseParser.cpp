/*
 * Holds the machinery shared by the parsers: option handling, configuration-error reporting,
 * display of entry text for traces and hints, and the field pipeline of FieldParser.
 * FieldParser::Parse runs the subclass DoParse, trims the fields, runs plain and conditional
 * decoders into a separate list, drops excluded fields, appends the decoded ones, applies renames
 * and finally appends the next parser's fields for the same input. Fields may hold only a raw
 * slice into another string's bytes, so MaterializeFieldSlices copies those bytes before that
 * string is erased or replaced. ValueParser wraps one parsed value as a field named after the
 * field it decodes.
 */
#include "common/parsers/BaseParser.h"

#include <functional>

#include "common/core/Config.h"
#include "common/core/Event.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

using boost::string_ref;

namespace
{
inline bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The text without its leading and trailing blanks; all blanks leave an empty
// slice at the end of the text.
string_ref TrimBlanks(string_ref text)
{
    size_t b = 0;
    size_t e = text.size();
    while (b < e && IsBlank(text[b]))
        ++b;
    while (e > b && IsBlank(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

std::wstring Wide(const std::string& utf8) { return misc::Utf8ToWide(utf8, misc::InvalidUtf8::Drop); }

bool IsString(const Value& v) { return v.GetType() == Value::String; }

// A configured field name: lower-cased UTF-8 that CheckFieldName accepts.
std::string CheckedFieldKey(const std::wstring& name, const std::wstring& option)
{
    // The name is lower-cased before the check, so "Host" and "host" give the same key; a rejected
    // name throws ConfigError naming the option.
    std::string key = ToLowerUtf8(misc::WideToUtf8(name));
    std::string error;
    if (!CheckFieldName(key, &error))
        throw BaseParser::ConfigError(L"Error in ", option, error);
    return key;
}
} // namespace

// ---- BaseParser ----

void BaseParser::Configure(Configurator& configurator)
{
    try {
        // The current _debug is the default, so a failing option keeps the earlier setting.
        _debug = configurator.GetYesNoOption(L"debug", _debug);
    } catch (const std::exception& e) {
        LOG_WARNING << L"Error in '" << _name << L"' parser configuration 'debug' option: " << Wide(e.what())
                    << L". Only 'yes', 1, 'no' or 0 are acceptable. Using: " << (_debug ? L"'yes'." : L"'no'.");
        // The raw option text is fetched again only to build the warning about an unclear yes/no
        // value.
        std::wstring value;
        configurator.GetOption(L"debug", value);
        configurator.Warn(Config::UnclearBoolText(L"parser|" + _name, L"debug", value, _debug));
    }
}

void BaseParser::TraceInput(string_ref input, const std::string& fieldName) const
{
    if (!fieldName.empty()) {
        LOG_TRACE << L"Running parser '" << _name << L"' on '" << Wide(fieldName) << L"' value: \""
                  << EchoEntry(input, echo::Trace).shown << L"\"";
    } else {
        LOG_TRACE << L"Running parser '" << _name << L"' on input msg \"" << EchoEntry(input, echo::Trace).shown << L"\"";
    }
}

// ---- BaseParser::ConfigError ----

BaseParser::ConfigError::ConfigError(const std::wstring& prefix, const std::wstring& option, const std::string& message)
    : std::runtime_error(message), _prefix(prefix), _option(option)
{
}

BaseParser::ConfigError::ConfigError(const std::wstring& prefix, const std::wstring& option, const std::string& message,
                                     const std::wstring& input, size_t position, const std::wstring& hint)
    : std::runtime_error(message), _prefix(prefix), _option(option), _input(input), _position(position), _hint(hint)
{
}

BaseParser::ConfigError::ConfigError(const std::wstring& prefix, const std::wstring& option, const std::string& message,
                                     const std::string& utf8Input, size_t position, const std::wstring& hint)
    : std::runtime_error(message), _prefix(prefix), _option(option), _input(Wide(utf8Input)), _position(position),
      _hint(hint)
{
}

BaseParser::ConfigError::ConfigError(const ConfigError& other, const std::wstring& section)
    : std::runtime_error(other.what()), _prefix(other._prefix), _option(other._option), _section(section),
      _input(other._input), _position(other._position), _hint(other._hint)
{
}

void ReportConfigError(const BaseParser::ConfigError& error)
{
    std::wstring text = error._prefix;
    if (!error._option.empty()) {
        // A space is added only when the prefix lacks one, so "Error in " from CheckedFieldKey is
        // not doubled; without an option name the section is not shown either.
        if (!text.empty() && text.back() != L' ')
            text += L' ';
        text += L"configuration option '" + error._option + L"'";
        if (!error._section.empty())
            text += L" in section [" + error._section + L"]";
    }
    std::wstring message = Wide(error.what());
    if (!message.empty())
        text += L": " + message;

    // A position equal to the input length is allowed and marks just after the last character; a
    // larger one falls back to appending the hint to the text.
    if (!error._input.empty() && error._position <= error._input.size()) {
        LogHintStream stream;
        stream << text;
        LoggerHints::NewHintLine(stream);
        stream << error._input;
        LoggerHints::PrintHint(stream, LogHint{static_cast<int>(error._position), 0, error._hint});
        LOG_ERROR << stream.str();
    } else {
        if (!error._hint.empty())
            text += L". " + error._hint;
        LOG_ERROR << text;
    }
}

// ---- helpers ----

EchoedEntry EchoEntry(string_ref text, const EchoStyle& style, size_t position)
{
    // column ends as the output index of the last character starting at or before position, so a
    // position inside a multi-byte sequence points at that character.
    EchoedEntry echoed{std::wstring(), 0};
    std::wstring& out = echoed.shown;
    out.reserve(text.size() + 8);
    const auto hex = [&out](const char* bytes, size_t count) {
        static const wchar_t kHex[] = L"0123456789ABCDEF";
        for (size_t i = 0; i < count; ++i) {
            const unsigned char b = static_cast<unsigned char>(bytes[i]);
            // Each escaped byte takes four output characters, e.g. byte 0x1B becomes \x1B.
            const wchar_t escaped[] = {L'\\', L'x', kHex[b >> 4], kHex[b & 0xF]};
            out.append(escaped, 4);
        }
    };
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin;
    while (p < end) {
        // Example: "a\tb" with tab shown as <TAB> and position 2 gives column 6, the index of "b".
        if (static_cast<size_t>(p - begin) <= position)
            echoed.column = out.size();
        const unsigned char b = static_cast<unsigned char>(*p);
        if (b >= 0x80) {
            uint32_t cp = 0;
            // A byte of 0x80 or more starts a UTF-8 sequence; length 0 marks an invalid byte,
            // shown as hex or dropped one byte at a time.
            const size_t len = misc::DecodeUtf8Sequence(p, end, cp);
            if (len == 0) {
                if (!style.dropInvalid)
                    hex(p, 1);
                ++p;
            } else {
                // Code points 0x80 to 0x9F are C1 control characters, shown as hex of their whole
                // sequence like other controls.
                if (cp >= 0xA0)
                    out.push_back(static_cast<wchar_t>(cp));
                else
                    hex(p, len);
                p += len;
            }
            continue;
        }
        switch (b) {
        case '\t':
            out += style.tab;
            break;
        case '\r':
            out += style.escapeLineBreaks ? L"\\r" : L"\r";
            break;
        case '\n':
            out += style.escapeLineBreaks ? L"\\n" : L"\n";
            break;
        case '"':
            out += style.escapeQuotes ? L"\\\"" : L"\"";
            break;
        default:
            // Other C0 control bytes and DEL are shown as hex; printable ASCII passes through.
            if (b < 0x20 || b == 0x7F)
                hex(p, 1);
            else
                out.push_back(static_cast<wchar_t>(b));
        }
        ++p;
    }
    // A position at or past the end puts the column after the last output character.
    if (static_cast<size_t>(end - begin) <= position)
        echoed.column = out.size();
    return echoed;
}

std::wstring ShowEntryText(string_ref text, bool showTabs)
{
    // Tabs become <TAB> only when asked; the three other style values are false.
    return EchoEntry(text, EchoStyle{showTabs ? L"<TAB>" : L"\t", false, false, false}).shown;
}

void WriteFailedInput(LogHintStream& stream, const wchar_t* heading, const std::wstring& shown, int column,
                      const std::wstring& hint)
{
    LoggerHints::NewHintLine(stream);
    LoggerHints::NewHintLine(stream);
    stream << heading;
    LoggerHints::NewHintLine(stream);
    LoggerHints::NewHintLine(stream);
    stream << L"\"" << shown << L"\"";
    LoggerHints::PrintHint(stream, LogHint{column, 0, hint});
    LoggerHints::NewHintLine(stream);
    LoggerHints::NewHintLine(stream);
}

void MaterializeFieldSlices(ParsedFieldList::iterator first, ParsedFieldList::iterator last, const std::string& owner)
{
    const char* begin = owner.data();
    const char* end = begin + owner.size();
    // std::less gives a total order over pointers into unrelated objects, which the built-in <
    // does not promise.
    std::less<const char*> less;
    for (auto it = first; it != last; ++it) {
        const char* p = it->raw.data();
        // Only a slice whose start lies inside owner is touched; empty slices and slices into
        // other buffers are left alone.
        if (it->raw.empty() || less(p, begin) || !less(p, end))
            continue;
        // A field that already has a value only loses its slice; one without gets its own copy of
        // the bytes, so it outlives owner.
        if (it->value.IsEmpty())
            it->value = Value(std::string(p, it->raw.size()));
        it->raw = string_ref();
    }
}

void TrimRawFields(ParsedFieldList& fields)
{
    for (ParsedField& field : fields) {
        // An unparsed field is trimmed by narrowing its slice, which copies nothing.
        if (field.value.IsEmpty()) {
            if (!field.raw.empty())
                field.raw = TrimBlanks(field.raw);
        } else if (IsString(field.value)) {
            const std::string& s = field.value.GetString();
            // A copy is made only when an end really is a blank: "  id " becomes "id" and the raw
            // slice is cleared, since it would still show the untrimmed text.
            if (s.empty() || (!IsBlank(s.front()) && !IsBlank(s.back())))
                continue;
            const string_ref trimmed = TrimBlanks(string_ref(s));
            field.value = Value(std::string(trimmed.data(), trimmed.size()));
            field.raw = string_ref();
        }
    }
}

std::string ValueToString(const Value& value)
{
    switch (value.GetType()) {
    case Value::Time:
        return TimeValueToString(boost::get<boost::posix_time::ptime>(value.GetStorage()));
    case Value::Binary:
        // Binary values have no text form here; Time goes through TimeValueToString rather than
        // the generic conversion.
        throw Value::BadConversion("Can't convert binary value to string");
    default:
        return ValueToUtf8String(value);
    }
}

// ---- FieldParser ----

FieldParser::FieldParser(const FieldParser& other)
    : BaseParser(other), _fieldDecoders(other._fieldDecoders), _nextParser(other._nextParser),
      _fieldRenames(other._fieldRenames)
{
}

bool FieldParser::GetFieldText(const ParsedField& field, string_ref& text)
{
    // For a string value the slice points into the field's own string, so it is valid only until
    // that value is replaced.
    if (IsString(field.value)) {
        const std::string& s = field.value.GetString();
        text = string_ref(s.data(), s.size());
        return true;
    }
    // A non-string value, or no value and no raw bytes, yields no text.
    if (field.value.IsEmpty() && !field.raw.empty()) {
        text = field.raw;
        return true;
    }
    return false;
}

void FieldParser::Configure(Configurator& configurator)
{
    BaseParser::Configure(configurator);

    std::wstring value;
    if (configurator.GetOption(L"next_parser", value))
        _nextParser = configurator.GetParser(value);

    Configurator::Pairs pairs;
    std::vector<ConditionalDecoderDefinition> definitions;
    if (configurator.GetJsonObjectOption(L"field_decoder", pairs, &definitions)) {
        // Giving field_decoder replaces both the plain and the conditional decoders; without it
        // both maps keep what they held.
        _fieldDecoders.clear();
        _conditionalDecoders.clear();
        for (const auto& pair : pairs) {
            std::string key = CheckedFieldKey(pair.first, L"field_decoder");
            _fieldDecoders[key] = configurator.GetParser(pair.second);
        }
        for (const ConditionalDecoderDefinition& definition : definitions) {
            std::string key = CheckedFieldKey(definition.fieldName, L"field_decoder");
            ConditionalDecoder decoder;
            decoder.conditionField = definition.conditionField;
            for (const auto& pair : definition.parsers) {
                BaseParser::Ptr parser = configurator.GetParser(pair.second);
                decoder.parsers.emplace(pair.first, parser);
            }
            // A conditional decoder removes any plain decoder for the same key, so Parse never
            // finds one field in both maps.
            _conditionalDecoders[key] = std::move(decoder);
            if (_fieldDecoders.erase(key) != 0) {
                LOG_WARNING << L"Field listed in conditional parser statement already exists as non-conditional field "
                               L"in 'field_decoder' option. Conditional statement has a privilege, hence ignoring "
                               L"non-conditional one.";
            }
        }
    }

    std::vector<std::string> list;
    // Names listed here are stored and compared as given, without lower-casing.
    if (configurator.GetListOption(L"exclude_fields", list))
        _excludedFields = std::set<std::string>(list.begin(), list.end());

    pairs.clear();
    if (configurator.GetJsonObjectOption(L"field_rename", pairs)) {
        _fieldRenames.clear();
        for (const auto& pair : pairs) {
            std::string oldKey = ToLowerUtf8(misc::WideToUtf8(pair.first));
            // exclude_fields is read before field_rename, so a field both excluded and renamed
            // gets no rename; the old name is lower-cased but not checked, the new one is checked.
            if (_excludedFields.count(oldKey) != 0) {
                LOG_WARNING << L"Field '" << Wide(oldKey)
                            << L"' specified in both 'exclude_fields' and 'field_rename' options for '" << _name
                            << L"' parser. The field will be excluded.";
                continue;
            }
            _fieldRenames[oldKey] = CheckedFieldKey(pair.second, L"field_rename");
        }
    }
}

ParsedFieldList FieldParser::Parse(string_ref input, const std::string& fieldName) const
{
    if (_debug)
        TraceInput(input, fieldName);

    ParsedFieldList result = DoParse(input);
    // Trimming comes before tracing and decoding, so decoders see the trimmed text.
    TrimRawFields(result);
    if (_debug)
        TraceOutput(result);

    // Decoder output is kept apart while result is iterated: appending to result would make the
    // loop visit new fields, and the conditional lookup searches result alone.
    ParsedFieldList decoded;
    if (!_fieldDecoders.empty() || !_conditionalDecoders.empty()) {
        for (ParsedField& field : result) {
            auto decoder = _fieldDecoders.find(field.name);
            if (decoder != _fieldDecoders.end()) {
                string_ref text;
                if (!GetFieldText(field, text)) {
                    if (_debug) {
                        LOG_TRACE << L"Cannot execute nested parser on field '" << Wide(field.name)
                                  << L"'. The field value type is '" << Wide(Value::TypeName(field.value.GetType()))
                                  << L"'.";
                    }
                    continue;
                }
                // After this the conditional lookup below still runs, but since Configure keeps
                // each key out of one of the two maps, at most one decoder runs per field.
                RunFieldDecoder(*decoder->second, text, field, decoded);
            }
            if (!_conditionalDecoders.empty())
                RunConditionalDecoders(field, decoded, result);
        }
    }

    if (!_excludedFields.empty()) {
        for (auto it = result.begin(); it != result.end();) {
            // Exclusion runs after decoding, so an excluded field can still feed its decoder;
            // RunFieldDecoder has already copied out bytes its outputs borrow from that field's
            // string.
            if (_excludedFields.count(it->name) != 0) {
                if (_debug)
                    LOG_TRACE << L"Field '" << Wide(it->name) << L"' excluded by '" << _name << L"' parser.";
                it = result.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Decoded fields join after the exclusion pass; RunFieldDecoder has already dropped the
    // excluded ones among them.
    result.splice(result.end(), decoded);

    if (!_fieldRenames.empty()) {
        // Renames cover decoded fields too, but not the next parser's fields appended below.
        for (ParsedField& field : result) {
            auto rename = _fieldRenames.find(field.name);
            if (rename == _fieldRenames.end())
                continue;
            if (_debug)
                LOG_TRACE << L"Field '" << Wide(field.name) << L"' renamed to '" << Wide(rename->second) << L"'";
            field.name = rename->second;
        }
    }

    if (_nextParser) {
        // The next parser gets the same whole input and field name, not the fields parsed here.
        ParsedFieldList next = _nextParser->Parse(input, fieldName);
        result.splice(result.end(), next);
    }
    return result;
}

void FieldParser::RunFieldDecoder(const BaseParser& decoder, string_ref text, ParsedField& field,
                                  ParsedFieldList& decoded) const
{
    // The nested parser gets the field's name, so a ValueParser returns its result under that
    // name.
    ParsedFieldList out = decoder.Parse(text, field.name);

    if (!_excludedFields.empty()) {
        // The field itself will be erased by Parse's exclusion pass, so outputs borrowing bytes
        // from its string must copy them first.
        if (IsString(field.value) && _excludedFields.count(field.name) != 0)
            MaterializeFieldSlices(out.begin(), out.end(), field.value.GetString());
        for (auto it = out.begin(); it != out.end();) {
            if (_excludedFields.count(it->name) == 0) {
                ++it;
                continue;
            }
            if (_debug) {
                LOG_TRACE << L"Field '" << Wide(it->name) << L"' returned by '" << decoder.GetName()
                          << L"' excluded by '" << _name << L"' parser.";
            }
            // Later outputs may point into the string of the output being erased, so they take
            // copies before it goes.
            if (IsString(it->value))
                MaterializeFieldSlices(std::next(it), out.end(), it->value.GetString());
            it = out.erase(it);
        }
    }

    // One output under the field's own name replaces the field in place, e.g. a value parser
    // turning text into a number; its slice may point into the old string, hence the copy before
    // assignment.
    if (out.size() == 1 && out.front().name == field.name) {
        if (IsString(field.value))
            MaterializeFieldSlices(out.begin(), out.end(), field.value.GetString());
        field.value = out.front().value;
        field.raw = out.front().raw;
        return;
    }
    // Otherwise the original field stays and all outputs are added after the parsed fields.
    decoded.splice(decoded.end(), out);
}

void FieldParser::RunConditionalDecoders(ParsedField& field, ParsedFieldList& decoded,
                                         const ParsedFieldList& result) const
{
    auto entry = _conditionalDecoders.find(field.name);
    if (entry == _conditionalDecoders.end())
        return;
    string_ref text;
    if (!GetFieldText(field, text)) {
        if (_debug) {
            LOG_TRACE << L"Cannot execute nested conditional parser on field '" << Wide(field.name)
                      << L"'. The field value type is '" << Wide(Value::TypeName(field.value.GetType())) << L"'.";
        }
        return;
    }
    const std::string conditionName = misc::WideToUtf8(entry->second.conditionField);
    const ParsedField* condition = nullptr;
    // The condition is the first field of that name among the fields parsed here; decoded fields
    // are not searched, and a missing one means no decoder runs.
    for (const ParsedField& candidate : result) {
        if (candidate.name == conditionName) {
            condition = &candidate;
            break;
        }
    }
    if (condition == nullptr)
        return;
    string_ref conditionText;
    if (!GetFieldText(*condition, conditionText)) {
        if (_debug) {
            LOG_TRACE << L"Cannot execute nested conditional parser on field '" << Wide(condition->name)
                      << L"'. The field value type is '" << Wide(Value::TypeName(condition->value.GetType()))
                      << L"'.";
        }
        return;
    }
    // The condition text selects the parser by exact wide-string key; invalid UTF-8 bytes are
    // dropped before the lookup.
    const std::wstring key =
        misc::Utf8ToWide(conditionText.data(), conditionText.size(), misc::InvalidUtf8::Drop);
    auto parser = entry->second.parsers.find(key);
    if (parser == entry->second.parsers.end())
        return;
    RunFieldDecoder(*parser->second, text, field, decoded);
}

void FieldParser::TraceOutput(const ParsedFieldList& fields) const
{
    if (fields.empty()) {
        LOG_TRACE << L"Parser '" << _name << L"' return empty fields list.";
        return;
    }
    std::wstring text;
    for (const ParsedField& field : fields) {
        if (!text.empty())
            text += L", ";
        text += Wide(field.name);
        text += L'=';
        // Strings and raw slices are echoed in quotes; other values go through ValueToString.
        if (IsString(field.value)) {
            const std::string& s = field.value.GetString();
            text += L'"' + EchoEntry(string_ref(s.data(), s.size()), echo::Trace).shown + L'"';
        } else if (field.value.IsEmpty()) {
            text += L'"' + EchoEntry(field.raw, echo::Trace).shown + L'"';
        } else {
            text += Wide(ValueToString(field.value));
        }
    }
    LOG_TRACE << L"Parser '" << _name << L"' returned the following fields: " << text;
}

// ---- ValueParser ----

ParsedFieldList ValueParser::Parse(string_ref input, const std::string& fieldName) const
{
    if (_debug)
        TraceInput(input, fieldName);
    ParsedValue parsed = DoParse(input);
    ParsedFieldList result;
    std::string valueText;
    // The text is taken before parsed.value is moved into the result below.
    if (_debug)
        valueText = ValueToUtf8String(parsed.value);
    // An empty value yields no field; as a decoder this leaves the decoded field as it was.
    if (!parsed.value.IsEmpty())
        result.emplace_back(fieldName, std::move(parsed.value), parsed.raw);
    if (_debug) {
        std::wstring escaped;
        // Only double quotes are escaped for the trace line.
        for (wchar_t c : Wide(valueText)) {
            if (c == L'"')
                escaped += L"\\\"";
            else
                escaped.push_back(c);
        }
        LOG_TRACE << L"Parser '" << _name << L"' returned the following value: \"" << escaped << L"\"";
    }
    return result;
}
