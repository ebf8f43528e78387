#include "sbimporter/ZipMemberSource.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include <boost/iostreams/device/file_descriptor.hpp>
#include <boost/iostreams/stream.hpp>
#include <boost/thread/thread.hpp>

#include "common/streams/DeviceErrorText.h"
#include "common/streams/FileDescriptorSource.h"
#include "common/streams/RunEnd.h"
#include "common/streams/SeekableSource.h"
#include "common/streams/StructureBudget.h"
#include "common/utils/Logger.h"
#include "common/utils/PathUtils.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/SectionReach.h"
#include "sbimporter/SkippedFiles.h"

namespace fs = boost::filesystem;

namespace
{
const uint64_t kSkipChunk = 64 * 1024;
// The most of an entry's first bytes its cursor keeps.
const uint64_t kKeptHead = 4096;
// The longest data of an entry made as a symbolic link that is taken for the
// link's target.
const uint64_t kMostLinkTarget = 4096;

// A folder entry: its stored name ends in a separator.
bool IsFolderName(const std::wstring& name)
{
    return !name.empty() && (name.back() == L'/' || name.back() == L'\\');
}

// The data of an entry made as a symbolic link, when it reads as a link's
// target: at most 4 KiB, no line break and no NUL. False for any other data,
// and for data that cannot be read (which its file then reports).
bool ReadLinkTarget(ZipEntryInfo& entry, std::string& target)
{
    std::string data(kMostLinkTarget + 1, '\0');
    size_t held = 0;
    try
    {
        while (held < data.size())
        {
            const int got =
                entry.Read(reinterpret_cast<unsigned char*>(&data[held]), static_cast<int>(data.size() - held));
            if (got <= 0)
                break;
            held += static_cast<size_t>(got);
        }
    }
    catch (const std::exception&)
    {
        return false;
    }
    data.resize(held);
    if (held > kMostLinkTarget || data.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
        return false;
    target = std::move(data);
    return true;
}

// A stream over a file, which seeks back at no cost. Any other (an entry of
// an outer archive, a decompressed layer) is read front to back.
bool SeeksAtNoCost(std::istream& stream)
{
    return dynamic_cast<std::filebuf*>(stream.rdbuf()) != nullptr || misc::IsFileByteStream(stream);
}

// The archive path, "/" and the entry name, separators normalised, for log
// records: never throws.
std::wstring ShownEntryPath(const fs::path& archivePath, const std::wstring& name)
{
    std::wstring path = misc::Utf8ToWide(archivePath.string()) + L"/" + name;
    NormalizePathSeparators(path);
    return path;
}

// The archive path, "/" and the entry name (UTF-8), with every backslash made
// a slash and runs of slashes made one.
fs::path EntryPath(const fs::path& archivePath, const std::wstring& name)
{
    std::string path = SourceReaderInterface::ValidUtf8Path(archivePath.string()).string() + "/" + misc::WideToUtf8(name);
    NormalizePathSeparatorsUtf8(path);
    return fs::path(path);
}

// What an entry's failed outcome says: damage is called so, an allowance's
// end is not.
std::wstring OutcomeText(const ZipEntryOutcome& outcome)
{
    if (outcome.verdict == ZipEntryStream::Verdict::Allowance)
        return misc::Utf8ToWide(outcome.text, misc::InvalidUtf8::Replace);
    return L"Corrupted zip archive. Error: " + SourceReaderInterface::WidenBytes(outcome.text);
}



// The entry's uncompressed bytes, up to where its data ends. Seeking is
// lazy; the next read catches up by opening the entry again (backwards) or
// by inflating the bytes in between (forwards). The data's first 4 KiB are
// kept as inflated: reading them again (its first bytes looked at, then its
// text from the start) inflates nothing again.
class ZipEntryCursor
{
public:
    // Borrows the entry, which must stay attached while the cursor reads,
    // and the run's structure budget.
    ZipEntryCursor(ZipEntryInfo* entry, StructureBudget& structure)
        : _entry(entry), _structure(structure), _decompressed(entry->Delivered())
    {
    }

    // Bytes read, 0 at the end; ZipError without the entry.
    std::streamsize Read(char* s, std::streamsize n);
    // The new position. Only a seek from the end learns the data's length,
    // by reading to the end; any other inflates nothing. A position known to
    // lie outside (before the start, or past both the declared size and the
    // data's known end) is refused, SeekOutsideData; a read from a position
    // past the data's end reports the end.
    int64_t Seek(int64_t off, std::ios_base::seekdir way);

private:
    // Brings the inflater to the target, in chunks of at most 64 KiB, or to
    // the data's end before it; an interruption request of the thread ends
    // it between two chunks.
    void SkipTo(uint64_t target);
    // The length of the data, read to its end the first time.
    uint64_t Length();
    // Counts `got` bytes the inflater gave at its place, and keeps those
    // that continue the kept head.
    void Inflated(const unsigned char* bytes, int got);

    ZipEntryInfo* _entry;
    StructureBudget& _structure;
    uint64_t _position = 0;
    uint64_t _decompressed;
    bool _lengthKnown = false;
    uint64_t _length = 0;
    std::string _head; // the data's first bytes, at most kKeptHead
};

void ZipEntryCursor::Inflated(const unsigned char* bytes, int got)
{
    if (got > 0 && _decompressed == _head.size() && _head.size() < kKeptHead)
        _head.append(reinterpret_cast<const char*>(bytes),
                     std::min<uint64_t>(static_cast<uint64_t>(got), kKeptHead - _head.size()));
    _decompressed += static_cast<uint64_t>(std::max(got, 0));
}

std::streamsize ZipEntryCursor::Read(char* s, std::streamsize n)
{
    if (n <= 0 || (_lengthKnown && _position >= _length))
        return 0;
    if (_position < _head.size() && _position != _decompressed)
    {
        const uint64_t copied = std::min<uint64_t>(static_cast<uint64_t>(n), _head.size() - _position);
        _head.copy(s, copied, _position);
        _position += copied;
        return static_cast<std::streamsize>(copied);
    }
    SkipTo(_position);
    if (_decompressed != _position)
        return 0; // the data ends before the position
    const uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(n), static_cast<uint64_t>(INT_MAX));
    const int got = _entry->Read(reinterpret_cast<unsigned char*>(s), static_cast<int>(want));
    Inflated(reinterpret_cast<const unsigned char*>(s), got);
    _position += static_cast<uint64_t>(got);
    if (got == 0)
    {
        _lengthKnown = true;
        _length = _decompressed;
    }
    return got;
}

void ZipEntryCursor::SkipTo(uint64_t target)
{
    if (target == _decompressed)
        return;
    // A structure read of an archive inside pays for what is inflated only
    // to get there, from the start or forward.
    const bool behind = target < _decompressed;
    const uint64_t passedOver = behind ? target : target - _decompressed;
    if (passedOver > 0 && !_structure.MayPassOver(passedOver))
        throw StructureRefusal("Inflating " + misc::WideToUtf8(_entry->Name()) + " up to offset " +
                               std::to_string(target) + " would pass the budget of structure reads.");
    if (behind)
    {
        _entry->Reopen();
        _decompressed = 0;
    }
    std::vector<unsigned char> scratch(std::min(target - _decompressed, kSkipChunk));
    while (_decompressed < target)
    {
        misc::ThrowAtRunEnd();
        const int got = _entry->Read(scratch.data(), static_cast<int>(std::min<uint64_t>(target - _decompressed, scratch.size())));
        if (got <= 0)
        {
            _lengthKnown = true;
            _length = _decompressed;
            break;
        }
        Inflated(scratch.data(), got);
    }
}

uint64_t ZipEntryCursor::Length()
{
    // Forward a chunk at a time, each paid as a skip of its own.
    while (!_lengthKnown)
        SkipTo(_decompressed + kSkipChunk);
    return _length;
}

int64_t ZipEntryCursor::Seek(int64_t off, std::ios_base::seekdir way)
{
    const int64_t base = way == std::ios_base::end   ? static_cast<int64_t>(Length())
                         : way == std::ios_base::cur ? static_cast<int64_t>(_position)
                                                     : 0;
    const int64_t target = base + off;
    // Past the declared size, a position is refused only once the data is
    // known to end before it: learning that here would inflate the entry.
    if (target < 0 || (_lengthKnown && static_cast<uint64_t>(target) > _entry->Size() &&
                       static_cast<uint64_t>(target) > _length))
    {
        throw misc::SeekOutsideData(misc::SeekOutsideText(off, way) + " Position is outside of " +
                                 misc::WideToUtf8(_entry->Name()) + " file boundaries.");
    }
    _position = static_cast<uint64_t>(target);
    return target;
}
} // namespace

