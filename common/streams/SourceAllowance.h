// An allowance that grows with the source: a fixed part plus so many units
// per source byte read for the first time, and what was spent of it.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/streams/SourceLedger.h"

class SourceAllowance
{
public:
    // Grows with the first reads of `source` (borrowed, outliving this).
    SourceAllowance(const SourceLedger& source, uint64_t fixed, uint64_t perSourceByte)
        : _source(source), _fixed(fixed), _perSourceByte(perSourceByte)
    {
    }
    SourceAllowance(const SourceAllowance&) = delete;
    SourceAllowance& operator=(const SourceAllowance&) = delete;

    // The fixed part plus the part per source byte read so far.
    uint64_t Allowance() const
    {
        const uint64_t source = _source.FirstReads();
        if (source > (UINT64_MAX - _fixed) / _perSourceByte)
            return UINT64_MAX;
        return _fixed + _perSourceByte * source;
    }
    uint64_t Spent() const { return _spent.load(std::memory_order_relaxed); }
    uint64_t Remaining() const
    {
        const uint64_t allowance = Allowance(), spent = Spent();
        return spent < allowance ? allowance - spent : 0;
    }
    uint64_t SourceBytes() const { return _source.FirstReads(); }

protected:
    std::atomic<uint64_t> _spent{0};

private:
    const SourceLedger& _source;
    const uint64_t _fixed;
    const uint64_t _perSourceByte;
};
