// Where a zip entry's compressed stream really ends, learnt by stepping its
// decompressor over the entry's bytes in order from the data's start. The
// bytes come from whoever reads them: the zip library reading the entry, or
// the measure itself. What the measure inflates no further than the reader
// has delivered of the entry (so an entry read to its end needs no measure
// of its own) is no structure work; the rest counts against the structure
// budget, and once it is spent the end stays unknown.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/streams/Decompressor.h"
#include "common/streams/StructureBudget.h"

// The work an archive has cost so far.
struct ZipReaderWork
{
    uint64_t localHeadersRead = 0;
    uint64_t bytesInflatedToMeasure = 0; // to find where entries' data end, beyond reading them
    uint64_t bytesReadToMeasure = 0;     // compressed bytes read for that
    uint64_t bytesInflatedAlongside = 0; // likewise, no further than the entries were read
    uint64_t bytesDelivered = 0;         // of entries, re-reads included
    uint64_t entryRestarts = 0;          // entries inflated again from their start
};

class ZipStreamMeasure
{
public:
    enum class State
    {
        Running,
        Ended,  // End() is where the stream ends
        Failed, // the data is damaged: End() is where it stops being read
        Unknown // the budget is spent
    };
    // The most compressed bytes held and not yet inflated.
    static constexpr uint64_t kMostHeld = 1024 * 1024;

    // A measure of the stream of `method` (zip's 8, deflate, or 12, bzip2)
    // whose data starts at `data`; null for any other method.
    static std::unique_ptr<ZipStreamMeasure> Make(uint64_t data, int32_t method);

    uint64_t Data() const { return _data; }
    int32_t Method() const { return _method; }
    // The offset of the next byte the measure takes, behind those it holds.
    uint64_t Next() const { return _next + (_held.size() - _heldFrom); }
    State GetState() const { return _state; }
    uint64_t End() const { return _end; }

    // Bytes of the archive read at `offset`: those from Next() on are held
    // (those before it were taken already; bytes past a gap, or past the
    // most held, are not).
    void Hold(uint64_t offset, const char* bytes, uint64_t count);
    // Inflates what it holds until the stream has given `most` bytes in all,
    // the bytes held are spent or the state is settled; returns the bytes
    // inflated, which count against `payer` when one is given.
    uint64_t Inflate(uint64_t most, StructureBudget* payer);

private:
    ZipStreamMeasure(uint64_t data, int32_t method, std::unique_ptr<Decompressor> decompressor);

    uint64_t _data;
    int32_t _method;
    std::unique_ptr<Decompressor> _decompressor;
    uint64_t _next;          // of the first byte held
    std::vector<char> _held; // from _heldFrom on
    size_t _heldFrom = 0;
    uint64_t _inflated = 0;  // bytes the stream has given
    State _state = State::Running;
    uint64_t _end = 0;
    std::vector<char> _out;
};
