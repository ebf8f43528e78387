#include "common/streams/CacheBudget.h"
#include "common/streams/RunAllowances.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace CacheBudgetTestFile
{

namespace
{
const uint64_t KiB = 1024;
const uint64_t MiB = 1024 * 1024;
} // namespace

// What a budget of 1 MiB grants to a sequence of takes (a negative step gives
// bytes back): all while it lasts, then the rest, then the floor beyond it.
TEST(CacheBudgetTest, GrantsWhatIsLeftButAtLeastTheFloor)
{
    struct Step
    {
        int64_t bytes;    // > 0: take, < 0: give back
        uint64_t granted; // of a take
        uint64_t inUse;   // afterwards
    };
    const uint64_t floor = CacheBudget::kFloor;
    const std::vector<Step> steps = {
        {512 * KiB, 512 * KiB, 512 * KiB},
        {768 * KiB, 512 * KiB, MiB},                 // what is left
        {MiB, floor, MiB + floor},                   // spent: the floor, past the budget
        {10 * KiB, 10 * KiB, MiB + floor + 10 * KiB}, // less than the floor: as asked
        {-static_cast<int64_t>(512 * KiB), 0, 512 * KiB + floor + 10 * KiB},
        {MiB, MiB - (512 * KiB + floor + 10 * KiB), MiB},
    };
    CacheBudget budget(MiB);
    for (size_t i = 0; i < steps.size(); ++i)
    {
        SCOPED_TRACE(i);
        const Step& s = steps[i];
        if (s.bytes < 0)
        {
            budget.Give(static_cast<uint64_t>(-s.bytes));
            EXPECT_EQ(s.inUse, budget.InUse());
            continue;
        }
        EXPECT_EQ(s.granted, budget.Grantable(static_cast<uint64_t>(s.bytes)));
        EXPECT_EQ(s.granted, budget.Take(static_cast<uint64_t>(s.bytes)));
        EXPECT_EQ(s.inUse, budget.InUse());
    }
    budget.Give(10 * MiB); // never below nothing
    EXPECT_EQ(0u, budget.InUse());
    EXPECT_EQ(32 * MiB, RunAllowances().cache.Total());
}
} // namespace CacheBudgetTestFile
