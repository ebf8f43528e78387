#include "common/streams/ZipStreamMeasure.h"

#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

namespace
{
const int32_t kDeflate = 8;
const int32_t kBzip2 = 12;
const size_t kOutChunk = 64 * 1024;
} // namespace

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

void ZipStreamMeasure::Feed(uint64_t offset, const char* bytes, uint64_t count, StructureBudget& budget,
                            ZipReaderWork& work)
{
    if (_state != State::Running || offset > _next || offset + count <= _next)
        return;
    if (_out.empty())
        _out.resize(kOutChunk);
    const char* in = bytes + (_next - offset);
    uint64_t left = offset + count - _next;
    while (left > 0)
    {
        if (boost::this_thread::interruption_requested())
            throw boost::thread_interrupted();
        DecompressStep step{in, static_cast<size_t>(left), _out.data(), _out.size(), 0, 0, {}};
        const bool ended = _decompressor->Step(step);
        in += step.consumed;
        left -= step.consumed;
        _next += step.consumed;
        work.bytesInflatedToMeasure += step.produced;
        const bool withinBudget = budget.Spend(step.produced);
        if (ended)
        {
            _state = State::Ended;
            _end = _data + _decompressor->TotalIn();
            return;
        }
        if (!step.failure.empty() || !withinBudget || (step.consumed == 0 && step.produced == 0))
        {
            _state = State::Unknown;
            return;
        }
    }
}
