/*
 * Finds where a zip entry's deflate or bzip2 data really ends by running the entry's bytes through
 * a decompressor as readers pass them. Hold keeps, up to kMostHeld, only bytes that continue from
 * the first offset not yet consumed. Inflate decompresses what is held until it runs out, reaches
 * its cap, or the state leaves Running. Once the state leaves Running, Hold ignores every block.
 */
#include "common/streams/ZipStreamMeasure.h"

#include <algorithm>
#include <cstddef>

#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

namespace
{
const int32_t kDeflate = 8;
const int32_t kBzip2 = 12;
const size_t kOutChunk = 64 * 1024;
} // namespace

// Returns null for any method but 8 or 12, and when building the decompressor throws.
std::unique_ptr<ZipStreamMeasure> ZipStreamMeasure::Make(uint64_t data, int32_t method)
{
    std::unique_ptr<Decompressor> decompressor;
    try
    {
        if (method == kDeflate)
            decompressor.reset(new ZlibDecompressor(ZlibDecompressor::Framing::Raw, ""));
        else if (method == kBzip2)
            decompressor.reset(new BzipDecompressor());
    }
    catch (const std::exception&)
    {
        // No decompressor, no measure: the declared end holds.
    }
    if (!decompressor)
        return nullptr;
    return std::unique_ptr<ZipStreamMeasure>(new ZipStreamMeasure(data, method, std::move(decompressor)));
}

ZipStreamMeasure::ZipStreamMeasure(uint64_t data, int32_t method, std::unique_ptr<Decompressor> decompressor)
    : _data(data), _method(method), _decompressor(std::move(decompressor)), _next(data)
{
}

constexpr uint64_t ZipStreamMeasure::kMostHeld;

void ZipStreamMeasure::Hold(uint64_t offset, const char* bytes, uint64_t count)
{
    const uint64_t next = Next();
    // Only a block reaching past the next offset counts. For example, with next 100, offset 90 and
    // count 20, the 10 bytes from 100 on are taken.
    if (_state != State::Running || offset > next || offset + count <= next)
        return;
    // Erases the consumed front only once it is at least half the buffer, so each byte is moved
    // few times.
    if (_heldFrom > 0 && _heldFrom >= _held.size() / 2)
    {
        _held.erase(_held.begin(), _held.begin() + static_cast<std::ptrdiff_t>(_heldFrom));
        _heldFrom = 0;
    }
    // Never below 0: unconsumed bytes already at kMostHeld leave room 0.
    const uint64_t room = kMostHeld - std::min<uint64_t>(kMostHeld, _held.size() - _heldFrom);
    const uint64_t take = std::min(offset + count - next, room);
    const char* from = bytes + (next - offset);
    _held.insert(_held.end(), from, from + take);
}

uint64_t ZipStreamMeasure::Inflate(uint64_t most, StructureBudget* payer)
{
    uint64_t inflated = 0;
    while (_state == State::Running && _heldFrom < _held.size() && _inflated < most)
    {
        if (boost::this_thread::interruption_requested())
            throw boost::thread_interrupted();
        if (_out.empty())
            _out.resize(kOutChunk);
        const uint64_t left = _held.size() - _heldFrom;
        // Capped by `most` less what was inflated, so _inflated never passes `most`.
        const size_t room = static_cast<size_t>(std::min<uint64_t>(_out.size(), most - _inflated));
        DecompressStep step{_held.data() + _heldFrom, static_cast<size_t>(left), _out.data(), room, 0, 0, {}};
        const bool ended = _decompressor->Step(step);
        _heldFrom += step.consumed;
        _next += step.consumed;
        _inflated += step.produced;
        inflated += step.produced;
        const bool withinBudget = !payer || payer->Spend(step.produced);
        if (ended)
        {
            _state = State::Ended;
            // TotalIn counts from the data's start.
            _end = _data + _decompressor->TotalIn();
        }
        // No reader inflates this data further than the decompressor took it.
        else if (!step.failure.empty() || (step.consumed == 0 && step.produced == 0))
        {
            // A step making no progress counts as failure; otherwise the loop would never end.
            _state = State::Failed;
            _end = _next;
        }
        else if (!withinBudget)
            _state = State::Unknown;
    }
    if (_state != State::Running)
    {
        _out = std::vector<char>();
        _held = std::vector<char>();
        _heldFrom = 0;
    }
    else if (_heldFrom == _held.size())
    {
        // Buffer fully consumed: emptied, keeping its capacity.
        _held.clear();
        _heldFrom = 0;
    }
    return inflated;
}
