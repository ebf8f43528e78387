// The program's thread plan: event workers and batch helpers per core count.
#include <gtest/gtest.h>

#include "sbimporter/ThreadPlan.h"

TEST(ThreadPlan, WorkersAndBatchHelpersFollowTheCores)
{
    struct Case
    {
        size_t cores;
        size_t eventWorkers;
        size_t batchHelpers;
    };
    const Case cases[] = {
        {0, 0, 1}, {1, 0, 1}, {2, 1, 1}, {3, 1, 2}, {4, 2, 2}, {5, 2, 2}, {6, 2, 3}, {7, 2, 3}, {8, 3, 3}, {64, 3, 3},
    };
    for (const Case& c : cases)
    {
        const ThreadPlan plan = PlanThreads(c.cores);
        EXPECT_EQ(plan.eventWorkers, c.eventWorkers) << c.cores << " cores";
        EXPECT_EQ(plan.batchHelpers, c.batchHelpers) << c.cores << " cores";
    }
}
