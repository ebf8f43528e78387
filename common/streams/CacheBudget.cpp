/*
 * Hands out bytes of a fixed total under one mutex. A grant is what is left, capped by the wish,
 * but at least kFloor when the wish is that large, so the bytes in use may pass the total.
 */
#include "common/streams/CacheBudget.h"

#include <algorithm>

constexpr uint64_t CacheBudget::kRun;
constexpr uint64_t CacheBudget::kFloor;

CacheBudget::CacheBudget(uint64_t total) : _total(total) {}

uint64_t CacheBudget::GrantableLocked(uint64_t wanted) const
{
    const uint64_t left = _inUse < _total ? _total - _inUse : 0;
    // Example: a total of 1 MiB, all of it in use, and a wish of 8 MiB gets min(8 MiB, max(0, 128
    // KiB)) = 128 KiB.
    return std::min(wanted, std::max(left, kFloor));
}

uint64_t CacheBudget::Grantable(uint64_t wanted) const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return GrantableLocked(wanted);
}

uint64_t CacheBudget::Take(uint64_t wanted)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const uint64_t granted = GrantableLocked(wanted);
    _inUse += granted;
    return granted;
}

void CacheBudget::Give(uint64_t bytes)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Clamped so that giving back more than is in use leaves 0 instead of wrapping around.
    _inUse -= std::min(bytes, _inUse);
}

uint64_t CacheBudget::InUse() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _inUse;
}
