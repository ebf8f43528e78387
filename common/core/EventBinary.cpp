// The event record of the binary form.
#include <limits>

#include "common/core/DataStore.h"
#include "common/core/Event.h"

// Writes the type id, the text and the attribute count, then each attribute as name, value, start
// and length. The attributes are walked twice because the count must precede them in the stream.
void Event::Serialize(std::ostream& os) const
{
    DataStoreWriter writer(os);
    writer.WriteUint64(GetType());
    writer.WriteString(_text);
    // The shared file values are written as attributes of the event.
    size_t count = 0;
    ForEachAttribute([&count](const UTF8String&, const Attribute&) { ++count; });
    writer.WriteUint64(count);
    ForEachAttribute([&writer](const UTF8String& name, const Attribute& attribute) {
        writer.WriteString(name);
        writer.WriteValue(attribute.value);
        writer.WriteUint64(attribute.start);
        writer.WriteUint64(attribute.length);
    });
}

// Reads what Serialize writes after the type id. DeserializeEvent has already consumed that id to
// create an event of the right type. A name that comes twice keeps the later attribute, because
// insert_or_assign replaces it.
void Event::Deserialize(std::istream& is)
{
    DataStoreReader reader(is);
    if (reader.ReadType() != Value::String)
        throw SerializerError("Can't deserialize Event message text, UTF8String type expected");
    _text = reader.ReadString();
    if (reader.ReadType() != Value::UInt64)
        throw SerializerError("Can't deserialize Event attributes count, uint64_t type expected");
    const uint64_t count = reader.ReadUint64();
    for (uint64_t i = 0; i < count; ++i) {
        if (reader.ReadType() != Value::String)
            throw SerializerError("Can't deserialize Event attribute name, UTF8String type expected");
        UTF8String name = reader.ReadString();
        Value value = Value::Deserialize(reader);
        const uint64_t start = reader.ReadRequiredUint64();
        // Start and length are read as required uint64s even for an unsliced attribute. There the
        // length survives only when it fits 16 bits: 70000 becomes 0.
        const uint64_t length = reader.ReadRequiredUint64();
        // A slice that does not fit the 16-bit fields is kept as content.
        Attribute attribute = start == Attribute::NoSlice
                                  ? Attribute(std::move(value), Attribute::NoSlice,
                                              static_cast<uint16_t>(length <= 0xFFFF ? length : 0))
                                  : Attribute::Slice(_text, start, length, std::move(value));
        // Each attribute adds its name capacity, 8 bytes and its value's footprint to the event's
        // footprint.
        _footprint += static_cast<int64_t>(name.capacity() + 8 + attribute.value.Footprint());
        _attributes.insert_or_assign(std::move(name), std::move(attribute));
    }
}

// The type must fit 32 bits, so 4294967296 is refused before any event is created. The id is set
// before the body is read from the same stream.
Event::Ptr DeserializeEvent(int64_t id, std::istream& is)
{
    DataStoreReader reader(is);
    if (reader.ReadType() != Value::UInt64)
        throw SerializerError("Can't deserialize EventTypeId, uint64_t type expected");
    const uint64_t type = reader.ReadUint64();
    if (type > std::numeric_limits<uint32_t>::max())
        throw EventCreatorError("Can't create Event, invalid type: " + std::to_string(type));
    Event::Ptr event;
    CreateEvent(event, static_cast<EventTypeId>(type));
    event->SetId(id);
    event->Deserialize(is);
    return event;
}
