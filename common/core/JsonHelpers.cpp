/*
 * Converts program Values to rapidjson values and back, and builds documents through helpers that
 * copy member names into the document's allocator. Add helpers return the member or container they
 * created so that callers can fill it in. Parsing runs through JsonParseStream on a UTF-8 memory
 * stream, and parse errors are turned into English text.
 */
#include "common/core/JsonHelpers.h"

#include <stdexcept>

#include "common/utils/Logger.h"

namespace pt = boost::posix_time;

// Negative infinity maps to INT64_MIN / 1000; positive infinity and not-a-date-time both map to
// INT64_MAX / 1000.
int64_t TimeToJsonMillis(const pt::ptime& time)
{
    if (time.is_special()) {
        if (time.is_neg_infinity())
            return INT64_MIN / 1000;
        return INT64_MAX / 1000;
    }
    static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
    // time_duration::total_milliseconds divides the tick count, which
    // rounds toward zero.
    return (time - epoch).total_milliseconds();
}

void LogValueWithoutJsonForm()
{
    LOG_ERROR << L"ConvertToJSON: Attribute Value seems to be of unknown type or is EMPTY";
}

// Strings are copied into the document's allocator, and times become epoch milliseconds. Binary
// becomes an array of signed bytes, so 0xFF is written as -1. Empty and unknown types log an error
// and become null.
void ConvertToJSON(rapidjson::Document& doc, const Value& value, rapidjson::Value& target)
{
    const Value::Storage& v = value.GetStorage();
    switch (value.GetType()) {
    case Value::Double:
        target.SetDouble(boost::get<double>(v));
        break;
    case Value::Int64:
        target.SetInt64(boost::get<int64_t>(v));
        break;
    case Value::UInt64:
        target.SetUint64(boost::get<uint64_t>(v));
        break;
    case Value::String: {
        const UTF8String& s = boost::get<UTF8String>(v);
        target.SetString(s.data(), static_cast<rapidjson::SizeType>(s.size()), doc.GetAllocator());
        break;
    }
    case Value::Time:
        target.SetInt64(TimeToJsonMillis(boost::get<pt::ptime>(v)));
        break;
    case Value::Binary: {
        const Value::BinaryData& bytes = boost::get<Value::BinaryData>(v);
        target.SetArray();
        target.Reserve(static_cast<rapidjson::SizeType>(bytes.size()), doc.GetAllocator());
        for (char b : bytes)
            target.PushBack(static_cast<int>(static_cast<signed char>(b)), doc.GetAllocator());
        break;
    }
    default:
        LogValueWithoutJsonForm();
        target.SetNull();
        break;
    }
}

// An existing object keeps its members; any other value is replaced by an empty object.
rapidjson::Value& JsonSetObject(rapidjson::Value& target)
{
    if (!target.IsObject())
        target.SetObject();
    return target;
}

rapidjson::Value& JsonSetArray(rapidjson::Value& target)
{
    if (!target.IsArray())
        target.SetArray();
    return target;
}

namespace json_detail
{
namespace
{
// Without copy, the name points at the caller's characters, which must then outlive the document.
rapidjson::Value Name(rapidjson::Document& doc, rapidjson::Value::StringRefType name, bool copy)
{
    if (copy)
        return rapidjson::Value(name.s, name.length, doc.GetAllocator());
    return rapidjson::Value(name);
}

rapidjson::Value::StringRefType Ref(const std::string& name)
{
    return rapidjson::StringRef(name.data(), name.size());
}
} // namespace

// The new member is the last one, so a reference to its value is taken through MemberEnd() - 1.
rapidjson::Value& AddMember(rapidjson::Document& doc, rapidjson::Value& object, rapidjson::Value::StringRefType name,
                            bool copyName, rapidjson::Value& value)
{
    object.AddMember(Name(doc, name, copyName), value, doc.GetAllocator());
    return (object.MemberEnd() - 1)->value;
}

// In an array the name is ignored and the new container is pushed. Otherwise it is added as a
// member under that name.
rapidjson::Value& AddContainer(rapidjson::Document& doc, rapidjson::Value& target,
                               rapidjson::Value::StringRefType name, bool copyName, rapidjson::Type type)
{
    if (target.IsArray()) {
        target.PushBack(rapidjson::Value(type), doc.GetAllocator());
        return target[target.Size() - 1];
    }
    target.AddMember(Name(doc, name, copyName), rapidjson::Value(type), doc.GetAllocator());
    return (target.MemberEnd() - 1)->value;
}

rapidjson::Value& PushValue(rapidjson::Document& doc, rapidjson::Value& array, const Value& value)
{
    rapidjson::Value json;
    ConvertToJSON(doc, value, json);
    array.PushBack(json, doc.GetAllocator());
    return array;
}
} // namespace json_detail

