// What one run may spend reading its source, made once for the run and
// handed down the reader stack: the bytes read from the source files (which
// the allowances grow with), the memory of the block read caches, the work
// spent on the structure of archives and the bytes of nested compressed
// layers (the run's ceiling, and the allowance of the file on disk being
// read). Nothing of it is shared with another run.
#pragma once

#include "common/streams/CacheBudget.h"
#include "common/streams/FileNestedAllowance.h"
#include "common/streams/NestedBudget.h"
#include "common/streams/SourceLedger.h"
#include "common/streams/StructureBudget.h"

// What one compressed layer is given of the run's allowances.
struct LayerBudgets
{
    // What the layer decompresses only for a structure read is paid here.
    StructureBudget* structure = nullptr;
    // A layer inside another compressed layer: what it delivers is charged
    // to the run's ceiling here (and to the file's allowance); null for an
    // outermost layer.
    NestedBudget* nested = nullptr;
    // The file on disk the layer lies in: a nested layer spends its
    // allowance. Null where no file is current.
    FileNestedAllowance* file = nullptr;
};

class RunAllowances
{
public:
    explicit RunAllowances(uint64_t cacheBytes = CacheBudget::kRun) : structure(source), nested(source), cache(cacheBytes)
    {
    }
    RunAllowances(const RunAllowances&) = delete;
    RunAllowances& operator=(const RunAllowances&) = delete;

    // What a compressed layer gets: the run's nested ceiling only when it
    // lies inside another compressed layer, and the current file's allowance.
    LayerBudgets ForLayer(bool insideCompression)
    {
        return LayerBudgets{&structure, insideCompression ? &nested : nullptr, file};
    }

    SourceLedger source;
    StructureBudget structure;
    NestedBudget nested;
    CacheBudget cache;
    // The file on disk being read: a FileNestedAllowance makes itself
    // current here while it lives.
    FileNestedAllowance* file = nullptr;
};
