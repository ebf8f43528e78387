// The run's end as a loop that reads without handing data out looks for it
// (decompressing a layer to its end, skipping a member's data): the reading
// thread's pending interruption.
#pragma once

#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

namespace misc
{
// Throws boost::thread_interrupted while an interruption of the thread is
// pending. The request is not taken back: a stream may swallow what its
// device throws, and the next interruption point must still see it. Cheap,
// but not free: call it per block of data, not per byte.
inline void ThrowAtRunEnd()
{
    if (boost::this_thread::interruption_requested())
        throw boost::thread_interrupted();
}
} // namespace misc
