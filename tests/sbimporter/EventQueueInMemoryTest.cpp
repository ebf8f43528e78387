#include "sbimporter/EventQueueInMemory.h"

#include "common/utils/Logger.h"
#include "common/utils/SysLog.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogFolder.h"
#include "tests/support/ThreadState.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>

namespace EventQueueInMemoryTestFile
{

using testsupport::IsThreadBlocked;
using testsupport::WaitUntil;

namespace
{
std::shared_ptr<EventStats> MakeStats()
{
    return std::make_shared<EventStats>(60000, 5000);
}

std::list<Event::Ptr> MakeEvents(size_t count)
{
    std::list<Event::Ptr> events;
    for (size_t i = 0; i < count; ++i)
        events.push_back(std::make_shared<Event>());
    return events;
}

std::vector<int64_t> Ids(const std::list<Event::Ptr>& events)
{
    std::vector<int64_t> ids;
    for (const Event::Ptr& e : events)
        ids.push_back(e->GetId());
    return ids;
}

// The event under the send cursor (the cursor moves on), or an empty pointer.
Event::Ptr Next(EventQueueBase& q)
{
    std::vector<Event::Ptr> one;
    return q.Take(one, 1) == 1 ? one.front() : Event::Ptr();
}

// Ids the sender sees when it takes everything from the cursor.
std::vector<int64_t> Drain(EventQueueInMemory& q)
{
    std::vector<int64_t> ids;
    while (Event::Ptr e = Next(q))
        ids.push_back(e->GetId());
    return ids;
}

std::vector<int64_t> Range(int64_t first, int64_t last)
{
    std::vector<int64_t> ids;
    for (int64_t i = first; i <= last; ++i)
        ids.push_back(i);
    return ids;
}

// One call of each kind that writes a log record, on a queue of its own.
void RunLoggedCalls()
{
    EventQueueInMemory q(MakeStats());
    q.GiveBack(1);
    q.Add(MakeEvents(2));
    Next(q);
    q.GiveBack(1);
    q.RemoveUpTo(0);
}

void WriteSyslogToStderr(int priority, const char* text)
{
    std::fprintf(stderr, "syslog %d: %s\n", priority, text);
    std::fflush(stderr);
}
} // namespace

TEST(EventQueueInMemoryTest, IdsStartAtOneAndRiseAcrossListsAndRemovals)
{
    auto stats = MakeStats();
    EventQueueInMemory q(stats);
    std::list<Event::Ptr> first = MakeEvents(3);
    q.Add(first);
    EXPECT_EQ(Ids(first), (std::vector<int64_t>{1, 2, 3}));
    q.RemoveUpTo(3);
    EXPECT_TRUE(q.IsEmpty());
    std::list<Event::Ptr> second = MakeEvents(2);
    q.Add(second);
    Event::Ptr single = std::make_shared<Event>();
    q.Add(single);
    EXPECT_EQ(Ids(second), (std::vector<int64_t>{4, 5}));
    EXPECT_EQ(single->GetId(), 6);
    EXPECT_EQ(stats->_extractedCount.load(), 6u);
    EXPECT_EQ(Drain(q), (std::vector<int64_t>{4, 5, 6}));
}

TEST(EventQueueInMemoryTest, EmptyListChangesNothing)
{
    auto stats = MakeStats();
    EventQueueInMemory q(stats);
    int calls = 0;
    q.RegisterNotEmptyNotifier([&calls] { ++calls; });
    q.Add(std::list<Event::Ptr>());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_FALSE(q.HasNext());
    EXPECT_EQ(stats->_extractedCount.load(), 0u);
}

TEST(EventQueueInMemoryTest, SecondRegistrationIsRefused)
{
    EventQueueInMemory q(MakeStats());
    int calls = 0;
    q.RegisterNotEmptyNotifier([&calls] { ++calls; });
    try {
        q.RegisterNotEmptyNotifier([] {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "EventQueueInMemory::RegisterNotEmptyNotifier() should not be called consecutively "
                               "without calling EventQueueInMemory::UnregisterNotEmptyNotifier()");
    }
    q.Add(MakeEvents(1));
    EXPECT_EQ(calls, 1); // the first one stays
    q.UnregisterNotEmptyNotifier();
    int second = 0;
    q.RegisterNotEmptyNotifier([&second] { ++second; });
    Drain(q);
    q.Add(MakeEvents(1));
    EXPECT_EQ(second, 1);
    EXPECT_EQ(calls, 1);
}

TEST(EventQueueInMemoryTest, SendCursor)
{
    EventQueueInMemory q(MakeStats());
    EXPECT_EQ(Next(q), nullptr);
    q.GiveBack(1); // on an empty queue: nothing moves
    q.Add(MakeEvents(5));

    EXPECT_EQ(Next(q)->GetId(), 1);
    q.GiveBack(1);
    EXPECT_EQ(Next(q)->GetId(), 1); // the same event again
    EXPECT_EQ(Next(q)->GetId(), 2);

    q.Rewind();
    q.GiveBack(1); // on the first event: nothing moves
    EXPECT_EQ(Next(q)->GetId(), 1);

    // an exhausted cursor hands out nothing and stays
    EXPECT_EQ(Drain(q), (std::vector<int64_t>{2, 3, 4, 5}));
    EXPECT_FALSE(q.HasNext());
    EXPECT_FALSE(q.IsEmpty());
    EXPECT_EQ(Next(q), nullptr);
    q.GiveBack(1); // from the end back onto the last event
    EXPECT_EQ(Next(q)->GetId(), 5);

    // an id below the first removes nothing
    q.RemoveUpTo(0);
    q.Rewind();
    EXPECT_EQ(Next(q)->GetId(), 1);
    EXPECT_EQ(Next(q)->GetId(), 2);

    // removing the event under the cursor moves the cursor to the first left
    q.RemoveUpTo(3);
    EXPECT_EQ(Next(q)->GetId(), 4);
    q.Rewind();
    EXPECT_EQ(Drain(q), (std::vector<int64_t>{4, 5}));

    // removing everything leaves the cursor at the end
    q.Rewind();
    q.RemoveUpTo(5);
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_FALSE(q.HasNext());
    q.Add(MakeEvents(2));
    EXPECT_TRUE(q.HasNext());
    EXPECT_EQ(Drain(q), (std::vector<int64_t>{6, 7}));
}

TEST(EventQueueInMemoryTest, WritesItsLogRecords)
{
    testsupport::LogFolder log;
    Logger::SetDebugLevel(2);
    RunLoggedCalls();
    Logger::SetDebugLevel(0);
    const std::string all = log.Text();
    const char* texts[] = {
        "| GiveBack() was called on an empty EventQueue",
        "| New event added to EventQueue, Event id=2",
        "| EventQueue size=2",
        "| Get event from EventQueue with id=1",
        "| Last event was returned to EventQueue, _nextEvent id=1",
        "| Removed all old events from EventQueue up to id=0",
    };
    for (const char* t : texts)
        EXPECT_NE(all.find(t), std::string::npos) << t;
    EXPECT_NE(all.find("<error>"), std::string::npos);
}

TEST(EventQueueInMemoryTest, LogRecordSeveritiesByDebugLevel)
{
    // Each record with its severity and the lowest debug level that writes it.
    struct Expected
    {
        Logger::SeverityLevel severity;
        std::wstring text;
        int level;
    };
    const Expected records[] = {
        {Logger::error, L"GiveBack() was called on an empty EventQueue", 0},
        {Logger::debg2, L"New event added to EventQueue, Event id=1", 2},
        {Logger::debg2, L"New event added to EventQueue, Event id=2", 2},
        {Logger::debg2, L"EventQueue size=2", 2},
        {Logger::debg2, L"Get event from EventQueue with id=1", 2},
        {Logger::debg2, L"Last event was returned to EventQueue, _nextEvent id=1", 2},
        {Logger::debug, L"Removed all old events from EventQueue up to id=0", 1},
    };
    for (int level = 0; level <= 2; ++level) {
        testsupport::LogCapture log(level);
        RunLoggedCalls();
        std::vector<std::pair<Logger::SeverityLevel, std::wstring>> expected;
        for (const Expected& r : records)
            if (r.level <= level)
                expected.emplace_back(r.severity, r.text);
        std::vector<std::pair<Logger::SeverityLevel, std::wstring>> got;
        for (const testsupport::LogCapture::Record& r : log.Records())
            got.emplace_back(r.severity, r.text);
        EXPECT_EQ(got, expected) << "debug level " << level;
    }
}

TEST(EventQueueInMemoryTest, NotifierOncePerPassThatFindsTheSenderIdle)
{
    // One Add of 3 x 32768 events on its own thread runs in four passes, as the
    // sender makes room; the notifier runs in a pass only when the sender had
    // taken every event. The notifier records how many events were counted.
    auto stats = MakeStats();
    EventQueueInMemory q(stats);
    std::mutex m;
    std::vector<uint64_t> notifiedAt;
    q.RegisterNotEmptyNotifier([&] {
        std::lock_guard<std::mutex> lock(m);
        notifiedAt.push_back(stats->_extractedCount.load());
    });
    auto notified = [&] {
        std::lock_guard<std::mutex> lock(m);
        return notifiedAt;
    };
    const size_t full = EventQueueInMemory::kCapacity;
    std::list<Event::Ptr> events = MakeEvents(3 * full);
    std::atomic<bool> done{false};
    boost::thread producer([&] {
        q.Add(events);
        done = true;
    });

    // pass 1 fills the empty queue: the sender was idle
    ASSERT_TRUE(WaitUntil([&] { return notified().size() == 1; }));
    EXPECT_EQ(Drain(q).size(), full);
    q.RemoveUpTo(static_cast<int64_t>(full));

    // pass 2 finds everything sent and removed: idle again
    ASSERT_TRUE(WaitUntil([&] { return notified().size() == 2; }));
    // the sender takes one event only; half the queue is acknowledged
    ASSERT_NE(Next(q), nullptr);
    q.RemoveUpTo(static_cast<int64_t>(full + full / 2));

    // pass 3 fills that half while the sender still has events: no call
    ASSERT_TRUE(WaitUntil([&] { return stats->_extractedCount.load() == 2 * full + full / 2; }));
    EXPECT_EQ(Drain(q).size(), full);
    q.RemoveUpTo(static_cast<int64_t>(2 * full + full / 2));

    // pass 4 adds the rest to an idle sender
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    ASSERT_TRUE(producer.try_join_for(boost::chrono::milliseconds(testsupport::kWaitBoundMs)));
    EXPECT_EQ(notified(), (std::vector<uint64_t>{full, 2 * full, 3 * full}));
    EXPECT_EQ(Drain(q), Range(static_cast<int64_t>(2 * full + full / 2) + 1, static_cast<int64_t>(3 * full)));
}

// Adds the events on a thread of its own.
struct Producer
{
    Producer(EventQueueInMemory& q, std::list<Event::Ptr>& events, EventStats& stats)
        : stats(stats), thread([this, &q, &events] {
              id = testsupport::CurrentThreadId();
              q.Add(events);
              done = true;
          })
    {
    }
    // Blocked: the producer sleeps in the kernel after appending count events
    // (nothing else in Add sleeps); an Add that does not wait ends instead.
    bool BlockedAfter(uint64_t count)
    {
        return WaitUntil(
            [&] { return done || (stats._extractedCount.load() == count && IsThreadBlocked(id.load())); });
    }

    EventStats& stats;
    std::atomic<bool> done{false};
    std::atomic<pid_t> id{0};
    boost::thread thread;
};

TEST(EventQueueInMemoryTest, FullQueueBlocksAddUntilRemoveUpTo)
{
    auto stats = MakeStats();
    EventQueueInMemory q(stats);
    std::atomic<int> notified{0};
    q.RegisterNotEmptyNotifier([&notified] { ++notified; });
    std::list<Event::Ptr> events = MakeEvents(40000);
    Producer producer(q, events, *stats);
    auto blockedAfter = [&](uint64_t count) { return producer.BlockedAfter(count); };
    std::atomic<bool>& done = producer.done;
    // the first pass appends and counts 32768 events, then the producer waits
    ASSERT_TRUE(blockedAfter(32768));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(stats->_extractedCount.load(), 32768u);
    EXPECT_EQ(notified.load(), 1);

    q.RemoveUpTo(7231); // room for all but one
    ASSERT_TRUE(blockedAfter(32768 + 7231));
    EXPECT_FALSE(done.load());
    EXPECT_EQ(stats->_extractedCount.load(), 32768u + 7231u);

    q.RemoveUpTo(7232);
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    ASSERT_TRUE(producer.thread.try_join_for(boost::chrono::milliseconds(testsupport::kWaitBoundMs)));
    EXPECT_EQ(stats->_extractedCount.load(), 40000u);
    EXPECT_EQ(events.back()->GetId(), 40000);
    // the cursor never reached the end, so the sender was woken only once
    EXPECT_EQ(notified.load(), 1);
    std::vector<int64_t> ids = Drain(q);
    EXPECT_EQ(ids.size(), 32768u);
    EXPECT_EQ(ids.front(), 7233);
    EXPECT_EQ(ids.back(), 40000);
}

TEST(EventQueueInMemoryTest, LargeEventsAreHeldUpToTheByteCapacity)
{
    // Events of 1 MiB each: 32 of them reach the byte capacity, and Add waits
    // until removals free bytes; a lone event larger than it still enters.
    auto stats = MakeStats();
    EventQueueInMemory q(stats);
    const size_t big = 1u << 20;
    std::list<Event::Ptr> events;
    for (int i = 0; i < 100; ++i) {
        events.push_back(std::make_shared<Event>());
        events.back()->SetText(UTF8String(big, 'x'));
    }
    const uint64_t each = EventQueueInMemory::HeldBytes(*events.front());
    ASSERT_GE(each, big);
    const uint64_t fit = (EventQueueInMemory::kCapacityBytes + each - 1) / each;
    Producer producer(q, events, *stats);
    auto blockedAfter = [&](uint64_t count) { return producer.BlockedAfter(count); };
    std::atomic<bool>& done = producer.done;
    ASSERT_TRUE(blockedAfter(fit));
    EXPECT_FALSE(done.load());
    q.RemoveUpTo(10);
    ASSERT_TRUE(blockedAfter(fit + 10));
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(WaitUntil([&] {
        q.RemoveUpTo(100);
        return done.load();
    }));
    ASSERT_TRUE(producer.thread.try_join_for(boost::chrono::milliseconds(testsupport::kWaitBoundMs)));
    q.RemoveUpTo(100);
    EXPECT_TRUE(q.IsEmpty());

    // One event above the whole capacity is let in alone.
    auto huge = std::make_shared<Event>();
    huge->SetText(UTF8String(EventQueueInMemory::kCapacityBytes + 1, 'y'));
    q.Add(huge);
    EXPECT_FALSE(q.IsEmpty());
}

namespace
{
// Values shared by the events of one file, counting `bytes`.
EventFileValues::Ptr FileValues(uint64_t bytes)
{
    auto values = std::make_shared<EventFileValues>();
    values->bytes = bytes;
    return values;
}

// One event per letter: 'a' and 'b' are events of two files, '-' an event
// without file values.
std::list<Event::Ptr> EventsOfFiles(const std::string& files, const EventFileValues::Ptr& a,
                                    const EventFileValues::Ptr& b)
{
    std::list<Event::Ptr> events;
    for (char file : files) {
        events.push_back(std::make_shared<Event>());
        if (file != '-')
            events.back()->SetFileValues(file == 'a' ? a : b);
    }
    return events;
}
} // namespace

TEST(EventQueueInMemoryTest, AFilesValuesCountOnceWhileAnyOfItsEventsIsHeld)
{
    // File a's values count 1,000 bytes, b's 100,000: a sum says which are counted.
    const EventFileValues::Ptr a = FileValues(1000);
    const EventFileValues::Ptr b = FileValues(100000);
    struct Case
    {
        const char* name;
        std::string files;
        int64_t removeUpTo;
        // The file values counted once the events up to removeUpTo are removed.
        uint64_t valueBytes;
    };
    const Case cases[] = {
        {"a file's events count its values once", "aaaa", 0, 1000},
        {"while one of them is held", "aaaa", 3, 1000},
        {"and no longer once the last is removed", "aaaa", 4, 0},
        {"two files", "aabbb", 0, 101000},
        {"the first file's last event removed", "aabbb", 2, 100000},
        {"one event of the second file removed", "aabbb", 3, 100000},
        {"everything removed", "aabbb", 5, 0},
        {"events without file values count their own bytes", "--a-", 0, 1000},
        {"the file's one event removed", "--a-", 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventQueueInMemory q(MakeStats());
        size_t handed = 0;
        uint64_t handedBytes = 0;
        q.SetReleaser([&](std::vector<Event::Ptr>& events, uint64_t bytes) {
            handed += events.size();
            handedBytes += bytes;
            events.clear();
        });
        std::list<Event::Ptr> events = EventsOfFiles(c.files, a, b);
        const uint64_t own = EventQueueInMemory::HeldBytes(*events.front());
        q.Add(events);
        events.clear();
        q.RemoveUpTo(c.removeUpTo);
        const uint64_t held = (c.files.size() - static_cast<size_t>(c.removeUpTo)) * own + c.valueBytes;
        EXPECT_EQ(q.HeldBytes(), held);
        // The next pass hands the removed events over with their own bytes:
        // a removal may end inside a file's run, so their files' values are
        // the receiver's to count.
        q.Add(std::make_shared<Event>());
        EXPECT_EQ(handed, static_cast<size_t>(c.removeUpTo));
        EXPECT_EQ(handedBytes, static_cast<uint64_t>(c.removeUpTo) * own);
    }

    // A file whose events all left counts again when events of it come back.
    EventQueueInMemory q(MakeStats());
    q.Add(EventsOfFiles("aa", a, b));
    q.RemoveUpTo(2);
    EXPECT_EQ(q.HeldBytes(), 0u);
    std::list<Event::Ptr> again = EventsOfFiles("a", a, b);
    q.Add(again);
    EXPECT_EQ(q.HeldBytes(), EventQueueInMemory::HeldBytes(*again.front()) + 1000);
}

TEST(EventQueueInMemoryTest, ManyFilesValuesHoldAddBackAtTheByteCapacity)
{
    // Small events whose file values take 1 MiB: 16 files reach the byte
    // capacity, while any number of events of one file enter.
    struct Case
    {
        const char* name;
        bool oneFile;
        // 0: every event enters without a wait.
        uint64_t blockedAfter;
    };
    const Case cases[] = {
        {"an event per file", false, EventQueueInMemory::kCapacityBytes >> 20},
        {"events of one file", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stats = MakeStats();
        EventQueueInMemory q(stats);
        const EventFileValues::Ptr shared = FileValues(1u << 20);
        std::list<Event::Ptr> events;
        for (int i = 0; i < 100; ++i) {
            events.push_back(std::make_shared<Event>());
            events.back()->SetFileValues(c.oneFile ? shared : FileValues(1u << 20));
        }
        Producer producer(q, events, *stats);
        if (c.blockedAfter == 0) {
            ASSERT_TRUE(WaitUntil([&] { return producer.done.load(); }));
            EXPECT_EQ(stats->_extractedCount.load(), 100u);
        } else {
            ASSERT_TRUE(producer.BlockedAfter(c.blockedAfter));
            EXPECT_FALSE(producer.done.load());
            EXPECT_GE(q.HeldBytes(), EventQueueInMemory::kCapacityBytes);
            q.RemoveUpTo(1);
            ASSERT_TRUE(producer.BlockedAfter(c.blockedAfter + 1));
            EXPECT_FALSE(producer.done.load());
        }
        ASSERT_TRUE(WaitUntil([&] {
            q.RemoveUpTo(100);
            return producer.done.load();
        }));
        ASSERT_TRUE(producer.thread.try_join_for(boost::chrono::milliseconds(testsupport::kWaitBoundMs)));
        q.RemoveUpTo(100);
        EXPECT_EQ(q.HeldBytes(), 0u);
    }
}

TEST(EventQueueInMemoryTest, NotifierIsCalledOncePerPassOutsideTheLock)
{
    EventQueueInMemory q(MakeStats());
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> wakeUps{0};
    std::atomic<bool> senderTook{false};
    std::atomic<bool> lockHeldDuringNotifier{false};
    std::vector<int64_t> sent;
    std::atomic<bool> stop{false};

    // The notifier wakes the sender and waits until the sender has used the
    // queue: with the queue's lock held this could not happen.
    q.RegisterNotEmptyNotifier([&] {
        {
            std::lock_guard<std::mutex> lock(m);
            ++wakeUps;
            senderTook = false;
        }
        cv.notify_all();
        if (!WaitUntil([&] { return senderTook.load(); }))
            lockHeldDuringNotifier = true;
    });
    boost::thread sender([&] {
        int seen = 0;
        while (!stop) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return wakeUps != seen || stop; });
            if (wakeUps == seen)
                continue;
            seen = wakeUps;
            lock.unlock();
            if (Event::Ptr e = Next(q))
                sent.push_back(e->GetId());
            senderTook = true;
        }
    });

    q.Add(MakeEvents(3)); // one pass, one wake-up
    EXPECT_EQ(wakeUps.load(), 1);
    q.Add(MakeEvents(2)); // the sender has events left: no wake-up
    EXPECT_EQ(wakeUps.load(), 1);

    // the sender drains the cursor: the next list wakes it again
    ASSERT_TRUE(WaitUntil([&] { return senderTook.load(); }));
    Event::Ptr e;
    while ((e = Next(q)))
        sent.push_back(e->GetId());
    EXPECT_FALSE(q.HasNext());
    EXPECT_FALSE(q.IsEmpty());
    q.Add(MakeEvents(1));
    EXPECT_EQ(wakeUps.load(), 2);

    stop = true;
    ASSERT_TRUE(sender.try_join_for(boost::chrono::milliseconds(testsupport::kWaitBoundMs)));
    EXPECT_FALSE(lockHeldDuringNotifier.load());
    EXPECT_EQ(sent, Range(1, 6));
}

TEST(EventQueueInMemoryTest, WaitingAddCanBeInterrupted)
{
    auto stats = MakeStats();
    EventQueueInMemory q(stats);
    std::atomic<int> notified{0};
    q.RegisterNotEmptyNotifier([&notified] { ++notified; });
    q.Add(MakeEvents(32760));
    EXPECT_EQ(notified.load(), 1);
    q.Rewind();
    Drain(q); // the sender took everything: the next pass would wake it

    std::atomic<bool> interrupted{false};
    std::atomic<bool> otherError{false};
    std::list<Event::Ptr> events = MakeEvents(20);
    std::atomic<pid_t> producerId{0};
    boost::thread producer([&] {
        producerId = testsupport::CurrentThreadId();
        try {
            q.Add(events);
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        } catch (...) {
            otherError = true;
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return stats->_extractedCount.load() == 32768; }));
    EXPECT_EQ(notified.load(), 2); // the first pass
    // interrupted while it waits for room, not before
    ASSERT_TRUE(WaitUntil([&] { return IsThreadBlocked(producerId.load()); }));
    producer.interrupt();
    ASSERT_TRUE(producer.try_join_for(boost::chrono::milliseconds(testsupport::kWaitBoundMs)));
    EXPECT_TRUE(interrupted.load());
    EXPECT_FALSE(otherError.load());
    // the events of the first pass stay queued and counted; the rest never came
    EXPECT_EQ(stats->_extractedCount.load(), 32768u);
    EXPECT_EQ(notified.load(), 2);
    q.Rewind();
    EXPECT_EQ(Drain(q).back(), 32768);
    EXPECT_EQ(events.back()->GetId(), 0);
}

TEST(EventQueueInMemoryTest, SenderAndProducerOnTwoThreads)
{
    const int64_t total = 100000;
    auto stats = MakeStats();
    EventQueueInMemory q(stats);
    std::mutex m;
    std::condition_variable cv;
    bool wake = false;
    q.RegisterNotEmptyNotifier([&] {
        {
            std::lock_guard<std::mutex> lock(m);
            wake = true;
        }
        cv.notify_one();
    });

    boost::thread producer([&] {
        for (int64_t added = 0; added < total; added += 100)
            q.Add(MakeEvents(100));
    });

    // The sender takes batches of up to 50, puts the last one back as if it
    // did not fit, pretends every seventh send failed (rewind), and removes
    // acknowledged batches.
    std::vector<int64_t> acked;
    bool outOfOrder = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kWaitBoundMs);
    int batchNo = 0;
    while (static_cast<int64_t>(acked.size()) < total && std::chrono::steady_clock::now() < deadline) {
        if (!q.HasNext()) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return wake; });
            wake = false;
            continue;
        }
        std::vector<Event::Ptr> batch;
        q.Take(batch, 50);
        if (batch.size() > 1) {
            q.GiveBack(1);
            batch.pop_back();
        }
        if (++batchNo % 7 == 0) {
            q.Rewind();
            continue;
        }
        for (const Event::Ptr& e : batch) {
            if (e->GetId() != static_cast<int64_t>(acked.size()) + 1)
                outOfOrder = true;
            acked.push_back(e->GetId());
        }
        q.RemoveUpTo(batch.back()->GetId());
    }
    ASSERT_TRUE(producer.try_join_for(boost::chrono::milliseconds(testsupport::kWaitBoundMs)));
    EXPECT_FALSE(outOfOrder);
    EXPECT_EQ(static_cast<int64_t>(acked.size()), total);
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(stats->_extractedCount.load(), static_cast<uint64_t>(total));
}

