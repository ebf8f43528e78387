/*
 * Keeps an event's attributes together with a running estimate of their memory use, _footprint,
 * which SetAttributes, SetAttribute and RemoveAttribute each update by the same per-entry formula.
 * Fields whose names or values are too large are dropped with a warning. Lookups consult the file
 * values in layers: overrides come before the event's own attributes, and defaults come last. A
 * table of creator functions, indexed by event type 1 to 5, builds events by type; the base
 * creator registers itself during static initialization. The file also checks field names and
 * normalizes them into a valid form.
 */
#include "common/core/Event.h"

#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

// When the offsets fit (start below NoSlice, length within 16 bits), the attribute keeps only
// start and length. Otherwise an empty value is filled with the substring itself, or with an empty
// string when start lies past the end of the text.
Event::Attribute Event::Attribute::Slice(const UTF8String& text, size_t start, size_t length, Value value)
{
    if (start < NoSlice && length <= 0xFFFF)
        return EventAttribute(std::move(value), static_cast<uint16_t>(start), static_cast<uint16_t>(length));
    if (value.IsEmpty())
        value = Value(start < text.size() ? text.substr(start, length) : UTF8String());
    return EventAttribute(std::move(value));
}

void Event::Describe(const wchar_t* prefix) const
{
    // Returning early skips the string conversions when nothing would be logged.
    if (!Logger::Debug2Enabled())
        return;
    LOG_DEBUG2 << (prefix ? prefix : L"");
    ForEachAttribute([](const UTF8String& name, const Attribute& attribute) {
        std::wstring text = ValueToWideString(attribute.value);
        // Only the first line of each value is logged, so each attribute takes a single log line.
        const size_t lineFeed = text.find(L'\n');
        if (lineFeed != std::wstring::npos)
            text.resize(lineFeed);
        LOG_DEBUG2 << misc::Utf8ToWide(name, misc::InvalidUtf8::Drop) << L" : " << text;
    });
}

EventTypeId Event::GetType() const
{
    return GenericEventType;
}

void Event::ConvertToSyslogMsg(SyslogRecord&) const {}

Event::Ptr Event::Clone() const
{
    auto copy = std::make_shared<Event>(*this);
    // The copy gets id 0 rather than the source's id.
    copy->_id = 0;
    return copy;
}

void Event::SetAttributes(AttributeMap&& attributes)
{
    // After the swap the caller's map holds the old attributes, which clear then discards.
    _attributes.swap(attributes);
    attributes.clear();
    // Restarts the estimate from a fixed base of 80 and adds each kept entry as name capacity + 8
    // + value footprint; RemoveAttribute subtracts the same amount.
    _footprint = 80;
    for (auto it = _attributes.begin(); it != _attributes.end();) {
        const UTF8String& name = it->first;
        // A byte count is never smaller than the number of characters, so the costlier character
        // count is only needed once the byte count exceeds the limit.
        if (name.size() > MaxFieldNameChars) {
            const size_t chars = CountUtf8Chars(name);
            if (chars > MaxFieldNameChars) {
                LOG_SUPPRESSED(::Logger::warng)
                    << L"Field name size is too big: " << chars << L" chars. Ignoring the field.";
                it = _attributes.erase(it);
                continue;
            }
        }
        if (!ValueSizeFits(name, it->second.value.PayloadSize())) {
            it = _attributes.erase(it);
            continue;
        }
        _footprint += static_cast<int64_t>(name.capacity() + 8 + it->second.value.Footprint());
        ++it;
    }
}

bool Event::ValueSizeFits(const UTF8String& name, size_t payload)
{
    if (payload <= MaxValueSize)
        return true;
    LOG_SUPPRESSED(::Logger::warng) << L"Field '" << Utf8Text{name} << L"' value size is too big: " << payload
                                    << L" bytes. Ignoring the field.";
    return false;
}

