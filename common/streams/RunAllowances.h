// What one run may spend reading its source, made once for the run and
// handed down the reader stack: the bytes read from the source files (which
// the allowances grow with), the memory of the block read caches, the work
// spent on the structure of archives and the bytes of nested compressed
// layers. Nothing of it is shared with another run.
#pragma once

#include "common/streams/CacheBudget.h"
#include "common/streams/NestedBudget.h"
#include "common/streams/SourceLedger.h"
#include "common/streams/StructureBudget.h"

// What one compressed layer is given of the run's allowances.
struct LayerBudgets
{
    // What the layer decompresses only for a structure read is paid here.
    StructureBudget* structure = nullptr;
    // A layer inside another compressed layer: every byte it decompresses
    // counts here; null for the outermost.
    NestedBudget* nested = nullptr;
};

class RunAllowances
{
public:
    explicit RunAllowances(uint64_t cacheBytes = CacheBudget::kRun) : structure(source), nested(source), cache(cacheBytes)
    {
    }
    RunAllowances(const RunAllowances&) = delete;
    RunAllowances& operator=(const RunAllowances&) = delete;

    // What a compressed layer gets: the nested allowance only when it lies
    // inside another compressed layer.
    LayerBudgets ForLayer(bool insideCompression)
    {
        return LayerBudgets{&structure, insideCompression ? &nested : nullptr};
    }

    SourceLedger source;
    StructureBudget structure;
    NestedBudget nested;
    CacheBudget cache;
};