TEST(EventQueueInMemoryDeathTest, ExceptionInsideAQueueOperationGoesToSyslogAndEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            syslogwriter::SetWriterForTest(&WriteSyslogToStderr);
            EventQueueInMemory q(MakeStats());
            q.RegisterNotEmptyNotifier([] { throw std::runtime_error("notifier failure"); });
            q.Add(MakeEvents(1));
        },
        "syslog 67: notifier failure");
    EXPECT_DEATH(
        {
            syslogwriter::SetWriterForTest(&WriteSyslogToStderr);
            EventQueueInMemory q(MakeStats());
            std::list<Event::Ptr> events = MakeEvents(1);
            events.push_back(Event::Ptr());
            q.Add(events);
        },
        "syslog 67: EventQueueInMemory::Add\\(\\) was given an empty event pointer");
}

TEST(EventQueueInMemoryTest, DestroyingTheQueueReleasesItsEvents)
{
    std::weak_ptr<Event> watched;
    {
        EventQueueInMemory q(MakeStats());
        std::list<Event::Ptr> events = MakeEvents(3);
        watched = events.front();
        q.Add(events);
        events.clear();
        EXPECT_FALSE(watched.expired());
    }
    EXPECT_TRUE(watched.expired());
}

TEST(EventQueueInMemoryTest, RemovedEventsAreReleasedByTheNextAddOrRemoval)
{
    // Removed events may outlive RemoveUpTo, but no longer than the next Add,
    // the next RemoveUpTo or the queue; no other event is released early.
    struct Case
    {
        const char* name;
        std::function<void(EventQueueInMemory&)> next;
        bool releasesRemoved;
    };
    const Case cases[] = {
        {"add", [](EventQueueInMemory& q) { q.Add(MakeEvents(1)); }, true},
        {"removal", [](EventQueueInMemory& q) { q.RemoveUpTo(0); }, true},
        {"nothing", [](EventQueueInMemory&) {}, false},
    };
    for (const Case& c : cases) {
        std::weak_ptr<Event> removed;
        std::weak_ptr<Event> kept;
        {
            EventQueueInMemory q(MakeStats());
            std::list<Event::Ptr> events = MakeEvents(3);
            removed = events.front();
            kept = events.back();
            q.Add(events);
            events.clear();
            q.RemoveUpTo(2);
            c.next(q);
            if (c.releasesRemoved) {
                EXPECT_TRUE(removed.expired()) << c.name;
            }
            EXPECT_FALSE(kept.expired()) << c.name;
            EXPECT_FALSE(q.IsEmpty()) << c.name;
        }
        EXPECT_TRUE(removed.expired()) << c.name;
        EXPECT_TRUE(kept.expired()) << c.name;
    }
}

