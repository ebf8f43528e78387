// What one run may spend reading its source, made once for the run and
// handed down the reader stack: the bytes read from the source files (which
// the allowances grow with), the memory of the block read caches, the work
// spent on the structure of archives and the bytes of nested compressed
// layers (the run's ceiling; each file on disk has an allowance of its own,
// FileNestedAllowance). Nothing of it is shared with another run.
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
    // allowance. Null for a layer of no such file.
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

    // What a compressed layer of the file on disk `file` gets: the run's
    // nested ceiling and the file's allowance only when it lies inside
    // another compressed layer.
    LayerBudgets ForLayer(bool insideCompression, FileNestedAllowance* file)
    {
        return insideCompression ? LayerBudgets{&structure, &nested, file} : LayerBudgets{&structure, nullptr, nullptr};
    }

    SourceLedger source;
    StructureBudget structure;
    NestedBudget nested;
    CacheBudget cache;
};
