#include "common/streams/Decompressor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <bzlib.h>
#include <zlib.h>

namespace
{
// zlib and libbz2 count their buffers in unsigned ints.
const size_t kStepLimit = size_t(1) << 30;
} // namespace

std::string BzipErrorText(int code)
{
    const char* explanation = nullptr;
    switch (code)
    {
    case BZ_PARAM_ERROR:
        explanation = "Invalid parameters were used for bzip2 decompression.";
        break;
    case BZ_MEM_ERROR:
        explanation = "Insufficient memory is available.";
        break;
    case BZ_DATA_ERROR:
        explanation = "Data integrity error was detected in the compressed stream.";
        break;
    case BZ_DATA_ERROR_MAGIC:
        explanation = "Compressed stream doesn't begin with the right magic bytes.";
        break;
    case BZ_CONFIG_ERROR:
        explanation = "Bzlib library has been mis-compiled.";
        break;
    default:
        break;
    }
    const std::string text = "Bzlib error code (" + std::to_string(code);
    return explanation ? text + "): " + explanation : text + ").";
}

std::string ZlibErrorText(int code, const char* message)
{
    std::string text = "Zlib error code (" + std::to_string(code) + "): ";
    if (message)
        text += message;
    return text;
}

// ZlibDecompressor

ZlibDecompressor::ZlibDecompressor(Framing framing, const char* lead) : _z(new z_stream()), _lead(lead)
{
    const int result = inflateInit2(_z.get(), framing == Framing::Gzip ? 31 : -MAX_WBITS);
    if (result != Z_OK)
    {
        const std::string text = "Error when initializing gzip stream. " + ZlibErrorText(result, _z->msg);
        _z.reset();
        throw std::runtime_error(text);
    }
}

ZlibDecompressor::~ZlibDecompressor()
{
    if (_z)
        inflateEnd(_z.get());
}

std::string ZlibDecompressor::FailureText(int code) const
{
    return _lead + ZlibErrorText(code, _z->msg);
}

bool ZlibDecompressor::Step(DecompressStep& step)
{
    const size_t inSize = std::min(step.inSize, kStepLimit);
    const size_t outSize = std::min(step.outSize, kStepLimit);
    _z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(step.in));
    _z->avail_in = static_cast<uInt>(inSize);
    _z->next_out = reinterpret_cast<Bytef*>(step.out);
    _z->avail_out = static_cast<uInt>(outSize);
    const int result = inflate(_z.get(), Z_SYNC_FLUSH);
    step.consumed = inSize - _z->avail_in;
    step.produced = outSize - _z->avail_out;
    if (result == Z_NEED_DICT || result == Z_STREAM_ERROR || result == Z_DATA_ERROR || result == Z_MEM_ERROR)
        step.failure = FailureText(result);
    return result == Z_STREAM_END;
}

void ZlibDecompressor::Reset()
{
    const int result = inflateReset(_z.get());
    if (result != Z_OK)
        throw std::runtime_error("Error when setting gzip header pointer. " + ZlibErrorText(result, _z->msg));
}

uint64_t ZlibDecompressor::TotalIn() const
{
    return _z->total_in;
}

// BzipDecompressor

struct BzipDecompressor::State
{
    bz_stream stream{};
};

// The blocks one stream's decompression freed, kept for the next stream of
// the same decompressor: every stream takes its state and a block buffer of
// up to 3.6 MB again, which the allocator would otherwise map anew.
struct BzipDecompressor::Blocks
{
    static const size_t kKept = 4;
    std::vector<std::pair<size_t, void*>> kept;

    ~Blocks()
    {
        for (const std::pair<size_t, void*>& block : kept)
            std::free(static_cast<size_t*>(block.second) - 2);
    }

    static void* Allocate(void* opaque, int count, int size)
    {
        Blocks& blocks = *static_cast<Blocks*>(opaque);
        const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(size);
        for (size_t i = 0; i < blocks.kept.size(); ++i)
        {
            if (blocks.kept[i].first != bytes)
                continue;
            void* block = blocks.kept[i].second;
            blocks.kept.erase(blocks.kept.begin() + static_cast<std::ptrdiff_t>(i));
            return block;
        }
        // A block may be freed without its size being known: its size
        // lies in front of it.
        size_t* block = static_cast<size_t*>(std::malloc(bytes + sizeof(size_t) * 2));
        if (!block)
            return nullptr;
        block[0] = bytes;
        return block + 2;
    }

    static void Free(void* opaque, void* address)
    {
        if (!address)
            return;
        Blocks& blocks = *static_cast<Blocks*>(opaque);
        size_t* block = static_cast<size_t*>(address) - 2;
        if (blocks.kept.size() < kKept)
            blocks.kept.emplace_back(block[0], address);
        else
            std::free(block);
    }
};

BzipDecompressor::BzipDecompressor() : _blocks(new Blocks())
{
    Start();
}

BzipDecompressor::~BzipDecompressor()
{
    End();
}

void BzipDecompressor::Start()
{
    std::unique_ptr<State> state(new State());
    state->stream.bzalloc = &Blocks::Allocate;
    state->stream.bzfree = &Blocks::Free;
    state->stream.opaque = _blocks.get();
    const int result = BZ2_bzDecompressInit(&state->stream, 0, 0);
    if (result != BZ_OK)
        throw std::runtime_error("Error while initializing bzip stream. " + BzipErrorText(result));
    _state = std::move(state);
}

void BzipDecompressor::End()
{
    if (_state)
        BZ2_bzDecompressEnd(&_state->stream);
    _state.reset();
}

void BzipDecompressor::Reset()
{
    End();
    Start();
}

bool BzipDecompressor::Step(DecompressStep& step)
{
    const size_t inSize = std::min(step.inSize, kStepLimit);
    const size_t outSize = std::min(step.outSize, kStepLimit);
    bz_stream& b = _state->stream;
    b.next_in = const_cast<char*>(step.in);
    b.avail_in = static_cast<unsigned>(inSize);
    b.next_out = step.out;
    b.avail_out = static_cast<unsigned>(outSize);
    const int result = BZ2_bzDecompress(&b);
    step.consumed = inSize - b.avail_in;
    step.produced = outSize - b.avail_out;
    if (result != BZ_OK && result != BZ_STREAM_END)
        step.failure = "Error while decompressing data from bzip2 archive file. " + BzipErrorText(result);
    return result == BZ_STREAM_END;
}

uint64_t BzipDecompressor::TotalIn() const
{
    return (static_cast<uint64_t>(_state->stream.total_in_hi32) << 32) | _state->stream.total_in_lo32;
}