// File

ZipMemberSource::File::File(ZipEntryInfo entry, ZipArchiveReader& archive, const fs::path& archivePath,
                            bool insideCompression, uint64_t localHeader)
    : _entry(std::move(entry)), _archive(&archive), _archivePath(archivePath), _insideCompression(insideCompression),
      _localHeader(localHeader)
{
    _modificationTime = _entry.ModificationTime();
    _size = _entry.Size();
}

ZipMemberSource::File::~File()
{
    _streams.Release();
}

OwnEnd ZipMemberSource::File::EndOfOwnData(bool readOn)
{
    if (readOn && _archive->CurrentVerdict() == ZipEntryStream::Verdict::Open)
    {
        // Read on from where the entry stands to its end, dropped.
        std::vector<unsigned char> scratch(kSkipChunk);
        while (_entry.Read(scratch.data(), static_cast<int>(scratch.size())) > 0)
            misc::ThrowAtRunEnd();
    }
    OwnEnd end;
    const ZipEntryOutcome outcome = _archive->CurrentOutcome();
    switch (outcome.verdict)
    {
    case ZipEntryStream::Verdict::Whole:
        return end;
    case ZipEntryStream::Verdict::Open:
        end.how = OwnEnd::How::Unknown;
        return end;
    case ZipEntryStream::Verdict::Allowance:
        end.how = OwnEnd::How::Cut;
        break;
    default:
        end.how = OwnEnd::How::Damaged;
        break;
    }
    end.saying = Damage::Of(GetName(), OutcomeText(outcome));
    return end;
}

