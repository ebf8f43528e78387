/*
 * Performance counters register under unique names in a process-wide registry that exists only
 * while at least one counter does. Time counters collect per-period statistics, which Reset folds
 * into a cumulative total; simple counters do the same with a plain sum. ScopedTimer measures a
 * scope and reports to its counter, or to the innermost TimerBatch of the thread, which merges its
 * collected samples into each counter once it ends. GetReport formats every counter and then
 * resets them under the registry lock.
 */
#include "common/utils/PerfCounter.h"

#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

#include <time.h>

#include <algorithm>
#include <atomic>

#include <boost/format.hpp>

// Guards sRegistry, which is created on the first registration and deleted when the last counter
// unregisters.
std::mutex PerfMon::sRegistryMutex;
PerfMon::CounterRegistry* PerfMon::sRegistry = nullptr;

namespace
{
// Null selects the real monotonic clock; it is atomic so a test can swap it while other threads
// read it.
std::atomic<PerfMon::ClockFn> sClock{nullptr};

const char kNoCounters[] = "Stats: no time counters available";

TimeSummary Summarize(const TimeStats& s)
{
    TimeSummary r;
    r.min = s.min;
    r.max = s.max;
    r.total = s.total;
    r.count = s.count;
    // No samples gives an average of zero instead of a division by zero; integer division
    // truncates, so total 10 over count 3 gives 3.
    r.average = s.count != 0 ? s.total / s.count : 0;
    return r;
}

std::string Us(int64_t ns)
{
    return misc::FormatWithThousands(static_cast<uint64_t>(ns / 1000));
}

std::string MinText(const TimeSummary& s)
{
    // With no samples min holds no measurement, so the column stays blank.
    return s.count == 0 ? std::string() : Us(s.min);
}
} // namespace

// ---------------------------------------------------------------- counters

// Registration happens in the derived constructors, once the statistics
// exist, and ends in the derived destructors, before they go away.
PerfCounter::PerfCounter(const std::string& name, int level) : _name(name), _level(level) {}

PerfCounter::~PerfCounter()
{
    // Also harmless after the derived destructor has unregistered: the lookup then finds no entry
    // for this pointer, or no registry at all.
    PerfMon::UnregisterCounter(this);
}

void TimeStats::Merge(const TimeStats& other)
{
    min = std::min(min, other.min);
    max = std::max(max, other.max);
    total += other.total;
    count += other.count;
}

TimeCounter::TimeCounter(const std::string& name, int level) : PerfCounter(name, level)
{
    // Registration may rename the counter, so _name must be read only after this call.
    PerfMon::RegisterCounter(this, _name);
}

TimeCounter::~TimeCounter()
{
    PerfMon::UnregisterCounter(this);
}

void TimeStats::Add(int64_t elapsedNs)
{
    min = std::min(min, elapsedNs);
    max = std::max(max, elapsedNs);
    total += elapsedNs;
    count += 1;
}

void TimeCounter::Record(int64_t elapsedNs)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _period.Add(elapsedNs);
}

void TimeCounter::Merge(const TimeStats& stats)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _period.Merge(stats);
}

void TimeCounter::Reset()
{
    std::lock_guard<std::mutex> lock(_mutex);
    // The period is folded into the cumulative statistics before it is cleared, so no sample is
    // lost.
    _cumulative.Merge(_period);
    _period = TimeStats();
}

TimeSummary TimeCounter::GetCumulativeSummary()
{
    std::lock_guard<std::mutex> lock(_mutex);
    TimeStats all = _cumulative;
    // The current period is added to a copy, so samples not yet reset are counted without changing
    // the stored cumulative value.
    all.Merge(_period);
    return Summarize(all);
}

