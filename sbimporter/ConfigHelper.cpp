/*
 * Checks, merges and rewrites the JSON tag texts of the manifest's "filelog" sections.
 * ValidateTags throws a TagsError that carries the JSON reader's reason and where it stopped.
 * AddTags reparses a checked text, lower-cases each name and appends the members the list lacks,
 * warning on the log and the console for each one it refuses. WriteTags turns a merged list back
 * into text. ApplyTags runs these for each section with the command-line tags added first, so on a
 * name both define, the command-line value stays and the section's is warned of as a duplicate.
 */
#include "sbimporter/ConfigHelper.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "common/core/JsonHelpers.h"
#include "common/core/Event.h"
#include "common/utils/Console.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

namespace ConfigHelper
{
namespace
{
void Warn(const std::wstring& text)
{
    LOG_WARNING << text;
    ConsoleWriteLine(text);
}

std::wstring Widen(const std::string& utf8)
{
    // Bytes that are not valid UTF-8 become replacement characters instead of failing, so any name
    // or message can be shown.
    return misc::Utf8ToWide(utf8, misc::InvalidUtf8::Replace);
}

// Parses the tags text; the result tells whether it is a JSON document.
rapidjson::ParseResult Parse(const std::wstring& tags, rapidjson::Document& doc)
{
    return JsonParse(doc, misc::WideToUtf8(tags));
}

// Longest piece of the text a message quotes.
const size_t kQuotedCharacters = 20;

std::wstring Excerpt(const std::wstring& text)
{
    // Example: a 25-character text gives its first 20 characters followed by "..."; a text of 20
    // or fewer is returned whole.
    return text.size() <= kQuotedCharacters ? text : text.substr(0, kQuotedCharacters) + L"...";
}

const wchar_t* KindOf(const rapidjson::Value& value)
{
    switch (value.GetType()) {
    case rapidjson::kNullType: return L"null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType: return L"a boolean";
    case rapidjson::kObjectType: return L"an object";
    case rapidjson::kArrayType: return L"an array";
    case rapidjson::kStringType: return L"a string";
    // After the cases above, the only rapidjson type left is the number type.
    default: return L"a number";
    }
}

// Where in the text (UTF-8) the reader stopped, counted in characters from 1.
std::wstring ParseErrorPlace(const std::string& text, size_t offset)
{
    // The offset counts bytes and may lie past the end or inside a multibyte character. Clamping
    // it and then stepping back over continuation bytes (10xxxxxx) lands it on the start of a
    // character.
    offset = std::min(offset, text.size());
    while (offset > 0 && offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80)
        --offset;
    if (offset >= text.size())
        return L"At the end of the value.";
    // Counts the lead bytes before the offset. Example: for "ü}", where ü takes two bytes, an
    // offset of 1 steps back to 0, so the message says character 1 and quotes "ü}".
    size_t character = 1;
    for (size_t i = 0; i < offset; ++i)
        character += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 ? 1 : 0;
    return L"At character " + std::to_wstring(character) + L": \"" + Excerpt(Widen(text.substr(offset))) + L"\".";
}
} // namespace

void ValidateTags(const std::wstring& tags)
{
    // An empty text means no tags and is accepted.
    if (tags.empty())
        return;
    rapidjson::Document doc;
    const std::string text = misc::WideToUtf8(tags);
    const rapidjson::ParseResult parsed = JsonParse(doc, text);
    // The byte offset goes through ParseErrorPlace, so Where() names a character rather than a
    // byte.
    if (parsed.IsError())
        throw TagsError("JSON parsing error: " + JsonParseErrorText(parsed.Code()),
                        ParseErrorPlace(text, parsed.Offset()));
    if (!doc.IsObject())
        throw TagsError("Tags must be defined as JSON object", std::wstring(L"The value is ") + KindOf(doc) + L".");
    // Only top-level members are checked, and the first one holding an object or array is
    // reported, with its name cut by Excerpt.
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        if (it->value.IsObject() || it->value.IsArray()) {
            const std::string name(it->name.GetString(), it->name.GetStringLength());
            throw TagsError("Tag value cannot be object or array type",
                            L"Member \"" + Excerpt(Widen(name)) + L"\" is " + KindOf(it->value) + L".");
        }
    }
}

