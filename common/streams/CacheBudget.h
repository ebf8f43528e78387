// One memory budget for the blocks of the block read caches that are alive at
// once: every archive level open in a walk (a zip inside a zip inside a zip)
// takes its blocks from it and gives them back when it drops them. The first
// levels get what they ask for; a level that comes when the budget is spent
// gets blocks of the floor size, which makes its reads slower but never
// refuses them.
#pragma once

#include <cstdint>
#include <mutex>

class CacheBudget
{
public:
    static constexpr uint64_t kRun = 32 * 1024 * 1024; // 32 MiB: a run's
    static constexpr uint64_t kFloor = 128 * 1024;        // 128 KiB: holds a zip's end record search

    explicit CacheBudget(uint64_t total);
    CacheBudget(const CacheBudget&) = delete;
    CacheBudget& operator=(const CacheBudget&) = delete;

    // What Take would grant now, without taking it.
    uint64_t Grantable(uint64_t wanted) const;
    // Takes up to `wanted` bytes: all of them while the budget lasts, else
    // what is left, but never less than min(wanted, kFloor), which may go
    // past the budget. Returns the bytes granted.
    uint64_t Take(uint64_t wanted);
    // Gives back bytes taken.
    void Give(uint64_t bytes);

    uint64_t Total() const { return _total; }
    // Bytes taken and not given back (beyond the total by floors only).
    uint64_t InUse() const;

private:
    uint64_t GrantableLocked(uint64_t wanted) const;

    const uint64_t _total;
    mutable std::mutex _mutex;
    uint64_t _inUse = 0;
};
