#include "common/streams/BzipStreamDevice.h"

#include "common/streams/ArchiveKinds.h"

#include <algorithm>

#include <bzlib.h>

struct BzipStreamDevice::State
{
    bz_stream stream{};
};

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

BzipStreamDevice::BzipStreamDevice() : CompressedStreamDevice("bzip archive file", "bzip archive") {}

BzipStreamDevice::~BzipStreamDevice()
{
    Close();
}

void BzipStreamDevice::OpenFile(const std::string& path)
{
    OpenInputFile(path);
    Init();
}

void BzipStreamDevice::OpenStream(std::istream* stream)
{
    UseInputStream(stream);
    Init();
}

void BzipStreamDevice::Init()
{
    StartMember();
    if (!FillInput())
        Fail("Unexpected end of file: file data is corrupted");
}

void BzipStreamDevice::EndDecompression()
{
    if (_decompressing)
        BZ2_bzDecompressEnd(&_state->stream);
    _decompressing = false;
    _state.reset();
}

void BzipStreamDevice::StartMember()
{
    // A finished stream answers every further call with an error: each
    // stream gets a decompressor of its own, the old one released first.
    EndDecompression();
    _state.reset(new State());
    const int result = BZ2_bzDecompressInit(&_state->stream, 0, 0);
    if (result != BZ_OK)
        Fail("Error while initializing bzip stream. " + BzipErrorText(result));
    _decompressing = true;
}

bool BzipStreamDevice::IsMemberStart(const char* data) const
{
    return ArchiveKindByLabel("bzip2").HasMagic(data, MemberMagicSize());
}

bool BzipStreamDevice::Decompress(Step& step)
{
    const size_t inSize = std::min<size_t>(step.inSize, 1u << 30);
    const size_t outSize = std::min<size_t>(step.outSize, 1u << 30);
    _state->stream.next_in = const_cast<char*>(step.in);
    _state->stream.avail_in = static_cast<unsigned>(inSize);
    _state->stream.next_out = step.out;
    _state->stream.avail_out = static_cast<unsigned>(outSize);
    const int result = BZ2_bzDecompress(&_state->stream);
    step.consumed = inSize - _state->stream.avail_in;
    step.produced = outSize - _state->stream.avail_out;
    if (result != BZ_OK && result != BZ_STREAM_END)
        step.failure = "Error while decompressing data from bzip2 archive file. " + BzipErrorText(result);
    return result == BZ_STREAM_END;
}
