/*
 * Builds one EventAssembler per configuration section from its tags (a JSON object),
 * exclude_fields (a list separated by ';' or ','), whitelist and blacklist expressions, parser
 * name and raw_syslog flag. SetDefaults first merges these options over all sections into
 * defaults, and Create merges each section's values onto those defaults. Create copies the
 * collector fields and uses the expression parser as they stand at the time of the call, so
 * SetCollectorFields and SetConstants only affect sections created after them. Malformed options
 * are logged and dropped without failing the section.
 */
#include "common/core/EventAssemblerFactory.h"

#include <algorithm>
#include <sstream>

#include "common/core/JsonHelpers.h"
#include "common/core/Config.h"
#include "common/core/Event.h"
#include "common/flatlog/FLogEvent.h"
#include "common/parsers/ParserManager.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

namespace
{
// Appended to the error for tags that are not a JSON object.
const wchar_t kTagsExample[] =
    L" Ex: tags = {\"tag1_name\" : \"tag1_value\", \"tag2_name\" : \"tag2_value\"} .";

// Invalid UTF-8 bytes are dropped from the text.
std::wstring Wide(const std::string& utf8) { return misc::Utf8ToWide(utf8, misc::InvalidUtf8::Drop); }

inline bool IsBlank(wchar_t c)
{
    return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

inline bool IsSeparator(wchar_t c) { return c == L';' || c == L','; }

// The text of a key of the section; absent keys are the empty text.
const std::wstring* FindKey(const boost::property_tree::wptree& section, const wchar_t* key)
{
    // Null when the key is absent, which lets the parser key tell an absent value from an empty
    // one.
    auto it = section.find(key);
    return it == section.not_found() ? nullptr : &it->second.data();
}

std::wstring KeyText(const boost::property_tree::wptree& section, const wchar_t* key)
{
    const std::wstring* value = FindKey(section, key);
    return value ? *value : std::wstring();
}
} // namespace

// Values from second replace same-named tags in place; new names are appended. For example,
// {a:1,b:2} merged with {b:3,c:4} gives {a:1,b:3,c:4}.
EventAssembler::ExtraFields MergeTags(const EventAssembler::ExtraFields& first,
                                      const EventAssembler::ExtraFields& second)
{
    EventAssembler::ExtraFields result = first;
    for (const auto& tag : second) {
        auto it = std::find_if(result.begin(), result.end(),
                               [&tag](const std::pair<UTF8String, Value>& t) { return t.first == tag.first; });
        if (it != result.end())
            it->second = tag.second;
        else
            result.push_back(tag);
    }
    return result;
}

// first in its order, followed by the names of second that first lacks.
EventAssembler::FieldNames MergeFieldLists(const EventAssembler::FieldNames& first,
                                           const EventAssembler::FieldNames& second)
{
    EventAssembler::FieldNames result = first;
    for (const UTF8String& name : second) {
        if (std::find(first.begin(), first.end(), name) == first.end())
            result.push_back(name);
    }
    return result;
}

EventAssemblerFactory::EventAssemblerFactory() : _exprParser(2) {}

EventAssemblerFactory::~EventAssemblerFactory() = default;

void EventAssemblerFactory::Create(std::unique_ptr<EventAssembler>& out, const Tree& section,
                                   const std::wstring& sectionName, ConfigWarnings& warnings)
{
    TagList tags;
    try {
        // A section with invalid tags falls back to the default tags alone, because the list is
        // emptied here.
        tags = ReadTags(KeyText(section, L"tags"), sectionName);
    } catch (const std::exception& e) {
        LOG_WARNING << L"Invalid 'tags' value in section [" << sectionName << L"]. " << Wide(e.what());
        tags.clear();
    }
    // Section tags replace default tags of the same name.
    tags = tags.empty() ? _defaultTags : MergeTags(_defaultTags, tags);

    FieldList excluded;
    try {
        excluded = ReadExcludeFields(KeyText(section, L"exclude_fields"), sectionName);
    } catch (const std::exception& e) {
        LOG_WARNING << L"Invalid 'exclude_fields' value in section [" << sectionName << L"]. " << Wide(e.what());
        excluded.clear();
    }
    excluded = excluded.empty() ? _defaultExcludedFields : MergeFieldLists(_defaultExcludedFields, excluded);

    ExprNode::Ptr whiteList = ReadFilterExpression(L"whitelist", KeyText(section, L"whitelist"), sectionName);
    ExprNode::Ptr blackList = ReadFilterExpression(L"blacklist", KeyText(section, L"blacklist"), sectionName);

    // A parser key that is present replaces the default even when its value is empty.
    const std::wstring* parserKey = FindKey(section, L"parser");
    const std::wstring parserName = parserKey ? *parserKey : _defaultParser;
    std::unique_ptr<ParseExecutor> executor =
        ParserManager::Instance().CreateParseExecutor(parserName, GetSectionScope(sectionName));
    // The warning is given only when a parser was named but none was made, and a filter exists
    // that may test parsed fields.
    if (!executor && !parserName.empty() && (whiteList || blackList)) {
        LOG_WARNING << L"Filter may not function properly for section [" << sectionName
                    << L"] due to parser misconfiguration.";
    }

    // Exclusion wins over a tag of the same name: the tag is dropped with a warning.
    for (const UTF8String& name : excluded) {
        auto tag = std::find_if(tags.begin(), tags.end(),
                                [&name](const std::pair<UTF8String, Value>& t) { return t.first == name; });
        if (tag != tags.end()) {
            LOG_WARNING << L"Field '" << Utf8Text{name}
                        << L"' specified in both 'tags' and 'exclude_fields' options, and will be excluded from events.";
            tags.erase(tag);
        }
    }

    // 1 (true) adds the raw_syslog tag, 2 (false) removes a raw_syslog tag inherited from the
    // defaults, and 0 (absent) keeps whatever the defaults give.
    switch (ReadRawSyslog(section, sectionName, warnings)) {
    case 1:
        tags.emplace_back(FLogEvent::RawSyslogField, Value(int64_t(1)));
        break;
    case 2: {
        auto raw = std::find_if(tags.begin(), tags.end(), [](const std::pair<UTF8String, Value>& t) {
            return t.first == FLogEvent::RawSyslogField;
        });
        if (raw != tags.end())
            tags.erase(raw);
        break;
    }
    default:
        break;
    }

    // The collector index is copied, so each assembler owns its index.
    out.reset(new EventAssembler(std::move(tags), std::move(excluded), std::move(executor),
                                 EventAssembler::CollectorFieldIndex(_collectorFields), std::move(whiteList),
                                 std::move(blackList)));
}

// Rebuilds the defaults from nothing, section by section. Later sections replace same-named tags,
// the last parser key wins, and raw_syslog true in any section adds its tag.
void EventAssemblerFactory::SetDefaults(const SectionList& sections, ConfigWarnings& warnings)
{
    _defaultTags.clear();
    _defaultExcludedFields.clear();
    _defaultParser.clear();
    for (const auto& entry : sections) {
        const std::wstring& name = entry.first;
        const Tree& section = *entry.second;
        _defaultTags = MergeTags(_defaultTags, ReadTags(KeyText(section, L"tags"), name));
        _defaultExcludedFields =
            MergeFieldLists(_defaultExcludedFields, ReadExcludeFields(KeyText(section, L"exclude_fields"), name));
        if (const std::wstring* parser = FindKey(section, L"parser"))
            _defaultParser = *parser;
        if (ReadRawSyslog(section, name, warnings) == 1)
            _defaultTags.emplace_back(FLogEvent::RawSyslogField, Value(int64_t(1)));
    }
}

void EventAssemblerFactory::SetCollectorFields(const std::map<UTF8String, int>& fields)
{
    _collectorFields = fields;
    // The parser learns the collector names, so filters can refer to them as indexed variables,
    // which the Context reads through the getter.
    _exprParser.SetIndexedVariables(fields);
}

void EventAssemblerFactory::SetConstants(const std::map<std::string, Value>& constants)
{
    _exprParser.SetConstants(constants);
}

EventAssemblerFactory::TagList EventAssemblerFactory::ReadTags(const std::wstring& text,
                                                               const std::wstring& sectionName) const
{
    // Structural errors return an empty list, dropping every tag, while a bad name drops only that
    // tag.
    TagList tags;
    if (text.empty())
        return tags;

    const std::string utf8 = misc::WideToUtf8(text);
    rapidjson::Document doc;
    const rapidjson::ParseResult parsed = JsonParse(doc, utf8);
    if (parsed.IsError()) {
        // The echo is wide text: the marker goes under the character at the
        // byte offset RapidJSON reports.
        const size_t offset = std::min(parsed.Offset(), utf8.size());
        const size_t column = CountUtf8Chars(utf8.substr(0, offset));
        LogHintStream stream;
        stream << L"Improper JSON encoded 'tags' in section [" << sectionName << L"],";
        LoggerHints::NewHintLine(stream);
        stream << text;
        LoggerHints::PrintHint(stream, LogHint{static_cast<int>(column), 0, JsonParseErrorTextW(parsed.Code())});
        LOG_ERROR << stream.str() << L" Ignoring 'tags'.";
        return tags;
    }
    if (!doc.IsObject()) {
        LOG_ERROR << L"Invalid 'tags' value in section [" << sectionName << L"]. Tags must be defined in JSON format."
                  << kTagsExample << L" Ignoring 'tags'.";
        return tags;
    }
    // Checked over all members before any tag is kept, so one object or array value discards all
    // the tags.
    for (auto member = doc.MemberBegin(); member != doc.MemberEnd(); ++member) {
        if (member->value.IsObject() || member->value.IsArray()) {
            LOG_ERROR << L"Invalid 'tags' value in section [" << sectionName
                      << L"]. Tag value cannot be object or array type. Ignoring 'tags'.";
            return tags;
        }
    }
    for (auto member = doc.MemberBegin(); member != doc.MemberEnd(); ++member) {
        // Lowercased before the checks, so "Env" and "env" count as duplicates and the first one
        // wins.
        const std::string name =
            ToLowerUtf8(std::string(member->name.GetString(), member->name.GetStringLength()));
        std::string error;
        if (!CheckFieldName(name, &error)) {
            LOG_WARNING << L"Error while parsing 'tags' in section [" << sectionName << L"]: " << Utf8Text{error}
                        << L" Ignoring tag.";
            continue;
        }
        if (name == Event::TimestampField) {
            LOG_WARNING << L"Error while parsing 'tags' in section [" << sectionName
                        << L"]: 'timestamp' is not allowed to use as field name. Ignoring tag.";
            continue;
        }
        auto taken = std::find_if(tags.begin(), tags.end(),
                                  [&name](const std::pair<UTF8String, Value>& t) { return t.first == name; });
        if (taken != tags.end()) {
            LOG_WARNING << L"Ignoring duplicated tag: " << Utf8Text{name} << L" in section [" << sectionName << L"].";
            continue;
        }
        tags.emplace_back(name, JsonToValue(member->value));
    }
    return tags;
}

EventAssemblerFactory::FieldList EventAssemblerFactory::ReadExcludeFields(const std::wstring& text,
                                                                         const std::wstring& sectionName) const
{
    // Leading blanks are skipped and trailing blanks are trimmed. A separator at the start of an
    // item warns of an empty field; for example, " a , ;b" yields a and b, with one warning for
    // the ';'.
    FieldList fields;
    size_t pos = 0;
    while (pos < text.size()) {
        const wchar_t c = text[pos];
        if (IsSeparator(c)) {
            LOG_WARNING << L"Empty field in section [" << sectionName << L"]. Ignoring field.";
            ++pos;
            continue;
        }
        if (IsBlank(c)) {
            ++pos;
            continue;
        }
        size_t end = pos;
        while (end < text.size() && !IsSeparator(text[end]))
            ++end;
        size_t itemEnd = end;
        while (itemEnd > pos && IsBlank(text[itemEnd - 1]))
            --itemEnd;
        const std::string name = ToLowerUtf8(misc::WideToUtf8(text.substr(pos, itemEnd - pos)));
        // Moves past the separator that ended the item.
        pos = end < text.size() ? end + 1 : end;

        // Repeated names are skipped silently, before validation.
        if (std::find(fields.begin(), fields.end(), name) != fields.end())
            continue;
        std::string error;
        if (!CheckFieldName(name, &error)) {
            LOG_WARNING << L"Error while parsing 'exclude_fields' in section [" << sectionName << L"]: "
                        << Utf8Text{error} << L" Ignoring the field.";
            continue;
        }
        if (name == Event::TimestampField) {
            LOG_WARNING << L"Error while parsing 'exclude_fields' in section [" << sectionName << L"]: Field "
                        << Utf8Text{name} << L" cannot be excluded. Ignoring the field.";
            continue;
        }
        fields.push_back(name);
    }
    return fields;
}

ExprNode::Ptr EventAssemblerFactory::ReadFilterExpression(const std::wstring& option, const std::wstring& text,
                                                          const std::wstring& sectionName)
{
    // An empty option means no filter. A bare string literal is refused because it is not a
    // boolean condition. Parse errors also drop the filter, so the section runs unfiltered.
    if (text.empty())
        return nullptr;
    try {
        std::wistringstream input(text);
        ExprNode::Ptr root = _exprParser.Parse(&input);
        if (root && root->IsStringLiteral()) {
            LOG_WARNING << L"Invalid '" << option << L"' value in section [" << sectionName
                        << L"]. Expected boolean type expression.";
            return nullptr;
        }
        return root;
    } catch (const std::exception& e) {
        LOG_WARNING << L"Invalid '" << option << L"' value in section [" << sectionName << L"]. " << Wide(e.what());
        return nullptr;
    }
}

int EventAssemblerFactory::ReadRawSyslog(const Tree& section, const std::wstring& sectionName,
                                         ConfigWarnings& warnings) const
{
    // 0 when the key is absent, 1 when it reads true and 2 when it reads false.
    if (FindKey(section, L"raw_syslog") == nullptr)
        return 0;
    return Config::GetBool(BoolKeyParam{L"raw_syslog", false, 2}, section, sectionName, true, warnings) ? 1 : 2;
}
