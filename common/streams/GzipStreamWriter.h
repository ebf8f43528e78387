// Writes a gzip file: each block handed to Write is compressed and flushed
// (Z_SYNC_FLUSH), so the file holds everything written so far; Close ends the
// stream. The header's name and time can be set until the first block.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/streams/OutputFile.h"

struct z_stream_s;
struct gz_header_s;

class GzipStreamWriter
{
public:
    static const size_t kOutputSize = 65536;

    GzipStreamWriter();
    // Closes the stream when Close was not called; errors are dropped.
    ~GzipStreamWriter();
    GzipStreamWriter(const GzipStreamWriter&) = delete;
    GzipStreamWriter& operator=(const GzipStreamWriter&) = delete;

    // Creates or truncates the file (label "\"<path>\" gzip archive file") and
    // starts compression at the level (0 to 9, or -1 for zlib's default).
    // Throws std::runtime_error.
    void OpenFile(const std::string& path, int level);
    // The header's file name and modification time; false once the first
    // block was written (the header is then out).
    bool SetHeaderName(const std::string& name);
    bool SetHeaderTime(const boost::posix_time::ptime& time);
    // Compresses the bytes and writes what zlib gives. Throws std::runtime_error.
    void Write(const char* data, size_t size);
    // Ends the stream, writes the rest and closes the file. Throws
    // std::runtime_error.
    void Close();

    const std::string& GetLabel() const { return _label; }

private:
    // Runs deflate with the flush mode until zlib has nothing more to give.
    void Deflate(int flush);
    // Ends compression and closes the file, dropping errors.
    void Abandon();
    [[noreturn]] void FailZlib(const char* lead, int code);

    std::string _label;
    OutputFile _file;
    std::unique_ptr<z_stream_s> _zstream;
    bool _deflating = false;
    bool _headerOut = false;
    std::unique_ptr<gz_header_s> _header;
    std::string _headerName;
    std::unique_ptr<unsigned char[]> _output;
};
