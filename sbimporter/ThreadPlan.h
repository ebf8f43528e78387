// How many threads the program runs on a machine, besides the collector and
// the sending thread: event workers and helpers building batches ahead.
#pragma once

#include <cstddef>

struct ThreadPlan
{
    // Threads that make events from entries (0: the collector makes them).
    size_t eventWorkers = 0;
    // Threads that build and gzip batches ahead of the one being sent.
    size_t batchHelpers = 1;
    // Batch helpers with no batch to build render the JSON of the events
    // past the build.
    bool jsonAhead = false;
    // The event workers, not the collector, release acknowledged events.
    bool workersReleaseEvents = false;
};

// The plan for a machine of `cores` usable cores.
ThreadPlan PlanThreads(size_t cores);
