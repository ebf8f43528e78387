/*
 * Compresses blocks into a gzip file with zlib's deflate, writing through an OutputFile. OpenFile
 * starts deflate and attaches a header record, which SetHeaderName and SetHeaderTime may change
 * until the first deflate call. Each Write ends with Z_SYNC_FLUSH, and Close finishes the stream
 * and closes the file. A zlib or write failure calls Abandon, which ends deflate and closes the
 * file, so a later Write throws and a later Close returns at once.
 */
#include "common/streams/GzipStreamWriter.h"

#include <zlib.h>

#include <climits>
#include <cstring>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/streams/DeviceErrorText.h"
#include "common/streams/Decompressor.h"

namespace
{
const int kWindowBits = 31; // 15 and the gzip wrapper
// Memory level 9 is the highest zlib accepts, trading memory for speed.
const int kMemoryLevel = 9;
} // namespace

GzipStreamWriter::GzipStreamWriter() = default;

GzipStreamWriter::~GzipStreamWriter()
{
    // A destructor must not throw, so a failure to finish the stream or close the file is
    // swallowed.
    try
    {
        Close();
    }
    catch (const std::exception&)
    {
    }
}

void GzipStreamWriter::FailZlib(const char* lead, int code)
{
    // The text is built before Abandon, because Abandon frees the z_stream whose msg it reads.
    const std::string text = lead + ZlibErrorText(code, _zstream ? _zstream->msg : nullptr);
    Abandon();
    throw std::runtime_error(text);
}

void GzipStreamWriter::Abandon()
{
    if (_deflating)
        deflateEnd(_zstream.get());
    _deflating = false;
    _zstream.reset();
    _file.Close();
}

void GzipStreamWriter::OpenFile(const std::string& path, int level)
{
    // A stream still open from an earlier OpenFile is dropped unfinished before the new file is
    // opened.
    Abandon();
    _label = "\"" + path + "\" gzip archive file";
    const int error = _file.Open(path);
    if (error != 0)
        throw std::runtime_error("Failed to open " + _label + "." + misc::TakeErrnoSuffix(error));

    _zstream.reset(new z_stream);
    std::memset(_zstream.get(), 0, sizeof(z_stream));
    int rc = deflateInit2(_zstream.get(), level, Z_DEFLATED, kWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK)
        FailZlib("Error when initializing gzip stream. ", rc);
    _deflating = true;

    // No extra field, no comment; zlib reads the record when it writes the
    // header, with the first block.
    _header.reset(new gz_header);
    std::memset(_header.get(), 0, sizeof(gz_header));
    _header->os = 3; // Unix
    _headerName.clear();
    _headerOut = false;
    // zlib keeps the record's address until it writes the header, so _header and _headerName must
    // not move or change meaning before then.
    rc = deflateSetHeader(_zstream.get(), _header.get());
    if (rc != Z_OK)
        FailZlib("Error when initializing gzip stream. ", rc);
    _output.reset(new unsigned char[kOutputSize]);
}

bool GzipStreamWriter::SetHeaderName(const std::string& name)
{
    if (_headerOut || !_header)
        return false;
    // The name ends at its first NUL, as the format has it.
    _headerName = name.substr(0, name.find('\0'));
    // An empty name leaves the header's name field out; a non-empty one points into _headerName,
    // which must outlive the header's writing.
    _header->name = _headerName.empty() ? Z_NULL : reinterpret_cast<Bytef*>(&_headerName[0]);
    return true;
}

bool GzipStreamWriter::SetHeaderTime(const boost::posix_time::ptime& time)
{
    if (_headerOut || !_header)
        return false;
    uLong seconds = 0;
    if (!time.is_special())
    {
        static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
        const int64_t value = (time - epoch).total_seconds();
        // MTIME is 32 bits; 0 says that no time is given.
        seconds = value > 0 && value <= 0xFFFFFFFFLL ? static_cast<uLong>(value) : 0;
    }
    _header->time = seconds;
    return true;
}

void GzipStreamWriter::Deflate(int flush)
{
    for (;;)
    {
        // One output buffer is reused on every turn; what deflate produced is written out before
        // the next call overwrites it.
        _zstream->next_out = _output.get();
        _zstream->avail_out = static_cast<uInt>(kOutputSize);
        const int rc = deflate(_zstream.get(), flush);
        // Z_BUF_ERROR only says that no progress was possible, which cannot
        // be while finishing with room for output.
        if (rc != Z_OK && rc != Z_STREAM_END && (rc != Z_BUF_ERROR || flush == Z_FINISH))
            FailZlib("Error when compressing data. ", rc);
        // After the first deflate call zlib has begun the header, so SetHeaderName and
        // SetHeaderTime are refused from here on.
        _headerOut = true;
        const size_t produced = kOutputSize - _zstream->avail_out;
        const int error = _file.Write(_output.get(), produced);
        if (error != 0)
        {
            Abandon();
            throw std::runtime_error("Error when writing to " + _label + "." + misc::TakeErrnoSuffix(error));
        }
        // A sync flush is done once deflate left output room: it had nothing more. A finish goes
        // on until Z_STREAM_END, because a full buffer may hide more output. With 65,536 bytes of
        // room and 70,000 bytes of final output, the first turn fills the buffer and returns Z_OK,
        // and the second writes the other 4,464 and returns Z_STREAM_END.
        if (rc == Z_STREAM_END || (flush != Z_FINISH && _zstream->avail_out != 0))
            return;
    }
}

void GzipStreamWriter::Write(const char* data, size_t size)
{
    if (!_deflating)
        throw std::runtime_error("Error when writing to " + _label + "." + misc::TakeErrnoSuffix(EBADF));
    while (size > 0)
    {
        // avail_in is a uInt, so larger blocks are fed in pieces of at most UINT_MAX bytes, each
        // flushed.
        const size_t chunk = size < UINT_MAX ? size : UINT_MAX;
        _zstream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        _zstream->avail_in = static_cast<uInt>(chunk);
        Deflate(Z_SYNC_FLUSH);
        data += chunk;
        size -= chunk;
    }
}

void GzipStreamWriter::Close()
{
    if (!_deflating)
        return;
    // No input is given with Z_FINISH; it drains what deflate holds and writes the gzip trailer
    // (CRC-32 and length).
    _zstream->next_in = Z_NULL;
    _zstream->avail_in = 0;
    Deflate(Z_FINISH);
    deflateEnd(_zstream.get());
    _deflating = false;
    _zstream.reset();
    // _deflating is already false, so a close error throws once and a second Close returns at
    // once.
    const int error = _file.Close();
    if (error != 0)
        throw std::runtime_error("Error when writing to " + _label + "." + misc::TakeErrnoSuffix(error));
}