std::vector<fs::path> ZipMemberSource::File::JudgedNames() const
{
    if (!_entry.NameConfirmed())
        return {};
    return {GetName()};
}

bool ZipMemberSource::File::JudgedAsItsArchive() const
{
    return !_entry.NameConfirmed();
}

bool ZipMemberSource::File::LostUnderItsName(const OwnPathFirst& paths, Damage& loss) const
{
    if (_entry.NameMismatch().empty() ||
        paths.FirstTaking(EntryPath(_archivePath, _entry.LocalName())) == SectionReach::kNone)
        return false;
    loss = Damage::Of(GetName(),
                       L"Corrupted zip archive. Error: " +
                           misc::Utf8ToWide(_entry.NameMismatch(), misc::InvalidUtf8::Replace));
    return true;
}

bool ZipMemberSource::File::ChargeEntry(uint64_t length)
{
    if (_archive->CurrentIsCompressed())
        return _archive->ChargeCurrentEntry(length);
    return FileInterface::ChargeEntry(length);
}

bool ZipMemberSource::File::IsEmpty()
{
    // Its data tells, not the size its directory declares.
    try
    {
        const std::string* head = Head();
        return head && head->empty();
    }
    catch (const boost::thread_interrupted&)
    {
        throw;
    }
    catch (const std::exception&)
    {
        return false; // looking at its first bytes again says why
    }
}

fs::path ZipMemberSource::File::GetName() const
{
    return EntryPath(_archivePath, _entry.Name());
}

std::istream* ZipMemberSource::File::OpenByteStream()
{
    errno = 0;
    try
    {
        using Source = SeekableSource<ZipEntryCursor, std::shared_ptr<ZipEntryCursor>>;
        using Stream = boost::iostreams::stream<Source>;
        std::unique_ptr<Stream> stream(
            new Stream(Source(std::make_shared<ZipEntryCursor>(&_entry, _archive->GetStructureBudget()))));
        if (stream->is_open())
            return KeepByteStream(std::move(stream));
    }
    catch (const std::exception&)
    {
    }
    return nullptr;
}

// ZipMemberSource

std::unique_ptr<ArchiveMemberSource> ZipMemberSource::Open(const fs::path& name, std::istream* stream,
                                                           const ArchiveContext& context)
{
    return std::unique_ptr<ArchiveMemberSource>(stream ? new ZipMemberSource(name, *stream, context)
                                                       : new ZipMemberSource(name, *context.allowances));
}

ZipMemberSource::ZipMemberSource(const fs::path& path, RunAllowances& allowances)
    : _archivePath(path), _archive(path, allowances)
{
    LogCommentDamage();
}

