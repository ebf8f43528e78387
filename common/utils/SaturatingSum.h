// A sum of two 64-bit counts that stops at the largest value instead of
// wrapping round.
#pragma once

#include <cstdint>

namespace misc
{
inline uint64_t SaturatingSum(uint64_t x, uint64_t y)
{
    return x > UINT64_MAX - y ? UINT64_MAX : x + y;
}
} // namespace misc
