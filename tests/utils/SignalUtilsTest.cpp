#include "common/utils/SignalUtils.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace SignalUtilsTestFile
{

namespace
{
bool SigintBlockedHere()
{
    sigset_t mask;
    sigemptyset(&mask);
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGINT) == 1;
}

bool SigintBlockedInNewThread()
{
    bool blocked = false;
    std::thread worker([&blocked] { blocked = SigintBlockedHere(); });
    worker.join();
    return blocked;
}
} // namespace

// Threads started inside the block never see SIGINT; the caller's own mask
// comes back afterwards, also when SIGINT was blocked before.
TEST(SigintBlock, ThreadsStartedInsideInheritTheBlockedSignal)
{
    ASSERT_FALSE(SigintBlockedHere());
    {
        misc::SigintBlock block;
        EXPECT_TRUE(SigintBlockedHere());
        EXPECT_TRUE(SigintBlockedInNewThread());
        {
            misc::SigintBlock nested;
            EXPECT_TRUE(SigintBlockedInNewThread());
        }
        EXPECT_TRUE(SigintBlockedHere()); // the inner block restores the outer one's mask
    }
    EXPECT_FALSE(SigintBlockedHere());
    EXPECT_FALSE(SigintBlockedInNewThread());
}
} // namespace SignalUtilsTestFile
