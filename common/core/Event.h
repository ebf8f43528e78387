// One log event: message text, named typed attributes, the queue's id; its
// JSON and binary forms; field-name rules; the event-type registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/container/flat_map.hpp>
#include <rapidjson/fwd.h>

#include "common/core/Value.h"

struct SyslogRecord;

// Event classes; the registry accepts 1 to 5.
enum EventTypeId : uint32_t
{
    GenericEventType = 1,
    FLogEventType = 3
};

// A named value of an event: typed content, or a slice of the message text.
struct EventAttribute
{
    static constexpr uint16_t NoSlice = 0xFFFF;

    Value value;
    uint16_t start = NoSlice; // byte offset in the text, NoSlice when not a slice
    uint16_t length = 0;      // byte length of the slice

    EventAttribute() = default;
    EventAttribute(Value v) : value(std::move(v)) {}
    EventAttribute(Value v, uint16_t sliceStart, uint16_t sliceLength)
        : value(std::move(v)), start(sliceStart), length(sliceLength)
    {
    }

    // A slice [start, start + length) of text. When start or length do
    // not fit the 16-bit fields the attribute keeps no slice, and an
    // empty value takes the slice's bytes, so the text travels as content.
    static EventAttribute Slice(const UTF8String& text, size_t start, size_t length, Value value = Value());

    bool HasSlice() const { return start != NoSlice; }
};

// An event's attributes, ordered by the byte-wise order of the names: a sorted
// vector with the interface of std::map. Insertions invalidate iterators.
class EventAttributeMap : public boost::container::flat_map<UTF8String, EventAttribute>
{
    using Base = boost::container::flat_map<UTF8String, EventAttribute>;

public:
    using Base::Base;
    EventAttributeMap() = default;

    // The single-element inserts of std::map (the base's set is ambiguous
    // for a braced pair).
    std::pair<iterator, bool> insert(const value_type& x) { return Base::insert(x); }
    std::pair<iterator, bool> insert(value_type&& x) { return Base::insert(std::move(x)); }
    template <typename P, typename std::enable_if<std::is_constructible<value_type, P&&>::value, int>::type = 0>
    std::pair<iterator, bool> insert(P&& x)
    {
        return Base::emplace(std::forward<P>(x));
    }
    iterator insert(const_iterator hint, const value_type& x) { return Base::insert(hint, x); }
    iterator insert(const_iterator hint, value_type&& x) { return Base::insert(hint, std::move(x)); }
    template <typename InputIterator>
    void insert(InputIterator first, InputIterator last)
    {
        Base::insert(first, last);
    }
    void insert(std::initializer_list<value_type> list) { Base::insert(list); }
};

// Values every event of one file carries (host name, file path, the
// section's tags): made once per file, never changed after, and shared by
// the file's events instead of being copied into each.
struct EventFileValues
{
    using Ptr = std::shared_ptr<const EventFileValues>;

    // Fields an event's own attribute of the same name replaces.
    EventAttributeMap defaults;
    // Fields that replace an event's own attribute of the same name; no
    // name is in both maps.
    EventAttributeMap overrides;
    // What filters read before the event's own fields are known: the
    // defaults as made, before any field was excluded.
    EventAttributeMap filterView;
    // What the values take in memory (MeasureBytes), set by whoever makes
    // them. The memory bounds count it once per file while any event of
    // the file is held, not once per event.
    uint64_t bytes = 0;

    // The object, its maps, their names and values.
    uint64_t MeasureBytes() const;
};

class Event
{
public:
    using Ptr = std::shared_ptr<Event>;
    // Same type as rapidjson::Writer<rapidjson::StringBuffer>.
    using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<char>, rapidjson::UTF8<char>,
                                         rapidjson::CrtAllocator, 0u>;

    using Attribute = EventAttribute;
    using AttributeMap = EventAttributeMap;

    static constexpr size_t MaxFieldNameChars = 64;
    static constexpr size_t MaxValueSize = 65536;

    inline static const UTF8String TimestampField{"timestamp"};
    inline static const UTF8String HostnameField{"hostname"};
    inline static const UTF8String TextField{"text"};
    inline static const UTF8String AppnameField{"appname"};
    // Names configured fields and tags may not use.
    inline static const UTF8String ReservedFieldNames[4] = {"event_type", "source", "hostname", "text"};

    Event() = default;
    Event(const Event&) = default;
    Event& operator=(const Event&) = default;
    virtual ~Event() = default;

    // At debug level 2: the prefix, then one record per attribute.
    virtual void Describe(const wchar_t* prefix) const;
    virtual EventTypeId GetType() const;
    // Does nothing for the generic event.
    virtual void ConvertToSyslogMsg(SyslogRecord& msg) const;
    // Fills doc with the event's JSON object.
    virtual void ConvertToJsonMsg(rapidjson::Document& doc) const;
    // Writes the binary record.
    virtual void Serialize(std::ostream& os) const;
    // A copy of text, attributes and footprint; id 0.
    virtual Ptr Clone() const;
    // Reads a binary record, without its leading type item, into this event.
    virtual void Deserialize(std::istream& is);

