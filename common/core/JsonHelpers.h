// Small helpers over RapidJSON documents: building objects and members from
// Values, compact text, the Value of a JSON value, and parse-error texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/core/Value.h"

// The compact writer every JSON text of the program is written with.
using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// Milliseconds since 1970-01-01T00:00:00, rounded toward zero;
// +infinity and not-a-date-time give 9223372036854775, -infinity its negative.
int64_t TimeToJsonMillis(const boost::posix_time::ptime& time);

// Writes one "error" record for a value that has no JSON form.
void LogValueWithoutJsonForm();

// The JSON form of a value, fed to a SAX handler (a Writer or a Document):
// empty -> null (with an error record), double -> number, int64, uint64,
// string (copied), time -> milliseconds, byte vector -> array of signed bytes.
template <typename Handler>
bool WriteValueJson(Handler& handler, const Value& value)
{
    const Value::Storage& v = value.GetStorage();
    switch (value.GetType()) {
    case Value::Double:
        return handler.Double(boost::get<double>(v));
    case Value::Int64:
        return handler.Int64(boost::get<int64_t>(v));
    case Value::UInt64:
        return handler.Uint64(boost::get<uint64_t>(v));
    case Value::String: {
        const UTF8String& s = boost::get<UTF8String>(v);
        return handler.String(s.data(), static_cast<rapidjson::SizeType>(s.size()), true);
    }
    case Value::Time:
        return handler.Int64(TimeToJsonMillis(boost::get<boost::posix_time::ptime>(v)));
    case Value::Binary: {
        const Value::BinaryData& bytes = boost::get<Value::BinaryData>(v);
        handler.StartArray();
        for (char b : bytes)
            handler.Int(static_cast<signed char>(b));
        return handler.EndArray(static_cast<rapidjson::SizeType>(bytes.size()));
    }
    default:
        LogValueWithoutJsonForm();
        return handler.Null();
    }
}

// Stores the JSON form of value in target (copies go to doc's allocator).
void ConvertToJSON(rapidjson::Document& doc, const Value& value, rapidjson::Value& target);

// Makes target an empty object (array) unless it already is one; returns it.
rapidjson::Value& JsonSetObject(rapidjson::Value& target);
rapidjson::Value& JsonSetArray(rapidjson::Value& target);

namespace json_detail
{
// The shared bodies of the helpers below. copyName tells whether name is
// copied into the document or referenced.
rapidjson::Value& AddMember(rapidjson::Document& doc, rapidjson::Value& object, rapidjson::Value::StringRefType name,
                            bool copyName, rapidjson::Value& value);
rapidjson::Value& AddContainer(rapidjson::Document& doc, rapidjson::Value& target,
                               rapidjson::Value::StringRefType name, bool copyName, rapidjson::Type type);
// Appends the JSON form of value to array; returns array.
rapidjson::Value& PushValue(rapidjson::Document& doc, rapidjson::Value& array, const Value& value);
} // namespace json_detail

// Member names given as string literals are referenced, not copied; names
// given as std::string are copied into the document. Values are always
// copied. Each helper appends and returns the new member's value.
template <size_t N>
rapidjson::Value& JsonAddStringMember(rapidjson::Document& doc, rapidjson::Value& object, const char (&name)[N],
                                      const std::string& text)
{
    rapidjson::Value json(text.data(), static_cast<rapidjson::SizeType>(text.size()), doc.GetAllocator());
    return json_detail::AddMember(doc, object, rapidjson::StringRef(name), false, json);
}
rapidjson::Value& JsonAddStringMember(rapidjson::Document& doc, rapidjson::Value& object, const std::string& name,
                                      const std::string& text);

// On an array target the name is ignored and the new element appended.
template <size_t N>
rapidjson::Value& JsonAddObject(rapidjson::Document& doc, rapidjson::Value& target, const char (&name)[N])
{
    return json_detail::AddContainer(doc, target, rapidjson::StringRef(name), false, rapidjson::kObjectType);
}
rapidjson::Value& JsonAddObject(rapidjson::Document& doc, rapidjson::Value& target, const std::string& name);

template <size_t N>
rapidjson::Value& JsonAddArray(rapidjson::Document& doc, rapidjson::Value& target, const char (&name)[N])
{
    return json_detail::AddContainer(doc, target, rapidjson::StringRef(name), false, rapidjson::kArrayType);
}
rapidjson::Value& JsonAddArray(rapidjson::Document& doc, rapidjson::Value& target, const std::string& name);

template <size_t N>
rapidjson::Value& JsonAddValueMember(rapidjson::Document& doc, rapidjson::Value& object, const char (&name)[N],
                                     const Value& value)
{
    rapidjson::Value json;
    ConvertToJSON(doc, value, json);
    return json_detail::AddMember(doc, object, rapidjson::StringRef(name), false, json);
}
rapidjson::Value& JsonAddValueMember(rapidjson::Document& doc, rapidjson::Value& object, const std::string& name,
                                     const Value& value);

