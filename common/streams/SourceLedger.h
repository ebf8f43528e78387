// Which bytes of the run's source files have been read: each file (by its
// device and inode, so a second name of it is the same file) keeps the
// stretches read. The run's allowances grow with the bytes read for the first
// time only; reading a byte again (a layer decompressed again from its start,
// a cache refilled) adds nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

class SourceLedger
{
public:
    SourceLedger() = default;
    SourceLedger(const SourceLedger&) = delete;
    SourceLedger& operator=(const SourceLedger&) = delete;

    // Records [offset, offset + count) of the file as read; returns how many
    // of those bytes were read for the first time.
    uint64_t Record(uint64_t device, uint64_t inode, uint64_t offset, uint64_t count);
    // Bytes of the source read at least once.
    uint64_t FirstReads() const { return _firstReads.load(std::memory_order_relaxed); }

private:
    using Stretches = std::map<uint64_t, uint64_t>; // start -> end, never touching each other
    std::mutex _mutex;
    std::map<std::pair<uint64_t, uint64_t>, Stretches> _files;
    std::atomic<uint64_t> _firstReads{0};
};
