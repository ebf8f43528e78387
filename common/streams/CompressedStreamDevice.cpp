#include "common/streams/CompressedStreamDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "common/streams/BufferedRead.h"
#include "common/streams/DeviceErrorText.h"
#include "common/streams/FileDescriptorSource.h"
#include "common/streams/RunEnd.h"
#include "common/streams/StructureBudget.h"

CompressedStreamDevice::CompressedStreamDevice(const char* fileLabel, const char* streamLabel,
                                               const LayerBudgets& budgets)
    : _label(streamLabel), _fileLabel(fileLabel), _budgets(budgets), _meter(budgets)
{
}

CompressedStreamDevice::~CompressedStreamDevice()
{
    // A derived device has ended its decompression in its own destructor.
    _ownStream.reset();
    _in = nullptr;
}

void CompressedStreamDevice::OpenInputFile(const std::string& path, SourceLedger* ledger)
{
    _path = path;
    _label = "\"" + path + "\" " + _fileLabel;
    _ownStream = misc::OpenFileByteStream(path, ledger);
    if (!_ownStream)
    {
        const std::string text = "Failed to open " + _label + "." + misc::TakeErrnoSuffix(errno);
        _closed = true;
        throw std::runtime_error(text);
    }
    _in = _ownStream.get();
    _input.resize(kBlockSize);
}

void CompressedStreamDevice::UseInputStream(std::istream* stream)
{
    _in = stream;
    _input.resize(kBlockSize);
}

void CompressedStreamDevice::Close()
{
    EndDecompression();
    _ownStream.reset();
    _in = nullptr;
    _inNext = nullptr;
    _inSize = 0;
    _held.clear();
    _closed = true;
}

void CompressedStreamDevice::Fail(const std::string& text)
{
    _failure = text;
    Close();
    throw std::runtime_error(text);
}

void CompressedStreamDevice::CheckOpen()
{
    if (!_in)
        throw std::runtime_error("The data of " + _label + " cannot be read after an earlier failure." +
                                 (_failure.empty() ? "" : " Error: " + _failure));
}

void CompressedStreamDevice::CheckStream(const char* action)
{
    const int error = errno;
    if (error == 0 && (_in->eof() || !_in->fail()))
        return;
    Fail(std::string("Error when trying to ") + action + _label + "." + misc::TakeErrnoSuffix(error));
}

std::streamsize CompressedStreamDevice::ReadInput(char* buffer, size_t count)
{
    if (_inputEnded)
        return 0;
    if (_inputFailed)
    {
        // The bytes in front of the input's failure were all taken: the
        // input ends here, and its failure is the data's damage.
        _inputFailed = false;
        _inputEnded = true;
        EndData(_inputFailure);
        return 0;
    }
    errno = 0;
    std::exception_ptr failure;
    const std::streamsize got =
        misc::ReadKeeping(*_in->rdbuf(), buffer, static_cast<std::streamsize>(count), failure);
    if (failure)
    {
        try
        {
            std::rethrow_exception(failure);
        }
        catch (const StructureRefusal&)
        {
            // Nothing below has moved: asked again, it refuses again.
            if (got == 0)
                throw;
            _inputRead += got;
            return got;
        }
        catch (const std::exception& e)
        {
            _inputFailure = e.what();
        }
        catch (...)
        {
            _inputFailure = "Unknown error.";
        }
        // The input's own device failed (an archive around it cut or
        // damaged): what it gave first is decompressed first.
        _inputFailed = true;
        _inputRead += got;
        if (got == 0)
            return ReadInput(buffer, count);
        return got;
    }
    if (got < static_cast<std::streamsize>(count))
        _in->setstate(std::ios::eofbit);
    CheckStream("read from ");
    _inputRead += got;
    return got;
}

bool CompressedStreamDevice::FillInput()
{
    if (_inSize > 0)
        return true;
    misc::ThrowAtRunEnd();
    _inNext = _input.data();
    _inSize = static_cast<size_t>(ReadInput(_input.data(), _input.size()));
    return _inSize > 0;
}

void CompressedStreamDevice::ConsumeInput(size_t count)
{
    _inNext += count;
    _inSize -= count;
}

bool CompressedStreamDevice::NextMemberFollows()
{
    const size_t need = MemberMagicSize();
    if (_inSize < need)
    {
        // Keep what is left at the buffer's start and read behind it.
        std::memmove(_input.data(), _inNext, _inSize);
        size_t have = _inSize;
        while (have < need && !_in->eof())
        {
            const std::streamsize got = ReadInput(_input.data() + have, _input.size() - have);
            if (got == 0)
                break;
            have += static_cast<size_t>(got);
        }
        _inNext = _input.data();
        _inSize = have;
    }
    return _inSize >= need && IsMemberStart(_inNext);
}

CompressedStreamDevice::AfterMember CompressedStreamDevice::SkipPadding()
{
    for (;;)
    {
        if (!FillInput())
            return AfterMember::End;
        const char* end = _inNext + _inSize;
        const char* data = std::find_if(_inNext, end, [](char c) { return c != '\0'; });
        ConsumeInput(static_cast<size_t>(data - _inNext));
        if (data != end)
            return NextMemberFollows() ? AfterMember::Member : AfterMember::Other;
    }
}

void CompressedStreamDevice::EndData(const std::string& damage, bool allowance)
{
    if (_damage.empty())
    {
        _damage = damage;
        _endedAtAllowance = allowance && !damage.empty();
    }
    _ended = true;
    // Decompressed again after a restart, the data may end sooner (the
    // nested allowance spent): never later than it did.
    if (!_lengthKnown || _produced < _length)
        _length = _produced;
    _lengthKnown = true;
}

