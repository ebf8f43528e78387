// Waiting for an event instead of sleeping for it. Every bound here is a
// safety net for a slow or busy machine (two cores shared with other work),
// never the time the event is expected to take: a test proves what happened
// by a condition, never by how long it took.
#pragma once

#include <chrono>
#include <thread>

#include "tests/support/Sanitizer.h"

namespace testsupport
{
// The bound of a wait for something that is expected to happen.
constexpr int kWaitBoundMs = SafetyBoundMs(60000);
// The bound of a wait for a child process to say it is ready.
constexpr int kStartBoundMs = SafetyBoundMs(120000);

// Polls pred until it holds or timeoutMs passed; returns its last answer.
// timeoutMs 0 asks once.
template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = kWaitBoundMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
} // namespace testsupport
