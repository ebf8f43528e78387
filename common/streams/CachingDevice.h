// Block read cache over a std::istream that is expensive to seek (the byte
// stream of a compressed archive member). Keeps a few blocks of the stream in
// memory, serves reads from them, lets a block slide forward behind a
// sequential reader, reads small forward gaps through instead of seeking and
// seeks the stream only for reads far outside what it holds. Its blocks come
// out of a memory budget shared with the caches of the other archive levels
// open at once; a cache short of budget works with smaller blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ios>
#include <istream>
#include <memory>
#include <utility>
#include <vector>

#include "common/streams/CacheBudget.h"

// One stretch [start, end) of the stream in a ring buffer of fixed capacity.
// The stream byte at offset x lies at index (write offset - (end - x)) modulo
// capacity.
class CacheBlock
{
public:
    // Allocates the whole capacity; the block starts empty at `start`.
    CacheBlock(uint64_t start, uint64_t capacity);
    // Holds a copy of the len bytes as [start, start + len) in a buffer of the
    // capacity (at least len). Throws std::runtime_error when len is larger.
    CacheBlock(uint64_t start, const char* bytes, uint64_t len, uint64_t capacity);
    // Takes over a buffer of the capacity whose first len bytes are the
    // stream's [start, start + len). Throws std::runtime_error when len is
    // larger than the capacity (the buffer is then released).
    CacheBlock(uint64_t start, std::unique_ptr<char[]> buffer, uint64_t len, uint64_t capacity);
    CacheBlock(const CacheBlock&) = delete;
    CacheBlock& operator=(const CacheBlock&) = delete;

    uint64_t Start() const { return _start; }
    uint64_t End() const { return _end; }
    uint64_t Capacity() const { return _capacity; }

    // Adds bytes at the end; the oldest bytes give way when the block is full.
    void Append(const char* bytes, uint64_t len);
    // Copies [from, from + len) out; throws std::runtime_error when that is not
    // wholly inside the block.
    void CopyOut(char* destination, uint64_t from, uint64_t len) const;
    // Reads up to len (at most the capacity) bytes of the stream into an empty
    // block; returns the count read.
    uint64_t Fill(std::istream& stream, uint64_t len);

private:
    uint64_t _start;
    uint64_t _end;
    uint64_t _capacity;
    uint64_t _writeOffset = 0;
    std::unique_ptr<char[]> _data;
};

// True when the stream failed (or broke) without having reached its end.
bool FailedBeforeEnd(const std::istream& stream);

class CachingDevice
{
public:
    static constexpr uint64_t kLookBehind = 32 * 1024;      // 32 KiB
    static constexpr uint64_t kReadBlock = 1024 * 1024;     // 1 MiB
    static constexpr uint64_t kMaxBlock = 8 * 1024 * 1024;  // 8 MiB
    static constexpr size_t kMaxBlocks = 5;

    // Borrows the stream and the budget; both must outlive the device. Reads
    // nothing.
    CachingDevice(std::istream& stream, CacheBudget& budget);
    ~CachingDevice();
    CachingDevice(const CachingDevice&) = delete;
    CachingDevice& operator=(const CachingDevice&) = delete;

    // Adds at most one block (capacity min(limit, 8 MiB, what the budget
    // grants), never more than the bytes left to the end of a stream of known
    // size) holding the first stretch of [from, to) that no block holds.
    // Throws std::runtime_error.
    void Cache(uint64_t from, uint64_t to, uint64_t limit);
    // Bytes delivered from the position on; 0 at the end of the stream.
    // Throws std::runtime_error.
    uint64_t Read(char* buffer, uint64_t count);
    // The new position. Throws std::runtime_error for a position outside the
    // stream (past the end only once the size is known).
    uint64_t Seek(int64_t offset, std::ios_base::seekdir way);

    uint64_t Position() const { return _position; }
    // [start, end) of every block, in order.
    std::vector<std::pair<uint64_t, uint64_t>> Blocks() const;
    // The capacity of all blocks together: what they took of the budget.
    uint64_t HeldCapacity() const;
    // The capacity a block asking for `wanted` bytes would have now.
    uint64_t Grantable(uint64_t wanted) const { return _budget.Grantable(std::min(wanted, kMaxBlock)); }

private:
    uint64_t ReadFromBlocks(size_t k, char* buffer, uint64_t count, uint64_t& leadingFromStream);
    uint64_t ReadFromStream(char* buffer, uint64_t count);
    // Position of the stream after it met its end (its state is cleared).
    void LearnSizeAtEnd();

    // A dropped block gives its capacity back to the budget.
    struct ReturnToBudget
    {
        CacheBudget* budget;
        void operator()(CacheBlock* block) const;
    };
    using BlockPtr = std::unique_ptr<CacheBlock, ReturnToBudget>;

    std::istream& _stream;
    CacheBudget& _budget;
    uint64_t _position = 0;
    std::vector<BlockPtr> _blocks;
    bool _sizeKnown = false;
    uint64_t _size = 0;
};