size_t CompressedStreamDevice::Produce(char* out, size_t room)
{
    _held.clear();
    size_t total = 0;
    while (total < room && !_ended)
    {
        // Zeros pack about a million to one: one input block may give
        // gigabytes, so the run's end is also looked for every 64 KiB of
        // output, before this call has produced any (none is lost).
        if (total == 0 && _producedUnchecked >= kBlockSize)
        {
            misc::ThrowAtRunEnd();
            _producedUnchecked = 0;
        }
        if (!FillInput())
        {
            EndData("Unexpected end of file: file data is corrupted");
            break;
        }
        // Asked after the input: the layers beneath have grown or spent the
        // allowances to give it.
        size_t want = room - total;
        if (_meter.Counts())
            want = static_cast<size_t>(std::min<uint64_t>(want, _meter.Room(static_cast<uint64_t>(_produced))));
        DecompressStep step{_inNext, _inSize, out + total, want, 0, 0, {}};
        const bool memberEnd = Decompress(step);
        ConsumeInput(step.consumed);
        const size_t fit = _meter.Deliver(static_cast<uint64_t>(_produced), step.produced);
        total += fit;
        _produced += static_cast<int64_t>(fit);
        _decompressedTotal += step.produced;
        _producedUnchecked += step.produced;
        if (fit < step.produced)
            EndData(_meter.ExceededText(), true);
        else if (!step.failure.empty())
            EndData(step.failure);
        else if (memberEnd)
        {
            switch (SkipPadding())
            {
            case AfterMember::Member:
                StartMember();
                break;
            case AfterMember::Other:
                EndData(std::string("trailing data that is not a ") + MemberName() + " at offset " +
                        std::to_string(InputOffset()) + ".");
                break;
            case AfterMember::End:
                EndData();
                break;
            }
        }
        else if (step.consumed == 0 && step.produced == 0)
            EndData("Unexpected end of file: file data is corrupted");
    }
    return total;
}

void CompressedStreamDevice::Restart()
{
    // A run that ended, its interruption swallowed by a stream, does not
    // start the data again (nor fail to rewind an input that cannot).
    misc::ThrowAtRunEnd();
    _inputFailed = false;
    _inputEnded = false;
    _in->clear();
    errno = 0;
    _in->seekg(0, std::ios_base::beg);
    CheckStream("seek in ");
    _inNext = nullptr;
    _inSize = 0;
    _inputRead = 0;
    _produced = 0;
    _held.clear();
    _ended = false;
    StartMember();
}

void CompressedStreamDevice::SeekTo(int64_t target)
{
    // What is decompressed only to get there, from the start or forward,
    // is paid from the structure budget when a structure read asks for it.
    const bool behind = target < _produced;
    const int64_t passedOver = behind ? target : target - _produced;
    if (passedOver > 0 && _budgets.structure &&
        !_budgets.structure->MayPassOver(static_cast<uint64_t>(passedOver)))
        throw StructureRefusal("Decompressing " + _label + " up to offset " + std::to_string(target) +
                               " would pass the budget of structure reads.");
    if (behind)
    {
        ++_restarts;
        Restart();
    }
    if (_produced >= target)
        return;
    if (_scratch.empty())
        _scratch.resize(kBlockSize);
    while (_produced < target && !_ended)
    {
        const size_t room = static_cast<size_t>(std::min<int64_t>(target - _produced, kBlockSize));
        Produce(_scratch.data(), room);
    }
}

std::streamsize CompressedStreamDevice::Read(char* buffer, std::streamsize n)
{
    // The first buffer, decompressed to learn whether there is data.
    const int64_t heldStart = _produced - static_cast<int64_t>(_held.size());
    if (n > 0 && !_held.empty() && _position >= heldStart && _position < _produced)
    {
        const size_t from = static_cast<size_t>(_position - heldStart);
        const size_t got = std::min(static_cast<size_t>(n), _held.size() - from);
        std::memcpy(buffer, _held.data() + from, got);
        _position += static_cast<int64_t>(got);
        return static_cast<std::streamsize>(got);
    }
    CheckOpen();
    if (n <= 0 || (_lengthKnown && _position >= _length))
        return 0;
    SeekTo(_position);
    if (_produced != _position)
        return 0; // the position lies beyond the end of the data
    const size_t got = Produce(buffer, static_cast<size_t>(n));
    _position += static_cast<int64_t>(got);
    return static_cast<std::streamsize>(got);
}

bool CompressedStreamDevice::ChargeEntry(uint64_t length)
{
    if (_meter.ChargeEntry(length))
        return true;
    EndData(_meter.ExceededText(), true);
    return false;
}

int64_t CompressedStreamDevice::GetLength()
{
    CheckOpen();
    if (_lengthKnown)
        return _length;
    if (_scratch.empty())
        _scratch.resize(kBlockSize);
    while (!_ended)
        Produce(_scratch.data(), _scratch.size());
    return _length;
}

bool CompressedStreamDevice::HasData()
{
    CheckOpen();
    if (_lengthKnown)
        return _length > 0;
    if (_produced > 0)
        return true;
    // A stream's first buffer, so that its first read costs nothing more.
    std::string head(4096, '\0');
    head.resize(Produce(&head[0], head.size()));
    if (head.empty())
        return false;
    _held.swap(head);
    return true;
}

int64_t CompressedStreamDevice::Seek(int64_t offset, std::ios_base::seekdir way)
{
    CheckOpen();
    int64_t target = offset;
    if (way == std::ios_base::end)
        target = GetLength() + offset;
    else if (way == std::ios_base::cur)
        target = _position + offset;
    if (target < 0 || (_lengthKnown && target > _length))
        throw misc::SeekOutsideData(misc::SeekOutsideText(offset, way) + " Position is outside of \"" + SeekName() +
                                 "\" file boundaries.).");
    _position = target;
    return _position;
}
