// Typed value of event attributes and intermediate results: one of seven
// kinds of content, with checked conversions and a text form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/blank.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/variant.hpp>

// UTF-8 bytes in a std::string.
using UTF8String = std::string;

class DataStoreReader;

class Value
{
public:
    // The index of the held alternative; stored in the binary form.
    enum Type
    {
        Empty = 0,
        Double = 1,
        Int64 = 2,
        UInt64 = 3,
        String = 4,
        Time = 5,
        Binary = 6
    };

    using BinaryData = std::vector<char>;
    using Storage = boost::variant<boost::blank, double, int64_t, uint64_t, UTF8String,
                                   boost::posix_time::ptime, BinaryData>;

    class BadConversion : public std::runtime_error
    {
    public:
        explicit BadConversion(const std::string& message) : std::runtime_error(message) {}
    };

    class BadDeserializer : public std::exception
    {
    };

    Value() = default;
    Value(double v) : _value(v) {}
    Value(const UTF8String& v) : _value(v) {}
    Value(UTF8String&& v) : _value(std::move(v)) {}
    Value(const char* v) : _value(UTF8String(v)) {}
    Value(const char* data, size_t len) : _value(UTF8String(data, len)) {}
    Value(const boost::posix_time::ptime& v) : _value(v) {}
    Value(const BinaryData& v) : _value(v) {}
    Value(BinaryData&& v) : _value(std::move(v)) {}

    // Signed integers become Int64, unsigned ones UInt64; bool is refused
    // so that a flag never turns silently into a number.
    template <typename T,
              typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                          std::is_signed<T>::value,
                                      int>::type = 0>
    Value(T v) : _value(static_cast<int64_t>(v))
    {
    }
    template <typename T,
              typename std::enable_if<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                          !std::is_signed<T>::value,
                                      int>::type = 0>
    Value(T v) : _value(static_cast<uint64_t>(v))
    {
    }
    Value(bool) = delete;

    Type GetType() const { return static_cast<Type>(_value.which()); }
    bool IsEmpty() const { return _value.which() == Empty; }

    // Throws BadConversion "Value content is not a string" for other types.
    const UTF8String& GetString() const;

    // Conversions; a refused one throws BadConversion, unparsable text
    // throws boost::bad_lexical_cast.
    double ToDouble() const;
    int64_t ToInt64() const;
    uint64_t ToUint64() const;
    boost::posix_time::ptime ToTime() const;
    BinaryData ToBinary() const;

    // "empty", "double", "integer", "unsigned", "string", "time", "binary";
    // "invalid" for any other code.
    static std::string TypeName(unsigned type);

    // Bytes of content: 0 empty, 8 numbers and times, else the byte length.
    size_t PayloadSize() const;
    // Memory estimate: 32, plus the capacity of a string or byte vector.
    size_t Footprint() const;

    // Reads one value item of the binary form; a type above 6 throws
    // BadDeserializer.
    static Value Deserialize(DataStoreReader& reader);

    const Storage& GetStorage() const { return _value; }

    bool operator==(const Value& other) const { return _value == other._value; }
    bool operator!=(const Value& other) const { return !(_value == other._value); }

private:
    Storage _value;
};

// The value as UTF-8 text: doubles by "%.17g", integers in decimal, a time
// as TimeValueToString + "Z". A byte vector throws BadConversion.
UTF8String ValueToUtf8String(const Value& value);
// ValueToUtf8String decoded to wide text; invalid bytes are dropped.
std::wstring ValueToWideString(const Value& value);
// ASCII strings as they are; otherwise the low 8 bits of each decoded code point.
std::string ValueToNarrowString(const Value& value);
// "YYYY-MM-DDTHH:MM:SS[.ffffff]", or "not-a-date-time", "-infinity", "+infinity".
std::string TimeValueToString(const boost::posix_time::ptime& time);

// The tick count of a time: Julian day * 86400000000 + microseconds of the
// day; the special values map to 0x7FFFFFFFFFFFFFFF (+inf),
// 0x8000000000000000 (-inf) and 0x7FFFFFFFFFFFFFFE (not-a-date-time).
int64_t TimeToTicks(const boost::posix_time::ptime& time);
// The inverse; throws std::out_of_range for a count outside the calendar.
boost::posix_time::ptime TicksToTime(int64_t ticks);
