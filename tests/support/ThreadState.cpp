/*
 * Reads a thread's scheduling state letter from /proc/self/task/<tid>/stat, and gets the kernel
 * thread id through the raw gettid system call.
 */
#include "tests/support/ThreadState.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace testsupport
{
pid_t CurrentThreadId()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

bool IsThreadBlocked(pid_t tid)
{
    if (tid <= 0)
        return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return false;
    // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses.
    const size_t close = text.rfind(')');
    // The state letter sits two characters after the last ')'; a line that ends before it has no
    // state.
    if (close == std::string::npos || close + 2 >= text.size())
        return false;
    const char state = text[close + 2];
    return state == 'S' || state == 'D';
}
} // namespace testsupport
