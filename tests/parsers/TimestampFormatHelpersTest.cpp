// The small helpers of the timestamp engine: digit widths, the guarded AM/PM
// reader and the cached local date.
#include <gtest/gtest.h>

#include <string>

#include "common/parsers/TimestampFormat.h"
#include "TimeTestHelpers.h"

namespace TimestampFormatHelpersTestFile
{

using boost::string_ref;

// Each specifier's DigitWidth must equal the digits that a one-specifier format actually reads.
// For example, "%Y" on "201512" takes 4 and leaves "12", and "%s" takes 10 of 12. Rows with width
// 0 (names, fraction, zone, the literal percent, composites, unknown letters) only check the
// width.
TEST(TimestampFormatHelpers, DigitWidthIsWhatTheMatcherReads)
{
    struct Case
    {
        char specifier;
        int width;
        const char* input; // digits the matcher reads `width` of; nullptr: reads none
    };
    const Case cases[] = {
        {'d', 2, "1234"}, {'e', 2, "1234"}, {'m', 2, "1234"}, {'H', 2, "1234"}, {'I', 2, "1234"},
        {'M', 2, "1234"}, {'S', 2, "1234"}, {'y', 2, "1234"}, {'C', 2, "1234"}, {'g', 2, "1234"},
        {'U', 2, "1234"}, {'V', 2, "1234"}, {'W', 2, "1234"}, {'Y', 4, "201512"}, {'G', 4, "201512"},
        {'j', 3, "12345"}, {'u', 1, "12"},  {'w', 1, "12"},  {'s', 10, "170000000012"},
        {'a', 0, nullptr}, {'A', 0, nullptr}, {'b', 0, nullptr}, {'B', 0, nullptr}, {'f', 0, nullptr},
        {'p', 0, nullptr}, {'z', 0, nullptr}, {'%', 0, nullptr}, {'T', 0, nullptr}, {'q', 0, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(1, c.specifier));
        EXPECT_EQ(TimestampFormat::DigitWidth(c.specifier), c.width);
        if (!c.input)
            continue;
        const TimestampFormat format(std::string("%") + c.specifier);
        string_ref input(c.input);
        const size_t before = input.size();
        TimestampFormat::DateParts date;
        TimestampFormat::TimeParts time;
        // ASSERT stops this row's checks if the match fails, because the consumed count would be
        // meaningless then.
        ASSERT_TRUE(format.Match(input, date, time));
        EXPECT_EQ(before - input.size(), static_cast<size_t>(c.width));
    }
}

// ParseAmPmChecked accepts only two-letter designators that are all upper or all lower case. On
// success it writes 'A' or 'P' and advances by two. On failure, such as "Pm", a lone "P" or empty
// input, it leaves the cursor and the designator untouched.
TEST(TimestampFormatHelpers, AmPmWithLengthCheck)
{
    struct Case
    {
        const char* input;
        bool ok;
        char designator;
        const char* rest;
    };
    const Case cases[] = {
        {"AM", true, 'A', ""},  {"am 1", true, 'A', " 1"}, {"PM", true, 'P', ""}, {"pmx", true, 'P', "x"},
        {"Pm", false, '-', "Pm"}, {"P", false, '-', "P"},  {"", false, '-', ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.input);
        string_ref input(c.input);
        char designator = '-';
        EXPECT_EQ(TimestampFormat::ParseAmPmChecked(input, designator), c.ok);
        EXPECT_EQ(designator, c.designator);
        EXPECT_EQ(std::string(input.data(), input.size()), c.rest);
    }
}

// PinTimeZone clears the cache, so the cached date starts out as not_a_date. TomorrowLocalDate
// fills it with 2024-01-01, which is the frozen 2023-12-31 plus one day.
TEST(TimestampFormatHelpers, CachedLocalDateIsReadWithoutRefresh)
{
    PinTimeZone("UTC");
    FreezeClock("2023-12-31 12:00:00");
    EXPECT_TRUE(CurrentDateCache::CachedLocalDate().is_not_a_date());
    EXPECT_EQ(CurrentDateCache::TomorrowLocalDate(), boost::gregorian::date(2024, 1, 1));
    EXPECT_EQ(CurrentDateCache::CachedLocalDate(), boost::gregorian::date(2024, 1, 1));
    // Another day on the wall clock: the accessor keeps the value it holds.
    FakeNow() += 5 * 24 * 3600;
    EXPECT_EQ(CurrentDateCache::CachedLocalDate(), boost::gregorian::date(2024, 1, 1));
    // A plain TEST has no TearDown, so the fake clock must be released here.
    ReleaseClock();
}
} // namespace TimestampFormatHelpersTestFile
