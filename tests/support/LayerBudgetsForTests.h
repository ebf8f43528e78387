// The budgets a test hands a compressed layer or a zip reader on a stream:
// made from a run's allowances as the program makes them
// (RunAllowances::ForLayer), or none at all.
#pragma once

#include "common/streams/RunAllowances.h"

namespace testsupport
{
// An outermost layer of the run: its structure reads paid from the run's
// budget, nothing nested charged.
inline LayerBudgets OutermostLayer(RunAllowances& run)
{
    return run.ForLayer(false, nullptr);
}

// A layer charged to nothing: no budget pays for it, no allowance ends it.
inline LayerBudgets UnchargedLayer()
{
    return LayerBudgets{};
}
} // namespace testsupport
