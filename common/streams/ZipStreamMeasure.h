// Where a zip entry's compressed stream really ends, learnt by stepping its
// decompressor over the entry's bytes in order from the data's start. The
// bytes come from whoever reads them: the measure itself, or the zip library
// reading the entry (so an entry read to its end needs no measure of its
// own). Every byte inflated counts against the structure budget; once it is
// spent, the end stays unknown.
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
    uint64_t bytesInflatedToMeasure = 0; // to find where entries' data end
    uint64_t bytesReadToMeasure = 0;     // compressed bytes read for that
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
        Unknown // damaged data, or the budget is spent
    };

    // A measure of the stream of `method` (zip's 8, deflate, or 12, bzip2)
    // whose data starts at `data`; null for any other method.
    static std::unique_ptr<ZipStreamMeasure> Make(uint64_t data, int32_t method);

    uint64_t Data() const { return _data; }
    int32_t Method() const { return _method; }
    // The offset of the next byte the measure takes.
    uint64_t Next() const { return _next; }
    State GetState() const { return _state; }
    uint64_t End() const { return _end; }

    // Bytes of the archive read at `offset`: those from Next() on are taken
    // (those before it were taken already; bytes past a gap are not).
    // Inflated bytes count in the work and against the budget.
    void Feed(uint64_t offset, const char* bytes, uint64_t count, StructureBudget& budget, ZipReaderWork& work);

private:
    ZipStreamMeasure(uint64_t data, int32_t method, std::unique_ptr<Decompressor> decompressor);

    uint64_t _data;
    int32_t _method;
    std::unique_ptr<Decompressor> _decompressor;
    uint64_t _next;
    State _state = State::Running;
    uint64_t _end = 0;
    std::vector<char> _out;
};
