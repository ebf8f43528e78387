// Timing counters: a timed function keeps a function-local static
// TimeCounter and a ScopedTimer for its body; every counter is listed in one
// process-wide registry under a unique name.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class PerfCounter
{
public:
    PerfCounter(const std::string& name, int level);
    virtual ~PerfCounter();
    PerfCounter(const PerfCounter&) = delete;
    PerfCounter& operator=(const PerfCounter&) = delete;

    virtual void Reset() = 0;
    virtual std::string Print() = 0;

    // The registered (unique) name.
    const std::string& Name() const { return _name; }
    int Level() const { return _level; }

protected:
    std::mutex _mutex;
    std::string _name;
    int _level;
};

struct TimeStats
{
    int64_t min = std::numeric_limits<int64_t>::max();
    int64_t max = 0;
    int64_t total = 0;
    int64_t count = 0;

    void Merge(const TimeStats& other);
    void Add(int64_t elapsedNs);
};

struct TimeSummary
{
    int64_t min = std::numeric_limits<int64_t>::max();
    int64_t max = 0;
    int64_t total = 0;
    int64_t count = 0;
    int64_t average = 0;
};

class TimeCounter : public PerfCounter
{
public:
    // Level 0: "Performance Counters"; 1: "Internal Debug Counters".
    TimeCounter(const std::string& name, int level);
    ~TimeCounter() override;

    void Reset() override;
    std::string Print() override;
    TimeSummary GetCumulativeSummary();
    // Adds one measurement in nanoseconds.
    void Record(int64_t elapsedNs);
    // Adds measurements gathered elsewhere.
    void Merge(const TimeStats& stats);

private:
    TimeStats _period;
    TimeStats _cumulative;
};

class SimpleCounter : public PerfCounter
{
public:
    SimpleCounter(const std::string& name, int level);
    ~SimpleCounter() override;

    void Increment(uint64_t amount = 1);
    void Reset() override;
    std::string Print() override;

private:
    uint64_t _value = 0;
    uint64_t _total = 0;
};

// Adds the time from construction to destruction to the counter.
class ScopedTimer
{
public:
    explicit ScopedTimer(TimeCounter* counter);
    explicit ScopedTimer(TimeCounter& counter) : ScopedTimer(&counter) {}
    ~ScopedTimer();
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    TimeCounter* _counter;
    int64_t _start;
};

// While one lives on a thread, that thread's ScopedTimers gather their
// measurements per counter and the counters get them when it ends: threads
// that time the same functions many times a millisecond then do not take
// the counters' mutexes in turn for every call.
class TimerBatch
{
public:
    TimerBatch();
    ~TimerBatch();
    TimerBatch(const TimerBatch&) = delete;
    TimerBatch& operator=(const TimerBatch&) = delete;

    // The batch of the calling thread, or null.
    static TimerBatch* Current();
    void Add(TimeCounter* counter, int64_t elapsedNs);

private:
    struct Pending
    {
        TimeCounter* counter;
        TimeStats stats;
    };
    TimerBatch* _outer;
    std::vector<Pending> _pending;
};

class PerfMon
{
public:
    struct CounterRegistry
    {
        std::map<std::string, PerfCounter*> counters;
        int64_t resetTime = 0;
    };

    // "void A::B(int, char)" -> "A::B".
    static std::string ShortFunctionName(const std::string& signature);

    // May change name to the one registered (" 2", " 3", ... appended).
    static void RegisterCounter(PerfCounter* counter, std::string& name);
    static void UnregisterCounter(PerfCounter* counter);
    static PerfCounter* FindCounter(const std::string& name);

    // The report of the counters up to the level; the counters are then reset.
    static std::string GetReport(int level);
    static void ResetPerfCounters(int level);

    // For tests: the monotonic clock in nanoseconds (nullptr restores it).
    using ClockFn = int64_t (*)();
    static void SetClockForTest(ClockFn clock);
    static int64_t Now();

    static std::mutex sRegistryMutex;
    static CounterRegistry* sRegistry;

private:
    // Both are called with sRegistryMutex held and the registry present.
    static std::string BuildReport(bool withDebugCounters);
    static void ResetCounters(int level);
};
