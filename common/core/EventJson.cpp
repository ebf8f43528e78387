// The event's JSON object, written once as SAX events so that the document
// form and the direct writer form are the same bytes.
#include <boost/utility/string_ref.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/cfapi/JsonHelpers.h"
#include "common/core/Event.h"
#include "common/utils/TextUtils.h"

static_assert(std::is_same<Event::JsonWriter, JsonWriter>::value, "one writer type for event JSON");

namespace
{
template <typename Handler, size_t N>
void Key(Handler& handler, const char (&name)[N])
{
    // Constant names are referenced, not copied.
    handler.Key(name, static_cast<rapidjson::SizeType>(N - 1), false);
}

template <typename Handler>
void CopyString(Handler& handler, const std::string& text)
{
    handler.String(text.data(), static_cast<rapidjson::SizeType>(text.size()), true);
}
} // namespace

template <typename Handler>
bool Event::EmitJson(Handler& handler) const
{
    handler.StartObject();
    Key(handler, "id");
    handler.Int64(_id);
    Key(handler, "fields");
    handler.StartArray();

    rapidjson::SizeType fieldCount = 0;
    const Attribute* timestamp = nullptr;
    misc::Utf8CharCounter counter(_text);
    for (const auto& entry : _attributes) {
        const UTF8String& name = entry.first;
        const Attribute& attribute = entry.second;
        if (name == TimestampField) {
            timestamp = &attribute;
            continue;
        }
        if (!name.empty() && name[0] == '+')
            continue;

        handler.StartObject();
        rapidjson::SizeType memberCount = 1;
        Key(handler, "name");
        CopyString(handler, name);
        switch (attribute.value.GetType()) {
        case Value::Empty:
            break;
        case Value::String:
            Key(handler, "content");
            CopyString(handler, attribute.value.GetString());
            ++memberCount;
            break;
        default: {
            const UTF8String text = ValueToUtf8String(attribute.value);
            bool sameAsSlice = false;
            if (attribute.length != 0 && attribute.start != Attribute::NoSlice) {
                // Throws std::out_of_range when the slice starts past the text.
                const boost::string_ref slice = boost::string_ref(_text).substr(attribute.start, attribute.length);
                sameAsSlice = slice == boost::string_ref(text);
            }
            if (!sameAsSlice) {
                Key(handler, "content");
                CopyString(handler, text);
                ++memberCount;
            }
            break;
        }
        }
        if (attribute.start != Attribute::NoSlice) {
            const size_t startPosition = counter.CharsBefore(attribute.start);
            const size_t length =
                attribute.length != 0
                    ? counter.CharsBefore(static_cast<size_t>(attribute.start) + attribute.length) - startPosition
                    : 0;
            Key(handler, "startPosition");
            handler.Uint64(startPosition);
            Key(handler, "length");
            handler.Uint64(length);
            memberCount += 2;
        }
        handler.EndObject(memberCount);
        ++fieldCount;
    }
    handler.EndArray(fieldCount);

    Key(handler, "text");
    CopyString(handler, _text);
    rapidjson::SizeType memberCount = 3;
    if (timestamp) {
        Key(handler, "timestamp");
        WriteValueJson(handler, timestamp->value);
        ++memberCount;
    }
    return handler.EndObject(memberCount);
}

void Event::ConvertToJsonMsg(rapidjson::Document& doc) const
{
    struct Generator
    {
        const Event& event;
        bool operator()(rapidjson::Document& handler) const { return event.EmitJson(handler); }
    };
    Generator generator{*this};
    doc.Populate(generator);
}

void Event::WriteJson(JsonWriter& writer) const
{
    EmitJson(writer);
}
