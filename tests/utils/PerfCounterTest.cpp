/*
 * Tests the performance counters against a fake clock. Duplicate names get numbered, and the
 * registry goes away with its last counter. ResetPerfCounters and GetReport reset only the levels
 * asked. The file checks exact report rows and headers, the cumulative summary, timers from
 * several threads, and TimerBatch, which holds a thread's measurements until the batch ends. The
 * fixture installs FakeClock before each test and removes it after, so Measure records an exact
 * duration by advancing sNow inside a ScopedTimer.
 */
#include "common/utils/PerfCounter.h"

#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace PerfCounterTestFile
{

namespace
{
// Fake time in nanoseconds: kMs is one millisecond, and a 3 ms measurement prints as 3,000 in the
// microsecond columns.
std::atomic<int64_t> sNow{0};
int64_t FakeClock()
{
    return sNow.load();
}
constexpr int64_t kMs = 1000000;

class PerfCounterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test starts at 100 seconds of fake time.
        sNow = 100000 * kMs;
        PerfMon::SetClockForTest(&FakeClock);
    }
    // nullptr puts the real clock back for the tests that follow.
    void TearDown() override { PerfMon::SetClockForTest(nullptr); }

    // The timer's scope sees only this one step of the clock, so exactly ms milliseconds are
    // recorded.
    static void Measure(TimeCounter& counter, int64_t ms)
    {
        ScopedTimer timer(&counter);
        sNow += ms * kMs;
    }
};

// Right-aligns by default and left-aligns when left is set; text at or beyond width comes back
// whole, not cut.
std::string Pad(const std::string& text, size_t width, bool left = false)
{
    if (text.size() >= width)
        return text;
    return left ? text + std::string(width - text.size(), ' ') : std::string(width - text.size(), ' ') + text;
}

// One row as "%-36s %9s %11s %11s %11s %14d    %10s %12s %12s %12s %15s" lays it out.
std::string Row(const std::string& name, const std::vector<std::string>& period, const std::vector<std::string>& all)
{
    // Period and all each need five cells, in header order: count, min, max, average and total.
    return Pad(name, 36, true) + " " + Pad(period[0], 9) + " " + Pad(period[1], 11) + " " + Pad(period[2], 11) +
           " " + Pad(period[3], 11) + " " + Pad(period[4], 14) + "    " + Pad(all[0], 10) + " " + Pad(all[1], 12) +
           " " + Pad(all[2], 12) + " " + Pad(all[3], 12) + " " + Pad(all[4], 15);
}