void AddTags(TagList& list, const std::wstring& tags, const std::wstring& origin, bool allowHostname)
{
    if (tags.empty())
        return;
    // Names already in the list count as taken, so a later text can never replace an earlier tag.
    std::set<UTF8String> names;
    for (const Tag& tag : list)
        names.insert(tag.first);

    rapidjson::Document doc;
    // Text that is invalid or not an object adds nothing and warns of nothing here; ValidateTags
    // is what gives the reason.
    if (Parse(tags, doc).IsError() || !doc.IsObject())
        return;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        const std::string written(it->name.GetString(), it->name.GetStringLength());
        // Names are compared lower-cased, so "Host" and "host" are the same tag; the warning
        // quotes the name as it was written.
        const UTF8String name = misc::WideToUtf8(misc::ToLower(Widen(written)));

        std::wstring warning;
        std::string error;
        // Only the first failing check gives the warning. "hostname" skips CheckFieldName only
        // when allowHostname is true, and "timestamp" is refused whatever CheckFieldName says.
        if (!(allowHostname && name == "hostname") && !CheckFieldName(name, &error))
            warning = Widen(error) + L" Ignoring tag.";
        else if (name == "timestamp")
            warning = L"'timestamp' is not allowed to use as field name. Ignoring tag.";
        else if (names.count(name))
            warning = L"Ignoring duplicated tag: " + Widen(written) + L" from " + origin + L".";
        if (!warning.empty()) {
            Warn(warning);
            continue;
        }
        Value value;
        try {
            value = JsonToValue(it->value);
        } catch (const std::exception& e) {
            // Only scalars get here after validation; anything else is refused.
            Warn(L"Tag " + Widen(written) + L" has an unusable value: " + Widen(e.what()) + L" Ignoring tag.");
            continue;
        }
        // Recording the name here makes a second member of this same text with the same
        // lower-cased name a duplicate too.
        names.insert(name);
        list.emplace_back(name, value);
    }
}

std::wstring EscapeTagValue(const std::wstring& text)
{
    static const wchar_t kHex[] = L"0123456789abcdef";
    std::wstring out;
    out.reserve(text.size() + 8);
    for (wchar_t c : text) {
        if (c == L'\\' || c == L'"') {
            out.push_back(L'\\');
            out.push_back(c);
        } else if (static_cast<unsigned long>(c) < 0x20) {
            out += L"\\u00";
            out.push_back(kHex[(c >> 4) & 0xF]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::wstring WriteTags(const TagList& list)
{
    // An empty list gives "{  }": the two braces with two spaces between them.
    std::wstring out = L"{ ";
    bool first = true;
    for (const Tag& tag : list) {
        if (!first)
            out += L" , ";
        first = false;
        out += L"\"" + EscapeTagValue(Widen(tag.first)) + L"\" : ";
        const Value& value = tag.second;
        // Strings are quoted and escaped, an empty value becomes null, and every other value is
        // written unquoted, as ValueToUtf8String renders it.
        if (value.GetType() == Value::String)
            out += L"\"" + EscapeTagValue(Widen(value.GetString())) + L"\"";
        else if (value.IsEmpty())
            out += L"null";
        else
            out += Widen(ValueToUtf8String(value));
    }
    out += L" }";
    return out;
}

void ApplyTags(const std::wstring& tags, Config& manifest)
{
    TagList given;
    // The text is parsed once here, with hostname allowed. If it is invalid or not an object, the
    // list stays empty.
    AddTags(given, tags, L"command line tags", true);

    auto filelog = manifest.find(L"filelog");
    // Without a "filelog" section there is nothing to tag.
    if (filelog == manifest.not_found())
        return;
    for (auto& child : filelog->second) {
        const std::wstring& name = child.first;
        Config::Tree& section = child.second;
        std::wstring own;
        auto existing = section.find(L"tags");
        if (existing != section.not_found())
            own = existing->second.data();
        // A section without its own tags gets the command-line text exactly as given, not a
        // rewrite through WriteTags.
        if (own.empty()) {
            section.put(L"tags", tags);
            continue;
        }
        try {
            ValidateTags(own);
        } catch (const std::exception& e) {
            Warn(L"Warning: Invalid tags are set for section <" + name +
                 L">, section tags will be ignored. Error: " + Widen(e.what()));
            // Invalid section tags are dropped, and the command-line text alone takes their place.
            section.put(L"tags", tags);
            continue;
        }
        // Each section starts from its own copy of the command-line list, so one section's tags
        // never carry over to the next.
        TagList merged = given;
        AddTags(merged, own, L"<" + name + L"> section tags", false);
        section.put(L"tags", WriteTags(merged));
    }
}

void PrintWarnings(const ConfigWarnings& warnings)
{
    // Unlike Warn, this writes nothing to the log.
    for (const std::wstring& warning : warnings)
        ConsoleWriteLine(L"Warning: " + warning);
}
} // namespace ConfigHelper