std::string TimeCounter::Print()
{
    std::lock_guard<std::mutex> lock(_mutex);
    const TimeSummary p = Summarize(_period);
    TimeStats all = _cumulative;
    all.Merge(_period);
    const TimeSummary c = Summarize(all);
    return (boost::format("%-36s %9s %11s %11s %11s %14d    %10s %12s %12s %12s %15s") % _name %
            misc::FormatWithThousands(static_cast<uint64_t>(p.count)) % MinText(p) % Us(p.max) % Us(p.average) %
            Us(p.total) % misc::FormatWithThousands(static_cast<uint64_t>(c.count)) % MinText(c) % Us(c.max) %
            Us(c.average) % Us(c.total))
        .str();
}

SimpleCounter::SimpleCounter(const std::string& name, int level) : PerfCounter(name, level)
{
    PerfMon::RegisterCounter(this, _name);
}

SimpleCounter::~SimpleCounter()
{
    PerfMon::UnregisterCounter(this);
}

void SimpleCounter::Increment(uint64_t amount)
{
    std::lock_guard<std::mutex> lock(_mutex);
    _value += amount;
}

void SimpleCounter::Reset()
{
    std::lock_guard<std::mutex> lock(_mutex);
    _total += _value;
    _value = 0;
}

std::string SimpleCounter::Print()
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Blank space stands in for the timing columns, so the period value and the running total
    // (_total plus _value) appear in the count positions.
    return (boost::format("%-36s %9s                                                  %15s") % _name %
            misc::FormatWithThousands(_value) % misc::FormatWithThousands(_total + _value))
        .str();
}

ScopedTimer::ScopedTimer(TimeCounter* counter) : _counter(counter), _start(PerfMon::Now()) {}

ScopedTimer::~ScopedTimer()
{
    // A null counter makes the timer a no-op, though the start time is still read.
    if (_counter == nullptr)
        return;
    const int64_t elapsed = PerfMon::Now() - _start;
    // Inside a batch on this thread the sample is held locally and merged at the end of the batch,
    // taking the counter's mutex once per counter instead of once per timer.
    if (TimerBatch* batch = TimerBatch::Current())
        batch->Add(_counter, elapsed);
    else
        _counter->Record(elapsed);
}

// ---------------------------------------------------------------- batches

namespace
{
thread_local TimerBatch* tCurrentBatch = nullptr;
} // namespace

TimerBatch::TimerBatch() : _outer(tCurrentBatch)
{
    // Batches nest per thread and must end in reverse order of creation; the counters they hold
    // must outlive them.
    tCurrentBatch = this;
}

TimerBatch::~TimerBatch()
{
    // The outer batch is restored first; the pending statistics are then merged directly into
    // their counters, not into the outer batch.
    tCurrentBatch = _outer;
    for (const Pending& pending : _pending)
        pending.counter->Merge(pending.stats);
}

TimerBatch* TimerBatch::Current()
{
    return tCurrentBatch;
}

void TimerBatch::Add(TimeCounter* counter, int64_t elapsedNs)
{
    // A few counters at most: a linear search is the quickest.
    for (Pending& pending : _pending) {
        if (pending.counter == counter) {
            pending.stats.Add(elapsedNs);
            return;
        }
    }
    _pending.push_back(Pending{counter, TimeStats()});
    _pending.back().stats.Add(elapsedNs);
}

// ---------------------------------------------------------------- registry