TEST(PerfMonNames, ShortFunctionName)
{
    struct Case
    {
        const char* in;
        const char* out;
    };
    // The return type and parameter list are dropped. A name without them is returned as is, and
    // empty stays empty.
    const Case cases[] = {
        {"void CurlConnection::RequestMethod(CurlData::CurlMethod, const string&, const string&, CurlResponse*, bool)",
         "CurlConnection::RequestMethod"},
        {"Event::AttributeMap ParseExecutor::Execute(const UTF8String&)", "ParseExecutor::Execute"},
        {"plain", "plain"},
        {"f(int a, int b)", "f"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PerfMon::ShortFunctionName(c.in), c.out);
}

TEST_F(PerfCounterTest, DuplicateNamesAreNumberedAndRegistryGoesAway)
{
    {
        TimeCounter a("X", 1);
        // A second counter with a taken name gets ' 2' and the next gets ' 3', whatever its level.
        TimeCounter b("X", 1);
        auto c = std::make_unique<TimeCounter>("X", 0);
        EXPECT_EQ(a.Name(), "X");
        EXPECT_EQ(b.Name(), "X 2");
        EXPECT_EQ(c->Name(), "X 3");
        EXPECT_EQ(PerfMon::FindCounter("X 3"), c.get());
        c.reset();
        EXPECT_EQ(PerfMon::FindCounter("X 3"), nullptr);
        // Once 'X 3' is destroyed its name is free again, so the new counter reuses it rather than
        // taking 'X 4'.
        TimeCounter d("X", 0);
        EXPECT_EQ(d.Name(), "X 3");
        EXPECT_EQ(PerfMon::FindCounter("X"), &a);
    }
    // Destroying the last counter deletes the registry, after which reports say no counters exist.
    EXPECT_EQ(PerfMon::FindCounter("X"), nullptr);
    EXPECT_EQ(PerfMon::sRegistry, nullptr);
    EXPECT_EQ(PerfMon::GetReport(0), "Stats: no time counters available");
    {
        // No registry: a record says so, and none is made.
        testsupport::LogCapture log;
        PerfMon::ResetPerfCounters(1);
        EXPECT_TRUE(log.Has(Logger::trace, L"Stats: no time counters available")) << log.All();
        EXPECT_EQ(PerfMon::sRegistry, nullptr);
    }
}

TEST_F(PerfCounterTest, ResetPerfCountersResetsTheLevelsAsked)
{
    TimeCounter perf("Alpha", 0);
    TimeCounter debug("Beta", 1);
    TimeCounter deeper("Delta", 2);
    for (TimeCounter* counter : {&perf, &debug, &deeper})
        Measure(*counter, 2);
    PerfMon::ResetPerfCounters(1);
    // The period columns of levels 0 and 1 start again; level 2 keeps its
    // measurement; the cumulative columns keep everything.
    EXPECT_EQ(perf.Print().substr(36, 10), std::string(" ") + Pad("0", 9));
    EXPECT_EQ(debug.Print().substr(36, 10), std::string(" ") + Pad("0", 9));
    EXPECT_EQ(deeper.Print().substr(36, 10), std::string(" ") + Pad("1", 9));
    for (TimeCounter* counter : {&perf, &debug, &deeper})
        EXPECT_EQ(counter->GetCumulativeSummary().count, 1);
}

TEST_F(PerfCounterTest, RowsShowPeriodAndCumulativeTimes)
{
    TimeCounter counter("CFAPI Ingestion Request", 0);
    Measure(counter, 3);
    Measure(counter, 5);
    // Two timings of 3 and 5 ms give count 2, min 3,000 us, max 5,000, average 4,000 and total
    // 8,000. Period and cumulative match because nothing has been reset yet.
    const std::vector<std::string> measured = {"2", "3,000", "5,000", "4,000", "8,000"};
    EXPECT_EQ(counter.Print(), Row("CFAPI Ingestion Request", measured, measured));

    const TimeSummary s = counter.GetCumulativeSummary();
    EXPECT_EQ(s.count, 2);
    EXPECT_EQ(s.min, 3 * kMs);
    EXPECT_EQ(s.max, 5 * kMs);
    EXPECT_EQ(s.average, 4 * kMs);
    EXPECT_EQ(s.total, 8 * kMs);

    // Fake time has now advanced 3 + 5 + 7000 = 7008 ms in all, which the header prints as 7
    // seconds.
    sNow += 7000 * kMs;
    const std::string report = PerfMon::GetReport(0);
    EXPECT_EQ(report,
              "    Performance Counters ------------------------------ For Last   7 seconds "
              "------------------------    -------------------------- Cumulative ---------------------------\n"
              "                                             count     min(us)     max(us)     avg(us)      total(us)"
              "         count      min(us)      max(us)      avg(us)       total(us)\n    " +
                  Row("CFAPI Ingestion Request", measured, measured) +
                  "\n    -------------------------------------------------------------------------------------------------"
                  "    -----------------------------------------------------------------");
    // The report reset the period; the cumulative columns keep everything.
    EXPECT_EQ(counter.Print(), Row("CFAPI Ingestion Request", {"0", "", "0", "0", "0"}, measured));
    EXPECT_EQ(counter.GetCumulativeSummary().count, 2);
}

TEST_F(PerfCounterTest, LevelsSelectWhatIsListedAndReset)
{
    TimeCounter perf("Alpha", 0);
    TimeCounter debug("Beta", 1);
    SimpleCounter simple("Gamma", 1);
    Measure(perf, 1);
    Measure(debug, 2);
    simple.Increment(1500);

    const std::string level0 = PerfMon::GetReport(0);
    // Level 0 lists and resets only level-0 counters: Beta stays out of the report and keeps its
    // count.
    EXPECT_NE(level0.find("\n    Alpha "), std::string::npos);
    EXPECT_EQ(level0.find("Beta"), std::string::npos);
    EXPECT_EQ(level0.find("Internal Debug Counters"), std::string::npos);
    EXPECT_EQ(perf.Print().substr(36, 10), std::string(" ") + Pad("0", 9));  // reset
    EXPECT_EQ(debug.Print().substr(36, 10), std::string(" ") + Pad("1", 9)); // not reset

    const std::string level1 = PerfMon::GetReport(1);
    // Level 1 adds a second section, below the level-0 rows, that holds the level-1 counters.
    const size_t internal = level1.find(
        "\n\n    Internal Debug Counters -------------------------------------------------------------------------    "
        "-----------------------------------------------------------------");
    ASSERT_NE(internal, std::string::npos);
    EXPECT_LT(level1.find("\n    Alpha "), internal);
    EXPECT_GT(level1.find("\n    Beta "), internal);
    // A SimpleCounter row has its 1,500 as the period value, then a 50-space gap, then the same
    // 1,500 in a 15-wide cumulative field.
    EXPECT_NE(level1.find("\n    " + Pad("Gamma", 36, true) + " " + Pad("1,500", 9) + std::string(50, ' ') +
                          Pad("1,500", 15)),
              std::string::npos);
    EXPECT_EQ(debug.Print().substr(36, 10), std::string(" ") + Pad("0", 9));
    // The report reset the simple counter's period value to 0 but left its cumulative total.
    EXPECT_EQ(simple.Print(), Pad("Gamma", 36, true) + " " + Pad("0", 9) + std::string(50, ' ') + Pad("1,500", 15));
}

TEST_F(PerfCounterTest, TimersFromManyThreads)
{
    // The real clock is used; only the count is checked, 4 threads × 2000 timings = 8000.
    PerfMon::SetClockForTest(nullptr);
    TimeCounter counter("Threads", 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&counter] {
            for (int i = 0; i < 2000; ++i)
                ScopedTimer timer(counter);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter.GetCumulativeSummary().count, 8000);
}

TEST_F(PerfCounterTest, ABatchHandsItsMeasurementsOverWhenItEnds)
{
    TimeCounter a("Batched A", 1);
    TimeCounter b("Batched B", 1);
    Measure(a, 7); // before the batch: recorded at once
    {
        TimerBatch batch;
        Measure(a, 2);
        Measure(b, 5);
        Measure(a, 9);
        {
            TimerBatch inner; // a batch inside a batch keeps its own
            Measure(b, 1);
        }
        // The inner batch handed over b's 1 ms when it ended. The outer batch still holds b's 5 ms
        // and a's 2 and 9 ms, so a shows only the 7 ms recorded before.
        EXPECT_EQ(b.GetCumulativeSummary().count, 1);
        EXPECT_EQ(a.GetCumulativeSummary().count, 1);
    }
    // After the outer batch a has 7, 2 and 9 ms (min 2, max 9, total 18), and b has 5 and 1 ms.
    const TimeSummary sa = a.GetCumulativeSummary();
    EXPECT_EQ(sa.count, 3);
    EXPECT_EQ(sa.min, 2 * kMs);
    EXPECT_EQ(sa.max, 9 * kMs);
    EXPECT_EQ(sa.total, 18 * kMs);
    const TimeSummary sb = b.GetCumulativeSummary();
    EXPECT_EQ(sb.count, 2);
    EXPECT_EQ(sb.min, 1 * kMs);
    EXPECT_EQ(sb.max, 5 * kMs);
    // Without a batch the thread records at once again.
    Measure(b, 3);
    EXPECT_EQ(b.GetCumulativeSummary().count, 3);
}
} // namespace
} // namespace PerfCounterTestFile