TEST(EventQueueInMemoryTest, RemovedEventsGoToTheReleaserOnTheNextAdd)
{
    EventQueueInMemory q(MakeStats());
    std::vector<Event::Ptr> handed;
    q.SetReleaser([&](std::vector<Event::Ptr>& events, uint64_t) {
        handed.insert(handed.end(), events.begin(), events.end());
        events.clear();
    });
    std::list<Event::Ptr> events = MakeEvents(3);
    std::weak_ptr<Event> removed = events.front();
    q.Add(events);
    events.clear();
    q.RemoveUpTo(2);
    q.Add(MakeEvents(1));
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed.front()->GetId(), 1);
    EXPECT_FALSE(removed.expired());
    handed.clear();
    EXPECT_TRUE(removed.expired());
}

TEST(EventQueueInMemoryTest, PeekReadsFromAnIdWithoutMovingTheCursor)
{
    // Events 3 to 7 are queued (1 and 2 were removed); the cursor is at 4.
    EventQueueInMemory q(MakeStats());
    q.Add(MakeEvents(7));
    q.RemoveUpTo(2);
    ASSERT_EQ(Next(q)->GetId(), 3);
    struct Case
    {
        int64_t firstId;
        size_t max;
        std::vector<int64_t> ids;
    };
    const Case cases[] = {
        {3, 10, {3, 4, 5, 6, 7}}, {5, 2, {5, 6}}, {7, 5, {7}}, {2, 5, {}}, {8, 5, {}}, {0, 5, {}}, {4, 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<Event::Ptr> out;
        EXPECT_EQ(q.Peek(c.firstId, c.max, out), c.ids.size()) << c.firstId;
        std::vector<int64_t> ids;
        for (const Event::Ptr& e : out)
            ids.push_back(e->GetId());
        EXPECT_EQ(ids, c.ids) << c.firstId;
    }
    EXPECT_EQ(Next(q)->GetId(), 4);
}
} // namespace EventQueueInMemoryTestFile
