/*
 * Implements TimestampFormat: checks run at configuration time that a strftime-like format uses
 * only supported specifiers and gives a complete time, and a matcher walks the format over the
 * input bytes in one forward pass. Match fills DateParts and TimeParts and advances the caller's
 * string_ref. Parse then infers a missing year, checks that month, day, hour and minute were read,
 * and hands the parts to ToUtc for a UTC ptime. Error text and a byte offset into the format are
 * produced only when the caller passes output pointers, so the silent path builds no strings.
 * Match gives composites such as %D no meaning, so formats are expanded with ExpandComposites
 * before a TimestampFormat is built from them.
 */
#include "common/parsers/TimestampFormat.h"

#include <cstring>

#include "common/parsers/BaseParser.h"
#include "common/utils/TextUtils.h"

using boost::string_ref;
namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace
{
// Every specifier letter that ValidateSpecifiers accepts. This includes the composites (D, F, R,
// T, h, n, t) and '%' itself, which Match reads as a literal percent sign.
const char kSupportedSpecifiers[] = "%aAbBCdDeFfgGhHIjmMnpRsStTuUVwWyYz";

// Name tables are all lower-case because StartsWithName folds only the input side. Each table's
// index order gives the value, so month index 0 becomes month 1.
const char* const kWeekdayAbbr[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const char* const kWeekdayNames[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
const char* const kMonthAbbr[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                  "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kMonthNames[] = {"january", "february", "march",     "april",   "may",      "june",
                                   "july",    "august",   "september", "october", "november", "december"};

const char kInconsistent[] =
    "Received timestamp and the format are inconsistent. Cannot evaluate all specifiers mentioned in the format.";
const char kZoneForms[] = "\n\t\n\tTimezone value in one of the following formats is expected:"
                          "\n\t\xC2\xB1hh:mm\n\t\xC2\xB1hhmm\n\t\xC2\xB1hh\n\tUTC\n\tZ";

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads up to width digits; returns how many were consumed.
int ReadDigits(string_ref& in, int width, int64_t& value)
{
    value = 0;
    int count = 0;
    // Stops at the width, at the end of input or at the first non-digit, whichever comes first.
    // For example, "0930" with width 2 gives value 9, count 2, and leaves "30". With width 10 the
    // value still fits in int64_t.
    while (count < width && !in.empty() && IsDigit(in.front())) {
        value = value * 10 + (in.front() - '0');
        in.remove_prefix(1);
        ++count;
    }
    return count;
}

// Compares the start of the input with a lower-case name, ignoring case.
bool StartsWithName(const string_ref& in, const char* name, size_t len)
{
    if (in.size() < len)
        return false;
    for (size_t i = 0; i < len; ++i) {
        // OR-ing 0x20 maps ASCII upper-case letters onto lower case, so 'J' matches 'j' in "jan".
        // The name side is never folded, so a name must be stored in lower case.
        if ((static_cast<unsigned char>(in[i]) | 0x20) != static_cast<unsigned char>(name[i]))
            return false;
    }
    return true;
}

// Index of the name found at the start of the input, or -1.
int MatchName(string_ref& in, const char* const* names, int count, bool abbreviated)
{
    for (int i = 0; i < count; ++i) {
        // An abbreviated match compares only the first 3 letters, so "Sept" matches "sep" and
        // leaves "t" in the input. Full names are tried in table order and the first that fits
        // wins.
        size_t len = abbreviated ? 3 : std::strlen(names[i]);
        if (StartsWithName(in, names[i], len)) {
            in.remove_prefix(len);
            return i;
        }
    }
    return -1;
}

// Returns the whole character at pos for an error message. An ASCII byte is taken as is. A UTF-8
// lead byte is gathered with up to 3 continuation bytes before conversion, so a multi-byte
// character is not cut in half.
std::wstring SpecifierCharacter(const std::string& format, size_t pos)
{
    unsigned char lead = static_cast<unsigned char>(format[pos]);
    if (lead < 0x80)
        return std::wstring(1, static_cast<wchar_t>(lead));
    size_t end = pos + 1;
    while (end < format.size() && (static_cast<unsigned char>(format[end]) & 0xC0) == 0x80 && end - pos < 4)
        ++end;
    return misc::Utf8ToWide(format.data() + pos, end - pos);
}
} // namespace

void TimestampFormat::ValidateSpecifiers(const std::string& format)
{
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%')
            continue;
        if (i + 1 >= format.size()) {
            throw BaseParser::ConfigError(L"Invalid timestamp format for ", L"format",
                                          "Cannot parse timestamps with such format:", format, format.size(),
                                          std::wstring(L"Timestamp format specifier was expected after '%' character."));
        }
        char c = format[i + 1];
        // The '\0' test is needed because strchr treats the terminator as part of the string, so
        // an embedded NUL would otherwise count as supported. The error position is the offset of
        // the specifier character.
        if (c == '\0' || std::strchr(kSupportedSpecifiers, c) == nullptr) {
            throw BaseParser::ConfigError(L"Invalid timestamp format for ", L"format",
                                          "Cannot parse timestamps with such format:", format, i + 1,
                                          L"Format specifier '" + SpecifierCharacter(format, i + 1) +
                                              L"' is not supported.");
        }
        // Skipping the specifier character makes "%%" one pair, so "%%d" is a literal percent
        // followed by 'd' and is not read as "%d".
        ++i;
    }
}

std::string TimestampFormat::ExpandComposites(const std::string& format)
{
    // An empty format returns early without validation. Callers treat an empty format as "no
    // format".
    if (format.empty())
        return std::string();
    ValidateSpecifiers(format);
    static const char* const kComposites[][2] = {{"%D", "%m/%d/%y"}, {"%F", "%Y-%m-%d"}, {"%R", "%H:%M"},
                                                 {"%T", "%H:%M:%S"}, {"%h", "%b"},       {"%n", "\n"},
                                                 {"%t", "\t"}};
    // Expansion is applied to the growing result in table order. Replacement texts contain no
    // composites, so one pass over the table is enough.
    std::string result = format;
    for (const auto& composite : kComposites) {
        size_t pos = result.find(composite[0]);
        if (pos != std::string::npos)
            result.replace(pos, 2, composite[1]);
    }
    return result;
}

void TimestampFormat::CheckFormat(const std::string& format)
{
    auto has = [&format](const char* s) { return format.find(s) != std::string::npos; };
    // Epoch seconds alone give a complete date and time, so %s satisfies every requirement.
    if (has("%s"))
        return;
    const wchar_t* prefix = nullptr;
    // Checks run in the order month, day, hour, minute, and only the first missing part is
    // reported. The format passed in is already expanded, so "%D %R" passes through its %m, %d, %H
    // and %M.
    if (!has("%b") && !has("%B") && !has("%m"))
        prefix = L"Cannot find month specifier for ";
    else if (!has("%d") && !has("%e"))
        prefix = L"Cannot find day number specifier for ";
    else if (!has("%H") && !has("%I"))
        prefix = L"Cannot find hour specifier for ";
    else if (!has("%M"))
        prefix = L"Cannot find minute specifier for ";
    if (prefix)
        throw BaseParser::ConfigError(prefix, L"format", "Cannot parse timestamps with such format.");
}

bool TimestampFormat::Match(string_ref& in, DateParts& date, TimeParts& time, std::string* error,
                            size_t* position) const
{
    // Error details need both pointers. Parse supplies a local position when the caller gives only
    // an error string.
    const bool report = error != nullptr && position != nullptr;
    // The text is a literal or an already built string: nothing is built
    // for a failed match that reports nothing.
    auto fail = [&](size_t pos, const auto& text) {
        if (report) {
            *error = text;
            *position = pos;
        }
        return false;
    };

    const std::string& f = _format;
    size_t i = 0;
    while (i < f.size()) {
        // Every remaining format step needs at least one input byte. This test is what makes the
        // in.front() calls below safe.
        if (in.empty())
            return report ? fail(i, kInconsistent) : false;

        char fc = f[i];
        // A '%' as the last format character falls through here and is matched as a literal '%'.
        if (fc != '%' || i + 1 >= f.size()) {
            if (in.front() != fc) {
                if (!report)
                    return false;
                return fail(i, std::string("'") + fc + "' was expected but '" + in.front() +
                                   "' encountered instead.");
            }
            in.remove_prefix(1);
            ++i;
            continue;
        }

        // sp is the offset of the specifier character, used as the error position. i skips both
        // bytes.
        const char spec = f[i + 1];
        const size_t sp = i + 1;
        i += 2;
        int64_t v = 0;
        switch (spec) {
        case '%':
            if (in.front() != '%')
                return fail(sp, "Timestamp is not consistent with format: '%' is expected.");
            in.remove_prefix(1);
            break;
        case 'a':
            if (MatchName(in, kWeekdayAbbr, 7, true) < 0)
                return fail(sp, "Unknown weekday name detected in the timestamp.");
            break;
        case 'A':
            if (MatchName(in, kWeekdayNames, 7, false) < 0)
                return fail(sp, "Unknown weekday name detected in the timestamp.");
            break;
        case 'b':
        case 'B': {
            int m = MatchName(in, spec == 'b' ? kMonthAbbr : kMonthNames, 12, spec == 'b');
            if (m < 0)
                return fail(sp, "Unexpected month name detected in the timestamp.");
            date.month = m + 1;
            break;
        }
        case 'd':
        case 'e':
        case 'm':
        case 'H':
        case 'I': {
            int width = 2;
            if (in.front() == ' ') {
                in.remove_prefix(1);
                width = 1;
            }
            int count = ReadDigits(in, width, v);
            if (spec == 'd' || spec == 'e') {
                if (count == 0)
                    return fail(sp, "Unable to find day number in the timestamp.");
                if (v < 1 || v > 31)
                    return report ? fail(sp, "Invalid day number '" + std::to_string(v) +
                                                 "' detected in the timestamp.")
                                  : false;
                date.day = static_cast<int>(v);
            } else if (spec == 'm') {
                if (count == 0)
                    return fail(sp, "Unable to find month number in the timestamp.");
                if (v < 1 || v > 12)
                    return report ? fail(sp, "Invalid month number '" + std::to_string(v) +
                                                 "' detected in the timestamp.")
                                  : false;
                date.month = static_cast<int>(v);
            } else {
                if (count == 0)
                    return fail(sp, "Unable to find hour in the timestamp.");
                if (v > 23)
                    return report ? fail(sp, "Invalid value for hour '" + std::to_string(v) +
                                                 "' detected in the timestamp.")
                                  : false;
                time.hour = static_cast<int>(v);
            }
            break;
        }
        case 'M':
            if (ReadDigits(in, 2, v) != 2)
                return fail(sp, "Unable to find minutes in the timestamp.");
            if (v > 59)
                return report ? fail(sp, "Invalid value for minutes '" + std::to_string(v) +
                                             "' detected in the timestamp.")
                              : false;
            time.minute = static_cast<int>(v);
            break;
        case 'S':
            if (ReadDigits(in, 2, v) != 2)
                return fail(sp, "Unable to find seconds in the timestamp");
            if (v > 59)
                return report ? fail(sp, "Invalid value for seconds '" + std::to_string(v) + "' detected in the log.")
                              : false;
            time.second = static_cast<int>(v);
            break;
        case 'Y':
            if (ReadDigits(in, 4, v) != 4)
                return fail(sp, "Unable to find year in the timestamp.");
            // A four-digit year must fall within 1970 to 2036.
            if (v < 1970 || v > 2036)
                return report ? fail(sp, "Invalid year '" + std::to_string(v) + "' is detected in the timestamp.")
                              : false;
            date.year = static_cast<int>(v);
            break;
        case 'y': {
            if (ReadDigits(in, 2, v) != 2)
                return fail(sp, "Non digital value detected in the timestamp for the year.");
            int year = static_cast<int>(v);
            // The two digits are widened before the same range check. "36" becomes 2036 and
            // passes, "69" becomes 2069 and fails, and "70" becomes 1970.
            ExpandTwoDigitYear(year);
            if (year < 1970 || year > 2036)
                return report ? fail(sp, "Invalid year '" + std::to_string(year) + "' is detected in the timestamp.")
                              : false;
            date.year = year;
            break;
        }
        case 'f': {
            std::string text;
            if (!ParseFraction(in, time.fraction, report ? &text : nullptr))
                return fail(sp, text);
            break;
        }
        case 'p':
            if (!ParseAmPm(in, time.designator))
                return fail(sp, "Failed to retrieve time designation.");
            break;
        case 's': {
            if (ReadDigits(in, 10, v) != 10)
                return fail(sp, "Failed to parse time represented in seconds.");
            // Exactly ten digits are required. For example, 1000000000 becomes 2001-09-09
            // 01:46:40. The zone is fixed at UTC and localZone is cleared, so ToUtc applies no
            // local-zone conversion.
            pt::ptime t = pt::ptime(gr::date(1970, 1, 1)) + pt::seconds(static_cast<long>(v));
            gr::date d = t.date();
            pt::time_duration tod = t.time_of_day();
            date.year = d.year();
            date.month = d.month();
            date.day = d.day();
            time.hour = static_cast<int>(tod.hours());
            time.minute = static_cast<int>(tod.minutes());
            time.second = static_cast<int>(tod.seconds());
            time.zoneOffset = 0;
            time.localZone = false;
            break;
        }
        case 'z': {
            std::string text;
            int offset = 0;
            if (!ParseTimeZone(in, offset, report ? &text : nullptr))
                return report ? fail(sp, "Unable to find timezone value in the input. " + text + kZoneForms) : false;
            time.zoneOffset = offset;
            time.localZone = false;
            break;
        }
        case 'C':
        case 'g':
        case 'U':
        case 'V':
        case 'W':
        case 'G':
        case 'j':
        case 'u':
        case 'w': {
            // These specifiers are checked for exactly DigitWidth(spec) digits, but their values
            // are discarded and do not affect the result. Weekday names under %a and %A are
            // likewise read and dropped.
            const int width = DigitWidth(spec);
            if (ReadDigits(in, width, v) != width)
                return report ? fail(sp, std::string("Non digital value detected in the timestamp for the specifier '") +
                                             spec + "'.")
                              : false;
            break;
        }
        default:
            // Composites left over after expansion read nothing.
            break;
        }
    }

    // The AM/PM adjustment runs after the whole format is read, so %p may come before or after the
    // hour. "12 AM" becomes 0 and "7 PM" becomes 19. An hour of -1 (not given) is left unchanged,
    // so Parse still reports it as missing.
    if (time.designator == 'A') {
        if (time.hour == 12)
            time.hour = 0;
    } else if (time.designator == 'P') {
        if (time.hour >= 0 && time.hour < 12)
            time.hour += 12;
    }
    return true;
}

pt::ptime TimestampFormat::Parse(string_ref& in, std::string* error, size_t* position) const
{
    size_t localPosition = 0;
    // Match writes error details only when both pointers are non-null, so a local position lets a
    // caller that asks only for the text still receive it.
    if (error != nullptr && position == nullptr)
        position = &localPosition;
    auto fail = [&](const char* text) {
        if (error) {
            *error = text;
            *position = _format.size();
        }
        return pt::ptime(pt::not_a_date_time);
    };

    DateParts date;
    TimeParts time;
    if (!Match(in, date, time, error, position))
        return pt::ptime(pt::not_a_date_time);

    // The year is filled in before the other checks. A format without %Y, %y or %s, such as "%b %d
    // %H:%M", gets its year from InferYear.
    if (date.year == -1)
        date.year = InferYear(date.month, date.day);
    if (date.month == 0)
        return fail("Neither month name nor month number exists in the timestamp.");
    if (date.day == 0)
        return fail("Day number is missing from the timestamp.");
    if (time.hour == -1)
        return fail("Hour is missing from the timestamp.");
    if (time.minute == -1)
        return fail("Minutes are missing from the timestamp.");

    // Parts that each passed their own range check can still form an impossible date, such as 31
    // April. The date library then throws, and that exception's text becomes the error, with the
    // position set to the end of the format.
    try {
        return ToUtc(date, time);
    } catch (const std::exception& e) {
        if (error) {
            *error = e.what();
            *position = _format.size();
        }
        return pt::ptime(pt::not_a_date_time);
    }
}

pt::ptime TimestampFormat::ToUtc(const DateParts& date, const TimeParts& time)
{
    const pt::ptime reading = pt::ptime(gr::date(date.year, date.month, date.day)) + pt::hours(time.hour) +
                              pt::minutes(time.minute) + pt::seconds(time.second) +
                              pt::microseconds(time.fraction);
    if (time.localZone)
        return CurrentDateCache::LocalToUtc(reading);
    // zoneOffset is in minutes east of UTC, so it is subtracted. For example, 10:00 at +02:00
    // (offset 120) gives 08:00 UTC.
    return reading - pt::minutes(time.zoneOffset);
}

bool TimestampFormat::ParseFraction(string_ref& in, int& fraction, std::string* error)
{
    if (in.empty() || (in.front() != '.' && in.front() != ',')) {
        if (error)
            *error = "Dot or comma character is expected before fraction in the timestamp.";
        return false;
    }
    // The separator is consumed only when a digit follows it. On either failure the input is left
    // untouched.
    if (in.size() < 2 || !IsDigit(in[1])) {
        if (error)
            *error = "Failed to retrieve fractional seconds.";
        return false;
    }
    in.remove_prefix(1);
    int value = 0;
    int digits = 0;
    // Only the first six digits count. Further digits are consumed and ignored, and short
    // fractions are scaled up to microseconds. So ".5" gives 500000 and ".1234567" gives 123456,
    // with all seven digits consumed.
    while (!in.empty() && IsDigit(in.front())) {
        if (digits < 6) {
            value = value * 10 + (in.front() - '0');
            ++digits;
        }
        in.remove_prefix(1);
    }
    for (; digits < 6; ++digits)
        value *= 10;
    fraction = value;
    return true;
}

bool TimestampFormat::ParseTimeZone(string_ref& in, int& offset, std::string* error)
{
    // Literal texts are copied only when asked for.
    auto fail = [error](const auto& text) {
        if (error)
            *error = text;
        return false;
    };
    // Only an upper-case 'Z' is accepted. A single space may come before "UTC" or a sign, and that
    // space stays consumed even when the rest of the zone fails.
    if (!in.empty() && in.front() == 'Z') {
        in.remove_prefix(1);
        offset = 0;
        return true;
    }
    if (!in.empty() && in.front() == ' ')
        in.remove_prefix(1);
    if (in.size() >= 3 && in.substr(0, 3) == "UTC") {
        in.remove_prefix(3);
        offset = 0;
        return true;
    }
    if (in.empty() || (in.front() != '+' && in.front() != '-'))
        return fail("Neither positive, nor negative sign exists to represent timezone value.");
    const int sign = in.front() == '-' ? -1 : 1;
    in.remove_prefix(1);

    int64_t v = 0;
    int count = ReadDigits(in, 4, v);
    int hours = 0;
    int mins = 0;
    // Two digits are hours, optionally followed by ":mm". Three or four digits are hhmm, so "+530"
    // and "+0530" both give 5 hours and 30 minutes. Reading stops at four digits.
    if (count <= 1) {
        // A sign alone is not a zone either.
        return fail("Invalid timezone which consists of one character is detected.");
    } else if (count == 2) {
        hours = sign * static_cast<int>(v);
        if (!in.empty() && in.front() == ':') {
            in.remove_prefix(1);
            int64_t m = 0;
            if (ReadDigits(in, 2, m) != 2)
                return fail("Failed to extract minutes after ':' character for the timezone.");
            mins = static_cast<int>(m);
        }
    } else {
        // The sign is applied to hours and minutes separately. This keeps "-00:30" negative: hours
        // is 0, and the offset becomes 0 + (-1 * 30) = -30.
        hours = sign * static_cast<int>(v / 100);
        mins = static_cast<int>(v % 100);
    }
    if (hours < -12 || hours > 14)
        return error ? fail("Invalid timezone '" + std::to_string(hours) + "' detected in the timestamp.") : false;
    // Zone minutes must be a multiple of 15. For example, "-0130" passes and gives an offset of
    // -60 - 30 = -90.
    if (mins % 15 != 0 || mins > 59)
        return error ? fail("Invalid minute value '" + std::to_string(mins) + "' extracted for the timezone.") : false;
    offset = 60 * hours + sign * mins;
    return true;
}

bool TimestampFormat::ParseAmPm(string_ref& in, char& designator)
{
    if (in.size() < 2)
        return false;
    // Only all-upper or all-lower pairs are accepted, so "Am" and "aM" fail. The stored designator
    // is always 'A' or 'P'.
    if ((in[0] == 'A' && in[1] == 'M') || (in[0] == 'a' && in[1] == 'm'))
        designator = 'A';
    else if ((in[0] == 'P' && in[1] == 'M') || (in[0] == 'p' && in[1] == 'm'))
        designator = 'P';
    else
        return false;
    in.remove_prefix(2);
    return true;
}

bool TimestampFormat::ParseAmPmChecked(string_ref& in, char& designator)
{
    return in.size() >= 2 && ParseAmPm(in, designator);
}

int TimestampFormat::DigitWidth(char specifier)
{
    // The maximum digits per numeric specifier. Match uses these widths for the specifiers whose
    // values it discards.
    switch (specifier) {
    case 'd':
    case 'e':
    case 'm':
    case 'H':
    case 'I':
    case 'M':
    case 'S':
    case 'y':
    case 'C':
    case 'g':
    case 'U':
    case 'V':
    case 'W':
        return 2;
    case 'Y':
    case 'G':
        return 4;
    case 'j':
        return 3;
    case 'u':
    case 'w':
        return 1;
    case 's':
        return 10;
    default:
        return 0;
    }
}

int ExpandTwoDigitYear(int& year)
{
    // The year is changed in place and also returned. Values outside 0 to 99 are left unchanged.
    if (year >= 0 && year < 70)
        year += 2000;
    else if (year >= 70 && year < 100)
        year += 1900;
    return year;
}

int InferYear(int month, int day)
{
    gr::date tomorrow = CurrentDateCache::TomorrowLocalDate();
    const int ty = tomorrow.year();
    const int tm = tomorrow.month();
    const int td = tomorrow.day();
    // The comparison is against tomorrow's local date, not today's, so a stamp up to one day ahead
    // still gets the current year. If tomorrow is 1 January of year Y, a stamp dated December 31
    // is placed in year Y-1.
    if (month > tm || (month == tm && day > td))
        return ty - 1;
    return ty;
}
