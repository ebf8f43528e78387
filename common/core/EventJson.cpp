// The event's JSON object, written once as SAX events so that the document
// form and the direct writer form are the same bytes.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <boost/utility/string_ref.hpp>
#include <rapidjson/document.h>
#include <rapidjson/internal/dtoa.h>
#include <rapidjson/internal/ieee754.h>
#include <rapidjson/internal/itoa.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/core/JsonHelpers.h"
#include "common/core/Event.h"
#include "common/utils/TextUtils.h"

// Event::WriteJson and EmitJson share this writer type, so the assertion ties Event's declaration
// to the helpers' writer.
static_assert(std::is_same<Event::JsonWriter, JsonWriter>::value, "one writer type for event JSON");

namespace
{
// The length N - 1 leaves out the terminating NUL: "id" has N = 3 and gives length 2.
template <typename Handler, size_t N>
void Key(Handler& handler, const char (&name)[N])
{
    // Constant names are referenced, not copied.
    handler.Key(name, static_cast<rapidjson::SizeType>(N - 1), false);
}

// The body must be UTF-8: bytes that are not (a lone surrogate decoded from a
// JSON escape, say) are written as U+FFFD.
template <typename Handler>
void CopyString(Handler& handler, const std::string& text)
{
    // Valid text goes out unchanged with copy set, so a document handler copies it. Otherwise a
    // repaired copy is built and written instead.
    if (misc::ValidUtf8Prefix(text.data(), text.size()) == text.size()) {
        handler.String(text.data(), static_cast<rapidjson::SizeType>(text.size()), true);
        return;
    }
    std::string repaired;
    repaired.reserve(text.size() + 8);
    misc::AppendRepairedUtf8(repaired, text.data(), text.size());
    handler.String(repaired.data(), static_cast<rapidjson::SizeType>(repaired.size()), true);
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
    // A byte x sets its high bit in (x - 0x20) & ~x only when x < 0x20. For example, 0x0A gives
    // 0xEA & 0xF5 with the high bit set, while 0x41 gives 0x21. Bytes of 0x80 and above are
    // cleared by ~word. The quote and backslash tests first XOR the byte to zero and then use the
    // same borrow test with 0x01.
    const uint64_t control = (word - ones * 0x20) & ~word;
    return ((control | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs) != 0;
}

// True when the text has no byte above 0x7F.
inline bool IsAsciiText(const std::string& text)
{
    const char* p = text.data();
    const char* const end = p + text.size();
    // Checks eight bytes at a time through memcpy, then the remaining bytes one by one.
    for (; end - p >= 8; p += 8) {
        uint64_t word;
        std::memcpy(&word, p, sizeof(word));
        if (word & 0x8080808080808080ULL)
            return false;
    }
    for (; p < end; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80)
            return false;
    return true;
}

// A SAX handler that appends the same compact text as the program's JSON
// writer fed from a document: after a value the writer refuses (a NaN or
// infinite double) it writes nothing more. The text is built in a buffer of
// the thread and appended by Finish.
class JsonAppender
{
public:
    // The text is built in the thread's buffer and reaches out only through Finish.
    explicit JsonAppender(std::string& out) : _out(out)
    {
        Buffer& buffer = ThreadBuffer();
        _begin = buffer.data.get();
        _p = _begin;
        _end = _begin + buffer.size;
    }

    // Appends everything written so far, including the part before a refused value.
    void Finish() { _out.append(_begin, static_cast<size_t>(_p - _begin)); }

    bool Null()
    {
        if (!Prefix(4))
            return false;
        std::memcpy(_p, "null", 4);
        _p += 4;
        return true;
    }
    bool Int(int i)
    {
        // Each value reserves its longest text: 11 bytes fit "-2147483648".
        if (!Prefix(11))
            return false;
        _p = rapidjson::internal::i32toa(i, _p);
        return true;
    }
    bool Int64(int64_t i)
    {
        if (!Prefix(21))
            return false;
        _p = rapidjson::internal::i64toa(i, _p);
        return true;
    }
    bool Uint64(uint64_t u)
    {
        if (!Prefix(20))
            return false;
        _p = rapidjson::internal::u64toa(u, _p);
        return true;
    }
    bool Double(double d)
    {
        if (!Prefix(25))
            return false;
        // The separator is already written when a NaN or infinity is refused. Setting _failed then
        // makes every later call return false without writing.
        if (rapidjson::internal::Double(d).IsNanOrInf()) {
            _failed = true;
            return false;
        }
        _p = rapidjson::internal::dtoa(d, _p);
        return true;
    }
    bool String(const char* text, rapidjson::SizeType length, bool = false)
    {
        if (!Prefix(6 * static_cast<size_t>(length) + 2))
            return false;
        WriteString(text, length);
        return true;
    }
    // Keys are plain strings; Prefix picks ':' or ',' by the level's count.
    bool Key(const char* text, rapidjson::SizeType length, bool copy = false) { return String(text, length, copy); }
    // A constant member name that needs no escape.
    bool PlainKey(const char* text, size_t length)
    {
        // Only for names known to need no escaping, so the escape scan is skipped.
        if (!Prefix(length + 2))
            return false;
        *_p++ = '"';
        std::memcpy(_p, text, length);
        _p += length;
        *_p++ = '"';
        return true;
    }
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

    struct Buffer
    {
        std::unique_ptr<char[]> data{new char[4096]};
        size_t size = 4096;
    };

    static Buffer& ThreadBuffer()
    {
        thread_local Buffer buffer;
        return buffer;
    }

    // Room for n more bytes, then the separator the value needs.
    bool Prefix(size_t n)
    {
        // One extra byte is reserved for the separator. Arrays put ',' before every value but the
        // first. In objects an odd count means a value follows its key (':') and an even one means
        // a new key (','). Tracing {"a":1,"b":2}: a gets no separator, 1 gets ':' at count 1, and
        // b gets ',' at count 2.
        if (_failed)
            return false;
        Reserve(n + 1);
        if (_depth > 0) {
            Level& level = _levels[_depth - 1];
            if (level.count > 0)
                *_p++ = level.inArray || level.count % 2 == 0 ? ',' : ':';
            ++level.count;
        }
        return true;
    }
    void Reserve(size_t n)
    {
        // Doubles the thread's buffer until n fits after the used bytes: 4096 with 4000 used and n
        // = 200 grows to 8192. The used bytes are copied over and the three pointers are rebased.
        if (static_cast<size_t>(_end - _p) >= n)
            return;
        Buffer& buffer = ThreadBuffer();
        const size_t used = static_cast<size_t>(_p - _begin);
        size_t size = buffer.size * 2;
        while (size - used < n)
            size *= 2;
        std::unique_ptr<char[]> data(new char[size]);
        std::memcpy(data.get(), _begin, used);
        buffer.data = std::move(data);
        buffer.size = size;
        _begin = buffer.data.get();
        _p = _begin + used;
        _end = _begin + size;
    }
    bool Open(bool inArray, char bracket)
    {
        if (!Prefix(1))
            return false;
        // At most eight levels can be open; opening a ninth throws after its separator is written.
        if (_depth == kMaxDepth)
            throw std::logic_error("JSON nesting too deep");
        _levels[_depth++] = Level{inArray, 0};
        *_p++ = bracket;
        return true;
    }
    bool Close(char bracket)
    {
        // No Prefix here: the parent counted the container when it was opened, and a closing
        // bracket takes no separator.
        if (_failed)
            return false;
        Reserve(1);
        --_depth;
        *_p++ = bracket;
        return true;
    }
    // The room (6 bytes a byte, 2 quotes) is reserved.
    void WriteString(const char* text, size_t length)
    {
        static const char kHex[] = "0123456789ABCDEF";
        char* p = _p;
        *p++ = '"';
        const char* in = text;
        const char* const end = text + length;
        while (in < end) {
            if (end - in >= 8) {
                uint64_t word;
                std::memcpy(&word, in, sizeof(word));
                if (!HasEscape(word)) {
                    std::memcpy(p, in, sizeof(word));
                    p += 8;
                    in += 8;
                    continue;
                }
            }
            const unsigned char c = static_cast<unsigned char>(*in++);
            const char escape = kEscape[c];
            if (escape == 0) {
                *p++ = static_cast<char>(c);
            } else if (escape != 'u') {
                p[0] = '\\';
                p[1] = escape;
                p += 2;
            } else {
                p[0] = '\\';
                p[1] = 'u';
                p[2] = '0';
                p[3] = '0';
                p[4] = kHex[c >> 4];
                p[5] = kHex[c & 0xF];
                p += 6;
            }
        }
        *p++ = '"';
        _p = p;
    }

    static constexpr size_t kMaxDepth = 8;
    std::string& _out;
    char* _begin;
    char* _p;
    char* _end;
    Level _levels[kMaxDepth];
    size_t _depth = 0;
    bool _failed = false;
};
// This overload is more specialized than the generic Key, so with a JsonAppender constant names
// take the PlainKey path.
template <size_t N>
void Key(JsonAppender& handler, const char (&name)[N])
{
    handler.PlainKey(name, N - 1);
}
} // namespace

// Writes id, a fields array, text and, when present, the timestamp attribute's value last.
// Attributes named TimestampField and those whose name starts with '+' are kept out of fields.
// Member counts are passed to EndObject and EndArray for handlers that use them.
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
    // In ASCII text characters are bytes.
    const bool asciiText = IsAsciiText(_text);
    // Positions are given in characters. In "héllo", byte offset 3 is 2 characters in and offset 5
    // is 4, so a slice starting at byte 3 with 2 bytes gets startPosition 2 and length 2.
    auto charsBefore = [&](size_t offset) {
        return asciiText ? std::min(offset, _text.size()) : counter.CharsBefore(offset);
    };
    ForEachAttribute([&](const UTF8String& name, const Attribute& attribute) {
        if (name == TimestampField) {
            timestamp = &attribute;
            return;
        }
        if (!name.empty() && name[0] == '+')
            return;

        handler.StartObject();
        rapidjson::SizeType memberCount = 1;
        Key(handler, "name");
        CopyString(handler, name);
        switch (attribute.value.GetType()) {
        // An empty value gets only its name, plus positions when it is sliced.
        case Value::Empty:
            break;
        case Value::String:
            Key(handler, "content");
            CopyString(handler, attribute.value.GetString());
            ++memberCount;
            break;
        default: {
            // A non-string value whose text equals its slice of the text, such as 42 read from
            // "42", is written without content.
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
            const size_t startPosition = charsBefore(attribute.start);
            const size_t length =
                attribute.length != 0
                    ? charsBefore(static_cast<size_t>(attribute.start) + attribute.length) - startPosition
                    : 0;
            Key(handler, "startPosition");
            handler.Uint64(startPosition);
            Key(handler, "length");
            handler.Uint64(length);
            memberCount += 2;
        }
        handler.EndObject(memberCount);
        ++fieldCount;
    });
    handler.EndArray(fieldCount);

    Key(handler, "text");
    CopyString(handler, _text);
    // Three members so far: id, fields and text.
    rapidjson::SizeType memberCount = 3;
    if (timestamp) {
        Key(handler, "timestamp");
        WriteValueJson(handler, timestamp->value);
        ++memberCount;
    }
    // With the appender this is false once a double has been refused.
    return handler.EndObject(memberCount);
}

// Document::Populate feeds the generator's SAX events into the document, so the tree matches the
// direct writer's text.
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

// The JSON is appended to out, which keeps its earlier contents.
void Event::AppendJson(std::string& out) const
{
    JsonAppender appender(out);
    EmitJson(appender);
    appender.Finish();
}
