/*
 * Tests the JSON helpers: conversion between RapidJSON values and Value, helpers that build
 * documents member by member, compact text output, parse error texts and a depth-bounded parser.
 * JsonToValue maps JSON scalars to Value and throws runtime_error for objects and arrays;
 * ConvertToJSON goes the other way and writes times as epoch milliseconds and binary data as an
 * array of signed bytes. JsonParse and JsonParseStream refuse nesting deeper than kJsonMaxDepth
 * with kParseErrorTermination and leave the document null.
 */
#include "common/core/JsonHelpers.h"

#include <limits>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "common/utils/Logger.h"
#include "tests/support/LogCapture.h"

namespace JsonHelpersTestFile
{

using testsupport::LogCapture;

namespace pt = boost::posix_time;

namespace
{
// Builds a ptime from calendar fields plus optional microseconds.
pt::ptime Time(int y, int mo, int d, int h, int mi, int s, int64_t us = 0)
{
    return pt::ptime(boost::gregorian::date(y, mo, d),
                     pt::hours(h) + pt::minutes(mi) + pt::seconds(s) + pt::microseconds(us));
}

// Returns the conversion's exception text, or "(no error)" when nothing is thrown, so a missing
// throw shows up as a plain mismatch.
std::string ErrorOf(const std::string& json)
{
    rapidjson::Document doc;
    doc.Parse(json.data(), json.size());
    EXPECT_FALSE(doc.HasParseError()) << json;
    try {
        JsonToValue(doc);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

// The document is both the target and the allocator owner; the result is compact text.
std::string ConvertedText(const Value& value)
{
    rapidjson::Document doc;
    ConvertToJSON(doc, value, doc);
    return JsonToString(doc);
}
} // namespace

TEST(JsonToValue, ScalarsBecomeValues)
{
    struct Case
    {
        std::string json;
        Value expected;
    };
    // Non-negative integers, "-0" included, become uint64 and negative ones int64; any decimal
    // point or exponent gives a double. 2^63 still fits uint64, while 2^64 overflows to a double.
    // Booleans become int64 1 and 0, null gives an empty Value, and an escaped NUL cuts the string
    // there.
    const Case cases[] = {
        {"5", Value(uint64_t(5))},
        {"0", Value(uint64_t(0))},
        {"-0", Value(uint64_t(0))},
        {"-5", Value(int64_t(-5))},
        {"5.0", Value(5.0)},
        {"1e2", Value(100.0)},
        {"-2.5", Value(-2.5)},
        {"9223372036854775808", Value(uint64_t(9223372036854775808ULL))},
        {"18446744073709551615", Value(std::numeric_limits<uint64_t>::max())},
        {"18446744073709551616", Value(18446744073709551616.0)},
        {"-9223372036854775808", Value(std::numeric_limits<int64_t>::min())},
        {"true", Value(int64_t(1))},
        {"false", Value(int64_t(0))},
        {"null", Value()},
        {"\"text\"", Value("text")},
        {"\"a\\u0000b\"", Value("a")},
        {"\"caf\xC3\xA9\"", Value("caf\xC3\xA9")},
        {"\"\"", Value("")},
    };
    for (const auto& c : cases) {
        rapidjson::Document doc;
        doc.Parse(c.json.data(), c.json.size());
        ASSERT_FALSE(doc.HasParseError()) << c.json;
        EXPECT_EQ(JsonToValue(doc), c.expected) << c.json;
    }
}

// Objects and arrays throw whether they are empty or not.
TEST(JsonToValue, ContainersAreRefused)
{
    EXPECT_EQ(ErrorOf("{}"), "Object Type is not supported");
    EXPECT_EQ(ErrorOf("{\"a\":1}"), "Object Type is not supported");
    EXPECT_EQ(ErrorOf("[]"), "Array Type is not supported");
    EXPECT_EQ(ErrorOf("[1,2]"), "Array Type is not supported");
}

TEST(ConvertToJSON, EachValueType)
{
    struct Case
    {
        Value value;
        const char* json;
    };
    // Doubles keep a decimal point ("1.0"). Times become epoch milliseconds truncated: 123999 µs
    // gives 123. A default ptime gives 9223372036854775, the int64 maximum divided by 1000. Bytes
    // print as signed chars: 0xFF is -1, 0x80 is -128.
    const Case cases[] = {
        {Value(0.1), "0.1"},
        {Value(1.0), "1.0"},
        {Value(1e21), "1e21"},
        {Value(int64_t(-5)), "-5"},
        {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {Value("q\"\\"), "\"q\\\"\\\\\""},
        {Value(Time(2024, 5, 6, 7, 8, 9, 123999)), "1714979289123"},
        {Value(pt::ptime()), "9223372036854775"},
        {Value(Value::BinaryData{'\xFF', '\x00', '\x7F', '\x80'}), "[-1,0,127,-128]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConvertedText(c.value), c.json);
}

// An empty Value is written as null and logs exactly one record.
TEST(ConvertToJSON, EmptyValueIsNullWithAnErrorRecord)
{
    LogCapture log;
    EXPECT_EQ(ConvertedText(Value()), "null");
    ASSERT_EQ(log.AllTexts().size(), 1u);
    EXPECT_EQ(log.AllTexts()[0], L"ConvertToJSON: Attribute Value seems to be of unknown type or is EMPTY");
}

// Truncation is toward zero: -500 µs gives 0, -1000 µs gives -1, and -1000001 µs gives -1000.
// Positive infinity and not-a-date-time give the int64 maximum over 1000, and negative infinity
// its negative.
TEST(TimeToJsonMillis, RoundsTowardZero)
{
    struct Case
    {
        pt::ptime time;
        int64_t millis;
    };
    const Case cases[] = {
        {Time(1970, 1, 1, 0, 0, 0), 0},
        {Time(1970, 1, 1, 0, 0, 0, 999), 0},
        {Time(1969, 12, 31, 23, 59, 59, 999500), 0},
        {Time(1969, 12, 31, 23, 59, 59, 999000), -1},
        {Time(1969, 12, 31, 23, 59, 58, 999999), -1000},
        {pt::ptime(pt::pos_infin), 9223372036854775LL},
        {pt::ptime(), 9223372036854775LL},
        {pt::ptime(pt::neg_infin), -9223372036854775LL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TimeToJsonMillis(c.time), c.millis) << TimeValueToString(c.time);
}

// Each helper returns a reference to the value it added, and members are written in call order.
TEST(JsonHelpers, BuildingDocuments)
{
    rapidjson::Document doc;
    rapidjson::Value& root = JsonSetObject(doc);
    EXPECT_TRUE(root.IsObject());
    JsonAddStringMember(doc, root, "user", std::string("bob"));
    JsonAddValueMember(doc, root, "n", Value(int64_t(5)));
    {
        // A name made at run time is copied, so it may go away afterwards.
        std::string runtimeName = "dyn" + std::to_string(42);
        JsonAddValueMember(doc, root, runtimeName, Value("v"));
        runtimeName.assign("overwritten");
    }
    rapidjson::Value& list = JsonAddArray(doc, root, "list");
    // In an array the name argument is not written; each call pushes one nameless element, giving
    // [{},[]].
    JsonAddObject(doc, list, "ignored");
    JsonAddArray(doc, list, "ignored");
    rapidjson::Value& inner = JsonAddObject(doc, root, "inner");
    // A single value is wrapped in a one-element array: one second after the epoch gives [1000].
    JsonAddValueArray(doc, inner, "t", Value(Time(1970, 1, 1, 0, 0, 1)));
    // Members are always appended, never merged.
    JsonAddValueMember(doc, root, "n", Value(uint64_t(6)));
    EXPECT_EQ(JsonToString(doc),
              "{\"user\":\"bob\",\"n\":5,\"dyn42\":\"v\",\"list\":[{},[]],\"inner\":{\"t\":[1000]},\"n\":6}");

    // An object stays as it is; anything else becomes an empty object.
    JsonSetObject(root);
    // root is already an object, so it keeps all six members.
    EXPECT_EQ(root.MemberCount(), 6u);
    rapidjson::Value number(5);
    EXPECT_TRUE(JsonSetObject(number).IsObject());
    EXPECT_EQ(number.MemberCount(), 0u);
    rapidjson::Value array(rapidjson::kArrayType);
    array.PushBack(1, doc.GetAllocator());
    // JsonSetArray likewise keeps an existing array and turns anything else into an empty array.
    EXPECT_EQ(JsonSetArray(array).Size(), 1u);
    EXPECT_TRUE(JsonSetArray(number).IsArray());
}

TEST(JsonHelpers, CompactTextAndEscaping)
{
    rapidjson::Document doc;
    doc.Parse("{ \"a\" : [ 1 , 2.5 , true , null ] , \"b\" : { } }");
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_EQ(JsonToString(doc), "{\"a\":[1,2.5,true,null],\"b\":{}}");

    const std::string raw = "\"\\/\b\t\n\f\r\x01\x1F\x7F \xC3\xA9\xFF";
    rapidjson::Value s(raw.data(), static_cast<rapidjson::SizeType>(raw.size()), doc.GetAllocator());
    EXPECT_EQ(JsonToString(s), "\"\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001F\x7F \xC3\xA9\xFF\"");
}

TEST(JsonHelpers, ParseErrorTexts)
{
    struct Case
    {
        const char* json;
        const char* text;
    };
    const Case cases[] = {
        {"", "The document is empty."},
        {"{\"a\":1} x", "The document root must not be followed by other values."},
        {"{bad", "Missing a name for object member."},
        {"[1,", "Invalid value."},
        {"\"a\x01\"", "Invalid escape character in string."},
    };
    for (const auto& c : cases) {
        rapidjson::Document doc;
        doc.Parse(c.json);
        ASSERT_TRUE(doc.HasParseError()) << c.json;
        EXPECT_EQ(JsonParseErrorText(doc.GetParseError()), c.text) << c.json;
    }
    // 31 is the largest value of the enumeration's range (its codes fit in
    // five bits) and names no code.
    EXPECT_EQ(JsonParseErrorText(static_cast<rapidjson::ParseErrorCode>(31)), "Unknown error.");
    // The depth-bounded parser signals too deep nesting with the termination code, and this code
    // gets its own text.
    EXPECT_EQ(JsonParseErrorText(rapidjson::kParseErrorTermination), kJsonTooDeepText);
    EXPECT_EQ(JsonParseErrorTextW(rapidjson::kParseErrorDocumentEmpty), L"The document is empty.");
}

namespace
{
// depth arrays around a 1, e.g. "[[1]]" for 2.
std::string Nested(size_t depth, const std::string& open = "[", const std::string& close = "]")
{
    std::string text;
    for (size_t i = 0; i < depth; ++i)
        text += open;
    text += "1";
    for (size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

// Concatenates part count times; a count of zero gives an empty string.
std::string Repeat(const std::string& part, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += part;
    return text;
}
} // namespace

// Nesting past the bound is refused at the bracket that goes too deep, without
// recursion on the stack; everything within it parses as RapidJSON would.
TEST(JsonHelpers, ParseBoundsNesting)
{
    // Offsets mark the bracket that goes one level too deep. Objects open with "{\"a\":", five
    // bytes, hence kJsonMaxDepth × 5. Each "[{\"k\":" opens two levels in six bytes, so with an
    // even bound the failure falls at (kJsonMaxDepth / 2) × 6. Siblings reach depth 3 at most
    // despite their 3000 brackets.
    struct Case
    {
        const char* title;
        std::string json;
        rapidjson::ParseErrorCode code;
        size_t offset;
    };
    const Case cases[] = {
        {"arrays at the bound", Nested(kJsonMaxDepth), rapidjson::kParseErrorNone, 0},
        {"objects at the bound", Nested(kJsonMaxDepth, "{\"a\":", "}"), rapidjson::kParseErrorNone, 0},
        {"one array too deep", Nested(kJsonMaxDepth + 1), rapidjson::kParseErrorTermination, kJsonMaxDepth},
        {"one object too deep", Nested(kJsonMaxDepth + 1, "{\"a\":", "}"), rapidjson::kParseErrorTermination,
         kJsonMaxDepth * 5},
        {"mixed, too deep", Nested(kJsonMaxDepth, "[{\"k\":", "}]"), rapidjson::kParseErrorTermination,
         (kJsonMaxDepth / 2) * 6},
        {"300,000 brackets, unclosed", std::string(300000, '['), rapidjson::kParseErrorTermination, kJsonMaxDepth},
        {"siblings do not add up", "[" + Repeat("[[1]],", 1000) + "1]", rapidjson::kParseErrorNone, 0},
        {"wide but flat", "[" + Repeat("1,", 10000) + "1]", rapidjson::kParseErrorNone, 0},
        {"the usual errors are unchanged", "{\"a\":1", rapidjson::kParseErrorObjectMissCommaOrCurlyBracket, 6},
        {"empty", "", rapidjson::kParseErrorDocumentEmpty, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        rapidjson::Document doc;
        // Starting from an object shows that a failed parse leaves the document null.
        doc.SetObject();
        const rapidjson::ParseResult result = JsonParse(doc, c.json);
        EXPECT_EQ(result.Code(), c.code);
        if (c.code == rapidjson::kParseErrorNone) {
            EXPECT_FALSE(doc.IsNull());
            // Inputs are compact, so a successful parse must print back unchanged.
            EXPECT_EQ(JsonToString(doc), c.json);
        } else {
            EXPECT_EQ(result.Offset(), c.offset);
            EXPECT_TRUE(doc.IsNull());
        }
    }
    // The same bound for a wide document read from a stream.
    using WideDocument = rapidjson::GenericDocument<rapidjson::UTF32<wchar_t>>;
    // 200000 unclosed brackets are read from a wide stream and refused by the same bound.
    const std::wstring deep(200000, L'[');
    WideDocument wide;
    rapidjson::GenericStringStream<rapidjson::UTF32<wchar_t>> stream(deep.c_str());
    EXPECT_EQ(JsonParseStream(wide, stream).Code(), rapidjson::kParseErrorTermination);
    const std::string shallow = Nested(3);
    const std::wstring wideShallow(shallow.begin(), shallow.end());
    rapidjson::GenericStringStream<rapidjson::UTF32<wchar_t>> shallowStream(wideShallow.c_str());
    EXPECT_FALSE(JsonParseStream(wide, shallowStream).IsError());
    EXPECT_TRUE(wide.IsArray());
    // A text that is not NUL-terminated is read up to its size only.
    rapidjson::Document doc;
    // Only "[1]" is read; the trailing brackets are beyond the size given.
    EXPECT_FALSE(JsonParse(doc, "[1]]]]", 3).IsError());
    // A null text with size 0 is treated as an empty document.
    EXPECT_FALSE(JsonParse(doc, nullptr, 0).Code() != rapidjson::kParseErrorDocumentEmpty);
}
} // namespace JsonHelpersTestFile
