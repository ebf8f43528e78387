// Local times without a zone: the offset the machine's zone rules give their
// own date and time, across changes of the clocks, cached per local hour.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include "common/utils/CurrentDateCache.h"
#include "TimeTestHelpers.h"

namespace TimestampLocalOffsetTestFile
{

namespace pt = boost::posix_time;

namespace
{
// TZ as a user sets it: the variable and tzset(), without telling the cache.
void SetZone(const char* tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

class TimestampLocalOffsetTest : public ::testing::Test
{
protected:
    void TearDown() override { PinTimeZone("UTC"); }
};

struct Case
{
    const char* tz;
    const char* local;
    const char* utc;
    int offset; // minutes east of UTC
};

// Rows of one zone follow each other, as entries of one file do; a zone's
// rows share local hours with the rows of the zone before.
const Case kCases[] = {
    {"Europe/Berlin", "2026-07-01 12:00:00", "2026-07-01T10:00:00", 120},
    {"Europe/Berlin", "2026-01-15 12:00:00", "2026-01-15T11:00:00", 60},
    // Clocks go forward at 02:00: the skipped hour keeps the offset before.
    {"Europe/Berlin", "2026-03-29 01:59:59", "2026-03-29T00:59:59", 60},
    {"Europe/Berlin", "2026-03-29 02:30:00", "2026-03-29T01:30:00", 60},
    {"Europe/Berlin", "2026-03-29 03:00:00", "2026-03-29T01:00:00", 120},
    // Clocks go back at 03:00: the repeated hour is its earlier instant.
    {"Europe/Berlin", "2026-10-25 01:59:59", "2026-10-24T23:59:59", 120},
    {"Europe/Berlin", "2026-10-25 02:30:00", "2026-10-25T00:30:00", 120},
    {"Europe/Berlin", "2026-10-25 02:59:59.999999", "2026-10-25T00:59:59.999999", 120},
    {"Europe/Berlin", "2026-10-25 03:00:00", "2026-10-25T02:00:00", 60},
    {"America/New_York", "2026-07-04 08:00:00", "2026-07-04T12:00:00", -240},
    {"America/New_York", "2026-01-15 08:00:00", "2026-01-15T13:00:00", -300},
    {"America/New_York", "2026-03-08 02:30:00", "2026-03-08T07:30:00", -300},
    {"America/New_York", "2026-11-01 01:30:00", "2026-11-01T05:30:00", -240},
    {"America/New_York", "2026-11-01 02:00:00", "2026-11-01T07:00:00", -300},
    // Half an hour's change, on the half hour when clocks go forward.
    {"Australia/Lord_Howe", "2026-01-15 12:00:00", "2026-01-15T01:00:00", 660},
    {"Australia/Lord_Howe", "2026-07-01 12:00:00", "2026-07-01T01:30:00", 630},
    {"Australia/Lord_Howe", "2026-10-04 01:59:59", "2026-10-03T15:29:59", 630},
    {"Australia/Lord_Howe", "2026-10-04 02:15:00", "2026-10-03T15:45:00", 630},
    {"Australia/Lord_Howe", "2026-10-04 02:29:59", "2026-10-03T15:59:59", 630},
    {"Australia/Lord_Howe", "2026-10-04 02:30:00", "2026-10-03T15:30:00", 660},
    {"Australia/Lord_Howe", "2026-10-04 02:45:00", "2026-10-03T15:45:00", 660},
    {"Australia/Lord_Howe", "2026-04-05 01:45:00", "2026-04-04T14:45:00", 660},
    {"Australia/Lord_Howe", "2026-04-05 02:00:00", "2026-04-04T15:30:00", 630},
    {"Asia/Kolkata", "2026-07-01 12:00:00", "2026-07-01T06:30:00", 330},
    {"Asia/Kolkata", "2026-01-15 12:00:00", "2026-01-15T06:30:00", 330},
    {"UTC", "2026-07-01 12:00:00", "2026-07-01T12:00:00", 0},
    {"UTC", "2026-03-29 02:30:00", "2026-03-29T02:30:00", 0},
    // Zones by rule; offsets in whole minutes toward zero.
    {"IST-5:30", "2015-03-07 04:05:06", "2015-03-06T22:35:06", 330},
    {"NST3:30", "2015-03-07 04:05:06", "2015-03-07T07:35:06", -210},
    {"CET-1CEST,M3.5.0,M10.5.0/3", "2026-10-25 02:30:00", "2026-10-25T00:30:00", 120},
    {"UTC0", "2026-07-01 12:00:00", "2026-07-01T12:00:00", 0},
    // Dates far from today, and an hour before 1970.
    {"Europe/Berlin", "1999-07-01 12:00:00", "1999-07-01T10:00:00", 120},
    {"Europe/Berlin", "2099-01-15 12:00:00", "2099-01-15T11:00:00", 60},
    {"Europe/Berlin", "1970-01-01 00:30:00", "1969-12-31T23:30:00", 60},
};

// Without the zone files the C library reads every named zone as UTC.
TEST_F(TimestampLocalOffsetTest, ZoneFilesAreInstalled)
{
    for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata"}) {
        const std::string path = std::string("/usr/share/zoneinfo/") + zone;
        EXPECT_TRUE(boost::filesystem::exists(path)) << path << " is missing: scripts/setup.sh installs tzdata";
    }
}

// One row read in its zone: the offset and the UTC time it gives.
void ExpectRow(const Case& c)
{
    SCOPED_TRACE(std::string(c.tz) + " " + c.local);
    SetZone(c.tz);
    const pt::ptime local = pt::time_from_string(c.local);
    EXPECT_EQ(CurrentDateCache::LocalUtcOffset(local), c.offset);
    EXPECT_EQ(Iso(CurrentDateCache::LocalToUtc(local)), c.utc);
}

TEST_F(TimestampLocalOffsetTest, LocalTimesTakeTheOffsetOfTheirOwnDate)
{
    for (const Case& c : kCases)
        ExpectRow(c);
}

// The same rows in reverse order: an hour read first from another zone, or
// after a later hour, is not served from what the cache holds.
TEST_F(TimestampLocalOffsetTest, OrderOfReadingDoesNotMatter)
{
    for (size_t i = sizeof(kCases) / sizeof(kCases[0]); i-- > 0;)
        ExpectRow(kCases[i]);
}

TEST_F(TimestampLocalOffsetTest, ResetForgetsAZoneThatReadsAlike)
{
    // Both zones have the same names and standard offset; only Reset tells
    // the cache that the rules changed.
    const pt::ptime summer = pt::time_from_string("2026-07-01 12:00:00");
    SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(CurrentDateCache::LocalUtcOffset(summer), 120);
    SetZone("CET-1CEST,M1.1.0,M1.1.1");
    CurrentDateCache::Reset();
    EXPECT_EQ(CurrentDateCache::LocalUtcOffset(summer), 60);
}

TEST_F(TimestampLocalOffsetTest, SpecialValuesAreLeftAlone)
{
    SetZone("Europe/Berlin");
    const pt::ptime none(pt::not_a_date_time);
    EXPECT_EQ(CurrentDateCache::LocalUtcOffset(none), 0);
    EXPECT_TRUE(CurrentDateCache::LocalToUtc(none).is_not_a_date_time());
}

// Parsers run on several threads at once, each with its own cache.
TEST_F(TimestampLocalOffsetTest, ThreadsConvertAtOnce)
{
    SetZone("Europe/Berlin");
    std::vector<const Case*> rows;
    for (const Case& c : kCases) {
        if (std::string(c.tz) == "Europe/Berlin")
            rows.push_back(&c);
    }
    const int kThreads = 4;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round) {
                // Each thread walks the rows from its own start.
                for (size_t i = 0; i < rows.size(); ++i) {
                    const Case& c = *rows[(i + t) % rows.size()];
                    if (Iso(CurrentDateCache::LocalToUtc(pt::time_from_string(c.local))) != c.utc)
                        ++wrong[t];
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
}
} // namespace
} // namespace TimestampLocalOffsetTestFile