    // Writes the same JSON object as ConvertToJsonMsg straight to a writer,
    // without building a document.
    void WriteJson(JsonWriter& writer) const;
    // Appends the text that ConvertToJsonMsg's document gives as compact
    // JSON (JsonToString) to out, without building the document.
    void AppendJson(std::string& out) const;

    int64_t GetId() const { return _id; }
    void SetId(int64_t id) { _id = id; }

    const UTF8String& GetText() const { return _text; }
    void SetText(UTF8String&& text) { _text = std::move(text); }
    void SetText(const UTF8String& text) { _text = text; }

    // The event's own attributes, without the shared file values.
    const AttributeMap& GetAttributes() const { return _attributes; }
    // Every attribute the event carries: its own and the shared ones.
    AttributeMap GetAllAttributes() const;
    const EventFileValues::Ptr& GetFileValues() const { return _fileValues; }
    void SetFileValues(EventFileValues::Ptr values) { _fileValues = std::move(values); }
    // Calls f(name, attribute) for every attribute the event carries, in
    // the byte-wise order of the names.
    template <typename F>
    void ForEachAttribute(F&& f) const;
    int64_t GetFootprint() const { return _footprint; }

    // Takes over the map (left empty), dropping attributes whose name has
    // more than 64 characters or whose value has more than 65536 bytes.
    void SetAttributes(AttributeMap&& attributes);
    // False, with a warning that the field is ignored, when a value of
    // `payload` bytes is too big for a field.
    static bool ValueSizeFits(const UTF8String& name, size_t payload);
    // Inserts or replaces one attribute unless its value is too large.
    void SetAttribute(const UTF8String& name, Attribute&& attribute);
    void RemoveAttribute(const UTF8String& name);
    // A copy (own, else shared), or the empty attribute when there is none.
    Attribute GetAttribute(const UTF8String& name) const;

protected:
    template <typename Handler>
    bool EmitJson(Handler& handler) const;

    UTF8String _text;
    AttributeMap _attributes;
    EventFileValues::Ptr _fileValues;
    int64_t _id = 0;
    int64_t _footprint = 80;
};

template <typename F>
void Event::ForEachAttribute(F&& f) const
{
    if (!_fileValues) {
        for (const auto& entry : _attributes)
            f(entry.first, entry.second);
        return;
    }
    // Three sorted maps merged: an override wins over an own attribute of
    // the same name, which wins over a default.
    auto own = _attributes.begin();
    const auto ownEnd = _attributes.end();
    auto def = _fileValues->defaults.begin();
    const auto defEnd = _fileValues->defaults.end();
    auto over = _fileValues->overrides.begin();
    const auto overEnd = _fileValues->overrides.end();
    for (;;) {
        const UTF8String* least = nullptr;
        if (own != ownEnd)
            least = &own->first;
        if (def != defEnd && (!least || def->first < *least))
            least = &def->first;
        if (over != overEnd && (!least || over->first < *least))
            least = &over->first;
        if (!least)
            return;
        const bool isOver = over != overEnd && over->first == *least;
        const bool isOwn = own != ownEnd && own->first == *least;
        const bool isDef = def != defEnd && def->first == *least;
        if (isOver)
            f(over->first, over->second);
        else if (isOwn)
            f(own->first, own->second);
        else
            f(def->first, def->second);
        if (isOver)
            ++over;
        if (isOwn)
            ++own;
        if (isDef)
            ++def;
    }
}

class EventCreatorError : public std::runtime_error
{
public:
    explicit EventCreatorError(const std::string& message) : std::runtime_error(message) {}
};

// Stores a new, empty event of its class in ptr and returns it.
using EventCreator = Event::Ptr (*)(Event::Ptr& ptr);

// The creator of the generic event (type 1).
Event::Ptr CreateBaseEvent(Event::Ptr& ptr);
// Six slots indexed by type number; slot 0 unused.
EventCreator* GetEventCreatorTable();
// Throws EventCreatorError for a type outside 1..5, an occupied slot or a
// null creator.
void RegisterEventCreator(EventTypeId type, EventCreator creator);
// Fills ptr with a new event of the type; throws EventCreatorError.
Event::Ptr CreateEvent(Event::Ptr& ptr, EventTypeId type);
// Reads a binary event record (type item first) into a new event with id.
Event::Ptr DeserializeEvent(int64_t id, std::istream& is);

// Field names from the configuration: true when usable, else the reason.
bool CheckFieldName(const UTF8String& name, std::string* error = nullptr);
// Field names from data, repaired in place: true when usable, else the reason.
bool NormalizeFieldName(UTF8String& name, std::string* error = nullptr);
// A-Z to a-z; invalid UTF-8 bytes are dropped.
UTF8String ToLowerUtf8(const UTF8String& text);
