// Whether a thread of this process is blocked, read from /proc: a test proves
// that a thread waits (on a condition, a lock, a read) by looking at it, not by
// sleeping a while and hoping it would have ended otherwise.
#pragma once

#include <sys/types.h>

namespace testsupport
{
// The kernel's id of the calling thread.
pid_t CurrentThreadId();

// True when the thread of this process sleeps in the kernel (state S or D);
// false while it runs, after it ended, or for an unknown id.
bool IsThreadBlocked(pid_t tid);
} // namespace testsupport
