#include "sbimporter/EventMakerPool.h"
#include "sbimporter/EventQueueInMemory.h"

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "tests/support/WaitUntil.h"

namespace EventMakerPoolTestFile
{

namespace
{
// Feeds jobs of numbered entries ("<job>:<entry>") to a pool and keeps
// what reaches the sink. `before` runs at the start of each job, with the
// job's number.
struct Feeder
{
    explicit Feeder(std::function<void(int)> before = nullptr)
    {
        make = [this, before](EventMakerPool::Input& in, EventMakerPool::Output& out) {
            const int number = std::stoi(in.entries.front());
            if (before)
                before(number);
            for (UTF8String& entry : in.entries) {
                auto event = std::make_shared<Event>();
                event->SetText(std::move(entry));
                out.events.push_back(event);
            }
            ++finished;
        };
        sink = [this](std::vector<Event::Ptr>& events) {
            for (const Event::Ptr& event : events)
                received.push_back(event->GetText());
            events.clear();
        };
    }
    // Adds `entries` entries of job `number`.
    void AddJob(EventMakerPool& pool, int number, size_t entries = EventMakerPool::kJobEntries)
    {
        for (size_t i = 0; i < entries; ++i)
            pool.Add(std::to_string(number) + ":" + std::to_string(i), boost::posix_time::ptime(), nullptr, make, sink);
    }
    std::vector<std::string> Expected(int first, int last, size_t lastEntries = EventMakerPool::kJobEntries) const
    {
        std::vector<std::string> texts;
        for (int n = first; n <= last; ++n)
            for (size_t i = 0; i < (n == last ? lastEntries : EventMakerPool::kJobEntries); ++i)
                texts.push_back(std::to_string(n) + ":" + std::to_string(i));
        return texts;
    }

    EventMakerPool::MakeEvents make;
    EventMakerPool::Sink sink;
    std::atomic<int> finished{0};
    std::vector<std::string> received;
};

// A gate that jobs wait at until the test opens it.
struct Gate
{
    void Wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [this] { return open; });
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        opened.notify_all();
    }
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

TEST(EventMakerPool, EventsReachTheSinkInTheOrderOfTheEntries)
{
    EventMakerPool pool(3);
    Gate gate;
    // The first job waits until the others are done.
    Feeder feeder([&gate](int number) {
        if (number == 0)
            gate.Wait();
    });
    for (int n = 0; n < 6; ++n)
        feeder.AddJob(pool, n);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return feeder.finished.load() == 5; }));
    EXPECT_TRUE(feeder.received.empty()); // nothing passes the first job
    gate.Open();
    feeder.AddJob(pool, 6, 10); // a part of a job
    pool.Flush(feeder.sink);
    EXPECT_EQ(feeder.received, feeder.Expected(0, 6, 10));
    // More jobs than the pool keeps in flight: Add waits for the oldest.
    feeder.received.clear();
    for (int n = 0; n < 40; ++n)
        feeder.AddJob(pool, n);
    pool.Flush(feeder.sink);
    EXPECT_EQ(feeder.received, feeder.Expected(0, 39));
}

TEST(EventMakerPool, FlushMakesTheJobsNoWorkerHasStartedOnTheCallingThread)
{
    EventMakerPool pool(1);
    Gate gate;
    std::atomic<bool> started{false};
    std::vector<std::thread::id> ranOn(3);
    // The one worker is held by the first job until the last is made.
    Feeder feeder([&](int number) {
        ranOn[number] = std::this_thread::get_id();
        if (number == 0) {
            started = true;
            gate.Wait();
        }
        if (number == 2)
            gate.Open();
    });
    feeder.AddJob(pool, 0);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return started.load(); }));
    feeder.AddJob(pool, 1);
    feeder.AddJob(pool, 2, 3);
    pool.Flush(feeder.sink);
    EXPECT_NE(ranOn[0], std::this_thread::get_id());
    EXPECT_EQ(ranOn[1], std::this_thread::get_id());
    EXPECT_EQ(ranOn[2], std::this_thread::get_id());
    EXPECT_EQ(feeder.received, feeder.Expected(0, 2, 3));
}