int64_t PerfMon::Now()
{
    const ClockFn clock = sClock.load();
    if (clock)
        return clock();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are scaled to nanoseconds before the nanosecond part is added.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void PerfMon::SetClockForTest(ClockFn clock)
{
    sClock = clock;
}

std::string PerfMon::ShortFunctionName(const std::string& signature)
{
    // "void ns::Foo::Bar(int) const" loses everything from "(" on, then everything up to the last
    // blank, leaving "ns::Foo::Bar".
    std::string name = signature;
    const size_t paren = name.find('(');
    if (paren != std::string::npos)
        name.erase(paren);
    const size_t blank = name.rfind(' ');
    if (blank != std::string::npos)
        name.erase(0, blank + 1);
    return name;
}

void PerfMon::RegisterCounter(PerfCounter* counter, std::string& name)
{
    std::lock_guard<std::mutex> lock(sRegistryMutex);
    if (sRegistry == nullptr) {
        sRegistry = new CounterRegistry;
        // Report periods are measured from this moment until the first reset.
        sRegistry->resetTime = Now();
    }
    std::string candidate = name;
    // A taken name fails emplace and the suffix grows: "x", then "x 2", "x 3" and so on; the name
    // actually used is written back to the caller.
    for (unsigned n = 2; !sRegistry->counters.emplace(candidate, counter).second; ++n)
        candidate = name + " " + std::to_string(n);
    name = candidate;
}

void PerfMon::UnregisterCounter(PerfCounter* counter)
{
    std::lock_guard<std::mutex> lock(sRegistryMutex);
    if (sRegistry == nullptr)
        return;
    auto it = sRegistry->counters.find(counter->Name());
    // Erased only when the entry under this name belongs to this counter, so a counter that never
    // registered or was already removed leaves others alone.
    if (it != sRegistry->counters.end() && it->second == counter)
        sRegistry->counters.erase(it);
    // Dropping the empty registry means the next registration starts a fresh one with a new reset
    // time.
    if (sRegistry->counters.empty()) {
        delete sRegistry;
        sRegistry = nullptr;
    }
}

PerfCounter* PerfMon::FindCounter(const std::string& name)
{
    std::lock_guard<std::mutex> lock(sRegistryMutex);
    if (sRegistry == nullptr)
        return nullptr;
    auto it = sRegistry->counters.find(name);
    return it == sRegistry->counters.end() ? nullptr : it->second;
}

std::string PerfMon::BuildReport(bool withDebugCounters)
{
    // The caller must hold sRegistryMutex and have checked that sRegistry is not null; seconds are
    // truncated to whole seconds since the last reset.
    const int64_t seconds = (Now() - sRegistry->resetTime) / 1000000000;
    std::string text =
        (boost::format("    Performance Counters ------------------------------ For Last %3d seconds "
                       "------------------------    -------------------------- Cumulative "
                       "---------------------------\n") %
         seconds)
            .str();
    text += "                                             count     min(us)     max(us)     avg(us)      total(us)"
            "         count      min(us)      max(us)      avg(us)       total(us)";
    // Level-0 counters always appear; any other level appears only in the debug section.
    for (auto& entry : sRegistry->counters)
        if (entry.second->Level() == 0)
            text += "\n    " + entry.second->Print();
    if (withDebugCounters) {
        text += "\n\n    Internal Debug Counters "
                "-------------------------------------------------------------------------    "
                "-----------------------------------------------------------------";
        for (auto& entry : sRegistry->counters)
            if (entry.second->Level() != 0)
                text += "\n    " + entry.second->Print();
    }
    text += "\n    -------------------------------------------------------------------------------------------------"
            "    -----------------------------------------------------------------";
    return text;
}

void PerfMon::ResetCounters(int level)
{
    // Same precondition as BuildReport; only counters with a level no higher than the given one
    // are reset, but the period start moves for all of them.
    sRegistry->resetTime = Now();
    for (auto& entry : sRegistry->counters)
        if (entry.second->Level() <= level)
            entry.second->Reset();
}

std::string PerfMon::GetReport(int level)
{
    std::lock_guard<std::mutex> lock(sRegistryMutex);
    if (sRegistry == nullptr)
        return kNoCounters;
    // Report and reset happen under one lock, so no sample lands between the two; any nonzero
    // level adds the debug section.
    std::string text = BuildReport(level != 0);
    ResetCounters(level);
    return text;
}

void PerfMon::ResetPerfCounters(int level)
{
    std::lock_guard<std::mutex> lock(sRegistryMutex);
    if (sRegistry == nullptr) {
        // Resetting with no registry only logs the fact.
        LOG_TRACE << L"Stats: no time counters available";
        return;
    }
    ResetCounters(level);
}
