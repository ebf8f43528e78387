// Decompressed bytes of gzip data, with emulated seeking (see
// CompressedStreamDevice). Reads a gzip file of its own or a std::istream that
// somebody else owns. Members that follow one another (cat a.gz b.gz) are read
// one after the other; the header name and time are those of the first.
// Every member's header is bounded: its file name and its comment must end
// within kHeaderFieldLimit bytes each (its extra field can hold no more), else
// the data is damaged, so no header makes the device scan a whole input.
#pragma once

#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/streams/CompressedStreamDevice.h"
#include "common/streams/Decompressor.h"

struct gz_header_s;

class GzipStreamDevice : public CompressedStreamDevice
{
public:
    // Bytes a header's file name or comment may hold before its zero byte.
    static const size_t kHeaderFieldLimit = 65536;

    // Charged to the budgets RunAllowances::ForLayer gives; with none
    // (LayerBudgets{}), nothing is paid for and no allowance ends the data.
    explicit GzipStreamDevice(const LayerBudgets& budgets);
    ~GzipStreamDevice() override;

    // Opens the file (label "\"<path>\" gzip archive file") and reads the
    // gzip header. Throws std::runtime_error.
    void OpenFile(const std::string& path, SourceLedger* ledger = nullptr);
    // Reads from the stream (label "gzip archive"), which must stand at the
    // start of the gzip data, be seekable back to offset 0 and outlive the
    // device; reads the gzip header. Throws std::runtime_error.
    void OpenStream(std::istream* stream);

    // The file name stored in the header (raw bytes, at most 1,024), or "".
    const std::string& GetHeaderName() const { return _headerName; }
    // 1970-01-01 00:00:00 plus the header's MTIME seconds.
    const boost::posix_time::ptime& GetHeaderTime() const { return _headerTime; }

protected:
    bool Decompress(DecompressStep& step) override;
    void StartMember() override;
    bool IsMemberStart(const char* data) const override;
    size_t MemberMagicSize() const override { return 2; }
    void EndDecompression() override;
    std::string SeekName() const override { return _headerName; }
    const char* MemberName() const override { return "gzip member"; }

private:
    // Where in its header a member's bytes stand.
    struct HeaderWalk
    {
        enum class Field
        {
            Fixed,
            ExtraLength,
            Extra,
            Name,
            Comment,
            Check,
            Done
        };
        Field field = Field::Fixed;
        unsigned char flags = 0;
        size_t seen = 0;   // bytes of the field so far
        size_t length = 0; // of the extra field
    };
    // Walks the header bytes at the start of the data; "" when none of its
    // fields runs over its bound, else the damage's text.
    static std::string WalkHeader(HeaderWalk& walk, const char* data, size_t size);
    // The damage's text when the header bytes at the start of the data would
    // run a field over its bound; the walk does not move.
    std::string CheckHeader(const char* data, size_t size) const;

    void ReadHeader();

    std::unique_ptr<ZlibDecompressor> _inflater;
    HeaderWalk _walk; // of the member being read
    std::unique_ptr<gz_header_s> _header;
    std::unique_ptr<unsigned char[]> _nameBuffer;
    std::string _headerName;
    boost::posix_time::ptime _headerTime;
};
