/*
 * Implements Value's checked accessors and size estimates, plus free functions that render a value
 * as UTF-8, wide or narrow text and map a ptime to and from one 64-bit tick count. Each accessor
 * tests the variant's active alternative and either returns it or throws BadConversion naming the
 * source and target kinds; text is parsed by boost::lexical_cast. The wide and narrow text forms
 * both start from ValueToUtf8String. TimeToTicks and TicksToTime give the three special times
 * reserved counts at the ends of the int64 range.
 */
#include "common/core/Value.h"

#include <charconv>
#include <cstdio>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/lexical_cast.hpp>

#include "common/utils/TextUtils.h"

namespace pt = boost::posix_time;

namespace
{
// Words of the conversion messages, by type code.
const char* const kConversionWords[] = {"empty", "double", "int64", "uint64", "string", "time", "binary"};

// Builds "Can't convert <kind> value to <target>" by indexing kConversionWords with the type code,
// e.g. Time to "double" gives "Can't convert time value to double"; being noreturn lets the
// switches below end without a return.
[[noreturn]] void RefuseConversion(Value::Type from, const char* to)
{
    throw Value::BadConversion(std::string("Can't convert ") + kConversionWords[from] + " value to " + to);
}

// Microseconds in one day: 86400 seconds times 1,000,000.
const int64_t kTicksPerDay = 86400000000LL;
const int64_t kPosInfinityTicks = INT64_MAX;
const int64_t kNegInfinityTicks = INT64_MIN;
// One below the +infinity count, so the two stay distinct.
const int64_t kNotADateTimeTicks = INT64_MAX - 1;
// Julian day number of EpochDate; TicksToTime subtracts it to get a day offset from 1970-01-01.
const long kEpochJulianDay = 2440588;

// Built on the first call and shared by every later one.
const boost::gregorian::date& EpochDate()
{
    static const boost::gregorian::date epoch(1970, 1, 1);
    return epoch;
}

// Writes exactly width decimal digits from the right, zero-padded, with no terminator, and returns
// the position after them; higher digits are dropped, e.g. value 7 width 2 gives "07", value 123
// width 2 gives "23".
char* WriteDigits(char* p, unsigned value, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p + width;
}
} // namespace

// The returned reference points into this Value and stays valid only while it is unchanged.
const UTF8String& Value::GetString() const
{
    if (const UTF8String* s = boost::get<UTF8String>(&_value))
        return *s;
    throw BadConversion("Value content is not a string");
}

// Integers widen to double, so int64 values beyond 2^53 may round; a string is parsed, and Empty,
// Time and Binary are refused.
double Value::ToDouble() const
{
    switch (GetType()) {
    case Double:
        return boost::get<double>(_value);
    case Int64:
        return static_cast<double>(boost::get<int64_t>(_value));
    case UInt64:
        return static_cast<double>(boost::get<uint64_t>(_value));
    case String:
        return boost::lexical_cast<double>(boost::get<UTF8String>(_value));
    default:
        RefuseConversion(GetType(), "double");
    }
}

// Only Int64 content or parsable text is accepted; a UInt64 or Double, even 5 or 5.0, is refused.
int64_t Value::ToInt64() const
{
    switch (GetType()) {
    case Int64:
        return boost::get<int64_t>(_value);
    case String:
        return boost::lexical_cast<int64_t>(boost::get<UTF8String>(_value));
    default:
        RefuseConversion(GetType(), "int64");
    }
}

// Only UInt64 content or parsable text is accepted; an Int64, even a positive one, is refused.
uint64_t Value::ToUint64() const
{
    switch (GetType()) {
    case UInt64:
        return boost::get<uint64_t>(_value);
    case String:
        return boost::lexical_cast<uint64_t>(boost::get<UTF8String>(_value));
    default:
        RefuseConversion(GetType(), "uint64");
    }
}

pt::ptime Value::ToTime() const
{
    if (const pt::ptime* t = boost::get<pt::ptime>(&_value))
        return *t;
    RefuseConversion(GetType(), "time");
}

// Returns a copy of the byte vector.
Value::BinaryData Value::ToBinary() const
{
    if (const BinaryData* b = boost::get<BinaryData>(&_value))
        return *b;
    RefuseConversion(GetType(), "binary");
}

// These names differ from kConversionWords, which says "int64" and "uint64".
std::string Value::TypeName(unsigned type)
{
    static const char* const names[] = {"empty", "double", "integer", "unsigned", "string", "time", "binary"};
    if (type >= sizeof(names) / sizeof(names[0]))
        return "invalid";
    return names[type];
}

// Double, Int64, UInt64 and Time all count as 8 bytes.
size_t Value::PayloadSize() const
{
    switch (GetType()) {
    case Empty:
        return 0;
    case String:
        return boost::get<UTF8String>(_value).size();
    case Binary:
        return boost::get<BinaryData>(_value).size();
    default:
        return 8;
    }
}

// Uses capacity rather than size, so reserved but unused space counts too.
size_t Value::Footprint() const
{
    switch (GetType()) {
    case String:
        return 32 + boost::get<UTF8String>(_value).capacity();
    case Binary:
        return 32 + boost::get<BinaryData>(_value).capacity();
    default:
        return 32;
    }
}

