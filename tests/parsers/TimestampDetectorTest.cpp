/*
 * Tests TimestampDetector::Detect, which looks for a timestamp at the start of a string_ref
 * cursor, returns it as a UTC ptime, moves the cursor past what it read, and can write a failure
 * reason to an optional string. The fixture freezes the wall clock at 2023-12-31 12:00 UTC, so the
 * year given to dates that have none is fixed. Each table row pins its own TZ before the call.
 * TearDown detaches the fake clock and goes back to UTC, so neither the clock nor the zone of the
 * last row reaches other tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/parsers/TimestampRecognizer.h"
#include "TimeTestHelpers.h"

namespace TimestampDetectorTestFile
{

using boost::string_ref;

namespace
{
// Failure texts for a missing date/time delimiter. The 'T'-only text is the one expected when the
// input starts with a two-digit year. The longer text is expected for a four-digit year followed
// by an unaccepted separator such as '_'.
const char kNoDelimiterT[] = "None of expected delimiters exists between date and time parts of the timestamp string. "
                             "Expected delimiter(s) are: 'T'";
const char kNoDelimiterTBlankColon[] =
    "None of expected delimiters exists between date and time parts of the timestamp string. "
    "Expected delimiter(s) are: 'T :'";

class TimestampDetectorTest : public ::testing::Test
{
protected:
    // Tomorrow's UTC date is 2024-01-01. That is why "Jan  1" with no year lands in 2024 while
    // "Mar  7" lands in 2023.
    void SetUp() override { FreezeClock("2023-12-31 12:00:00"); }
    // Restores the state that other tests in the binary expect.
    void TearDown() override
    {
        ReleaseClock();
        PinTimeZone("UTC");
    }
};

struct Case
{
    const char* input;
    const char* tz;
    // Written in the form Iso() gives, with a fraction only when there is one.
    const char* expected; // UTC time, or nullptr when nothing is recognised
    const char* error;    // the reason when it fails
    // Counted on failure too. "2015-03-07" fails with 10 consumed, because the cursor has already
    // passed the date when the missing time is found.
    size_t consumed;      // bytes the cursor moved
};

// "2015-03-07 04:05:06,5 +05:30" yields 04:05:06.5 − 5:30 = 22:35:06.5 on the 6th. It gives the
// same result under NST3:30, because an explicit offset wins over the machine zone. In POSIX TZ
// syntax "IST-5:30" means UTC+5:30, so local 04:05:06 there becomes 22:35:06 the day before. In
// Berlin, the repeated 02:30 on 2023-10-29 is read with the summer offset +2, giving 00:30 UTC.
// "12/25/2015" fails because the reading is day-first and there is no month 25.
const Case kCases[] = {
    {"2015-03-07T04:05:06.123Z", "UTC0", "2015-03-07T04:05:06.123000", nullptr, 24},
    {"2015-03-07 04:05:06,5 +05:30", "UTC0", "2015-03-06T22:35:06.500000", nullptr, 28},
    {"2015-03-07 04:05:06,5 +05:30", "NST3:30", "2015-03-06T22:35:06.500000", nullptr, 28},
    {"10/Oct/2000:13:55:36 -0700", "IST-5:30", "2000-10-10T20:55:36", nullptr, 26},
    // No year: inferred from tomorrow's local date (2024-01-01).
    {"Mar  7 04:05:06 myhost sshd: x", "UTC0", "2023-03-07T04:05:06", nullptr, 15},
    {"Jan  1 04:05:06 myhost", "UTC0", "2024-01-01T04:05:06", nullptr, 15},
    // A year after the time is taken with it.
    {"Mon Mar  7 04:05:06 2015", "UTC0", "2015-03-07T04:05:06", nullptr, 24},
    {"Mar  7 04:05:06 2015: x", "UTC0", "2015-03-07T04:05:06", nullptr, 20},
    {"Mar  7 04:05:06 2100", "UTC0", "2023-03-07T04:05:06", nullptr, 15},
    {"Mar  7 04:05:06 2015x", "UTC0", "2023-03-07T04:05:06", nullptr, 15},
    {"2015-03-07 10:20:30 PM", "UTC0", "2015-03-07T22:20:30", nullptr, 22},
    // "PM" leaves hours 12 to 23 as they are.
    {"2015-03-07 13:20:30 PM", "UTC0", "2015-03-07T13:20:30", nullptr, 22},
    {"2015-03-07 12:20:30 AM", "UTC0", "2015-03-07T00:20:30", nullptr, 22},
    // Day first; a two-digit year first takes only "T".
    {"03/07/2015 04:05:06", "UTC0", "2015-07-03T04:05:06", nullptr, 19},
    {"07-Mar-2015 04:05:06", "UTC0", "2015-03-07T04:05:06", nullptr, 20},
    {"07-03-2015 04:05:06", "UTC0", "2015-03-07T04:05:06", nullptr, 19},
    {"2015/03/07-04:05:06", "UTC0", "2015-03-07T04:05:06", nullptr, 19},
    {"15-03-07T04:05:06", "UTC0", "2015-03-07T04:05:06", nullptr, 17},
    // Local time at the machine's offset.
    {"2015-03-07 04:05:06", "IST-5:30", "2015-03-06T22:35:06", nullptr, 19},
    {"2015-03-07 04:05:06 +0100", "IST-5:30", "2015-03-07T03:05:06", nullptr, 25},
    // The offset of the reading's own date, not today's (clock: winter).
    {"2023-07-01 12:00:00 summer line", "Europe/Berlin", "2023-07-01T10:00:00", nullptr, 19},
    {"2023-12-01 12:00:00 winter line", "Europe/Berlin", "2023-12-01T11:00:00", nullptr, 19},
    {"Jul  4 08:00:00 myhost", "America/New_York", "2023-07-04T12:00:00", nullptr, 15},
    {"04/Jul/2023:08:00:00 GET /", "America/New_York", "2023-07-04T12:00:00", nullptr, 20},
    {"2023-10-29 02:30:00,250 repeated", "Europe/Berlin", "2023-10-29T00:30:00.250000", nullptr, 23},
    {"2023-07-01T12:00:00+01:00", "Europe/Berlin", "2023-07-01T11:00:00", nullptr, 25},
    // The end character is not consumed.
    {"2015-03-07 04:05:06]", "UTC0", "2015-03-07T04:05:06", nullptr, 19},
    {" 7/Mar/2015:04:05:06", "UTC0", "2015-03-07T04:05:06", nullptr, 20},
    // A sign without digits is not a zone: local time, cursor after the fraction.
    {"2015-03-07 04:05:06,123 - root - INFO - started", "IST-5:30", "2015-03-06T22:35:06.123000", nullptr, 23},
    {"2003-10-11T22:14:15 - su", "UTC0", "2003-10-11T22:14:15", nullptr, 19},
    // Failures.
    {"", "UTC0", nullptr, "No timestamp was received.", 0},
    {"12/25/2015 04:05:06", "UTC0", nullptr, "Cannot find date in the timestamp from this position.", 0},
    {"hello world", "UTC0", nullptr, "Cannot find date in the timestamp from this position.", 0},
    {"2015-03-07", "UTC0", nullptr, "Invalid timestamp received. Only date is available. Time is missing.", 10},
    {"2015-03-07_04:05:06", "UTC0", nullptr, kNoDelimiterTBlankColon, 10},
    {"15-03-07 04:05:06", "UTC0", nullptr, kNoDelimiterT, 8},
    {"2015-03-07 04:05", "UTC0", nullptr, "Cannot find time of day in the timestamp from this position.", 11},
    {"2015-03-07 04:05:06abc", "UTC0", nullptr, "Timestamp should be delimited from the text.", 19},
    {"2015-02-30 04:05:06", "UTC0", nullptr, "Day of month is not valid for year", 19},
};

// Checks every row for both the value or error and the number of bytes consumed.
TEST_F(TimestampDetectorTest, Table)
{
    TimestampDetector detector;
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.input) + " | " + c.tz);
        // PinTimeZone also resets CurrentDateCache, so tomorrow's local date is worked out again
        // for each row's zone.
        PinTimeZone(c.tz);
        string_ref cursor(c.input);
        std::string error;
        // The cursor is passed by reference and advanced. The error string is passed by pointer,
        // so the reason can be written.
        boost::posix_time::ptime t = detector.Detect(cursor, &error);
        if (c.expected) {
            EXPECT_EQ(Iso(t), c.expected);
            // A success must leave the error string empty.
            EXPECT_EQ(error, "");
        } else {
            EXPECT_TRUE(t.is_not_a_date_time());
            EXPECT_EQ(error, c.error);
        }
        // Input length minus what is left on the cursor gives the bytes read, whether the call
        // succeeded or failed.
        EXPECT_EQ(std::string(c.input).size() - cursor.size(), c.consumed);
    }
}

// Detect called with the cursor alone, with no error string.
TEST_F(TimestampDetectorTest, WithoutErrorText)
{
    TimestampDetector detector;
    PinTimeZone("UTC0");
    string_ref good("2015-03-07T04:05:06Z rest");
    EXPECT_EQ(Iso(detector.Detect(good)), "2015-03-07T04:05:06");
    // The trailing 'Z' is consumed, but the blank after it is not.
    EXPECT_EQ(good, " rest");
    string_ref bad("2015-03-07");
    // A date without a time still yields not_a_date_time when there is nowhere to write the
    // reason.
    EXPECT_TRUE(detector.Detect(bad).is_not_a_date_time());
}
} // namespace
} // namespace TimestampDetectorTestFile
