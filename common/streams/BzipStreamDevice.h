// Decompressed bytes of bzip2 data, with emulated seeking (see
// CompressedStreamDevice). Reads a bzip2 file of its own or a std::istream
// that somebody else owns. Streams that follow one another (pbzip2 output,
// cat a.bz2 b.bz2) are read one after the other.
#pragma once

#include <memory>
#include <string>

#include "common/streams/CompressedStreamDevice.h"
#include "common/streams/Decompressor.h"

class BzipStreamDevice : public CompressedStreamDevice
{
public:
    // Charged to the budgets RunAllowances::ForLayer gives; with none
    // (LayerBudgets{}), nothing is paid for and no allowance ends the data.
    explicit BzipStreamDevice(const LayerBudgets& budgets);
    ~BzipStreamDevice() override;

    // Opens the file (label "\"<path>\" bzip archive file") and reads its
    // first block. Throws std::runtime_error (also for an empty file).
    void OpenFile(const std::string& path, SourceLedger* ledger = nullptr);
    // Reads from the stream (label "bzip archive"), which must stand at the
    // start of the data, be seekable back to offset 0 and outlive the device.
    void OpenStream(std::istream* stream);

protected:
    bool Decompress(DecompressStep& step) override;
    void StartMember() override;
    bool IsMemberStart(const char* data) const override;
    size_t MemberMagicSize() const override { return 4; }
    void EndDecompression() override;
    std::string SeekName() const override { return GetPath(); }
    const char* MemberName() const override { return "bzip2 stream"; }

private:
    void Init();

    std::unique_ptr<BzipDecompressor> _decompressor;
};