ZipMemberSource::ZipMemberSource(const fs::path& name, std::istream& stream, const ArchiveContext& context)
    : _archivePath(name), _insideCompression(context.InsideCompression()),
      _archive(stream, *context.allowances, SeeksAtNoCost(stream) ? ZipEntryOrder::Directory : ZipEntryOrder::Data,
               context.ForLayer(context.InsideCompression()))
{
    LogCommentDamage();
}

void ZipMemberSource::LogCommentDamage()
{
    const std::string damage = _archive.GetCommentDamage();
    if (!damage.empty())
        LOG_WARNING << L"Zip archive \"" << misc::Utf8ToWide(_archivePath.string(), misc::InvalidUtf8::Replace)
                    << L"\": " << misc::Utf8ToWide(damage);
}

ZipMemberSource::~ZipMemberSource()
{
    try
    {
        _currentFile.reset();
        const ZipReaderWork work = _archive.GetWork();
        LOG_TRACE << L"Zip archive \"" << misc::Utf8ToWide(_archivePath.string(), misc::InvalidUtf8::Replace)
                  << L"\": " << work.localHeadersRead << L" local headers read, " << work.bytesDelivered
                  << L" bytes of entries delivered, " << work.entryRestarts << L" entries read again from their start.";
    }
    catch (...)
    {
    }
}

ZipEntryInfo ZipMemberSource::NextEntry()
{
    for (;;)
    {
        try
        {
            if (!_firstEntryRead)
            {
                _firstEntryRead = true;
                return _archive.GoToFirstFile();
            }
            return _archive.GoToNextFile();
        }
        catch (const ZipEntryError& e)
        {
            // Nothing is lost with a folder entry.
            if (!e.Name().empty() && IsFolderName(e.Name()))
                continue;
            std::wstring error = SourceReaderInterface::WidenBytes(e.what());
            if (!e.Reason().empty())
                error += L" (" + misc::Utf8ToWide(e.Reason()) + L")";
            if (e.Damage())
            {
                KeepDamaged(e.Name(), L"Corrupted zip archive. Error: " + error, e.NameConfirmed());
                return ZipEntryInfo();
            }
            LOG_ERROR << L"Skipping zip entry \"" << ShownEntryPath(_archivePath, e.Name()) << L"\". Error: " << error;
            CountSkippedFile();
        }
        // Between entries, outside any stream: the interruption it takes
        // reaches the collector's top.
        boost::this_thread::interruption_point();
    }
}

void ZipMemberSource::KeepDamaged(const std::wstring& name, const std::wstring& text, bool nameConfirmed)
{
    const fs::path path = EntryPath(_archivePath, name);
    _damaged.reset(new DamagedMember(path, _archive.GetCurrentLocalHeader(), Damage::Of(path, text), nameConfirmed));
}

void ZipMemberSource::FinishCurrentFile()
{
    _damaged.reset();
    if (!_currentFile)
        return;
    _currentFile->Finish();
    _currentFile.reset();
}

bool ZipMemberSource::PassOverLink(ZipEntryInfo& entry)
{
    std::string target;
    if (!ReadLinkTarget(entry, target))
        return false;
    const std::wstring path = ShownEntryPath(_archivePath, entry.Name());
    const ZipEntryOutcome outcome = entry.Finish();
    if (outcome.Failed())
    {
        KeepDamaged(entry.Name(), OutcomeText(outcome), entry.NameConfirmed());
        return true;
    }
    LOG_WARNING << L"Skipping zip entry \"" << path << L"\": it is a symbolic link to \""
                << misc::Utf8ToWide(target, misc::InvalidUtf8::Replace) << L"\".";
    return true;
}

SourceReaderInterface::FileInterface* ZipMemberSource::Next()
{
    FinishCurrentFile();
    for (ZipEntryInfo entry = NextEntry(); !entry.Empty() || _damaged; entry = NextEntry())
    {
        if (_damaged)
            return _damaged.get();
        // As between entries above.
        boost::this_thread::interruption_point();
        // A folder's data is never read.
        if (IsFolderName(entry.Name()))
        {
            entry.Release();
            continue;
        }
        if (entry.IsSymbolicLink() && PassOverLink(entry))
        {
            if (_damaged)
                return _damaged.get();
            continue;
        }
        _currentFile.reset(
            new File(std::move(entry), _archive, _archivePath, _insideCompression, _archive.GetCurrentLocalHeader()));
        return _currentFile.get();
    }
    return nullptr;
}
