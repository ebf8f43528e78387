/*
 * Tests EventStats, which counts sent, dropped and extracted events and takes the sent rate from
 * time buckets over a sliding window. The fixture supplies a fake monotonic clock that the tests
 * move forward in whole seconds, so bucket boundaries fall at known times. GetSentStats is the one
 * read path for the start time, the totals and the rate. The extracted and dropped counters are
 * atomics that the tests bump directly.
 */
#include "common/utils/EventStats.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace EventStatsTestFile
{

namespace
{
constexpr int64_t kSecond = 1000000000;

class EventStatsTest : public ::testing::Test
{
protected:
    // Shared, so every clock that Clock() hands out reads the value Advance changes, even after
    // the lambda has been moved into an EventStats.
    std::shared_ptr<int64_t> _now = std::make_shared<int64_t>(100 * kSecond);
    MonotonicClockFn Clock()
    {
        auto now = _now;
        return [now] { return *now; };
    }
    void Advance(int64_t seconds) { *_now += seconds * kSecond; }

    static double Rate(EventStats& stats)
    {
        boost::posix_time::ptime start;
        uint64_t sent = 0, dropped = 0;
        // Starts at -1, so an expected 0 shows that GetSentStats wrote the rate rather than
        // leaving it alone.
        double rate = -1;
        stats.GetSentStats(start, sent, dropped, rate);
        return rate;
    }
};

TEST_F(EventStatsTest, FreshStatsAreZero)
{
    EventStats stats(60000, 5000, Clock());
    boost::posix_time::ptime start;
    // Preset to nonzero so the zero checks prove that each output was written.
    uint64_t sent = 1, dropped = 1;
    double rate = 1;
    stats.GetSentStats(start, sent, dropped, rate);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(rate, 0.0);
    EXPECT_FALSE(start.is_not_a_date_time());
    EXPECT_EQ(stats._extractedCount.load(), 0u);
}

TEST_F(EventStatsTest, RateCountsCompletedBucketsOfTheLastMinute)
{
    struct Step
    {
        int64_t advanceSeconds;
        uint32_t add;
        double rate;
    };
    struct Case
    {
        const char* what;
        std::vector<Step> steps;
    };
    // Window 60 s, buckets 5 s; the rate is the sum of completed buckets in the window divided by
    // 60 s. In the last case, 60 added at +0 and at +5 read 1.0 at +5 (one bucket done), 2.0 at
    // +10, still 2.0 at +60, then 1.0 at +65 as the first bucket ages out, and 0 at +70.
    const Case cases[] = {
        {"current bucket not counted, then counted, then gone",
         {{0, 120, 0.0}, {5, 0, 2.0}, {65, 0, 0.0}}},
        {"read at 70 s only", {{0, 120, 0.0}, {70, 0, 0.0}}},
        // Twelve widths without a call clear the window, the current bucket too.
        {"read at 60 s only", {{0, 120, 0.0}, {60, 0, 0.0}}},
        {"read at 5 s, then at 60 s", {{0, 120, 0.0}, {5, 0, 2.0}, {55, 0, 2.0}}},
        {"read at 55 s only", {{0, 120, 0.0}, {55, 0, 2.0}}},
        {"buckets add up and age out one by one",
         {{0, 60, 0.0}, {5, 60, 1.0}, {5, 0, 2.0}, {50, 0, 2.0}, {5, 0, 1.0}, {5, 0, 0.0}}},
        {"within one bucket", {{0, 30, 0.0}, {4, 30, 0.0}, {1, 0, 1.0}}},
    };
    for (const Case& c : cases) {
        *_now = 100 * kSecond;
        EventStats stats(60000, 5000, Clock());
        for (const Step& s : c.steps) {
            Advance(s.advanceSeconds);
            if (s.add != 0)
                stats.AddSent(s.add);
            EXPECT_DOUBLE_EQ(Rate(stats), s.rate) << c.what << " at +" << s.advanceSeconds;
        }
    }
}

TEST_F(EventStatsTest, CountsAndReset)
{
    EventStats stats(60000, 5000, Clock());
    stats._extractedCount += 3;
    stats._extractedCount += 2;
    stats._droppedCount += 4;
    stats.AddSent(7);
    stats.AddSent(8);
    boost::posix_time::ptime start;
    uint64_t sent = 0, dropped = 0;
    double rate = 0;
    stats.GetSentStats(start, sent, dropped, rate);
    EXPECT_EQ(stats._extractedCount.load(), 5u);
    EXPECT_EQ(sent, 15u);
    EXPECT_EQ(dropped, 4u);

    Advance(5);
    stats.Reset();
    boost::posix_time::ptime start2;
    stats.GetSentStats(start2, sent, dropped, rate);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(rate, 0.0);
    EXPECT_EQ(stats._extractedCount.load(), 0u);
    // The new start may not lie before the first one.
    EXPECT_GE(start2, start);
    // The 15 sent before the reset sat in a bucket that is complete by now; had the window
    // survived, the rate here would read 15/60 = 0.25.
    Advance(5);
    EXPECT_EQ(Rate(stats), 0.0); // the window was cleared too
}

TEST_F(EventStatsTest, RefusesUnusableWidths)
{
    // The bucket width must be positive and the window non-negative; a zero window is accepted.
    EXPECT_THROW(EventStats(60000, 0), std::invalid_argument);
    EXPECT_THROW(EventStats(60000, -5000), std::invalid_argument);
    EXPECT_THROW(EventStats(-1, 5000), std::invalid_argument);
    EXPECT_NO_THROW(EventStats(0, 5000));
}

TEST_F(EventStatsTest, ConcurrentUpdates)
{
    // Uses the two-argument constructor, so no fake clock is involved.
    EventStats stats(60000, 5000);
    std::vector<std::thread> threads;
    // Four threads of 10,000 iterations each. The totals must be exact, 40,000 sent and 80,000
    // dropped, so no increment may be lost.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&stats] {
            for (int i = 0; i < 10000; ++i) {
                stats.AddSent(1);
                ++stats._extractedCount;
                stats._droppedCount.fetch_add(2);
            }
        });
    for (auto& t : threads)
        t.join();
    boost::posix_time::ptime start;
    uint64_t sent = 0, dropped = 0;
    double rate = 0;
    stats.GetSentStats(start, sent, dropped, rate);
    EXPECT_EQ(sent, 40000u);
    EXPECT_EQ(dropped, 80000u);
    EXPECT_EQ(stats._extractedCount.load(), 40000u);
}
} // namespace
} // namespace EventStatsTestFile
