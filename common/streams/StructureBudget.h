// One allowance, for a whole run, of the work spent only to find or check
// the structure of archives: bytes decompressed to measure where a zip
// entry's data ends, and bytes a layer that cannot seek (gzip, bzip2, a
// deflated zip entry) decompresses again from its start because a structure
// read sought behind it. It grows with what the run reads from its source,
// so no archive, however small, brings an allowance of its own. Past it,
// the readers use what the records declare.
#pragma once

#include <atomic>
#include <cstdint>

class StructureBudget
{
public:
    static constexpr uint64_t kFixed = 16 * 1024 * 1024; // 16 MiB
    static constexpr uint64_t kPerSourceByte = 16;

    StructureBudget() = default;
    StructureBudget(const StructureBudget&) = delete;
    StructureBudget& operator=(const StructureBudget&) = delete;

    // The run's budget, fed by every byte read from a file.
    static StructureBudget& Run();

    void AddSourceBytes(uint64_t bytes) { _source.fetch_add(bytes, std::memory_order_relaxed); }
    uint64_t SourceBytes() const { return _source.load(std::memory_order_relaxed); }
    // kFixed plus kPerSourceByte per byte read from the source so far.
    uint64_t Allowance() const;
    uint64_t Spent() const { return _spent.load(std::memory_order_relaxed); }
    uint64_t Remaining() const;

    // Counts work done; false once the spending has passed the allowance.
    bool Spend(uint64_t bytes);
    // Takes work about to be done when the allowance holds all of it; false,
    // with nothing taken, when it does not.
    bool Take(uint64_t bytes);

private:
    std::atomic<uint64_t> _source{0};
    std::atomic<uint64_t> _spent{0};
};

// Marks the calling thread as reading structure (an end record, a local
// header, a measure) for as long as it lives. A layer that would decompress
// bytes it does not deliver for such a read (again from its start, or
// forward to a far position) asks MayPassOver first; a refusal is remembered
// here, so the reader can tell it from damage, whatever the streams in
// between made of the exception. Scopes nest.
class StructureRead
{
public:
    explicit StructureRead(StructureBudget& budget);
    ~StructureRead();
    StructureRead(const StructureRead&) = delete;
    StructureRead& operator=(const StructureRead&) = delete;

    // Outside any scope: true. Inside one: takes `bytes` from the scope's
    // budget, or refuses and marks the scope.
    static bool MayPassOver(uint64_t bytes);
    // Runs `read` inside the innermost scope: false when a layer refused to
    // decompress for it (the refusal is then forgotten), true when it ran
    // through. Any other failure passes.
    template <class Read>
    static bool Attempt(Read&& read)
    {
        try
        {
            read();
            return true;
        }
        catch (...)
        {
            if (!TakeRefusal())
                throw;
            return false;
        }
    }

private:
    // Whether the innermost scope saw a refusal, which is forgotten.
    static bool TakeRefusal();

    StructureBudget& _budget;
    StructureRead* _outer;
    bool _refused = false;
};
