// The run's ceiling on the bytes delivered by compressed layers that lie
// inside another compressed layer (a gzip in a gzip, a deflated zip entry of
// a zip in a tgz, through any archives between), over every file of the run.
// Each file on disk has an allowance of its own (FileNestedAllowance); this
// ceiling is reached only by a bundle holding many layers that multiply. It
// grows with the source bytes read for the first time by deflate's greatest
// ratio.
#pragma once

#include <cstdint>
#include <string>

#include "common/streams/SourceAllowance.h"

class NestedBudget : public SourceAllowance
{
public:
    static constexpr uint64_t kFixed = uint64_t(1) << 30; // 1 GiB
    static constexpr uint64_t kPerSourceByte = 1032;

    // Grows with the first reads of `source` (borrowed, outliving this).
    explicit NestedBudget(const SourceLedger& source);

    // Counts bytes a nested layer was charged.
    void Spend(uint64_t bytes) { _spent.fetch_add(bytes, std::memory_order_relaxed); }

    // "Its nested compressed layers expand more than the run allows: N
    // bytes counted inside other compressed layers of the run, past F and P
    // for each of the M bytes read from the source.": what a layer that met
    // the ceiling says, N being what was spent and the `over` that did not
    // fit.
    std::string ExceededText(uint64_t over) const;
};