TEST(EventMakerPool, AFailedJobOrSinkDropsTheEntriesAfterIt)
{
    EventMakerPool pool(2);
    Feeder feeder([](int number) {
        if (number == 1)
            throw std::runtime_error("no room");
    });
    bool failed = false;
    try {
        // Add hands done jobs on as well, so the error may leave either call.
        for (int n = 0; n < 3; ++n)
            feeder.AddJob(pool, n);
        pool.Flush(feeder.sink);
    } catch (const std::runtime_error& e) {
        failed = true;
        EXPECT_STREQ(e.what(), "no room");
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(feeder.received, feeder.Expected(0, 0));

    // The pool goes on with the next entries.
    feeder.received.clear();
    feeder.AddJob(pool, 3);
    feeder.AddJob(pool, 4, 7);
    pool.Flush(feeder.sink);
    EXPECT_EQ(feeder.received, feeder.Expected(3, 4, 7));

    // A sink that fails (an interrupted queue) drops what is in flight.
    feeder.received.clear();
    int calls = 0;
    const EventMakerPool::Sink failing = [&calls](std::vector<Event::Ptr>&) {
        ++calls;
        throw std::runtime_error("interrupted");
    };
    bool threw = false;
    try {
        // Add hands done jobs on as well, so either call may meet the error.
        for (int n = 5; n < 8; ++n)
            for (size_t i = 0; i < EventMakerPool::kJobEntries; ++i)
                pool.Add(std::to_string(n) + ":" + std::to_string(i), boost::posix_time::ptime(), nullptr,
                         feeder.make, failing);
        pool.Flush(failing);
    } catch (const std::runtime_error& e) {
        threw = true;
        EXPECT_STREQ(e.what(), "interrupted");
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(calls, 1);
    pool.Flush(feeder.sink);
    EXPECT_TRUE(feeder.received.empty());

    // Drop forgets the entries added and not yet handed over: a job in
    // flight (held until Add has returned) and the one being filled.
    Gate gate;
    Feeder held([&gate](int number) {
        if (number == 8)
            gate.Wait();
    });
    held.AddJob(pool, 8);
    held.AddJob(pool, 9, 5);
    gate.Open();
    pool.Drop();
    pool.Flush(held.sink);
    EXPECT_TRUE(held.received.empty());
}

TEST(EventMakerPool, EndingWithJobsInFlightWaitsOnlyForTheRunningOnes)
{
    std::atomic<int> started{0};
    Feeder feeder([&started](int) { ++started; });
    {
        EventMakerPool pool(1);
        for (int n = 0; n < 2; ++n)
            feeder.AddJob(pool, n);
        feeder.AddJob(pool, 2, 3);
    }
    // Every job that started also finished; the one being filled never ran.
    EXPECT_EQ(feeder.finished.load(), started.load());
    EXPECT_LE(feeder.finished.load(), 2);
}

TEST(EventMakerPool, AWorkerThatCannotStartLeavesNoThreadBehind)
{
    // The second thread cannot be started: the first is stopped and joined
    // and the error leaves the constructor (the collector then makes the
    // events itself).
    int started = 0;
    std::atomic<int> ended{0};
    auto factory = [&](std::function<void()> body) {
        if (++started == 2)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread([body, &ended] {
            body();
            ++ended;
        });
    };
    std::unique_ptr<EventMakerPool> pool;
    EXPECT_THROW(pool.reset(new EventMakerPool(3, factory)), std::system_error);
    EXPECT_EQ(started, 2);
    EXPECT_EQ(ended.load(), 1);
    // A factory that works starts every worker.
    int made = 0;
    EventMakerPool working(2, [&made](std::function<void()> body) {
        ++made;
        return std::thread(std::move(body));
    });
    EXPECT_EQ(made, 2);
    EXPECT_EQ(working.Workers(), 2u);
}
} // namespace

TEST(EventMakerPool, UsableCoresFollowTheAffinity)
{
    // Run on a thread of its own, so that the test's thread keeps its cores.
    size_t all = 0;
    size_t one = 0;
    std::thread probe([&] {
        all = EventMakerPool::UsableCores();
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
        int first = 0;
        while (!CPU_ISSET(first, &set))
            ++first;
        CPU_ZERO(&set);
        CPU_SET(first, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
        one = EventMakerPool::UsableCores();
    });
    probe.join();
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, static_cast<size_t>(std::thread::hardware_concurrency()));
    EXPECT_EQ(one, 1u);
}

namespace
{
// Large entries close a job at kJobBytes (a job always takes one entry), and
// Add lets no more than kInFlightBytes wait or run unless one job holds them.
TEST(EventMakerPool, JobsAndJobsInFlightAreBoundedByBytes)
{
    struct Case
    {
        size_t entryBytes;
        size_t entries;
    };
    const Case cases[] = {
        {100, 600},       // small entries: jobs close at kJobEntries
        {64 << 10, 300},  // a job of 256 such entries would hold 16 MiB
        {3 << 20, 8},     // each entry alone is more than a job's bytes
        {12 << 20, 3},    // each entry alone is more than the bytes in flight
    };
    for (const Case& c : cases) {
        EventMakerPool pool(1);
        Gate gate;
        std::mutex mutex;
        std::vector<std::pair<size_t, size_t>> jobs; // entries, bytes
        bool first = true;
        size_t made = 0;
        const EventMakerPool::MakeEvents make = [&](EventMakerPool::Input& in, EventMakerPool::Output&) {
            size_t bytes = 0;
            for (const UTF8String& entry : in.entries)
                bytes += entry.size() + EventMakerPool::kEntryOverheadBytes;
            bool hold;
            {
                std::lock_guard<std::mutex> lock(mutex);
                jobs.emplace_back(in.entries.size(), bytes);
                hold = first;
                first = false;
            }
            if (hold)
                gate.Wait();
        };
        const EventMakerPool::Sink sink = [&](std::vector<Event::Ptr>&) {};
        std::vector<std::pair<size_t, size_t>> samples; // jobs, bytes in flight after each Add
        std::atomic<bool> done{false};
        std::thread producer([&] {
            for (size_t i = 0; i < c.entries; ++i) {
                pool.Add(UTF8String(c.entryBytes, 'x'), boost::posix_time::ptime(), nullptr, make, sink);
                samples.emplace_back(pool.JobsInFlight(), pool.BytesInFlight());
            }
            done = true;
        });
        // The first job is held until Add has to wait for it.
        EXPECT_TRUE(testsupport::WaitUntil([&] {
            const size_t inFlight = pool.JobsInFlight();
            return done.load() || inFlight > 2 ||
                   (inFlight > 1 && pool.BytesInFlight() > EventMakerPool::kInFlightBytes);
        }));
        gate.Open();
        producer.join();
        pool.Flush(sink);
        for (const auto& job : jobs) {
            made += job.first;
            EXPECT_LE(job.first, EventMakerPool::kJobEntries) << c.entryBytes;
            const size_t entryCost = c.entryBytes + EventMakerPool::kEntryOverheadBytes;
            EXPECT_TRUE(job.first == 1 || job.second - entryCost < EventMakerPool::kJobBytes)
                << c.entryBytes << ": " << job.first << " entries, " << job.second << " bytes";
        }
        EXPECT_EQ(made, c.entries) << c.entryBytes;
        for (const auto& sample : samples)
            EXPECT_TRUE(sample.first <= 1 || sample.second <= EventMakerPool::kInFlightBytes)
                << c.entryBytes << ": " << sample.first << " jobs, " << sample.second << " bytes";
    }
}

// Waiting for a job is an interruption point of the collector's thread.
TEST(EventMakerPool, WaitingForAJobCanBeInterrupted)
{
    EventMakerPool pool(1);
    Gate gate;
    std::atomic<bool> started{false};
    Feeder held([&](int) {
        started = true;
        gate.Wait();
    });
    std::atomic<bool> interrupted{false};
    boost::thread collector([&] {
        try {
            held.AddJob(pool, 1);
            // A worker runs the job, so that Flush waits for it.
            testsupport::WaitUntil([&] { return started.load(); });
            pool.Flush(held.sink);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return started.load(); }));
    collector.interrupt();
    const bool ended = collector.try_join_for(boost::chrono::milliseconds(testsupport::kWaitBoundMs));
    gate.Open();
    if (!ended)
        collector.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(interrupted.load());
}
} // namespace

namespace
{
// Counts the events released, and those released on the given thread.
struct ReleaseWatch
{
    std::atomic<int> released{0};
    std::atomic<int> onCaller{0};
    std::thread::id caller = std::this_thread::get_id();
};

class WatchedEvent : public Event
{
public:
    explicit WatchedEvent(ReleaseWatch& watch) : _watch(watch) {}
    ~WatchedEvent() override
    {
        ++_watch.released;
        if (std::this_thread::get_id() == _watch.caller)
            ++_watch.onCaller;
    }

private:
    ReleaseWatch& _watch;
};
} // namespace

TEST(EventMakerPool, DiscardedEventsAreReleasedByAWorkerUpToABound)
{
    struct Case
    {
        const char* name;
        size_t workers;
        size_t events;
        uint64_t bytes;
        // Released by the caller, at once.
        bool byCaller;
    };
    const Case cases[] = {
        {"a worker releases them", 2, 100, 100000, false},
        {"no workers: the caller releases them", 0, 100, 100000, true},
        {"more than the bound: the caller releases them", 1, EventMakerPool::kDiscardedEvents + 1, 100000, true},
        {"bytes up to the bound: a worker releases them", 1, 2, EventMakerPool::kDiscardedBytes, false},
        {"more bytes than the bound: the caller releases them", 1, 2, EventMakerPool::kDiscardedBytes + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseWatch watch;
        EventMakerPool pool(c.workers);
        std::vector<Event::Ptr> events;
        for (size_t i = 0; i < c.events; ++i)
            events.push_back(std::make_shared<WatchedEvent>(watch));
        pool.Discard(events, c.bytes);
        EXPECT_TRUE(events.empty());
        if (c.byCaller) {
            EXPECT_EQ(watch.onCaller.load(), static_cast<int>(c.events));
        } else {
            ASSERT_TRUE(testsupport::WaitUntil([&] { return watch.released.load() == static_cast<int>(c.events); }));
            EXPECT_EQ(watch.onCaller.load(), 0);
        }
    }
}

// Events handed over and not yet released count against the bounds until
// a worker releases them: the workers here never run, so what the list
// holds only grows.
TEST(EventMakerPool, TheReleaseListIsBoundedByTheBytesItHolds)
{
    const uint64_t half = EventMakerPool::kDiscardedBytes / 2;
    struct Discarded
    {
        size_t events;
        uint64_t bytes;
        bool byCaller;
    };
    struct Case
    {
        const char* name;
        std::vector<Discarded> discards;
    };
    const Case cases[] = {
        {"two halves fit", {{10, half, false}, {10, half, false}}},
        {"a third part past the bound", {{10, half, false}, {10, half, false}, {1, 1, true}}},
        {"a part too big leaves room for a small one", {{10, half + 1, false}, {10, half, true}, {10, half - 1, false}}},
        {"events of many files: few events, many bytes",
         {{EventMakerPool::kDiscardedEvents / 2, half, false}, {100, half + 1, true}}},
    };
    const EventMakerPool::ThreadFactory idle = [](std::function<void()>) { return std::thread([] {}); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseWatch watch;
        EventMakerPool pool(1, idle);
        int byCaller = 0;
        for (const Discarded& d : c.discards) {
            std::vector<Event::Ptr> events;
            for (size_t i = 0; i < d.events; ++i)
                events.push_back(std::make_shared<WatchedEvent>(watch));
            pool.Discard(events, d.bytes);
            if (d.byCaller)
                byCaller += static_cast<int>(d.events);
            EXPECT_EQ(watch.onCaller.load(), byCaller);
        }
    }
}

namespace
{
// An event whose release waits at a gate, and says when it got there.
class StuckEvent : public Event
{
public:
    StuckEvent(Gate& gate, std::atomic<bool>& reached) : _gate(gate), _reached(reached) {}
    ~StuckEvent() override
    {
        _reached = true;
        _gate.Wait();
    }

private:
    Gate& _gate;
    std::atomic<bool>& _reached;
};
} // namespace

// Removals that end inside a file's run of events hand over events that hold
// their file's values though the removal did not free them. The release
// lists count every file's values once, whatever bytes they were handed
// with: 64 files of 1 MiB values never stay alive through them beyond the
// byte bound of the list that fills and the one being released.
TEST(EventMakerPool, TheReleaseListsHoldFileValuesWithinTheirByteBound)
{
    constexpr uint64_t kValueBytes = 1u << 20;
    constexpr int kFiles = 64;
    struct Case
    {
        const char* name;
        // A worker is stuck releasing an earlier list (else none ever runs).
        bool releasing;
        uint64_t bound;
    };
    const Case cases[] = {
        {"workers busy: one list fills", false, EventMakerPool::kDiscardedBytes},
        {"a worker releasing a list: one more fills", true, 2 * EventMakerPool::kDiscardedBytes},
    };
    const EventMakerPool::ThreadFactory idle = [](std::function<void()>) { return std::thread([] {}); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        std::atomic<bool> reached{false};
        EventMakerPool pool(2, c.releasing ? EventMakerPool::ThreadFactory() : idle);
        if (c.releasing) {
            std::vector<Event::Ptr> stuck{std::make_shared<StuckEvent>(gate, reached)};
            pool.Discard(stuck, 100);
            ASSERT_TRUE(testsupport::WaitUntil([&] { return reached.load(); }));
        }
        // Each removal takes the last event of one file and the first of
        // the next, and hands them over with their own bytes.
        std::vector<std::weak_ptr<const EventFileValues>> files;
        Event::Ptr tail;
        for (int f = 0; f < kFiles; ++f) {
            auto values = std::make_shared<EventFileValues>();
            values->bytes = kValueBytes;
            files.push_back(values);
            std::vector<Event::Ptr> events;
            if (tail)
                events.push_back(std::move(tail));
            events.push_back(std::make_shared<Event>());
            events.back()->SetFileValues(values);
            tail = std::make_shared<Event>();
            tail->SetFileValues(values);
            uint64_t own = 0;
            for (const Event::Ptr& event : events)
                own += EventQueueInMemory::HeldBytes(*event);
            pool.Discard(events, own);
            EXPECT_LE(pool.DiscardedBytes(), c.bound);
        }
        tail.reset();
        uint64_t alive = 0;
        for (const auto& file : files)
            if (!file.expired())
                alive += kValueBytes;
        EXPECT_LE(alive, c.bound);
        // The lists admitted the files they hold.
        EXPECT_GE(pool.DiscardedBytes(), alive);
        gate.Open();
    }
}
} // namespace EventMakerPoolTestFile
