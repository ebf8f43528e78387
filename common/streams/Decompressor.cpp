#include "common/streams/Decompressor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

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

// The memory libbz2 takes through a decompressor. A stream takes its state
// and, once its header tells the block size, a block buffer of up to 3.6 MB;
// both are freed when the stream ends. The block buffer is kept as the one
// spare for the next stream, which takes it when its blocks are of the same
// size: otherwise the spare is freed before a new buffer is taken. So no more
// is held than the stream being read needs (between streams, the last one's
// buffer), while streams of one size, however many and however short, need
// not map their buffer anew each.
struct BzipDecompressor::Blocks
{
    size_t spareSize = 0;
    void* spare = nullptr;
    // While a stream's state is set up the spare waits for its block buffer.
    bool settingUp = false;
    size_t held = 0;

    ~Blocks() { Release(); }

    // A block carries its size in front of it, as libbz2 frees it without.
    static size_t* Header(void* address) { return static_cast<size_t*>(address) - 2; }

    void Release()
    {
        if (!spare)
            return;
        held -= spareSize;
        std::free(Header(spare));
        spare = nullptr;
    }

    static void* Allocate(void* opaque, int count, int size)
    {
        Blocks& blocks = *static_cast<Blocks*>(opaque);
        const size_t bytes = static_cast<size_t>(count) * static_cast<size_t>(size);
        if (blocks.spare && blocks.spareSize == bytes)
        {
            void* block = blocks.spare;
            blocks.spare = nullptr;
            return block;
        }
        if (!blocks.settingUp)
            blocks.Release();
        size_t* block = static_cast<size_t*>(std::malloc(bytes + sizeof(size_t) * 2));
        if (!block)
            return nullptr;
        block[0] = bytes;
        blocks.held += bytes;
        return block + 2;
    }

    static void Free(void* opaque, void* address)
    {
        if (!address)
            return;
        Blocks& blocks = *static_cast<Blocks*>(opaque);
        // A stream frees its block buffer before its state.
        if (!blocks.spare)
        {
            blocks.spare = address;
            blocks.spareSize = Header(address)[0];
            return;
        }
        blocks.held -= Header(address)[0];
        std::free(Header(address));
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
    _blocks->settingUp = true;
    const int result = BZ2_bzDecompressInit(&state->stream, 0, 0);
    _blocks->settingUp = false;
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

size_t BzipDecompressor::HeldBytes() const
{
    return _blocks->held;
}
