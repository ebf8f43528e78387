/*
 * Tests PauseGate. An open gate lets WaitWhilePaused return at once, and Resume releases every
 * thread blocked in it. Interrupting a blocked thread ends its wait without reopening the gate.
 * Waiter runs one such thread and records how its wait ended.
 */
#include "common/utils/PauseGate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include <boost/thread/thread.hpp>

#include "tests/support/ThreadState.h"
#include "tests/support/WaitUntil.h"

namespace PauseGateTestFile
{

using testsupport::WaitUntil;

namespace
{
// A thread that waits on the gate and says how it left.
struct Waiter
{
    enum Outcome
    {
        Waiting,
        Passed,
        Interrupted
    };

    // tid and outcome are declared before thread, so they are initialised before the thread starts
    // and writes them.
    explicit Waiter(PauseGate& gate)
        : thread([this, &gate] {
              tid = testsupport::CurrentThreadId();
              try
              {
                  gate.WaitWhilePaused();
                  outcome = Passed;
              }
              catch (const boost::thread_interrupted&)
              {
                  outcome = Interrupted;
              }
          })
    {
    }
    ~Waiter()
    {
        // Interrupting first lets a waiter still blocked on a paused gate leave, so join cannot
        // hang.
        thread.interrupt();
        thread.join();
    }

    // tid turns nonzero once the thread runs. IsThreadBlocked then shows the thread is actually
    // parked in the wait, not just started.
    bool BlockedOnGate() const { return tid != 0 && outcome == Waiting && testsupport::IsThreadBlocked(tid); }

    std::atomic<pid_t> tid{0};
    std::atomic<Outcome> outcome{Waiting};
    boost::thread thread;
};
} // namespace

TEST(PauseGate, OpenGateLetsThrough)
{
    PauseGate gate;
    EXPECT_FALSE(gate.IsPaused());
    gate.WaitWhilePaused();
    gate.Pause();
    EXPECT_TRUE(gate.IsPaused());
    gate.Resume();
    EXPECT_FALSE(gate.IsPaused());
    gate.WaitWhilePaused();
}

TEST(PauseGate, ResumeWakesEveryWaiter)
{
    PauseGate gate;
    gate.Pause();
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back(new Waiter(gate));
    // All three must be parked before Resume, so the test sees real wake-ups rather than threads
    // passing an already open gate.
    for (auto& w : waiters)
        ASSERT_TRUE(WaitUntil([&] { return w->BlockedOnGate(); }));
    gate.Resume();
    for (auto& w : waiters)
        EXPECT_TRUE(WaitUntil([&] { return w->outcome == Waiter::Passed; }));
}

TEST(PauseGate, WaitIsAnInterruptionPoint)
{
    PauseGate gate;
    gate.Pause();
    Waiter waiter(gate);
    ASSERT_TRUE(WaitUntil([&] { return waiter.BlockedOnGate(); }));
    waiter.thread.interrupt();
    EXPECT_TRUE(WaitUntil([&] { return waiter.outcome == Waiter::Interrupted; }));
    EXPECT_TRUE(gate.IsPaused());
}
} // namespace PauseGateTestFile
