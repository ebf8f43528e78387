// One allowance, for a whole run, of the bytes decompressed by compressed
// layers that lie inside another compressed layer (a gzip in a gzip, a
// deflated zip entry of a zip in a tgz, through any archives between); the
// outermost compressed layer of a file on disk is never counted. It grows
// with the source bytes read for the first time by deflate's greatest ratio,
// which data compressed a second time never comes near, so only layers that
// each multiply what they are given (a damaged or crafted self-nesting gzip)
// reach it: past it such a layer ends as damaged.
#pragma once

#include <cstdint>
#include <string>

#include "common/streams/SourceAllowance.h"

class NestedBudget : public SourceAllowance
{
public:
    static constexpr uint64_t kFixed = 64 * 1024 * 1024; // 64 MiB
    static constexpr uint64_t kPerSourceByte = 1032;

    // Grows with the first reads of `source` (borrowed, outliving this).
    explicit NestedBudget(const SourceLedger& source);

    // Counts bytes a nested layer decompressed.
    void Spend(uint64_t bytes) { _spent.fetch_add(bytes, std::memory_order_relaxed); }

    // "Its nested compressed layers expand more than the source allows: N
    // bytes decompressed inside other compressed layers for M bytes read
    // from the source.": what a layer that met the end of the allowance says.
    std::string ExceededText() const;
};