void Event::SetAttribute(const UTF8String& name, Attribute&& attribute)
{
    // Oversized values are rejected before the map is touched, so an existing entry with the same
    // name keeps its old value.
    const size_t payload = attribute.value.PayloadSize();
    if (payload > MaxValueSize) {
        LOG_WARNING << L"Attribute: " << Utf8Text{name} << L" size to big: " << payload << L". Ignoring.";
        return;
    }
    // Read before the move, because the attribute is moved from below.
    const int64_t footprint = static_cast<int64_t>(attribute.value.Footprint());
    auto it = _attributes.find(name);
    if (it == _attributes.end()) {
        it = _attributes.emplace(name, std::move(attribute)).first;
        _footprint += footprint + static_cast<int64_t>(it->first.capacity() + 8);
    } else {
        // Replacing an entry keeps its name, so only the difference between the two value
        // footprints changes the estimate.
        _footprint += footprint - static_cast<int64_t>(it->second.value.Footprint());
        it->second = std::move(attribute);
    }
}

void Event::RemoveAttribute(const UTF8String& name)
{
    auto it = _attributes.find(name);
    if (it == _attributes.end())
        return;
    _footprint -= static_cast<int64_t>(it->first.capacity() + 8 + it->second.value.Footprint());
    _attributes.erase(it);
}

Event::Attribute Event::GetAttribute(const UTF8String& name) const
{
    // Overrides take precedence over the event's own attributes, which take precedence over
    // defaults; when no layer has the name, an empty Attribute is returned.
    if (_fileValues) {
        auto over = _fileValues->overrides.find(name);
        if (over != _fileValues->overrides.end())
            return over->second;
    }
    auto it = _attributes.find(name);
    if (it != _attributes.end())
        return it->second;
    if (_fileValues) {
        auto def = _fileValues->defaults.find(name);
        if (def != _fileValues->defaults.end())
            return def->second;
    }
    return Attribute();
}

Event::AttributeMap Event::GetAllAttributes() const
{
    AttributeMap all;
    // Reserves for the worst case, where no name appears in more than one layer.
    all.reserve(_attributes.size() + (_fileValues ? _fileValues->defaults.size() + _fileValues->overrides.size() : 0));
    // Visited in order: each insert lands at the end.
    ForEachAttribute(
        [&all](const UTF8String& name, const Attribute& attribute) { all.insert(all.end(), {name, attribute}); });
    return all;
}

uint64_t EventFileValues::MeasureBytes() const
{
    // The estimate counts the struct, 16 bytes for the shared count, each map's slot capacity, and
    // each entry's name capacity plus value footprint.
    uint64_t total = sizeof(EventFileValues) + 16; // and the shared count
    for (const EventAttributeMap* map : {&defaults, &overrides, &filterView}) {
        total += map->capacity() * sizeof(EventAttributeMap::value_type);
        for (const auto& entry : *map)
            total += entry.first.capacity() + entry.second.value.Footprint();
    }
    return total;
}

// Registry

Event::Ptr CreateBaseEvent(Event::Ptr& ptr)
{
    ptr = std::make_shared<Event>();
    return ptr;
}

EventCreator* GetEventCreatorTable()
{
    // A function-local static exists as soon as it is first called, so static registrations in any
    // translation unit find it ready. Slot 0 is never used; types 1 to 5 index it directly.
    static EventCreator table[6] = {};
    return table;
}

void RegisterEventCreator(EventTypeId type, EventCreator creator)
{
    EventCreator* table = GetEventCreatorTable();
    if (type < 1 || type > 5)
        throw EventCreatorError("Invalid event type: " + std::to_string(type));
    // The duplicate check runs before the null check.
    if (table[type])
        throw EventCreatorError("Duplicate Event constructor registration for type: " + std::to_string(type));
    if (!creator)
        throw EventCreatorError("Event constructor can not be null");
    table[type] = creator;
}

Event::Ptr CreateEvent(Event::Ptr& ptr, EventTypeId type)
{
    EventCreator* table = GetEventCreatorTable();
    if (type < 1 || type > 5)
        throw EventCreatorError("Can't create Event, invalid type: " + std::to_string(type));
    if (!table[type])
        throw EventCreatorError("Can't find Event constructor for type: " + std::to_string(type));
    return table[type](ptr);
}