// Adds an array member holding the JSON form of value.
template <size_t N>
rapidjson::Value& JsonAddValueArray(rapidjson::Document& doc, rapidjson::Value& object, const char (&name)[N],
                                    const Value& value)
{
    return json_detail::PushValue(doc, JsonAddArray(doc, object, name), value);
}
rapidjson::Value& JsonAddValueArray(rapidjson::Document& doc, rapidjson::Value& object, const std::string& name,
                                    const Value& value);

// Compact JSON text: no blanks, standard escaping, other bytes unchanged.
std::string JsonToString(const rapidjson::Value& value);

// null -> empty; false/true -> int64 0/1; string -> string (cut at a NUL);
// double -> double; non-negative integer -> uint64; negative -> int64.
// Objects, arrays and anything else throw std::runtime_error.
Value JsonToValue(const rapidjson::Value& json);

// RapidJSON's own English text for a parse-error code ("Unknown error." for
// a code it does not know), except kParseErrorTermination, which only the
// nesting bound below produces and which reads kJsonTooDeepText.
std::string JsonParseErrorText(rapidjson::ParseErrorCode code);
std::wstring JsonParseErrorTextW(rapidjson::ParseErrorCode code);

// Every JSON text the program reads is parsed through JsonParse, which refuses
// a text nested deeper than this many arrays and objects before the reader's
// recursion (or any later walk of the document) can exhaust the stack.
constexpr unsigned kJsonMaxDepth = 256;
extern const char kJsonTooDeepText[];

namespace json_detail
{
// Forwards the reader's events to a document, failing at the first array or
// object that opens deeper than kJsonMaxDepth.
template <typename Document>
class DepthBound
{
public:
    using Ch = typename Document::Ch;

    explicit DepthBound(Document& doc) : _doc(doc) {}

    bool Null() { return _doc.Null(); }
    bool Bool(bool b) { return _doc.Bool(b); }
    bool Int(int i) { return _doc.Int(i); }
    bool Uint(unsigned i) { return _doc.Uint(i); }
    bool Int64(int64_t i) { return _doc.Int64(i); }
    bool Uint64(uint64_t i) { return _doc.Uint64(i); }
    bool Double(double d) { return _doc.Double(d); }
    bool RawNumber(const Ch* str, rapidjson::SizeType length, bool copy) { return _doc.RawNumber(str, length, copy); }
    bool String(const Ch* str, rapidjson::SizeType length, bool copy) { return _doc.String(str, length, copy); }
    bool Key(const Ch* str, rapidjson::SizeType length, bool copy) { return _doc.Key(str, length, copy); }
    bool StartObject() { return Enter() && _doc.StartObject(); }
    bool EndObject(rapidjson::SizeType count) { --_depth; return _doc.EndObject(count); }
    bool StartArray() { return Enter() && _doc.StartArray(); }
    bool EndArray(rapidjson::SizeType count) { --_depth; return _doc.EndArray(count); }

private:
    bool Enter() { return ++_depth <= kJsonMaxDepth; }

    Document& _doc;
    unsigned _depth = 0;
};
} // namespace json_detail

// Parses the stream into doc (RapidJSON's default flags, the document's own
// encoding) with the nesting bound. On success doc holds the value; on failure
// doc is null and the result carries the code and offset (for a text too deep,
// kParseErrorTermination at the bracket that opens one level too many). doc.HasParseError() is not set: use the result.
template <typename Document, typename InputStream>
rapidjson::ParseResult JsonParseStream(Document& doc, InputStream& stream)
{
    using Encoding = typename Document::EncodingType;
    rapidjson::ParseResult result;
    auto generate = [&result, &stream](Document& target) {
        json_detail::DepthBound<Document> bound(target);
        rapidjson::GenericReader<Encoding, Encoding> reader;
        result = reader.template Parse<rapidjson::kParseDefaultFlags>(stream, bound);
        return !result.IsError();
    };
    doc.SetNull();
    doc.Populate(generate);
    // The reader stops just after the bracket that went too deep; point at it.
    if (result.Code() == rapidjson::kParseErrorTermination && result.Offset() > 0)
        result.Set(rapidjson::kParseErrorTermination, result.Offset() - 1);
    return result;
}

// UTF-8 text of the given length (it need not end with a NUL).
rapidjson::ParseResult JsonParse(rapidjson::Document& doc, const char* text, size_t size);
inline rapidjson::ParseResult JsonParse(rapidjson::Document& doc, const std::string& text)
{
    return JsonParse(doc, text.data(), text.size());
}
