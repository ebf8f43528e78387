#include "sbimporter/EventMakerPool.h"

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

#include <gtest/gtest.h>

#include "tests/support/WaitUntil.h"

namespace
{
TEST(EventMakerPool, WorkersLeaveTwoCoresToTheCollectorAndTheSender)
{
    const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {8, 2}, {64, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(EventMakerPool::WorkersFor(c.first), c.second) << c.first << " cores";
}

// A job that records its number as its one "event" text, optionally
// waiting for a gate or throwing.
std::unique_ptr<EventMakerPool::Job> MakeJob(int number, std::atomic<int>* finished,
                                             std::function<void()> before = nullptr)
{
    std::unique_ptr<EventMakerPool::Job> job(new EventMakerPool::Job);
    job->filePath = std::to_string(number);
    job->make = [finished, before](EventMakerPool::Job& j) {
        if (before)
            before();
        auto event = std::make_shared<Event>();
        event->SetText(std::string(j.filePath));
        j.events.push_back(event);
        ++*finished;
    };
    return job;
}

TEST(EventMakerPool, JobsComeBackInTheOrderTheyWereSubmitted)
{
    EventMakerPool pool(3);
    std::atomic<int> finished{0};
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    // The first job waits until the others are done.
    pool.Submit(MakeJob(0, &finished, [&] {
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [&] { return open; });
    }));
    for (int i = 1; i <= 8; ++i)
        pool.Submit(MakeJob(i, &finished));
    EXPECT_EQ(pool.InFlight(), 9u);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return finished.load() == 8; }));
    EXPECT_EQ(pool.TakeOldest(false), nullptr); // the oldest is not done
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    opened.notify_all();
    for (int i = 0; i <= 8; ++i) {
        std::unique_ptr<EventMakerPool::Job> job = pool.TakeOldest(true);
        ASSERT_NE(job, nullptr);
        ASSERT_EQ(job->events.size(), 1u);
        EXPECT_EQ(job->events[0]->GetText(), std::to_string(i));
        EXPECT_TRUE(job->done);
    }
    EXPECT_EQ(pool.TakeOldest(true), nullptr);
    EXPECT_EQ(pool.InFlight(), 0u);
}

TEST(EventMakerPool, TheCallerRunsTheJobsNoWorkerHasStarted)
{
    EventMakerPool pool(1);
    std::atomic<int> finished{0};
    std::atomic<bool> started{false};
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    // The one worker is held by the first job.
    pool.Submit(MakeJob(0, &finished, [&] {
        started = true;
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait(lock, [&] { return open; });
    }));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return started.load(); }));
    std::vector<std::thread::id> ranOn(3);
    for (int i = 1; i <= 3; ++i)
        pool.Submit(MakeJob(i, &finished, [&ranOn, i] { ranOn[i - 1] = std::this_thread::get_id(); }));
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(pool.RunWaitingJob());
    EXPECT_FALSE(pool.RunWaitingJob());
    for (const std::thread::id& id : ranOn)
        EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_EQ(pool.TakeOldest(false), nullptr); // the oldest still runs
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    opened.notify_all();
    for (int i = 0; i <= 3; ++i)
        EXPECT_EQ(pool.TakeOldest(true)->events[0]->GetText(), std::to_string(i));
}

TEST(EventMakerPool, WhatAJobThrowsTravelsWithIt)
{
    EventMakerPool pool(2);
    std::atomic<int> finished{0};
    pool.Submit(MakeJob(0, &finished));
    pool.Submit(MakeJob(1, &finished, [] { throw std::runtime_error("no room"); }));
    pool.Submit(MakeJob(2, &finished));
    EXPECT_FALSE(pool.TakeOldest(true)->error);
    std::unique_ptr<EventMakerPool::Job> failed = pool.TakeOldest(true);
    ASSERT_TRUE(failed->error);
    try {
        std::rethrow_exception(failed->error);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no room");
    }
    EXPECT_TRUE(failed->events.empty());
    // A job object is submitted again with its error cleared.
    failed->make = [](EventMakerPool::Job& j) { j.events.push_back(std::make_shared<Event>()); };
    pool.Submit(std::move(failed));
    EXPECT_FALSE(pool.TakeOldest(true)->error);
    std::unique_ptr<EventMakerPool::Job> again = pool.TakeOldest(true);
    EXPECT_FALSE(again->error);
    EXPECT_EQ(again->events.size(), 1u);
}

TEST(EventMakerPool, EndingWithJobsInFlightWaitsOnlyForTheRunningOnes)
{
    std::atomic<int> finished{0};
    std::atomic<int> started{0};
    {
        EventMakerPool pool(1);
        for (int i = 0; i < 200; ++i)
            pool.Submit(MakeJob(i, &finished, [&] { ++started; }));
    }
    // Every job that started also finished; the others never ran.
    EXPECT_EQ(finished.load(), started.load());
    EXPECT_LE(finished.load(), 200);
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
