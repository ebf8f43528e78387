// Decompressed bytes of gzip data, with emulated seeking (see
// CompressedStreamDevice). Reads a gzip file of its own or a std::istream that
// somebody else owns. Members that follow one another (cat a.gz b.gz) are read
// one after the other; the header name and time are those of the first.
#pragma once

#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/streams/CompressedStreamDevice.h"

struct z_stream_s;
struct gz_header_s;

class GzipStreamDevice : public CompressedStreamDevice
{
public:
    GzipStreamDevice();
    ~GzipStreamDevice() override;

    // Opens the file (label "\"<path>\" gzip archive file") and reads the
    // gzip header. Throws std::runtime_error.
    void OpenFile(const std::string& path);
    // Reads from the stream (label "gzip archive"), which must stand at the
    // start of the gzip data, be seekable back to offset 0 and outlive the
    // device; reads the gzip header. Throws std::runtime_error.
    void OpenStream(std::istream* stream);

    // The file name stored in the header (raw bytes, at most 1,024), or "".
    const std::string& GetHeaderName() const { return _headerName; }
    // 1970-01-01 00:00:00 plus the header's MTIME seconds.
    const boost::posix_time::ptime& GetHeaderTime() const { return _headerTime; }

    // "Zlib error code (<code>): <message>" (no message when zlib left none).
    static std::string ZlibErrorText(int code, const char* message);

protected:
    bool Decompress(Step& step) override;
    void StartMember() override;
    bool IsMemberStart(const char* data) const override;
    size_t MemberMagicSize() const override { return 2; }
    void EndDecompression() override;
    std::string SeekName() const override { return _headerName; }

private:
    void ReadHeader();
    [[noreturn]] void FailZlib(const char* lead, int code);

    std::unique_ptr<z_stream_s> _zstream;
    bool _inflating = false;
    std::unique_ptr<gz_header_s> _header;
    std::unique_ptr<unsigned char[]> _nameBuffer;
    std::string _headerName;
    boost::posix_time::ptime _headerTime;
};
