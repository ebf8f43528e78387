// A reading loop run after the run has ended: on a thread of its own whose
// interruption is requested before the loop starts, as the importer's stop
// requests it of the collector thread in the middle of a read; and bytes
// whose reads end with the run.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include <boost/thread/thread.hpp>

#include "tests/support/CountingStream.h"
#include "tests/support/WaitUntil.h"

namespace testsupport
{
// Bytes in memory whose reads throw boost::thread_interrupted once armed, as
// a device beneath does when the run ends.
struct InterruptingStreambuf : CountingStreambuf
{
    using CountingStreambuf::CountingStreambuf;
    bool armed = false;
    std::streamsize xsgetn(char* s, std::streamsize n) override
    {
        if (armed)
            throw boost::thread_interrupted();
        return CountingStreambuf::xsgetn(s, n);
    }
};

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
