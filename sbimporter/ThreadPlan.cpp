#include "sbimporter/ThreadPlan.h"

#include <algorithm>

namespace
{
// Beyond two workers (three from eight cores) the other stages are the
// bound: more only cost CPU.
constexpr size_t kMaxWorkers = 2;
constexpr size_t kMaxWorkersFrom8Cores = 3;
} // namespace

ThreadPlan PlanThreads(size_t cores)
{
    ThreadPlan plan;
    // The collector and the sender keep a core each.
    if (cores >= 2)
        plan.eventWorkers = std::min(cores >= 8 ? kMaxWorkersFrom8Cores : kMaxWorkers, std::max<size_t>(1, cores - 2));
    // With one helper the sending thread gzips, so the two share the work.
    if (cores <= 2)
        plan.batchHelpers = 1;
    else
        plan.batchHelpers = cores <= 5 ? 2 : 3;
    // Both pay only with cores to spare (on two cores they cost 7 %).
    plan.jsonAhead = cores >= 8;
    plan.workersReleaseEvents = cores >= 8;
    return plan;
}
