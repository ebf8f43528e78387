/*
 * Supplies the bzip2 parts of CompressedStreamDevice. Opening hooks up the input and reads its
 * first block. The base class then drives Decompress steps, checks the 4-byte magic after each
 * member, and calls StartMember for any member that follows.
 */
#include "common/streams/BzipStreamDevice.h"

#include "common/streams/ArchiveKinds.h"

BzipStreamDevice::BzipStreamDevice(const LayerBudgets& budgets) : CompressedStreamDevice("bzip archive file", "bzip archive", budgets) {}

BzipStreamDevice::~BzipStreamDevice()
{
    // Run here so that Close reaches this class's EndDecompression and releases the decompressor.
    Close();
}

void BzipStreamDevice::OpenFile(const std::string& path, SourceLedger* ledger)
{
    OpenInputFile(path, ledger);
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
    // An input that yields no byte at all fails the open: Fail closes the device and throws
    // std::runtime_error.
    if (!FillInput())
        Fail("Unexpected end of file: file data is corrupted");
}

void BzipStreamDevice::EndDecompression()
{
    _decompressor.reset();
}

void BzipStreamDevice::StartMember()
{
    try
    {
        // A following member reuses the decompressor through Reset instead of allocating a new
        // one.
        if (_decompressor)
            _decompressor->Reset();
        else
            _decompressor.reset(new BzipDecompressor());
    }
    catch (const std::exception& e)
    {
        Fail(e.what());
    }
}

bool BzipStreamDevice::IsMemberStart(const char* data) const
{
    return ArchiveKindByLabel("bzip2").HasMagic(data, MemberMagicSize());
}

bool BzipStreamDevice::Decompress(DecompressStep& step)
{
    return _decompressor->Step(step);
}
