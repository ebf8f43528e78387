// The event's JSON object, written once as SAX events so that the document
// form and the direct writer form are the same bytes.
#include <cstring>
#include <stdexcept>

#include <boost/utility/string_ref.hpp>
#include <rapidjson/document.h>
#include <rapidjson/internal/dtoa.h>
#include <rapidjson/internal/ieee754.h>
#include <rapidjson/internal/itoa.h>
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
// The escape of each byte in a JSON string, as the compact writer has it:
// 'u' for \u00XX, another letter for its short form, 0 for none.
const char kEscape[256] = {
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'b', 't', 'n', 'u', 'f', 'r', 'u', 'u',
    'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u', 'u',
    0,   0,   '"', 0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   '\\', 0,   0,   0};

// True when one of the eight bytes is below 0x20, '"' or '\\'.
inline bool HasEscape(uint64_t word)
{
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    const uint64_t quote = word ^ (ones * '"');
    const uint64_t backslash = word ^ (ones * '\\');
    const uint64_t control = (word - ones * 0x20) & ~word;
    return ((control | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs) != 0;
}

// A SAX handler that appends the same compact text as the program's JSON
// writer fed from a document: after a value the writer refuses (a NaN or
// infinite double) it writes nothing more.
class JsonAppender
{
public:
    explicit JsonAppender(std::string& out) : _out(out) {}

    bool Null() { return Prefix() && Raw("null", 4); }
    bool Int(int i)
    {
        char buffer[11];
        return Prefix() && Raw(buffer, static_cast<size_t>(rapidjson::internal::i32toa(i, buffer) - buffer));
    }
    bool Int64(int64_t i)
    {
        char buffer[21];
        return Prefix() && Raw(buffer, static_cast<size_t>(rapidjson::internal::i64toa(i, buffer) - buffer));
    }
    bool Uint64(uint64_t u)
    {
        char buffer[20];
        return Prefix() && Raw(buffer, static_cast<size_t>(rapidjson::internal::u64toa(u, buffer) - buffer));
    }
    bool Double(double d)
    {
        if (!Prefix())
            return false;
        if (rapidjson::internal::Double(d).IsNanOrInf()) {
            _failed = true;
            return false;
        }
        char buffer[25];
        return Raw(buffer, static_cast<size_t>(rapidjson::internal::dtoa(d, buffer) - buffer));
    }
    bool String(const char* text, rapidjson::SizeType length, bool = false)
    {
        if (!Prefix())
            return false;
        AppendString(text, length);
        return true;
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy = false) { return String(text, length, copy); }
    bool StartObject() { return Open(false, '{'); }
    bool EndObject(rapidjson::SizeType = 0) { return Close('}'); }
    bool StartArray() { return Open(true, '['); }
    bool EndArray(rapidjson::SizeType = 0) { return Close(']'); }

private:
    struct Level
    {
        bool inArray;
        size_t count;
    };

    bool Prefix()
    {
        if (_failed)
            return false;
        if (_depth > 0) {
            Level& level = _levels[_depth - 1];
            if (level.count > 0)
                _out.push_back(level.inArray || level.count % 2 == 0 ? ',' : ':');
            ++level.count;
        }
        return true;
    }
    bool Raw(const char* text, size_t length)
    {
        _out.append(text, length);
        return true;
    }
    bool Open(bool inArray, char bracket)
    {
        if (!Prefix())
            return false;
        if (_depth == kMaxDepth)
            throw std::logic_error("JSON nesting too deep");
        _levels[_depth++] = Level{inArray, 0};
        _out.push_back(bracket);
        return true;
    }
    bool Close(char bracket)
    {
        if (_failed)
            return false;
        --_depth;
        _out.push_back(bracket);
        return true;
    }
    void AppendString(const char* text, size_t length)
    {
        static const char kHex[] = "0123456789ABCDEF";
        _out.push_back('"');
        const char* run = text;
        const char* p = text;
        const char* const end = text + length;
        while (p < end) {
            if (end - p >= 8) {
                uint64_t word;
                std::memcpy(&word, p, sizeof(word));
                if (!HasEscape(word)) {
                    p += 8;
                    continue;
                }
            }
            const unsigned char c = static_cast<unsigned char>(*p);
            const char escape = kEscape[c];
            if (escape == 0) {
                ++p;
                continue;
            }
            _out.append(run, static_cast<size_t>(p - run));
            char sequence[6] = {'\\', escape, '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            _out.append(sequence, escape == 'u' ? 6 : 2);
            run = ++p;
        }
        _out.append(run, static_cast<size_t>(end - run));
        _out.push_back('"');
    }

    static constexpr size_t kMaxDepth = 8;
    std::string& _out;
    Level _levels[kMaxDepth];
    size_t _depth = 0;
    bool _failed = false;
};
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

void Event::AppendJson(std::string& out) const
{
    JsonAppender appender(out);
    EmitJson(appender);
}