rapidjson::Value& JsonAddStringMember(rapidjson::Document& doc, rapidjson::Value& object, const std::string& name,
                                      const std::string& text)
{
    rapidjson::Value json(text.data(), static_cast<rapidjson::SizeType>(text.size()), doc.GetAllocator());
    // Both the name and the text are copied, so the caller's strings need not outlive the
    // document.
    return json_detail::AddMember(doc, object, json_detail::Ref(name), true, json);
}

rapidjson::Value& JsonAddObject(rapidjson::Document& doc, rapidjson::Value& target, const std::string& name)
{
    return json_detail::AddContainer(doc, target, json_detail::Ref(name), true, rapidjson::kObjectType);
}

rapidjson::Value& JsonAddArray(rapidjson::Document& doc, rapidjson::Value& target, const std::string& name)
{
    return json_detail::AddContainer(doc, target, json_detail::Ref(name), true, rapidjson::kArrayType);
}

rapidjson::Value& JsonAddValueMember(rapidjson::Document& doc, rapidjson::Value& object, const std::string& name,
                                     const Value& value)
{
    rapidjson::Value json;
    ConvertToJSON(doc, value, json);
    return json_detail::AddMember(doc, object, json_detail::Ref(name), true, json);
}

rapidjson::Value& JsonAddValueArray(rapidjson::Document& doc, rapidjson::Value& object, const std::string& name,
                                    const Value& value)
{
    // A new array member named name is created with the one converted value, and the array is
    // returned.
    return json_detail::PushValue(doc, JsonAddArray(doc, object, name), value);
}

std::string JsonToString(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    value.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Booleans become int64 0 or 1. Numbers are tried as double, then uint64, then int64, so 5 is
// UInt64 and -5 is Int64. Objects and arrays throw.
Value JsonToValue(const rapidjson::Value& json)
{
    switch (json.GetType()) {
    case rapidjson::kNullType:
        return Value();
    case rapidjson::kFalseType:
        return Value(int64_t(0));
    case rapidjson::kTrueType:
        return Value(int64_t(1));
    case rapidjson::kStringType:
        // A NUL inside the string ends it.
        return Value(UTF8String(json.GetString()));
    case rapidjson::kNumberType:
        if (json.IsDouble())
            return Value(json.GetDouble());
        if (json.IsUint64())
            return Value(json.GetUint64());
        return Value(json.GetInt64());
    case rapidjson::kObjectType:
        throw std::runtime_error("Object Type is not supported");
    case rapidjson::kArrayType:
        throw std::runtime_error("Array Type is not supported");
    default:
        throw std::runtime_error("Unknown JSON type");
    }
}

const char kJsonTooDeepText[] = "The document is nested deeper than 256 levels.";

std::string JsonParseErrorText(rapidjson::ParseErrorCode code)
{
    // A parse ended by termination is reported with the depth text.
    if (code == rapidjson::kParseErrorTermination)
        return kJsonTooDeepText;
    return rapidjson::GetParseError_En(code);
}

rapidjson::ParseResult JsonParse(rapidjson::Document& doc, const char* text, size_t size)
{
    // A null text parses as empty input, whatever size is passed.
    rapidjson::MemoryStream memory(text != nullptr ? text : "", text != nullptr ? size : 0);
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
    return JsonParseStream(doc, stream);
}

std::wstring JsonParseErrorTextW(rapidjson::ParseErrorCode code)
{
    const std::string text = JsonParseErrorText(code);
    // Widens each byte to a wide character.
    return std::wstring(text.begin(), text.end());
}
