// Which bytes of the run's source files have been read: each file (by its
// device and inode, so a second name of it is the same file) keeps the
// stretches read. The run's allowances grow with the bytes read for the first
// time only; reading a byte again (a layer decompressed again from its start,
// a cache refilled, the file opened under another path) adds nothing.
//
// The walk's files leave no record behind once read whole: a file opened for
// the walk is forgotten when its last stream closes and every byte of it was
// read. The walk opens it again only under another path, and tells so: its
// bytes are then known to be read. Any other file keeps its stretches for the
// run, and so does a walked file read in part (another path may read on).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

class SourceLedger
{
public:
    enum class Opening : uint8_t
    {
        kKept,     // what it read is kept for the run
        kWalked,   // met by the walk for the first time
        kMetBefore // met by the walk before, under another path
    };

    SourceLedger() = default;
    SourceLedger(const SourceLedger&) = delete;
    SourceLedger& operator=(const SourceLedger&) = delete;

    // A stream over the file (of `size` bytes) opened; every Open is
    // followed by one Close.
    void Open(uint64_t device, uint64_t inode, uint64_t size, Opening opening);
    void Close(uint64_t device, uint64_t inode);
    // Records [offset, offset + count) of the file as read; returns how many
    // of those bytes were read for the first time.
    uint64_t Record(uint64_t device, uint64_t inode, uint64_t offset, uint64_t count);
    // Bytes of the source read at least once.
    uint64_t FirstReads() const { return _firstReads.load(std::memory_order_relaxed); }
    // Files whose stretches are held.
    size_t Held() const;

private:
    using Stretches = std::map<uint64_t, uint64_t>; // start -> end, never touching each other
    struct File
    {
        Stretches read;
        uint64_t size = 0;
        uint32_t open = 0;
        bool kept = true;
    };

    static bool ReadWhole(const File& file);

    mutable std::mutex _mutex;
    std::map<std::pair<uint64_t, uint64_t>, File> _files;
    std::atomic<uint64_t> _firstReads{0};
};