// Special values carry no date or time of day, so they map to fixed words before any field is
// read.
std::string TimeValueToString(const pt::ptime& time)
{
    if (time.is_special()) {
        if (time.is_pos_infinity())
            return "+infinity";
        if (time.is_neg_infinity())
            return "-infinity";
        return "not-a-date-time";
    }
    const boost::gregorian::date::ymd_type ymd = time.date().year_month_day();
    const pt::time_duration tod = time.time_of_day();
    // The longest output, 19 characters plus ".ffffff", fits in 32.
    char buf[32];
    char* p = buf;
    p = WriteDigits(p, static_cast<unsigned>(ymd.year), 4);
    *p++ = '-';
    p = WriteDigits(p, static_cast<unsigned>(ymd.month), 2);
    *p++ = '-';
    p = WriteDigits(p, static_cast<unsigned>(ymd.day), 2);
    *p++ = 'T';
    p = WriteDigits(p, static_cast<unsigned>(tod.hours()), 2);
    *p++ = ':';
    p = WriteDigits(p, static_cast<unsigned>(tod.minutes()), 2);
    *p++ = ':';
    p = WriteDigits(p, static_cast<unsigned>(tod.seconds()), 2);
    // The fraction is written only when nonzero, padded to six digits, so a fraction of 5 becomes
    // ".000005".
    const unsigned fraction = static_cast<unsigned>(tod.fractional_seconds());
    if (fraction != 0) {
        *p++ = '.';
        p = WriteDigits(p, fraction, 6);
    }
    return std::string(buf, p);
}

UTF8String ValueToUtf8String(const Value& value)
{
    const Value::Storage& v = value.GetStorage();
    switch (value.GetType()) {
    case Value::Empty:
        return UTF8String();
    case Value::Double: {
        char buf[64];
        // Seventeen significant digits let the text read back to the same double, e.g. 0.1 prints
        // as "0.10000000000000001"; a negative snprintf result yields an empty string.
        int n = std::snprintf(buf, sizeof(buf), "%.*g", 17, boost::get<double>(v));
        return UTF8String(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    case Value::Int64: {
        char buf[24];
        // 24 bytes hold the 20 characters of INT64_MIN.
        auto r = std::to_chars(buf, buf + sizeof(buf), boost::get<int64_t>(v));
        return UTF8String(buf, r.ptr);
    }
    case Value::UInt64: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof(buf), boost::get<uint64_t>(v));
        return UTF8String(buf, r.ptr);
    }
    case Value::String:
        return boost::get<UTF8String>(v);
    case Value::Time:
        // The "Z" is appended to the special words too, e.g. "+infinityZ".
        return TimeValueToString(boost::get<pt::ptime>(v)) + "Z";
    default:
        // Only Binary reaches this branch.
        throw Value::BadConversion("Can't convert binary value to UTF8String");
    }
}

std::wstring ValueToWideString(const Value& value)
{
    return misc::Utf8ToWide(ValueToUtf8String(value), misc::InvalidUtf8::Drop);
}

// Pure-ASCII strings are returned unchanged; anything else is decoded and each code point cut to
// its low byte, so U+00E9 becomes 0xE9 while U+20AC becomes 0xAC.
std::string ValueToNarrowString(const Value& value)
{
    if (value.GetType() == Value::String) {
        const UTF8String& s = value.GetString();
        bool ascii = true;
        for (char c : s) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                ascii = false;
                break;
            }
        }
        if (ascii)
            return s;
    }
    const std::wstring wide = misc::Utf8ToWide(ValueToUtf8String(value), misc::InvalidUtf8::Drop);
    std::string out;
    out.reserve(wide.size());
    for (wchar_t c : wide)
        out.push_back(static_cast<char>(static_cast<uint32_t>(c) & 0xFF));
    return out;
}

int64_t TimeToTicks(const pt::ptime& time)
{
    if (time.is_special()) {
        if (time.is_pos_infinity())
            return kPosInfinityTicks;
        if (time.is_neg_infinity())
            return kNegInfinityTicks;
        return kNotADateTimeTicks;
    }
    // Julian day times ticks per day plus the time of day's ticks.
    return static_cast<int64_t>(time.date().julian_day()) * kTicksPerDay + time.time_of_day().ticks();
}

// Reserved counts are tested before the range checks, since two of them are positive.
pt::ptime TicksToTime(int64_t ticks)
{
    if (ticks == kPosInfinityTicks)
        return pt::ptime(pt::pos_infin);
    if (ticks == kNegInfinityTicks)
        return pt::ptime(pt::neg_infin);
    if (ticks == kNotADateTimeTicks)
        return pt::ptime(pt::not_a_date_time);
    if (ticks < 0)
        throw std::out_of_range("Time tick count out of range");
    // Counts whose day falls outside years 1400 to 9999 are refused rather than handed to the date
    // type.
    static const int64_t minDay = boost::gregorian::date(1400, 1, 1).julian_day();
    static const int64_t maxDay = boost::gregorian::date(9999, 12, 31).julian_day();
    // E.g. 2440588 * 86400000000 + 1500000 splits into day 2440588 and 1500000 microseconds,
    // giving EpochDate plus 1.5 seconds.
    const int64_t day = ticks / kTicksPerDay;
    const int64_t micros = ticks % kTicksPerDay;
    if (day < minDay || day > maxDay)
        throw std::out_of_range("Time tick count out of range");
    const boost::gregorian::date date = EpochDate() + boost::gregorian::days(static_cast<long>(day - kEpochJulianDay));
    return pt::ptime(date, pt::microseconds(micros));
}
