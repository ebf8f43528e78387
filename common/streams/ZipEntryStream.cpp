/*
 * Delivers one entry's bytes through the ReadAt callback, either copying stored bytes or feeding
 * 64 KiB input blocks to a decompressor. The nested meter then trims the result before the CRC is
 * updated. End records why a pass stopped, and Decide turns that into a verdict; Restart does not
 * clear the verdict. A stored entry with two candidate sizes is read to the shorter first, and the
 * CRC there picks its final size.
 */
#include "common/streams/ZipEntryStream.h"

#include <algorithm>
#include <stdexcept>

#include <zlib.h>

#include "common/streams/RunEnd.h"
#include "common/streams/StructureBudget.h"

namespace
{
const uint16_t kStored = 0;
const uint16_t kDeflate = 8;
const uint16_t kBzip2 = 12;
const size_t kInputBlock = 64 * 1024;
const char* const kReadFailed = "Cannot read from file in zip. Error: ";
} // namespace

const char ZipEntryStream::kCheckFailed[] = "Cannot close file in zip. Error: crc error";

bool ZipEntryStream::Supports(uint16_t method)
{
    return method == kStored || method == kDeflate || method == kBzip2;
}

ZipEntryStream::ZipEntryStream(ReadAt read, Layout layout, const LayerBudgets& budgets)
    : _read(std::move(read)), _layout(std::move(layout)), _next(_layout.data), _meter(budgets)
{
    // Stored entries are never metered, even inside a compressed layer.
    _metered = _layout.method != kStored && _meter.Counts();
    if (_layout.method == kDeflate)
        _decompressor.reset(new ZlibDecompressor(ZlibDecompressor::Framing::Raw, ""));
    else if (_layout.method == kBzip2)
        _decompressor.reset(new BzipDecompressor());
    else if (_layout.method != kStored)
        throw std::runtime_error("compression method " + std::to_string(_layout.method) + " is not supported");
    // All per-pass state, including the chosen stored size, is set only by Restart.
    Restart();
}

ZipEntryStream::~ZipEntryStream() = default;

void ZipEntryStream::End(const std::string& damage)
{
    _ended = true;
    _damage = damage;
    // Swapping in an empty vector frees the input block; FillInput allocates a new one if the
    // stream is restarted.
    _input = std::vector<char>();
    _inSize = 0;
}

size_t ZipEntryStream::Read(char* out, size_t n)
{
    if (_ended || n == 0)
        return 0;
    if (_metered)
        n = static_cast<size_t>(std::min<uint64_t>(n, _meter.Room(_delivered)));
    const size_t got = ReadData(out, n);
    size_t fit = got;
    if (_metered && got > 0)
    {
        fit = _meter.Deliver(_delivered, got);
        if (fit < got)
        {
            // What an allowance leaves out is no damage of the data.
            _cut = true;
            End();
        }
    }
    _delivered += fit;
    // The CRC covers only the bytes actually delivered, so a cut pass's CRC is never compared;
    // Decide checks _cut first.
    _crc = static_cast<uint32_t>(crc32(_crc, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(fit)));
    if (_ended)
        Decide();
    return fit;
}

bool ZipEntryStream::Compressed() const
{
    return _layout.method != kStored;
}

bool ZipEntryStream::ChargeEntry(uint64_t length)
{
    if (!_metered || _meter.ChargeEntry(length))
        return true;
    _cut = true;
    End();
    // An allowance replaces only an open or whole verdict; Damage and CheckFailed stay.
    if (_verdict == Verdict::Open || _verdict == Verdict::Whole)
    {
        _verdict = Verdict::Allowance;
        _verdictText = _meter.ExceededText();
    }
    return false;
}

size_t ZipEntryStream::ReadData(char* out, size_t n)
{
    return _decompressor ? Decompress(out, n) : ReadStored(out, n);
}

void ZipEntryStream::Decide()
{
    // Only the first end ever decides, so later passes keep the first verdict.
    if (_verdict != Verdict::Open)
        return;
    // When several apply, the order is: allowance cut, then damage, then a CRC mismatch.
    if (_cut)
    {
        _verdict = Verdict::Allowance;
        _verdictText = _meter.ExceededText();
    }
    else if (!_damage.empty())
    {
        _verdict = Verdict::Damage;
        _verdictText = _damage;
    }
    else if (_layout.crcKnown && _crc != _layout.crc)
    {
        _verdict = Verdict::CheckFailed;
        _verdictText = kCheckFailed;
    }
    else
        _verdict = Verdict::Whole;
}

