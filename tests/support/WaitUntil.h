// Waiting for an event instead of sleeping for it.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport
{
// Polls pred until it holds or timeoutMs passed; returns its last answer.
template <typename Pred>
bool WaitUntil(Pred pred, int timeoutMs = 5000)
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
