// Signal masks of worker threads.
#pragma once

#include <signal.h>

namespace misc
{
// Blocks SIGINT in the calling thread for the object's lifetime, so that the
// threads started meanwhile inherit the blocked signal: SIGINT then reaches
// only the main thread. The earlier mask comes back at the end.
class SigintBlock
{
public:
    SigintBlock();
    ~SigintBlock();
    SigintBlock(const SigintBlock&) = delete;
    SigintBlock& operator=(const SigintBlock&) = delete;

private:
    sigset_t _saved;
    bool _restore = false;
};
} // namespace misc