void ZipEntryStream::ChooseStoredSize(uint64_t room)
{
    // Every byte up to the shorter size was delivered: _crc is theirs.
    _choosing = false;
    if (_crc == _layout.crc)
        return;
    // Example: storedSize 100, other 150, room 120, and the CRC fails at 100. The longer size,
    // 150, is the other size and exceeds the room, so the size stays 100.
    const uint64_t longer = std::max(_layout.storedSize, _layout.otherStoredSize);
    if (longer == _layout.storedSize || longer <= room)
        _storedSize = longer;
}

size_t ZipEntryStream::ReadStored(char* out, size_t n)
{
    const uint64_t room = _layout.limit > _layout.data ? _layout.limit - _layout.data : 0;
    // The choice is made once, when production first reaches the shorter size and before any byte
    // beyond it is read.
    if (_choosing && _produced == _storedSize)
        ChooseStoredSize(room);
    const uint64_t size = std::min(_storedSize, room);
    if (_produced >= size)
    {
        // Declared data larger than the room ends with overrun damage; otherwise this is a clean
        // end.
        End(_storedSize > room ? kReadFailed + _layout.overrun : std::string());
        return 0;
    }
    // Checked before every archive read.
    misc::ThrowAtRunEnd();
    const uint64_t want = std::min<uint64_t>(n, size - _produced);
    uint64_t got = 0;
    try
    {
        got = _read(_layout.data + _produced, out, want);
    }
    catch (const StructureRefusal&)
    {
        // A budget refusal passes through with the stream unchanged, while any other exception
        // ends the data as damage.
        throw;
    }
    catch (const std::exception& e)
    {
        End(kReadFailed + std::string(e.what()));
        return 0;
    }
    _produced += got;
    if (got < want)
        End(std::string(kReadFailed) + "Unexpected end of file: file data is corrupted");
    return static_cast<size_t>(got);
}

bool ZipEntryStream::FillInput()
{
    // Leftover input is consumed before any more is read.
    if (_inSize > 0)
        return true;
    if (_next >= _layout.limit)
        return false;
    misc::ThrowAtRunEnd();
    if (_input.empty())
        _input.resize(kInputBlock);
    const uint64_t want = std::min<uint64_t>(_input.size(), _layout.limit - _next);
    uint64_t got = 0;
    try
    {
        got = _read(_next, _input.data(), want);
    }
    catch (const StructureRefusal&)
    {
        throw;
    }
    catch (const std::exception& e)
    {
        End(kReadFailed + std::string(e.what()));
        return false;
    }
    if (got == 0)
    {
        // No bytes before the limit means the archive ended early.
        End(std::string(kReadFailed) + "Unexpected end of file: file data is corrupted");
        return false;
    }
    _inNext = _input.data();
    _inSize = static_cast<size_t>(got);
    _next += got;
    return true;
}

size_t ZipEntryStream::Decompress(char* out, size_t n)
{
    size_t total = 0;
    while (total < n && !_ended)
    {
        // One input block may give gigabytes (zeros pack about a million
        // to one in bzip2): the run's end is also looked for every 64 KiB
        // of output, before this read has produced any (none is lost).
        if (total == 0 && _producedUnchecked >= kInputBlock)
        {
            misc::ThrowAtRunEnd();
            _producedUnchecked = 0;
        }
        // At the limit the decompressor may still hold the stream's end.
        bool input = false;
        try
        {
            input = FillInput();
        }
        catch (const StructureRefusal&)
        {
            // Nothing has moved: asked again, it refuses again.
            if (total > 0)
                return total;
            throw;
        }
        if (_ended)
            break;
        DecompressStep step{_inNext, _inSize, out + total, n - total, 0, 0, {}};
        const bool streamEnd = _decompressor->Step(step);
        _inNext += step.consumed;
        _inSize -= step.consumed;
        total += step.produced;
        _produced += step.produced;
        _producedUnchecked += step.produced;
        // With no progress and no output, fresh input means corrupt data, and no input (at the
        // limit) means the stream runs past its bytes.
        if (streamEnd)
            End();
        else if (!step.failure.empty())
            End(kReadFailed + step.failure);
        else if (step.consumed == 0 && step.produced == 0)
            End(input ? std::string(kReadFailed) + "the compressed data is corrupted" : kReadFailed + _layout.overrun);
    }
    return total;
}

void ZipEntryStream::Restart()
{
    if (_decompressor)
        _decompressor->Reset();
    _inNext = nullptr;
    _inSize = 0;
    _next = _layout.data;
    _produced = 0;
    _delivered = 0;
    _ended = false;
    _damage.clear();
    _cut = false;
    // The size choice opens only when the records give two different sizes; reading starts at the
    // shorter.
    _choosing = _layout.checkSizes && _layout.otherStoredSize != _layout.storedSize;
    _storedSize = _choosing ? std::min(_layout.storedSize, _layout.otherStoredSize) : _layout.storedSize;
    // _verdict and _verdictText are deliberately left as they are.
    _crc = 0;
}
