// A reading loop run after the run has ended: on a thread of its own whose
// interruption is requested before the loop starts, as the importer's stop
// requests it of the collector thread in the middle of a read.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include <boost/thread/thread.hpp>

#include "tests/support/WaitUntil.h"

namespace testsupport
{
// How the loop ended.
struct RunEndOutcome
{
    bool interrupted = false;    // by boost::thread_interrupted
    bool requestPending = false; // the request still pending after it
    std::string failure;         // the text of any other exception
};

// Runs `loop` once the thread's interruption is requested (what the reader
// opened before stays as it was; nothing else of the thread looks at the
// request first).
inline RunEndOutcome RunAfterRunEnd(const std::function<void()>& loop)
{
    RunEndOutcome outcome;
    boost::thread thread([&] {
        WaitUntil([] { return boost::this_thread::interruption_requested(); });
        try
        {
            loop();
        }
        catch (const boost::thread_interrupted&)
        {
            outcome.interrupted = true;
            outcome.requestPending = boost::this_thread::interruption_requested();
        }
        catch (const std::exception& e)
        {
            outcome.failure = e.what();
        }
    });
    thread.interrupt();
    thread.join();
    return outcome;
}
} // namespace testsupport
