// The program's thread plan: event workers and batch helpers per core count.
#include <gtest/gtest.h>

#include "sbimporter/ThreadPlan.h"

namespace ThreadPlanTestFile
{

TEST(ThreadPlan, WorkersAndBatchHelpersFollowTheCores)
{
    struct Case
    {
        size_t cores;
        size_t eventWorkers;
        size_t batchHelpers;
        // JSON rendered ahead, and acknowledged events released by the workers.
        bool spareCoreWork;
    };
    const Case cases[] = {
        {0, 0, 1, false}, {1, 0, 1, false}, {2, 1, 1, false}, {3, 1, 2, false}, {4, 2, 2, false},
        {5, 2, 2, false}, {6, 2, 3, false}, {7, 2, 3, false}, {8, 3, 3, true}, {64, 3, 3, true},
    };
    for (const Case& c : cases)
    {
        const ThreadPlan plan = PlanThreads(c.cores);
        EXPECT_EQ(plan.eventWorkers, c.eventWorkers) << c.cores << " cores";
        EXPECT_EQ(plan.batchHelpers, c.batchHelpers) << c.cores << " cores";
        EXPECT_EQ(plan.jsonAhead, c.spareCoreWork) << c.cores << " cores";
        EXPECT_EQ(plan.workersReleaseEvents, c.spareCoreWork) << c.cores << " cores";
    }
}
} // namespace ThreadPlanTestFile
