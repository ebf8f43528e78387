/*
 * Checks the Value type: its type codes and names, which conversions it refuses and with what
 * text, how strictly it parses numbers from strings, the text it gives for each type, its size
 * figures, how equality works, and how times map to ticks and back. Small helpers build times,
 * binary values, one value of each type, and a conversion target list. RefusalOf turns each
 * conversion into either its refusal text or an empty string, so the whole conversion table fits
 * into one list of cases.
 */
#include "common/core/Value.h"

#include <cmath>
#include <limits>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

namespace ValueTestFile
{

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace
{
// Adds the time of day onto the date as one duration, so us is optional and defaults to a whole
// second.
pt::ptime Time(int y, int mo, int d, int h, int mi, int s, int64_t us = 0)
{
    return pt::ptime(gr::date(y, mo, d), pt::hours(h) + pt::minutes(mi) + pt::seconds(s) + pt::microseconds(us));
}

// Copies the listed chars into BinaryData and wraps them as a binary Value.
Value Bytes(std::initializer_list<char> b)
{
    return Value(Value::BinaryData(b));
}

// One value of each type, in type-code order.
std::vector<Value> OneOfEach()
{
    // The position of each value in this list is used as its held index in RefusalTexts and as the
    // expected type code in CodesAndNames, so reordering it breaks both tests.
    return {Value(), Value(2.5), Value(int64_t(-3)), Value(uint64_t(4)), Value("7"), Value(Time(2024, 5, 6, 7, 8, 9)),
            Bytes({1, 2})};
}

// The five conversion targets that RefusalOf can exercise; strings are left out because GetString
// is tested on its own.
enum Target
{
    ToDouble,
    ToInt64,
    ToUint64,
    ToTime,
    ToBinary
};

// Calls the conversion only to see whether it throws; the result is thrown away.
void Convert(const Value& v, Target t)
{
    switch (t) {
    case ToDouble:
        v.ToDouble();
        break;
    case ToInt64:
        v.ToInt64();
        break;
    case ToUint64:
        v.ToUint64();
        break;
    case ToTime:
        v.ToTime();
        break;
    case ToBinary:
        v.ToBinary();
        break;
    }
}

// Only BadConversion is caught, so any other exception, such as a parse failure, would escape and
// fail the test. The string "7" from OneOfEach parses to every numeric type and so never throws
// here.
std::string RefusalOf(const Value& v, Target t)
{
    try {
        Convert(v, t);
    } catch (const Value::BadConversion& e) {
        return e.what();
    }
    return "";
}
} // namespace

// Each value's type code must equal its index in OneOfEach, and TypeName must return the matching
// entry of names.
TEST(ValueTypes, CodesAndNames)
{
    const std::vector<Value> values = OneOfEach();
    const char* names[] = {"empty", "double", "integer", "unsigned", "string", "time", "binary"};
    for (unsigned code = 0; code < values.size(); ++code) {
        EXPECT_EQ(static_cast<unsigned>(values[code].GetType()), code);
        EXPECT_EQ(Value::TypeName(code), names[code]);
    }
    // 7 is the first code past binary; any code from there up, such as 1000, gives "invalid".
    EXPECT_EQ(Value::TypeName(7), "invalid");
    EXPECT_EQ(Value::TypeName(1000), "invalid");
    EXPECT_EQ(Value().GetType(), Value::Empty);
}

// Signed integers of any width become Int64, and unsigned ones, size_t included, become UInt64. A
// float becomes Double, and both a C string and std::string become String.
TEST(ValueTypes, ConstructionPicksTheIntegerKind)
{
    struct Case
    {
        Value value;
        Value::Type type;
    };
    const Case cases[] = {
        {Value(5), Value::Int64},           {Value(int8_t(-1)), Value::Int64}, {Value(5u), Value::UInt64},
        {Value(size_t(9)), Value::UInt64},  {Value(1.0f), Value::Double},      {Value("x"), Value::String},
        {Value(std::string("x")), Value::String},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.GetType(), c.type) << Value::TypeName(c.type);
    // The int8_t -1 is sign-extended, so it reads back as -1 rather than 255.
    EXPECT_EQ(Value(int8_t(-1)).ToInt64(), -1);
}

TEST(ValueConversion, RefusalTexts)
{
    // Every refusal of the conversion table, with its exact text; "" marks
    // an allowed conversion.
    const std::vector<Value> v = OneOfEach();
    struct Case
    {
        size_t held;
        Target target;
        const char* refusal;
    };
    const Case cases[] = {
        {0, ToDouble, "Can't convert empty value to double"},
        {0, ToInt64, "Can't convert empty value to int64"},
        {0, ToUint64, "Can't convert empty value to uint64"},
        {0, ToTime, "Can't convert empty value to time"},
        {0, ToBinary, "Can't convert empty value to binary"},
        {1, ToDouble, ""},
        {1, ToInt64, "Can't convert double value to int64"},
        {1, ToUint64, "Can't convert double value to uint64"},
        {1, ToTime, "Can't convert double value to time"},
        {1, ToBinary, "Can't convert double value to binary"},
        {2, ToDouble, ""},
        {2, ToInt64, ""},
        {2, ToUint64, "Can't convert int64 value to uint64"},
        {2, ToTime, "Can't convert int64 value to time"},
        {2, ToBinary, "Can't convert int64 value to binary"},
        {3, ToDouble, ""},
        {3, ToInt64, "Can't convert uint64 value to int64"},
        {3, ToUint64, ""},
        {3, ToTime, "Can't convert uint64 value to time"},
        {3, ToBinary, "Can't convert uint64 value to binary"},
        {4, ToDouble, ""},
        {4, ToInt64, ""},
        {4, ToUint64, ""},
        {4, ToTime, "Can't convert string value to time"},
        {4, ToBinary, "Can't convert string value to binary"},
        {5, ToDouble, "Can't convert time value to double"},
        {5, ToInt64, "Can't convert time value to int64"},
        {5, ToUint64, "Can't convert time value to uint64"},
        {5, ToTime, ""},
        {5, ToBinary, "Can't convert time value to binary"},
        {6, ToDouble, "Can't convert binary value to double"},
        {6, ToInt64, "Can't convert binary value to int64"},
        {6, ToUint64, "Can't convert binary value to uint64"},
        {6, ToTime, "Can't convert binary value to time"},
        {6, ToBinary, ""},
    };
    // On a failure the message shows the held index and the target number, which identify the row
    // that failed.
    for (const auto& c : cases)
        EXPECT_EQ(RefusalOf(v[c.held], c.target), c.refusal) << "held " << c.held << " target " << c.target;
}

// Int64 and UInt64 widen to double. The UInt64 maximum comes back unchanged, and a microsecond
// fraction in a time survives the round trip.
TEST(ValueConversion, AllowedResults)
{
    EXPECT_EQ(Value(2.5).ToDouble(), 2.5);
    EXPECT_EQ(Value(int64_t(-5)).ToDouble(), -5.0);
    EXPECT_EQ(Value(uint64_t(7)).ToDouble(), 7.0);
    EXPECT_EQ(Value(int64_t(-5)).ToInt64(), -5);
    EXPECT_EQ(Value(std::numeric_limits<uint64_t>::max()).ToUint64(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(Value(Time(2024, 5, 6, 7, 8, 9, 1)).ToTime(), Time(2024, 5, 6, 7, 8, 9, 1));
    EXPECT_EQ(Bytes({'a', '\xFF'}).ToBinary(), (Value::BinaryData{'a', '\xFF'}));
}

// GetString does not convert. Each non-string value in the list throws one fixed message instead
// of the per-type refusal text.
TEST(ValueConversion, GetStringOnlyForStrings)
{
    Value s("abc");
    EXPECT_EQ(s.GetString(), "abc");
    for (const Value& v : {Value(), Value(1.0), Value(int64_t(1)), Value(uint64_t(1)), Bytes({'a'})}) {
        try {
            v.GetString();
            ADD_FAILURE() << "no refusal for type " << v.GetType();
        } catch (const Value::BadConversion& e) {
            EXPECT_STREQ(e.what(), "Value content is not a string");
        }
    }
}

// Text parsing for ToInt64 accepts a leading sign and the full int64 range. It rejects whitespace
// on either side, empty text, a value one past the maximum, decimals and hex. Failures throw
// boost::bad_lexical_cast, not BadConversion.
TEST(ValueConversion, ParsingIntegersFromText)
{
    struct Case
    {
        const char* text;
        bool ok;
        int64_t expected;
    };
    const Case cases[] = {
        {"+7", true, 7},
        {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
        {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
        {" 7", false, 0},
        {"7 ", false, 0},
        {"", false, 0},
        {"9223372036854775808", false, 0},
        {"1.0", false, 0},
        {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        Value v(c.text);
        if (c.ok)
            EXPECT_EQ(v.ToInt64(), c.expected) << c.text;
        else
            EXPECT_THROW(v.ToInt64(), boost::bad_lexical_cast) << c.text;
    }
}

// Negative text wraps modulo 2^64 instead of failing. "-1" gives 18446744073709551615, and
// "-18446744073709551615" gives 2^64 minus that value, which is 1. Only magnitudes above the
// uint64 maximum, empty text and leading spaces are refused.
TEST(ValueConversion, ParsingUnsignedFromText)
{
    struct Case
    {
        const char* text;
        bool ok;
        uint64_t expected;
    };
    const Case cases[] = {
        {"-1", true, 18446744073709551615ULL},
        {"-18446744073709551615", true, 1},
        {"+5", true, 5},
        {"18446744073709551615", true, 18446744073709551615ULL},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {" 1", false, 0},
    };
    for (const auto& c : cases) {
        Value v(c.text);
        if (c.ok)
            EXPECT_EQ(v.ToUint64(), c.expected) << c.text;
        else
            EXPECT_THROW(v.ToUint64(), boost::bad_lexical_cast) << c.text;
    }
}

// Infinity and NaN spellings are accepted in either case, and "nan(abc)" is accepted too. A bare
// leading or trailing point also parses, but a sign alone or an exponent with no digits is
// refused. NaN rows are checked with isnan because NaN never compares equal.
TEST(ValueConversion, ParsingDoublesFromText)
{
    struct Case
    {
        const char* text;
        bool ok;
        double expected; // NaN: any NaN
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"1e3", true, 1000.0},  {"INF", true, inf},   {"-infinity", true, -inf}, {"nan", true, nan},
        {"nan(abc)", true, nan}, {"1.", true, 1.0},   {".5", true, 0.5},         {"-2.5E-1", true, -0.25},
        {"1e", false, 0},       {"+", false, 0},      {"1e+", false, 0},         {" 1", false, 0},
        {"0x10", false, 0},     {"", false, 0},
    };
    for (const auto& c : cases) {
        Value v(c.text);
        if (!c.ok) {
            EXPECT_THROW(v.ToDouble(), boost::bad_lexical_cast) << c.text;
        } else if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(v.ToDouble())) << c.text;
        } else {
            EXPECT_EQ(v.ToDouble(), c.expected) << c.text;
        }
    }
}

// Doubles print with up to 17 significant digits (0.1 gives "0.10000000000000001") and switch to
// exponent form for 1e21. The sign of -0.0 and of a negated NaN is kept. Times get a trailing Z
// and a fraction only when the microseconds are nonzero, padded to six digits: 120 us gives
// ".000120". Special times print their names with Z appended.
TEST(ValueText, Utf8TextOfEachType)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        Value value;
        const char* expected;
    };
    const Case cases[] = {
        {Value(), ""},
        {Value(1.0), "1"},
        {Value(0.1), "0.10000000000000001"},
        {Value(1e21), "1e+21"},
        {Value(-2.5), "-2.5"},
        {Value(-0.0), "-0"},
        {Value(std::numeric_limits<double>::quiet_NaN()), "nan"},
        {Value(-std::numeric_limits<double>::quiet_NaN()), "-nan"},
        {Value(inf), "inf"},
        {Value(-inf), "-inf"},
        {Value(int64_t(-5)), "-5"},
        {Value(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Value(uint64_t(1234567)), "1234567"},
        {Value(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {Value("caf\xC3\xA9"), "caf\xC3\xA9"},
        {Value(Time(2024, 5, 6, 7, 8, 9, 120)), "2024-05-06T07:08:09.000120Z"},
        {Value(Time(2024, 5, 6, 7, 8, 9)), "2024-05-06T07:08:09Z"},
        {Value(Time(2024, 5, 6, 7, 8, 9, 123456)), "2024-05-06T07:08:09.123456Z"},
        {Value(pt::ptime()), "not-a-date-timeZ"},
        {Value(pt::ptime(pt::pos_infin)), "+infinityZ"},
        {Value(pt::ptime(pt::neg_infin)), "-infinityZ"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ValueToUtf8String(c.value), c.expected) << c.expected;
}

// The unary + turns each captureless lambda into a plain function pointer, so the initializer list
// has one element type. All three text functions must give the same UTF8String refusal for binary.
TEST(ValueText, BinaryHasNoText)
{
    for (auto fn : {+[](const Value& v) { ValueToUtf8String(v); }, +[](const Value& v) { ValueToWideString(v); },
                    +[](const Value& v) { ValueToNarrowString(v); }}) {
        try {
            fn(Bytes({'a'}));
            ADD_FAILURE() << "binary converted to text";
        } catch (const Value::BadConversion& e) {
            EXPECT_STREQ(e.what(), "Can't convert binary value to UTF8String");
        }
    }
}

// Unlike ValueToUtf8String, TimeValueToString adds no Z. The cases cover the year range from 1400
// to the last microsecond of 9999.
TEST(ValueText, TimeText)
{
    struct Case
    {
        pt::ptime time;
        const char* expected;
    };
    const Case cases[] = {
        {Time(2024, 5, 6, 7, 8, 9), "2024-05-06T07:08:09"},
        {Time(2024, 5, 6, 7, 8, 9, 1), "2024-05-06T07:08:09.000001"},
        {Time(1400, 1, 1, 0, 0, 0), "1400-01-01T00:00:00"},
        {Time(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31T23:59:59.999999"},
        {pt::ptime(), "not-a-date-time"},
        {pt::ptime(pt::neg_infin), "-infinity"},
        {pt::ptime(pt::pos_infin), "+infinity"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TimeValueToString(c.time), c.expected);
}

// The narrow form keeps each code point's low byte, as these cases expect: é (U+00E9) becomes 0xE9
// and U+20AC becomes 0xAC. Integers become their decimal text.
TEST(ValueText, WideAndNarrowForms)
{
    EXPECT_EQ(ValueToNarrowString(Value("caf\xC3\xA9")), "caf\xE9");
    EXPECT_EQ(ValueToNarrowString(Value("\xE2\x82\xAC")), "\xAC");
    EXPECT_EQ(ValueToNarrowString(Value("plain")), "plain");
    EXPECT_EQ(ValueToNarrowString(Value(int64_t(42))), "42");
    EXPECT_EQ(ValueToWideString(Value("caf\xC3\xA9")), L"caf\u00E9");
    EXPECT_EQ(ValueToWideString(Value(uint64_t(7))), L"7");
    // A bad byte is dropped on its own; the byte after it stays.
    EXPECT_EQ(ValueToWideString(Value("\xC3" "A")), L"A");
    // The invalid byte 0xFF is dropped, and the newline after it is kept.
    EXPECT_EQ(ValueToNarrowString(Value("x\xFF\n")), "x\n");
}

// Payload is 8 for each fixed-size type and the byte count for strings and binary, so an empty
// string gives 0.
TEST(ValueSize, PayloadAndFootprint)
{
    struct Case
    {
        Value value;
        size_t payload;
    };
    const Case cases[] = {
        {Value(), 0},
        {Value(1.0), 8},
        {Value(int64_t(1)), 8},
        {Value(uint64_t(1)), 8},
        {Value(Time(2024, 1, 1, 0, 0, 0)), 8},
        {Value(std::string(70000, 'x')), 70000},
        {Value(""), 0},
        {Bytes({1, 2, 3}), 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.value.PayloadSize(), c.payload) << Value::TypeName(c.value.GetType());

    // Fixed-size values report a footprint of 32. Heap-backed values report at least 32 plus their
    // payload: 1000 chars give at least 1032, and 3 bytes at least 35.
    EXPECT_EQ(Value().Footprint(), 32u);
    EXPECT_EQ(Value(1.0).Footprint(), 32u);
    EXPECT_EQ(Value(Time(2024, 1, 1, 0, 0, 0)).Footprint(), 32u);
    EXPECT_GE(Value(std::string(1000, 'x')).Footprint(), 1032u);
    EXPECT_GE(Bytes({1, 2, 3}).Footprint(), 35u);
}

// Equality needs the same alternative as well as equal content, so an int64 1 differs from a
// uint64 1 and from 1.0. The copy keeps "abc" after the original is reassigned.
TEST(ValueCompare, SameAlternativeAndContent)
{
    EXPECT_NE(Value(int64_t(1)), Value(uint64_t(1)));
    EXPECT_NE(Value(1.0), Value(int64_t(1)));
    EXPECT_EQ(Value("a"), Value(std::string("a")));
    EXPECT_EQ(Value(), Value());
    Value original("abc");
    Value copy = original;
    original = Value("xyz");
    EXPECT_EQ(copy.GetString(), "abc");
}

TEST(ValueTicks, LayoutAndSpecialValues)
{
    // Ticks count microseconds: one second and 5 us after this instant gives exactly 1000005 more
    // ticks.
    EXPECT_EQ(TimeToTicks(Time(1970, 1, 1, 0, 0, 0)), 210866803200000000LL);
    EXPECT_EQ(TimeToTicks(Time(1970, 1, 1, 0, 0, 1, 5)), 210866803201000005LL);
    // Positive and negative infinity map to the int64 extremes, and not-a-date-time maps to one
    // below the maximum.
    EXPECT_EQ(TimeToTicks(pt::ptime(pt::pos_infin)), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(TimeToTicks(pt::ptime(pt::neg_infin)), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(TimeToTicks(pt::ptime()), 0x7FFFFFFFFFFFFFFELL);

    // Every normal and special time in the list must survive TimeToTicks followed by TicksToTime.
    for (const pt::ptime& t : {Time(2024, 5, 6, 7, 8, 9, 123456), Time(1400, 1, 1, 0, 0, 0),
                               Time(9999, 12, 31, 23, 59, 59, 999999), pt::ptime(), pt::ptime(pt::pos_infin),
                               pt::ptime(pt::neg_infin)})
        EXPECT_EQ(TicksToTime(TimeToTicks(t)), t) << TimeValueToString(t);

    EXPECT_TRUE(TicksToTime(0x7FFFFFFFFFFFFFFELL).is_not_a_date_time());
    // TicksToTime throws out_of_range for these raw tick values, including 0, instead of building
    // a time.
    EXPECT_THROW(TicksToTime(-1), std::out_of_range);
    EXPECT_THROW(TicksToTime(0), std::out_of_range);
    EXPECT_THROW(TicksToTime(0x7FFFFFFFFFFFFFF0LL), std::out_of_range);
}
} // namespace ValueTestFile
