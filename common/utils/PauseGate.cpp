/*
 * A mutex-guarded pause flag with a condition variable on which waiters block until Resume clears
 * the flag.
 */
#include "common/utils/PauseGate.h"

#include <boost/thread/locks.hpp>

void PauseGate::Pause()
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    _paused = true;
}

bool PauseGate::IsPaused()
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    return _paused;
}

void PauseGate::Resume()
{
    {
        boost::lock_guard<boost::mutex> lock(_mutex);
        _paused = false;
    }
    _condition.notify_all();
}

void PauseGate::WaitWhilePaused()
{
    boost::unique_lock<boost::mutex> lock(_mutex);
    // The loop re-checks the flag after each wakeup, covering spurious wakeups and a Pause that
    // follows Resume before the waiter runs.
    while (_paused)
        _condition.wait(lock);
}
