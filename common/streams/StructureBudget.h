// One allowance, for a whole run, of the work spent only to find or check
// the structure of archives (end records, directories, local headers): the
// bytes a layer that cannot seek (gzip, bzip2, a deflated zip entry)
// decompresses again from its start, or forward past what it delivers,
// because a structure read sought there. It grows with the source bytes the
// run has read for the first time, so no archive, however small, brings an
// allowance of its own and no restart pays for itself. Past it, a structure
// read is not made: an end record it would check is not taken. It never
// decides whether an entry is read.
//
// The budget is made with the run and handed to every reader and layer that
// may do such work. The readers of a walk run on one thread: a structure
// read is marked on the budget itself (StructureRead, Attempt), and a layer
// below that would decompress bytes it does not deliver asks MayPassOver.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "common/streams/SourceAllowance.h"

// Thrown by a layer that would decompress, for a structure read, bytes the
// budget does not hold; the layer is left as it was. Layers in between pass
// it on untouched: it is no damage.
class StructureRefusal : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class StructureBudget : public SourceAllowance
{
public:
    static constexpr uint64_t kFixed = 16 * 1024 * 1024; // 16 MiB
    static constexpr uint64_t kPerSourceByte = 16;

    // Grows with the first reads of `source` (borrowed, outliving this).
    explicit StructureBudget(const SourceLedger& source);

    // Counts work done; false once the spending has passed the allowance.
    bool Spend(uint64_t bytes);
    // Takes work about to be done when the allowance holds all of it; false,
    // with nothing taken, when it does not.
    bool Take(uint64_t bytes);

    // Outside a structure read: true. Inside one: takes `bytes` (Take), or
    // refuses and remembers the refusal for the innermost Attempt.
    bool MayPassOver(uint64_t bytes);
    // Runs `read` as a structure read: false when a layer refused to
    // decompress for it, true when it ran through. Any other failure passes.
    // The one way a refusal is told from damage, whatever the streams in
    // between made of the exception.
    template <class Read>
    bool Attempt(Read&& read)
    {
        const AttemptScope scope(*this);
        try
        {
            read();
        }
        catch (...)
        {
            if (!_refused)
                throw;
            return false;
        }
        return true;
    }

private:
    friend class StructureRead;

    // One attempt's marks, restored on every way out of it.
    class AttemptScope
    {
    public:
        explicit AttemptScope(StructureBudget& budget) : _budget(budget), _outer(budget._refused)
        {
            _budget._refused = false;
            ++_budget._depth;
        }
        ~AttemptScope()
        {
            --_budget._depth;
            _budget._refused = _outer;
        }
        AttemptScope(const AttemptScope&) = delete;
        AttemptScope& operator=(const AttemptScope&) = delete;

    private:
        StructureBudget& _budget;
        const bool _outer;
    };

    unsigned _depth = 0;  // structure reads open
    bool _refused = false; // in the innermost Attempt
};

// Marks a structure read on the budget for as long as it lives (reads that
// are not attempts: a refusal then fails them as any error would). Nests.
class StructureRead
{
public:
    explicit StructureRead(StructureBudget& budget) : _budget(budget) { ++_budget._depth; }
    ~StructureRead() { --_budget._depth; }
    StructureRead(const StructureRead&) = delete;
    StructureRead& operator=(const StructureRead&) = delete;

private:
    StructureBudget& _budget;
};
