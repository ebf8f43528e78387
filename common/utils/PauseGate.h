// A gate on which worker threads wait while an operator has paused them.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

class PauseGate
{
public:
    PauseGate() = default;
    PauseGate(const PauseGate&) = delete;
    PauseGate& operator=(const PauseGate&) = delete;

    void Pause();
    bool IsPaused();
    // Clears the flag, then wakes every waiter once the mutex is released.
    void Resume();
    // Returns at once when not paused; otherwise blocks until Resume. An
    // interruption point: an interrupted thread leaves with
    // boost::thread_interrupted.
    void WaitWhilePaused();

private:
    boost::mutex _mutex;
    boost::condition_variable _condition;
    bool _paused = false;
};
