/*
 * Blocks SIGINT on construction, saving the old mask; the destructor restores it only when
 * blocking succeeded.
 */
#include "common/utils/SignalUtils.h"

#include <pthread.h>

namespace misc
{
SigintBlock::SigintBlock()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    _restore = pthread_sigmask(SIG_BLOCK, &set, &_saved) == 0;
}

SigintBlock::~SigintBlock()
{
    if (_restore)
        pthread_sigmask(SIG_SETMASK, &_saved, nullptr);
}
} // namespace misc