namespace
{
// The comma expression lets the registration run as a side effect of initializing a constant.
[[maybe_unused]] const bool kBaseEventRegistered = (RegisterEventCreator(GenericEventType, &CreateBaseEvent), true);

bool IsAsciiLetter(uint32_t c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsAsciiDigit(uint32_t c)
{
    return c >= '0' && c <= '9';
}

bool IsAscii(const UTF8String& text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

char LowerAscii(uint32_t c)
{
    // Callers pass only ASCII letters and digits, so the narrowing to char keeps the value.
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

bool Fail(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
    return false;
}

// The name is cut after its first MaxFieldNameChars bytes for the message.
std::string TooLongText(const UTF8String& name)
{
    return "Field name '" + name.substr(0, Event::MaxFieldNameChars) + "...' is too long. Max allowed length is " +
           std::to_string(Event::MaxFieldNameChars) + " characters.";
}

// Compares byte for byte, so the match is case-sensitive.
bool IsReserved(const UTF8String& name)
{
    for (const UTF8String& reserved : Event::ReservedFieldNames)
        if (name == reserved)
            return true;
    return false;
}

// The characters of a name: its bytes when it is ASCII, else its decoded
// code points with invalid bytes dropped.
std::u32string NameChars(const UTF8String& name)
{
    std::u32string chars;
    if (IsAscii(name)) {
        chars.assign(name.begin(), name.end());
    } else {
        const std::wstring wide = misc::Utf8ToWide(name, misc::InvalidUtf8::Drop);
        chars.reserve(wide.size());
        for (wchar_t c : wide)
            chars.push_back(static_cast<char32_t>(c));
    }
    return chars;
}
} // namespace

// Checks run in this order: empty, length in characters, first character, every character,
// reserved name. For example, "1abc" fails on its first character, and "a-b" fails on its hyphen.
bool CheckFieldName(const UTF8String& name, std::string* error)
{
    if (name.empty())
        return Fail(error, "Tag name cannot be empty");
    const std::u32string chars = NameChars(name);
    if (chars.size() > Event::MaxFieldNameChars)
        return Fail(error, TooLongText(name));
    // A name made only of invalid bytes has no first character at all.
    if (chars.empty() || !(IsAsciiLetter(chars[0]) || chars[0] == U'_'))
        return Fail(error, "'" + name +
                               "' is not a valid field name. Field name should begin with a letter or underscore "
                               "character.");
    for (char32_t c : chars)
        if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != U'_')
            return Fail(error, "'" + name +
                                   "' is not a valid field name. Field name can contain letters, decimal digits or "
                                   "underscore character only.");
    if (IsReserved(name))
        return Fail(error, "'" + name + "' is not allowed to use as field name.");
    return true;
}

bool NormalizeFieldName(UTF8String& name, std::string* error)
{
    if (name.empty())
        return Fail(error, "Field name cannot be empty");
    const std::u32string chars = NameChars(name);
    // Nothing left once invalid bytes are dropped: the name is empty.
    if (chars.empty())
        return Fail(error, "Field name cannot be empty");
    UTF8String repaired;
    repaired.reserve(chars.size() + 1);
    // A leading digit gets an underscore in front, and any other invalid character becomes an
    // underscore, so "9 Lives" becomes "_9_lives". Each non-ASCII code point also becomes one
    // underscore.
    if (!IsAsciiLetter(chars[0]) && chars[0] != U'_' && IsAsciiDigit(chars[0]))
        repaired.push_back('_');
    for (char32_t c : chars)
        repaired.push_back(IsAsciiLetter(c) || IsAsciiDigit(c) ? LowerAscii(c) : '_');
    // The added prefix counts toward the limit. The name is replaced only after this check, so a
    // name that is too long stays as given, but a reserved name has already been normalized when
    // the call fails.
    if (repaired.size() > Event::MaxFieldNameChars)
        return Fail(error, TooLongText(name));
    name.swap(repaired);
    if (IsReserved(name))
        return Fail(error, "'" + name + "' is not allowed to use as field name.");
    return true;
}

UTF8String ToLowerUtf8(const UTF8String& text)
{
    // ASCII text is lowered directly; other text makes a round trip through wide characters, which
    // drops invalid bytes.
    if (IsAscii(text))
        return misc::ToLower(text); // one copy, mapped in place
    return misc::WideToUtf8(misc::ToLower(misc::Utf8ToWide(text, misc::InvalidUtf8::Drop)));
}
