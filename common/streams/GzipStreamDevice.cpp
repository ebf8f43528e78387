#include "common/streams/GzipStreamDevice.h"

#include "common/streams/ArchiveKinds.h"

#include <cstring>

#include <boost/date_time/posix_time/conversion.hpp>
#include <zlib.h>

namespace
{
const size_t kNameLimit = 1024;
} // namespace

GzipStreamDevice::GzipStreamDevice() : CompressedStreamDevice("gzip archive file", "gzip archive") {}

GzipStreamDevice::~GzipStreamDevice()
{
    Close();
}

std::string GzipStreamDevice::ZlibErrorText(int code, const char* message)
{
    std::string text = "Zlib error code (" + std::to_string(code) + "): ";
    if (message)
        text += message;
    return text;
}

void GzipStreamDevice::FailZlib(const char* lead, int code)
{
    const std::string text = lead + ZlibErrorText(code, _zstream ? _zstream->msg : nullptr);
    Fail(text);
}

void GzipStreamDevice::OpenFile(const std::string& path)
{
    OpenInputFile(path);
    ReadHeader();
}

void GzipStreamDevice::OpenStream(std::istream* stream)
{
    UseInputStream(stream);
    ReadHeader();
}

void GzipStreamDevice::EndDecompression()
{
    if (_inflating)
        inflateEnd(_zstream.get());
    _inflating = false;
    _zstream.reset();
}

void GzipStreamDevice::ReadHeader()
{
    _zstream.reset(new z_stream());
    int result = inflateInit2(_zstream.get(), 31);
    if (result != Z_OK)
        FailZlib("Error when initializing gzip stream. ", result);
    _inflating = true;

    _header.reset(new gz_header());
    std::memset(_header.get(), 0, sizeof(gz_header));
    _nameBuffer.reset(new unsigned char[kNameLimit]());
    _header->name = _nameBuffer.get();
    _header->name_max = kNameLimit;
    result = inflateGetHeader(_zstream.get(), _header.get());
    if (result != Z_OK)
        FailZlib("Error when setting gzip header pointer. ", result);

    unsigned char out[1024];
    do
    {
        if (!FillInput())
            Fail("Unexpected end of file: file data is corrupted");
        _zstream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(InputData()));
        _zstream->avail_in = static_cast<uInt>(InputSize());
        _zstream->next_out = out;
        _zstream->avail_out = sizeof out;
        result = inflate(_zstream.get(), Z_BLOCK);
        ConsumeInput(InputSize() - _zstream->avail_in);
        if (result == Z_NEED_DICT || result == Z_STREAM_ERROR || result == Z_DATA_ERROR || result == Z_MEM_ERROR)
            FailZlib("Error when decompressing data from archive file. ", result);
    } while (_header->done == 0 && result != Z_STREAM_END);
    if (_header->done != 1)
        Fail("Provided archive does not contain gzip header.");

    const unsigned char* name = _nameBuffer.get();
    _headerName.assign(reinterpret_cast<const char*>(name),
                       strnlen(reinterpret_cast<const char*>(name), kNameLimit));
    _headerTime = boost::posix_time::from_time_t(0) + boost::posix_time::seconds(static_cast<long>(_header->time));
}

void GzipStreamDevice::StartMember()
{
    // The header of a later member (or of the first, read again after a
    // rewind) is not stored: zlib forgets the header record on reset.
    const int result = inflateReset(_zstream.get());
    if (result != Z_OK)
        FailZlib("Error when setting gzip header pointer. ", result);
}

bool GzipStreamDevice::IsMemberStart(const char* data) const
{
    return ArchiveKindByLabel("gzip").HasMagic(data, MemberMagicSize());
}

bool GzipStreamDevice::Decompress(Step& step)
{
    const size_t inSize = std::min<size_t>(step.inSize, 1u << 30);
    const size_t outSize = std::min<size_t>(step.outSize, 1u << 30);
    _zstream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(step.in));
    _zstream->avail_in = static_cast<uInt>(inSize);
    _zstream->next_out = reinterpret_cast<Bytef*>(step.out);
    _zstream->avail_out = static_cast<uInt>(outSize);
    const int result = inflate(_zstream.get(), Z_SYNC_FLUSH);
    step.consumed = inSize - _zstream->avail_in;
    step.produced = outSize - _zstream->avail_out;
    if (result == Z_NEED_DICT || result == Z_STREAM_ERROR || result == Z_DATA_ERROR || result == Z_MEM_ERROR)
        step.failure = "Error when decompressing data from archive file. " + ZlibErrorText(result, _zstream->msg);
    return result == Z_STREAM_END;
}
