/*
 * Tests TimestampFormat. ExpandComposites rewrites composite specifiers and rejects unsupported
 * ones with a ConfigError. Parse reads input by format into a UTC ptime and reports the error
 * text, the error position and the bytes consumed. The static helpers ParseTimeZone,
 * ParseFraction, ParseAmPm, CheckFormat and ExpandTwoDigitYear are also tested on their own. Every
 * parse row expands its format first, pins the row's zone and then parses. The fixture freezes the
 * clock at 2023-12-31 12:00 UTC so that inferred years are fixed, and TearDown restores UTC and
 * detaches the clock.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/parsers/BaseParser.h"
#include "common/parsers/TimestampFormat.h"
#include "common/utils/TextUtils.h"
#include "TimeTestHelpers.h"

namespace TimestampFormatTestFile
{

using boost::string_ref;

namespace
{
// List of accepted zone forms that Parse appends after a zone error. ParseTimeZone's own error
// text, checked in kZoneCases, has neither this suffix nor the leading sentence of
// kBadZoneMinutes.
const std::string kZoneForms = "\n\t\n\tTimezone value in one of the following formats is expected:"
                               "\n\t\xC2\xB1hh:mm\n\t\xC2\xB1hhmm\n\t\xC2\xB1hh\n\tUTC\n\tZ";

class TimestampFormatTest : public ::testing::Test
{
protected:
    void SetUp() override { FreezeClock("2023-12-31 12:00:00"); }
    void TearDown() override
    {
        ReleaseClock();
        PinTimeZone("UTC");
    }
};

// One Parse row. A null expected means the parse must fail. Negative position or consumed values
// turn off those checks.
struct ParseCase
{
    const char* format; // as configured, before expansion
    const char* input;
    const char* tz;
    const char* expected;      // UTC time, or nullptr when it fails
    const char* error;         // exact error text when it fails
    // Offset in the input at which Parse reports the error.
    long position;             // error position, -1 when not checked
    long consumed;             // bytes of the input read, -1 when not checked
};

// For "+0110", Parse wraps ParseTimeZone's "Invalid minute value" message between a leading
// sentence and kZoneForms.
const std::string kBadZoneMinutes =
    "Unable to find timezone value in the input. Invalid minute value '10' extracted for the timezone." + kZoneForms;

// Worked values. "%s" 1234567890 gives 2009-02-13T23:31:30 under any zone, and 9999999999 needs
// more than 32 bits. Nine digits fail because %s reads ten. %Y rejects 2037, while %y maps 36 to
// 2036, 37 to the rejected 2037 and 70 to 1970. In Berlin, the missing hour 2023-03-26 02:30 is
// read at +1 (01:30 UTC) and the repeated 02:30 at +2 (00:30 UTC). With no year, a date after
// tomorrow (2024-01-01) falls in the previous year: "Jan 02" becomes 2023. Under XST-13 tomorrow
// is 2 January, so "Jan 02 10:00" local is 2024-01-01T21:00 UTC.
const ParseCase kParseCases[] = {
    // Zones given in the input hold whatever the machine's zone.
    {"%d/%b/%Y:%H:%M:%S %z", "10/Oct/2000:13:55:36 -0700", "UTC0", "2000-10-10T20:55:36", nullptr, -1, 26},
    {"%d/%b/%Y:%H:%M:%S %z", "10/Oct/2000:13:55:36 -0700", "IST-5:30", "2000-10-10T20:55:36", nullptr, -1, 26},
    // Without a zone: local time at the machine's offset.
    {"%Y-%m-%d %H:%M:%S", "2015-03-07 04:05:06", "IST-5:30", "2015-03-06T22:35:06", nullptr, -1, 19},
    {"%Y-%m-%d %H:%M:%S", "2015-03-07 04:05:06", "UTC0", "2015-03-07T04:05:06", nullptr, -1, 19},
    {"%Y-%m-%d %H:%M:%S", "2015-03-07 04:05:06", "NST3:30", "2015-03-07T07:35:06", nullptr, -1, 19},
    // The offset of the reading's own date, not today's (clock: winter).
    {"%Y-%m-%d %H:%M:%S", "2023-07-01 12:00:00", "Europe/Berlin", "2023-07-01T10:00:00", nullptr, -1, 19},
    {"%Y-%m-%d %H:%M:%S", "2023-12-01 12:00:00", "Europe/Berlin", "2023-12-01T11:00:00", nullptr, -1, 19},
    {"%d/%m/%Y %H:%M", "04/07/2023 08:00", "America/New_York", "2023-07-04T12:00:00", nullptr, -1, 16},
    {"%Y-%m-%d %H:%M:%S", "2023-10-29 02:30:00", "Europe/Berlin", "2023-10-29T00:30:00", nullptr, -1, 19},
    {"%Y-%m-%d %H:%M:%S", "2023-03-26 02:30:00", "Europe/Berlin", "2023-03-26T01:30:00", nullptr, -1, 19},
    {"%b %d %H:%M:%S", "Jul 01 12:00:00", "Europe/Berlin", "2023-07-01T10:00:00", nullptr, -1, 15},
    // A zone in the input holds over the machine's rules.
    {"%Y-%m-%d %H:%M:%S%z", "2023-07-01 12:00:00+01:00", "Europe/Berlin", "2023-07-01T11:00:00", nullptr, -1, 25},
    // Fractions: truncated to microseconds.
    {"%F %T%f", "2015-03-07 10:00:00.1234567", "UTC0", "2015-03-07T10:00:00.123456", nullptr, -1, 27},
    {"%F %T%f", "2015-03-07 10:00:00,5", "UTC0", "2015-03-07T10:00:00.500000", nullptr, -1, 21},
    {"%F %T%f", "2015-03-07 10:00:00.000123", "UTC0", "2015-03-07T10:00:00.000123", nullptr, -1, 26},
    // AM/PM.
    {"%m/%d/%Y %I:%M %p", "03/07/2015 12:30 AM", "UTC0", "2015-03-07T00:30:00", nullptr, -1, 19},
    {"%m/%d/%Y %I:%M %p", "03/07/2015 12:30 PM", "UTC0", "2015-03-07T12:30:00", nullptr, -1, 19},
    {"%m/%d/%Y %I:%M %p", "03/07/2015 01:30 pm", "UTC0", "2015-03-07T13:30:00", nullptr, -1, 19},
    {"%m/%d/%Y %I:%M %p", "03/07/2015 12:30 Pm", "UTC0", nullptr, "Failed to retrieve time designation.", 16, 17},
    // "PM" leaves hours 12 to 23 as they are.
    {"%Y-%m-%d %H:%M:%S %p", "2015-03-07 13:20:30 PM", "UTC0", "2015-03-07T13:20:30", nullptr, -1, 22},
    // Epoch seconds, in 64 bits.
    {"%s", "1234567890", "IST-5:30", "2009-02-13T23:31:30", nullptr, -1, 10},
    {"%s", "4102444800", "UTC0", "2100-01-01T00:00:00", nullptr, -1, 10},
    {"%s", "9999999999", "UTC0", "2286-11-20T17:46:39", nullptr, -1, 10},
    {"%s", "123456789", "UTC0", nullptr, "Failed to parse time represented in seconds.", 1, 9},
    // Names in any case; the blank rule of the day field.
    {"%A, %d %B %Y %H:%M", "Saturday, 07 March 2015 04:05", "UTC0", "2015-03-07T04:05:00", nullptr, -1, 29},
    {"%a %b %e %H:%M:%S %Y", "SAT MAR  7 04:05:06 2015", "UTC0", "2015-03-07T04:05:06", nullptr, -1, 24},
    {"%a %b %d %H:%M", "Sxt Mar 07 04:05", "UTC0", nullptr, "Unknown weekday name detected in the timestamp.", 1, 0},
    {"%d %b %Y %H:%M", "07 Mrz 2015 04:05", "UTC0", nullptr, "Unexpected month name detected in the timestamp.", 4, 3},
    {"%d/%m/%Y %H:%M", "5/3/2015 4:05", "UTC0", "2015-03-05T04:05:00", nullptr, -1, 13},
    // Numeric fields and their ranges.
    {"%Y-%m-%d %H:%M", "2015-03-07 10:5:", "UTC0", nullptr, "Unable to find minutes in the timestamp.", 13, 15},
    {"%Y-%m-%d %H:%M", "2015-03-07 10:60", "UTC0", nullptr, "Invalid value for minutes '60' detected in the timestamp.",
     13, 16},
    {"%Y-%m-%d %H:%M", "2015-03-x7 10:00", "UTC0", nullptr, "Unable to find day number in the timestamp.", 7, 8},
    {"%Y-%m-%d %H:%M", "2015-03- x 10:00", "UTC0", nullptr, "Unable to find day number in the timestamp.", 7, 9},
    {"%Y-%m-%d %H:%M", "2015-x3-07 10:00", "UTC0", nullptr, "Unable to find month number in the timestamp.", 4, 5},
    {"%Y-%m-%d %H:%M", "2015-03-07 x0:00", "UTC0", nullptr, "Unable to find hour in the timestamp.", 10, 11},
    // No full stop after this one.
    {"%Y-%m-%d %H:%M:%S", "2015-03-07 10:00:5", "UTC0", nullptr, "Unable to find seconds in the timestamp", 16, 18},
    {"%Y-%m-%d %H:%M", "15-03-07 10:00", "UTC0", nullptr, "Unable to find year in the timestamp.", 1, 2},
    {"%y-%m-%d %H:%M", "x5-03-07 10:00", "UTC0", nullptr, "Non digital value detected in the timestamp for the year.",
     1, 0},
    {"%y-%m-%d %H:%M", "1x-03-07 10:00", "UTC0", nullptr, "Non digital value detected in the timestamp for the year.",
     1, 1},
    {"%Y-%m-%d %H:%M", "2037-03-07 10:00", "UTC0", nullptr, "Invalid year '2037' is detected in the timestamp.", 1, 4},
    {"%y-%m-%d %H:%M", "36-03-07 10:00", "UTC0", "2036-03-07T10:00:00", nullptr, -1, 14},
    {"%y-%m-%d %H:%M", "37-03-07 10:00", "UTC0", nullptr, "Invalid year '2037' is detected in the timestamp.", 1, 2},
    {"%y-%m-%d %H:%M", "70-03-07 10:00", "UTC0", "1970-03-07T10:00:00", nullptr, -1, 14},
    {"%Y-%m-%d %H:%M:%S", "2015-03-07 10:00:60", "UTC0", nullptr, "Invalid value for seconds '60' detected in the log.",
     16, 19},
    {"%Y-%m-%d %H:%M", "2015-13-07 10:00", "UTC0", nullptr, "Invalid month number '13' detected in the timestamp.", 4,
     7},
    {"%Y-%m-%d %H:%M", "2015-03-32 10:00", "UTC0", nullptr, "Invalid day number '32' detected in the timestamp.", 7,
     10},
    {"%Y-%m-%d %H:%M", "2015-03-07 24:00", "UTC0", nullptr, "Invalid value for hour '24' detected in the timestamp.",
     10, 13},
    {"%Y-%m-%d %H:%M %j", "2015-03-07 10:00 0x6", "UTC0", nullptr,
     "Non digital value detected in the timestamp for the specifier 'j'.", 16, 18},
    {"%Y-%m-%d %H:%M %%", "2015-03-07 10:00 x", "UTC0", nullptr,
     "Timestamp is not consistent with format: '%' is expected.", 16, 17},
    {"%Y-%m-%d %H:%M %%", "2015-03-07 10:00 %", "UTC0", "2015-03-07T10:00:00", nullptr, -1, 18},
    // Literals must match exactly.
    {"%Y-%m-%d %H:%M:%S", "2015/03/07 04:05:06", "UTC0", nullptr, "'-' was expected but '/' encountered instead.", 2, 4},
    // Zones.
    {"%d/%b/%Y:%H:%M:%S %z", "10/Oct/2000:13:55:36 +0110", "UTC0", nullptr,
     kBadZoneMinutes.c_str(), 19, -1},
    {"%Y-%m-%dT%H:%M:%S%z", "2015-03-07T04:05:06Z", "IST-5:30", "2015-03-07T04:05:06", nullptr, -1, 20},
    {"%Y-%m-%d %H:%M:%S%z", "2015-03-07 04:05:06 UTC", "IST-5:30", "2015-03-07T04:05:06", nullptr, -1, 23},
    {"%Y-%m-%d %H:%M:%S%z", "2015-03-07 04:05:06+05:30", "UTC0", "2015-03-06T22:35:06", nullptr, -1, 25},
    // A sign without digits is not a zone.
    {"%Y-%m-%d %H:%M:%S%z", "2015-03-07 04:05:06 - x", "UTC0", nullptr, nullptr, 18, -1},
    // Missing input for the remaining specifiers.
    {"%H:%M:%S%f", "10:00:00", "UTC0", nullptr,
     "Received timestamp and the format are inconsistent. Cannot evaluate all specifiers mentioned in the format.",
     -1, 8},
    {"%d/%b/%Y:%H:%M:%S %z", "10/Oct/2000:13:55:36", "UTC0", nullptr,
     "Received timestamp and the format are inconsistent. Cannot evaluate all specifiers mentioned in the format.",
     -1, 20},
    // Input left after the format is not read.
    {"%d/%b/%Y:%H:%M:%S %z", "10/Oct/2000:13:55:36 -0700 GET /", "UTC0", "2000-10-10T20:55:36", nullptr, -1, 26},
    // A second composite is not expanded and reads nothing.
    {"%F %T %T", "2015-03-07 10:00:00 x", "UTC0", "2015-03-07T10:00:00", nullptr, -1, 20},
    // Parts the format does not give.
    {"%Y-%m-%d %H", "2015-03-07 10", "UTC0", nullptr, "Minutes are missing from the timestamp.", -1, 13},
    {"%Y-%m %H:%M", "2015-03 10:00", "UTC0", nullptr, "Day number is missing from the timestamp.", -1, 13},
    {"%d %H:%M", "07 10:00", "UTC0", nullptr, "Neither month name nor month number exists in the timestamp.", -1, 8},
    {"%m/%d %M", "03/07 10", "UTC0", nullptr, "Hour is missing from the timestamp.", -1, 8},
    // The calendar's own text.
    {"%Y-%m-%d %H:%M", "2015-02-30 10:00", "UTC0", nullptr, "Day of month is not valid for year", -1, 16},
    // Year inferred from tomorrow's local date (clock: 2023-12-31 12:00 UTC).
    {"%b %d %H:%M:%S", "Jan 01 10:00:00", "UTC0", "2024-01-01T10:00:00", nullptr, -1, 15},
    {"%b %d %H:%M:%S", "Jan 02 10:00:00", "UTC0", "2023-01-02T10:00:00", nullptr, -1, 15},
    {"%b %d %H:%M:%S", "Dec 31 10:00:00", "UTC0", "2023-12-31T10:00:00", nullptr, -1, 15},
    {"%b %e %H:%M:%S", "Mar  7 04:05:06", "UTC0", "2023-03-07T04:05:06", nullptr, -1, 15},
    // In UTC+13 the local date is already 2024-01-01, so tomorrow is 2 January.
    {"%b %d %H:%M:%S", "Jan 02 10:00:00", "XST-13", "2024-01-01T21:00:00", nullptr, -1, 15},
    {"%b %d %H:%M:%S", "Jan 03 10:00:00", "XST-13", "2023-01-02T21:00:00", nullptr, -1, 15},
};

// For each row, compares the value or error, then the position and consumed counts where the row
// asks for them.
TEST_F(TimestampFormatTest, ParseTable)
{
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(std::string(c.format) + " | " + c.input + " | " + c.tz);
        PinTimeZone(c.tz);
        // The table holds formats as configured, so they are expanded before the TimestampFormat
        // is built.
        TimestampFormat format(TimestampFormat::ExpandComposites(c.format));
        string_ref cursor(c.input);
        std::string error;
        // Sentinel value, so a row fails if Parse never sets the position it should.
        size_t position = 9999;
        boost::posix_time::ptime t = format.Parse(cursor, &error, &position);
        if (c.expected) {
            EXPECT_EQ(Iso(t), c.expected);
        } else {
            EXPECT_TRUE(t.is_not_a_date_time());
            // A null error text in a failing row accepts any non-empty message, as in the "- x"
            // zone row.
            if (c.error) {
                EXPECT_EQ(error, c.error);
            } else {
                EXPECT_FALSE(error.empty());
            }
            if (c.position >= 0) {
                EXPECT_EQ(position, static_cast<size_t>(c.position));
            }
        }
        // Checked whether Parse succeeded or failed, because the cursor may stop partway.
        if (c.consumed >= 0) {
            EXPECT_EQ(std::string(c.input).size() - cursor.size(), static_cast<size_t>(c.consumed));
        }
    }
}

// Parse called with no pointers still fails on 30 February. Match, given an error pointer but a
// null position pointer, must leave the error string as it was.
TEST_F(TimestampFormatTest, NoErrorTextWithoutPointers)
{
    TimestampFormat format(TimestampFormat::ExpandComposites("%Y-%m-%d %H:%M"));
    string_ref cursor("2015-02-30 10:00");
    EXPECT_TRUE(format.Parse(cursor).is_not_a_date_time());

    TimestampFormat::DateParts date;
    TimestampFormat::TimeParts time;
    std::string error = "untouched";
    string_ref other("2015/03/07");
    EXPECT_FALSE(format.Match(other, date, time, &error, nullptr));
    EXPECT_EQ(error, "untouched");
}

// The clock is moved to 2023-06-01, so tomorrow is 2023-06-02. "Feb 29" is before that, so its
// year is taken as 2023, a common year, and the calendar rejects the day.
TEST_F(TimestampFormatTest, February29OfAnInferredCommonYear)
{
    FreezeClock("2023-06-01 12:00:00");
    // Called after FreezeClock. Its cache reset makes the next read use the new clock instead of
    // any date cached earlier.
    PinTimeZone("UTC0");
    TimestampFormat format(TimestampFormat::ExpandComposites("%b %d %H:%M:%S"));
    string_ref cursor("Feb 29 10:00:00");
    std::string error;
    EXPECT_TRUE(format.Parse(cursor, &error).is_not_a_date_time());
    EXPECT_EQ(error, "Day of month is not valid for year");
}

// One ParseTimeZone row. A consumed value of static_cast<size_t>(-1) turns off the consumed check.
struct ZoneCase
{
    const char* input;
    int offset;        // minutes east, when it succeeds
    const char* error; // nullptr when it succeeds; "" when any text will do
    size_t consumed;
};

// The hour range runs from −12 to +14. "+130" is read as one hour digit and two minute digits,
// giving 90. A blank may come before a sign, as in " +0100", but " Z" fails after consuming only
// the blank. Minute 10 is rejected, while 30 and 45 are accepted.
const ZoneCase kZoneCases[] = {
    {"Z", 0, nullptr, 1},
    {"UTC", 0, nullptr, 3},
    {"+01", 60, nullptr, 3},
    {"+01:30", 90, nullptr, 6},
    {"+0130", 90, nullptr, 5},
    {"+130", 90, nullptr, 4},
    {" +0100", 60, nullptr, 6},
    {"-0530", -330, nullptr, 5},
    {"-05:45", -345, nullptr, 6},
    {"+1400", 840, nullptr, 5},
    {"-1200", -720, nullptr, 5},
    {"+1", 0, "Invalid timezone which consists of one character is detected.", 2},
    {"+15", 0, "Invalid timezone '15' detected in the timestamp.", 3},
    {"-13", 0, "Invalid timezone '-13' detected in the timestamp.", 3},
    {"+0110", 0, "Invalid minute value '10' extracted for the timezone.", 5},
    {" Z", 0, "Neither positive, nor negative sign exists to represent timezone value.", 1},
    {"+01:3", 0, "Failed to extract minutes after ':' character for the timezone.", 5},
    // A sign without digits is not a zone.
    {"+ x", 0, "", static_cast<size_t>(-1)},
    {" -", 0, "", static_cast<size_t>(-1)},
};

// Runs each zone row and checks the result and the offset, plus the consumed count where the row
// gives one.
TEST_F(TimestampFormatTest, ZoneTable)
{
    for (const ZoneCase& c : kZoneCases) {
        SCOPED_TRACE(c.input);
        string_ref cursor(c.input);
        // Sentinel used to check that a failed parse does not write the offset.
        int offset = 12345;
        std::string error;
        bool ok = TimestampFormat::ParseTimeZone(cursor, offset, &error);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(offset, c.offset);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(offset, 12345);
            // An empty expected text accepts any non-empty message.
            if (*c.error) {
                EXPECT_EQ(error, c.error);
            } else {
                EXPECT_FALSE(error.empty());
            }
        }
        if (c.consumed != static_cast<size_t>(-1)) {
            EXPECT_EQ(std::string(c.input).size() - cursor.size(), c.consumed);
        }
    }
}

// ParseFraction needs a '.' or ',' first and yields microseconds. ",5" is scaled to 500000, and
// digits past the sixth are read but dropped, so ".999999999" gives 999999.
TEST_F(TimestampFormatTest, FractionTable)
{
    struct Case
    {
        const char* input;
        int fraction;
        const char* error;
    };
    const Case cases[] = {
        {",5", 500000, nullptr},
        {".000123", 123, nullptr},
        {".1234567", 123456, nullptr},
        {".999999999", 999999, nullptr},
        {"5", 0, "Dot or comma character is expected before fraction in the timestamp."},
        {".", 0, "Failed to retrieve fractional seconds."},
        {".x", 0, "Failed to retrieve fractional seconds."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        string_ref cursor(c.input);
        int fraction = -1;
        std::string error;
        bool ok = TimestampFormat::ParseFraction(cursor, fraction, &error);
        if (c.error == nullptr) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(fraction, c.fraction);
            // On success every digit is consumed, including the dropped ones.
            EXPECT_TRUE(cursor.empty());
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
        }
    }
}

// "%T %T" shows that a composite that repeats is expanded only where it first appears. "%n" and
// "%t" become a newline and a tab. Formats with no composites come back unchanged, including the
// empty one.
TEST_F(TimestampFormatTest, ExpandCompositesTable)
{
    struct Case
    {
        const char* format;
        const char* expanded;
    };
    const Case cases[] = {
        {"", ""},
        {"%D %T", "%m/%d/%y %H:%M:%S"},
        {"%T %T", "%H:%M:%S %T"},
        {"%F", "%Y-%m-%d"},
        {"%R", "%H:%M"},
        {"%h %d", "%b %d"},
        {"%n%t", "\n\t"},
        {"%%D", "%%m/%d/%y"},
        {"%Y-%m-%d", "%Y-%m-%d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(TimestampFormat::ExpandComposites(c.format), c.expanded);
    }
}

// ExpandComposites also validates specifiers and throws ConfigError. Its position is the byte
// offset of the unsupported letter after '%', or of a '%' that ends the format: in "%Y-%m-%d
// %H:%M:%" that last '%' is at byte 16.
TEST_F(TimestampFormatTest, SpecifierErrors)
{
    struct Case
    {
        const char* format;
        size_t position;
        const wchar_t* hint;
    };
    const Case cases[] = {
        {"%Y-%m-%d %H:%M:%", 16, L"Timestamp format specifier was expected after '%' character."},
        {"%Q", 1, L"Format specifier 'Q' is not supported."},
        {"%Y %E", 4, L"Format specifier 'E' is not supported."},
        // A character of several bytes is named whole.
        {"%\xC3\xA9", 1, L"Format specifier '\u00e9' is not supported."},
        {"%Y %\xE2\x82\xAC", 4, L"Format specifier '\u20ac' is not supported."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        try {
            TimestampFormat::ExpandComposites(c.format);
            ADD_FAILURE() << "no error";
        } catch (const BaseParser::ConfigError& e) {
            EXPECT_EQ(e._prefix, L"Invalid timestamp format for ");
            EXPECT_EQ(e._option, L"format");
            EXPECT_STREQ(e.what(), "Cannot parse timestamps with such format:");
            EXPECT_EQ(e._input, misc::Utf8ToWide(c.format));
            EXPECT_EQ(e._position, c.position);
            EXPECT_EQ(e._hint, c.hint);
        }
    }
    // The escaped "%%" makes the 'Q' after it a literal, so it is not reported.
    EXPECT_NO_THROW(TimestampFormat::ValidateSpecifiers("%%Q %s"));
}

TEST_F(TimestampFormatTest, CheckFormatTable)
{
    struct Case
    {
        const char* format;
        const wchar_t* prefix; // nullptr: accepted
    };
    const Case cases[] = {
        {"%s", nullptr},
        {"%b %e %I:%M", nullptr},
        {"%d/%B/%Y %H:%M", nullptr},
        {"%H:%M", L"Cannot find month specifier for "},
        {"%H:%M:%S", L"Cannot find month specifier for "},
        {"%m %H:%M", L"Cannot find day number specifier for "},
        {"%m %d %M", L"Cannot find hour specifier for "},
        {"%m %d %H", L"Cannot find minute specifier for "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        try {
            TimestampFormat::CheckFormat(c.format);
            // Reaching this line without a throw is a failure for any row that names a prefix.
            EXPECT_EQ(c.prefix, nullptr);
        } catch (const BaseParser::ConfigError& e) {
            // ASSERT ends the row before a null prefix would be compared.
            ASSERT_NE(c.prefix, nullptr);
            EXPECT_EQ(e._prefix, c.prefix);
            EXPECT_EQ(e._option, L"format");
            EXPECT_STREQ(e.what(), "Cannot parse timestamps with such format.");
        }
    }
}

// ExpandTwoDigitYear rewrites its argument in place and returns the new value. Values 0–69 go to
// 2000–2069 and 70–99 go to 1970–1999.
TEST_F(TimestampFormatTest, TwoDigitYears)
{
    const int cases[][2] = {{0, 2000}, {36, 2036}, {69, 2069}, {70, 1970}, {99, 1999}};
    for (const auto& c : cases) {
        int year = c[0];
        EXPECT_EQ(ExpandTwoDigitYear(year), c[1]);
        EXPECT_EQ(year, c[1]);
    }
}
} // namespace
} // namespace TimestampFormatTestFile
