#include "common/streams/ZipArchiveReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/iostreams/stream.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <zlib.h>

#include "common/utils/CurrentDateCache.h"
#include "common/streams/CachingDevice.h"
#include "common/streams/DeviceErrorText.h"
#include "common/streams/FileDescriptorSource.h"
#include "common/streams/RunEnd.h"
#include "common/streams/SeekableSource.h"
#include "common/streams/StructureBudget.h"
#include "common/utils/Logger.h"
#include "common/utils/SaturatingSum.h"
#include "common/utils/TextUtils.h"

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace
{
const uint64_t MiB = 1024 * 1024;
const uint64_t kHeadBlock = MiB;
const uint64_t kTailBlock = 8 * MiB;

// The result codes whose texts GetZipErrorMessage knows.
const int kErrno = -1;
const int kEndOfList = -100;
const int kParamError = -102;
const int kBadZipFile = -103;
const int kInternalError = -104;
const int kCrcError = -105;
} // namespace

int GetZipResultCode(int libzipError)
{
    switch (libzipError)
    {
    case ZIP_ER_OK:
        return 0;
    case ZIP_ER_CRC:
        return kCrcError;
    case ZIP_ER_INVAL:
        return kParamError;
    case ZIP_ER_INTERNAL:
        return kInternalError;
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA:
        return kBadZipFile;
    default:
        return kErrno;
    }
}

namespace
{

// " Error: " and why the library refused the archive: the system's text for
// a system error, else the library's own; "" when it said nothing.
std::string SystemErrorSuffix(const zip_error_t& error)
{
    int code = zip_error_system_type(&error) == ZIP_ET_SYS ? zip_error_code_system(&error) : 0;
    if (code != 0)
        return " Error: " + misc::SystemErrorText(code);
    if (zip_error_code_zip(&error) == ZIP_ER_OK)
        return std::string();
    zip_error_t copy;
    zip_error_init_with_code(&copy, zip_error_code_zip(&error));
    const std::string text = zip_error_strerror(&copy);
    zip_error_fini(&copy);
    return " Error: " + text + ".";
}

const char* const kNoEndRecord = " Error: no end of central directory record in its last 65,557 bytes.";

// The entry's DOS date and time in UTC; not-a-date-time when the stored
// date or time is none (day 0, month 0 or 13, hour 25, February 30, ...).
// 1980-01-01 00:00:00, the earliest DOS time, stays as it is, so that a
// missing time can be recognised.
pt::ptime DosTimeToUtc(uint16_t dosDate, uint16_t dosTime)
{
    const unsigned day = dosDate & 0x1F, month = (dosDate >> 5) & 0x0F, year = 1980 + (dosDate >> 9);
    const unsigned hours = dosTime >> 11, minutes = (dosTime >> 5) & 0x3F, seconds = (dosTime & 0x1F) * 2;
    if (month < 1 || month > 12 || day < 1 || day > gr::gregorian_calendar::end_of_month_day(year, month) ||
        hours > 23 || minutes > 59 || seconds > 59)
        return pt::ptime();
    pt::ptime time(gr::date(static_cast<unsigned short>(year), static_cast<unsigned short>(month),
                            static_cast<unsigned short>(day)),
                   pt::hours(hours) + pt::minutes(minutes) + pt::seconds(seconds));
    static const pt::ptime earliest(gr::date(1980, 1, 1));
    if (time == earliest)
        return time;
    return CurrentDateCache::LocalToUtc(time);
}

const uint16_t kUtf8NameFlag = 0x0800;
const uint16_t kEncryptedFlag = 0x0001;

const uint32_t kLocalSignature = 0x04034b50;

uint16_t Get16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Get32(const unsigned char* p)
{
    return static_cast<uint32_t>(Get16(p)) | (static_cast<uint32_t>(Get16(p + 2)) << 16);
}

uint32_t Crc32(const std::string& bytes)
{
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The method the entry's data is read with: its local header's, which the
// data was written with, whatever the directory says; but where that is one
// not read here and the directory's is, the directory's, its check value
// deciding (the local header's field is the damaged one). An entry whose
// local header says it is encrypted keeps its own.
uint16_t MethodOf(const ZipLocalHeader& local, const ZipDirectoryRecord& record)
{
    if (ZipEntryStream::Supports(local.method) || !ZipEntryStream::Supports(record.method) ||
        (local.flags & kEncryptedFlag) != 0)
        return local.method;
    return record.method;
}
} // namespace

std::string GetZipErrorMessage(int code)
{
    switch (code)
    {
    case 0:
        return "no error";
    case kErrno:
        return "zip error code -1";
    case kEndOfList:
        return "end of list";
    case kParamError:
        return "invalid argument";
    case kBadZipFile:
        return "bad zip file";
    case kInternalError:
        return "internal error";
    case kCrcError:
        return "crc error";
    default:
        return "unknown error";
    }
}

// ZipEntryInfo

ZipEntryInfo::ZipEntryInfo(ZipEntryInfo&& other) noexcept
    : _archive(other._archive), _index(other._index), _size(other._size), _time(other._time), _link(other._link),
      _compressed(other._compressed), _nameConfirmed(other._nameConfirmed)
{
    other._archive = nullptr;
    other._size = 0;
    _name.swap(other._name);
    _nameMismatch.swap(other._nameMismatch);
    _localName.swap(other._localName);
}

ZipEntryInfo& ZipEntryInfo::operator=(ZipEntryInfo&& other) noexcept
{
    if (this != &other)
    {
        Release();
        _archive = other._archive;
        _index = other._index;
        _size = other._size;
        other._archive = nullptr;
        other._size = 0;
        _name.swap(other._name);
        _time = other._time;
        _link = other._link;
        _compressed = other._compressed;
        _nameConfirmed = other._nameConfirmed;
        _nameMismatch.swap(other._nameMismatch);
        _localName.swap(other._localName);
    }
    return *this;
}

ZipEntryInfo::~ZipEntryInfo()
{
    Release();
}

int ZipEntryInfo::Read(unsigned char* buffer, int length)
{
    if (!_archive)
        return 0;
    if (!_archive->IsCurrent(_index))
        throw ZipError("Cannot read from file in zip.");
    return _archive->ReadCurrentFile(buffer, length);
}

void ZipEntryInfo::Reopen()
{
    if (!_archive)
        return;
    if (!_archive->IsCurrent(_index))
        throw ZipError("Cannot open file in zip.");
    _archive->ReopenCurrentFile();
}

uint64_t ZipEntryInfo::Delivered() const
{
    return _archive && _archive->IsCurrent(_index) ? _archive->DeliveredOfCurrent() : 0;
}

void ZipEntryInfo::Release() noexcept
{
    const ZipEntryOutcome outcome = Finish();
    if (!outcome.Failed())
        return;
    try
    {
        LOG_TRACE << misc::Utf8ToWide(outcome.text, misc::InvalidUtf8::Replace) << L" Entry: \"" << _name << L"\"";
    }
    catch (...)
    {
    }
}

ZipEntryOutcome ZipEntryInfo::Finish() noexcept
{
    if (!_archive)
        return ZipEntryOutcome();
    ZipArchiveReader* archive = _archive;
    _archive = nullptr;
    // A record of an entry the listing has left behind has nothing open.
    if (!archive->IsCurrent(_index))
        return ZipEntryOutcome();
    return archive->CloseCurrentFile();
}

// ZipArchiveReader

// The cache is shared with the archive's entries.
using CachedSource = SeekableSource<CachingDevice, std::shared_ptr<CachingDevice>>;

struct ZipArchiveReader::StreamHolder
{
    std::unique_ptr<std::istream> file;
    std::shared_ptr<CachingDevice> cache;
    std::unique_ptr<boost::iostreams::stream<CachedSource>> cached;
};

ZipArchiveReader::ZipArchiveReader(const boost::filesystem::path& path, RunAllowances& allowances)
    : _holder(new StreamHolder), _budget(allowances.structure), _layerBudgets(allowances.ForLayer(false, nullptr))
{
    const std::string text = path.string();
    _holder->file = misc::OpenFileByteStream(text, &allowances.source);
    if (!_holder->file)
    {
        int error = errno;
        throw ZipError("Cannot open file " + text + "." + (error != 0 ? " Error: " + misc::SystemErrorText(error) : ""));
    }
    std::istream& file = *_holder->file;
    file.seekg(0, std::ios_base::end);
    std::streamoff size = file.tellg();
    file.clear();
    if (size < 0)
        throw ZipError("Cannot open file " + text + ".");
    _api.reset(new ZipIStreamApi(file, static_cast<uint64_t>(size), _budget));
    zip_error_t error;
    zip_error_init(&error);
    const bool found = FindEndRecord();
    bool opened = found && OpenLibrary(error);
    std::string suffix = found ? SystemErrorSuffix(error) : kNoEndRecord;
    zip_error_fini(&error);
    if (!opened)
        throw ZipError("Cannot open file " + text + "." + suffix);
    zip_int64_t entries = zip_get_num_entries(_handle, 0);
    if (entries < 0)
    {
        Close();
        throw ZipError("Error on reading zip file: " + text);
    }
    _entryCount = static_cast<uint64_t>(entries);
    SetOrder();
}

ZipArchiveReader::ZipArchiveReader(std::istream& stream, RunAllowances& allowances, ZipEntryOrder order,
                                   const LayerBudgets& entryBudgets)
    : _holder(new StreamHolder), _budget(allowances.structure), _layerBudgets(entryBudgets), _entryOrder(order)
{
    _holder->cache = std::make_shared<CachingDevice>(stream, allowances.cache);
    CachingDevice& cache = *_holder->cache;
    cache.Cache(0, kHeadBlock, kHeadBlock);
    const uint64_t size = cache.Seek(0, std::ios_base::end);
    // The tail from the head's end on, at most its last 8 MiB (less when the
    // budget is short: the end record and directory come first).
    const std::vector<std::pair<uint64_t, uint64_t>> blocks = cache.Blocks();
    const uint64_t headEnd = blocks.empty() ? 0 : blocks.front().second;
    const uint64_t tail = cache.Grantable(kTailBlock);
    if (size > headEnd)
        cache.Cache(std::max(headEnd, size > tail ? size - tail : 0), size, tail);
    _holder->cached.reset(new boost::iostreams::stream<CachedSource>(CachedSource(_holder->cache)));
    // Errors of the outer stream reach the zip source whole.
    _holder->cached->exceptions(std::ios::badbit);
    _api.reset(new ZipIStreamApi(*_holder->cached, size, _budget));

    if (!FindEndRecord())
        throw ZipError(std::string("Cannot open zip file on given stream.") + kNoEndRecord);
    const uint64_t directory = DirectoryStart();
    if (directory + kTailBlock < size)
        cache.Cache(directory, directory + kTailBlock, kTailBlock);
    zip_error_t error;
    zip_error_init(&error);
    bool opened = OpenLibrary(error);
    std::string suffix = SystemErrorSuffix(error);
    zip_error_fini(&error);
    if (!opened)
        throw ZipError("Cannot open zip file on given stream." + suffix);
    zip_int64_t entries = zip_get_num_entries(_handle, 0);
    if (entries < 0)
    {
        Close();
        throw ZipError("Error on reading zip file from stream.");
    }
    _entryCount = static_cast<uint64_t>(entries);
    SetOrder();
}

void ZipArchiveReader::SetOrder()
{
    // The library lists no more entries than the directory holds records.
    _entryCount = std::min<uint64_t>(_entryCount, _directory.records.size());
    _localBase = _end.base;
    MakeSpans();
    FindLocalHeaders();
    if (_localBase != _end.base)
        MakeSpans();
}

void ZipArchiveReader::MakeSpans()
{
    std::vector<uint64_t> localHeaders(_entryCount);
    for (uint64_t i = 0; i < _entryCount; ++i)
        localHeaders[i] = _directory.records[i].localHeader;
    _spans.reset(new ZipEntrySpans(localHeaders, DirectoryStart() - _localBase, _end.recordOffset - _localBase));
}

void ZipArchiveReader::FindLocalHeaders()
{
    // Stray bytes in front of the directory put it past where its end
    // record says, while the local headers stay where they were: they are
    // looked for from the stream's start as well as from the zip's own.
    const uint64_t size = _api->Size();
    const uint64_t bases[] = {_end.base, 0};
    const size_t baseCount = _end.base != 0 ? 2 : 1;
    bool looked = false;
    size_t whole = baseCount; // the first base at which a local header is whole
    for (uint64_t rank = 0; rank < _entryCount; ++rank)
    {
        if (rank % 4096 == 4095)
            misc::ThrowAtRunEnd();
        const uint64_t index = _spans->IndexAt(rank);
        const ZipDirectoryRecord& record = _directory.records[index];
        if (record.repaired && _directory.RepairOf(index)->offsetUnknown)
            continue;
        for (size_t b = 0; b < baseCount; ++b)
        {
            if (record.localHeader >= size - std::min(bases[b], size))
                continue;
            const uint64_t at = bases[b] + record.localHeader;
            NameCheck check;
            // Past the structure budget nothing more is looked at: the
            // zip's own start stands, unless a header was found.
            if (!_budget.Attempt([&] { check = CheckName(index, at, nullptr); }))
            {
                _localBase = bases[whole < baseCount ? whole : 0];
                return;
            }
            looked = true;
            if (check.named)
            {
                _localBase = bases[b];
                return;
            }
            if (check.signature && b < whole)
                whole = b;
        }
    }
    if (whole < baseCount)
        _localBase = bases[whole];
    else if (looked)
        _localHeaderDamage = std::string("The central directory's offsets lead to no local header") +
                             (baseCount > 1 ? ", counted from the file's start or from the zip's own start." : ".");
}

uint64_t ZipArchiveReader::IndexAt(uint64_t position) const
{
    return _entryOrder == ZipEntryOrder::Data ? _spans->IndexAt(position) : position;
}

bool ZipArchiveReader::FindEndRecord()
{
    // A candidate whose directory only a layer restarted from its start
    // could show is checked while the structure budget lasts.
    StructureRead read(_budget);
    return _api->FindEndRecord(_end);
}

ZipReaderWork ZipArchiveReader::GetWork() const
{
    ZipReaderWork work = _work;
    work.localHeadersRead = _api ? _api->LocalHeadersRead() : 0;
    return work;
}

ZipArchiveReader::~ZipArchiveReader()
{
    Close();
}

void ZipArchiveReader::Close() noexcept
{
    // Neither closing an entry nor the archive reads the stream.
    _entry.reset();
    if (_handle)
        zip_discard(_handle);
    _handle = nullptr;
}

void ZipArchiveReader::ThrowIfInterrupted()
{
    if (_api && _api->TakeInterruption())
        throw boost::thread_interrupted();
}

bool ZipArchiveReader::OpenLibrary(zip_error_t& error)
{
    {
        // Local headers that records send it to are looked at while the
        // budget lasts; the directory itself is read as the archive is.
        StructureRead read(_budget);
        _api->ReadDirectory(_end, _directory);
    }
    auto tryOpen = [&](uint64_t count) -> zip_t* {
        _api->PresentDirectory(_end, _directory, count);
        zip_error_fini(&error);
        zip_error_init(&error);
        zip_source_t* source = _api->MakeSource(&error);
        if (!source)
            return nullptr;
        zip_t* handle = zip_open_from_source(source, ZIP_RDONLY, &error);
        if (!handle)
            zip_source_free(source);
        ThrowIfInterrupted();
        return handle;
    };
    const uint64_t count = _directory.records.size();
    zip_t* handle = tryOpen(count);
    if (!handle && count > 0)
    {
        const int code = zip_error_code_zip(&error);
        if (code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_MEMORY)
            return false;
        // A record the library refuses for a reason the directory's reading
        // does not foresee: the first is searched for once, and it and every
        // record after it are shown plain, the layer describing them, so
        // that however many there are each costs its own entry at most.
        const uint64_t first = FirstRefusedRecord(count, tryOpen);
        for (uint64_t i = first; i < count; ++i)
            _directory.records[i].refusedRecord = true;
        handle = tryOpen(count);
        // Refused even so: the listing ends there.
        if (!handle)
            handle = tryOpen(first);
    }
    _handle = handle;
    return handle != nullptr;
}

uint64_t ZipArchiveReader::FirstRefusedRecord(uint64_t count, const std::function<zip_t*(uint64_t)>& open)
{
    uint64_t good = 0, bad = count;
    while (bad - good > 1)
    {
        const uint64_t middle = good + (bad - good) / 2;
        if (zip_t* probe = open(middle))
        {
            zip_discard(probe);
            good = middle;
        }
        else
            bad = middle;
    }
    return good;
}

const CachingDevice* ZipArchiveReader::GetCache() const
{
    return _holder ? _holder->cache.get() : nullptr;
}

std::string ZipArchiveReader::GetDirectoryDamage() const
{
    if (_entryCount < _end.entries)
        return "The central directory breaks off after " + std::to_string(_entryCount) + " of its " +
               std::to_string(_end.entries) + " entries.";
    if (_entryCount > _end.entries)
        return "The central directory holds " + std::to_string(_entryCount) + " entries, more than the " +
               std::to_string(_end.entries) + " its end record announces.";
    return std::string();
}

std::string ZipArchiveReader::GetCommentDamage() const
{
    if (_end.commentHeld >= _end.commentLength)
        return std::string();
    return "The archive comment is cut: its end record gives " + std::to_string(_end.commentLength) +
           " bytes, " + std::to_string(_end.commentHeld) + " are there.";
}

ZipEntryInfo ZipArchiveReader::GoToFirstFile()
{
    if (_entry)
        CloseCurrentFile();
    if (_entryCount == 0)
    {
        const std::string damage = GetDirectoryDamage();
        _damageReported = true;
        throw ZipError("Cannot seek to first file in zip." + (damage.empty() ? "" : " " + damage));
    }
    if (!_localHeaderDamage.empty())
    {
        _damageReported = true;
        throw ZipError("Cannot seek to first file in zip. " + _localHeaderDamage);
    }
    _spans->NewPass();
    _position = 0;
    _index = IndexAt(0);
    return ReadCurrentFileInfo();
}

ZipEntryInfo ZipArchiveReader::GoToNextFile()
{
    if (_entry)
        CloseCurrentFile();
    if (_position + 1 >= _entryCount)
    {
        _position = _entryCount;
        _index = _entryCount;
        const std::string damage = GetDirectoryDamage();
        if (!damage.empty() && !_damageReported)
        {
            _damageReported = true;
            throw ZipError(damage);
        }
        return ZipEntryInfo();
    }
    ++_position;
    _index = IndexAt(_position);
    return ReadCurrentFileInfo();
}

ZipEntryInfo ZipArchiveReader::ReadCurrentFileInfo()
{
    ZipEntryInfo info;
    zip_stat_t st;
    zip_stat_init(&st);
    if (_index >= _entryCount || zip_stat_index(_handle, _index, ZIP_FL_ENC_RAW, &st) != 0 ||
        !(st.valid & ZIP_STAT_NAME))
        throw ZipEntryError("Cannot read file info in zip.", L"", "");
    const ZipDirectoryRecord& record = _directory.records[_index];
    info._name = DecodeZipEntryName(st.name, (record.flags & kUtf8NameFlag) != 0);
    // Sizes out of range are not needed to read the entry; its local
    // header's place is.
    if (record.repaired && _directory.RepairOf(_index)->offsetUnknown)
        throw ZipEntryError("Cannot open file in zip.", info._name, _directory.RepairOf(_index)->damage, true);
    info._size = record.refusedRecord ? record.size : (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    info._time = DosTimeToUtc(record.dosDate, record.dosTime);
    info._link = record.IsSymbolicLink();
    // The library does not look at the local header's signature.
    const LocalFound found = Locate(_index);
    // A record shown to the library plain is none to rely on.
    const bool confirmed = found.check.named && !record.refusedRecord;
    info._nameConfirmed = confirmed;
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        throw ZipEntryError("Cannot open file in zip.", info._name, "the entry is encrypted", false, confirmed);
    const ZipLocalHeader& local = found.local;
    const uint16_t method = found.read ? MethodOf(local, record) : record.method;
    const std::string namesDiffer = found.read ? NamesDiffer(found.check, info._name, info._localName) : std::string();
    // An entry left out on purpose is damage all the same where its names differ.
    if (!ZipEntryStream::Supports(method))
        throw ZipEntryError("Cannot open file in zip.", info._name,
                            "compression method " + std::to_string(method) + " is not supported" +
                                (namesDiffer.empty() ? "" : "; its file name differs from its local header's: " +
                                                                namesDiffer),
                            !namesDiffer.empty(), confirmed);
    if (!found.read)
        throw ZipEntryError("Cannot open file in zip.", info._name, "the local header is damaged", true, confirmed);
    // Entries that share one local header (the overlapping zip bomb) are
    // read once.
    if (_spans->HeaderRead(static_cast<uint32_t>(_index)))
    {
        ++_overlapping;
        throw ZipEntryError("Cannot open file in zip.", info._name, "its data overlaps an entry read before", false,
                            confirmed);
    }
    if (!namesDiffer.empty())
        info._nameMismatch = "File name in zip differs from its local header's. (" + namesDiffer + ")";
    info._compressed = method != ZIP_CM_STORE;
    ZipEntryStream::Layout layout = LayoutOf(local, found.base, method);
    layout.crcKnown = (st.valid & ZIP_STAT_CRC) != 0;
    layout.crc = st.crc;
    layout.checkSizes = layout.crcKnown && layout.storedSize != layout.otherStoredSize;
    _entry.reset(new ZipEntryStream(
        [this](uint64_t offset, char* buffer, uint64_t count) { return _api->ReadStream(offset, buffer, count); },
        std::move(layout), _layerBudgets));
    _spans->MarkRead(static_cast<uint32_t>(_index));
    info._archive = this;
    info._index = _index;
    return info;
}

ZipArchiveReader::NameCheck ZipArchiveReader::CheckName(uint64_t index, uint64_t at, const ZipLocalHeader* local)
{
    NameCheck check;
    const ZipDirectoryRecord& record = _directory.records[index];
    const uint64_t size = _api->Size();
    if (at >= size || size - at < ZipLocalHeader::kFixedSize)
        return check;
    uint16_t flags = 0;
    uint64_t nameLength = 0, extraLength = 0;
    if (local)
    {
        check.signature = true;
        flags = local->flags;
        nameLength = local->nameLength;
        extraLength = local->extraLength;
    }
    else
    {
        unsigned char fixed[ZipLocalHeader::kFixedSize];
        if (_api->ReadStream(at, reinterpret_cast<char*>(fixed), sizeof fixed) != sizeof fixed)
            return check;
        check.signature = Get32(fixed) == kLocalSignature;
        flags = Get16(fixed + 6);
        nameLength = Get16(fixed + 26);
        extraLength = Get16(fixed + 28);
    }
    const uint64_t room = size - at - ZipLocalHeader::kFixedSize;
    // Whether the name of `length` bytes there, and `extras` bytes of extra
    // fields after it, names the entry as the record does: stored alike, or
    // meaning the same.
    const auto names = [&](uint64_t length, uint64_t extras, std::wstring* meant) {
        std::string bytes(length + extras, '\0');
        if (_api->ReadStream(at + ZipLocalHeader::kFixedSize, &bytes[0], bytes.size()) != bytes.size())
            return false;
        const std::string name = bytes.substr(0, length);
        if (length == record.nameLength && Crc32(name) == _directory.nameChecks[index])
            return true;
        std::wstring own = ZipEntryNameMeant(name, (flags & kUtf8NameFlag) != 0,
                                             reinterpret_cast<const unsigned char*>(bytes.data()) + length, extras);
        const bool same = ZipEntryNameKey(own) == _directory.nameKeys[index];
        if (meant)
            *meant = std::move(own);
        return same;
    };
    // Its own lengths where its name and extra fields fit in the archive.
    const bool ownFit = nameLength + extraLength <= room;
    if (ownFit)
    {
        check.ownRead = true;
        check.named = names(nameLength, extraLength, &check.ownName);
        if (check.named)
            check.ownName.clear();
    }
    // A header whose signature or lengths are damaged: the name the record
    // gives, where its bytes stand.
    if (!check.named && (!check.signature || !ownFit) && (!ownFit || nameLength != record.nameLength) &&
        record.nameLength <= room)
        check.named = names(record.nameLength, 0, nullptr);
    return check;
}

ZipArchiveReader::LocalFound ZipArchiveReader::Locate(uint64_t index)
{
    const ZipDirectoryRecord& record = _directory.records[index];
    const uint64_t size = _api->Size();
    const uint64_t other = OtherBase();
    const auto headerAt = [&](uint64_t base, uint64_t& at) {
        at = base + record.localHeader;
        return record.localHeader < size - std::min(base, size);
    };
    LocalFound found;
    found.base = _localBase;
    uint64_t at = 0;
    if (headerAt(_localBase, at) && _api->ReadLocalHeader(at, found.local))
    {
        found.read = true;
        found.check = CheckName(index, at, &found.local);
        if (found.check.named || other == _localBase)
            return found;
    }
    // At the other base only a header that names the entry: one of another
    // entry may stand there.
    LocalFound there;
    if (other != _localBase && headerAt(other, at) && _api->ReadLocalHeader(at, there.local))
    {
        there.check = CheckName(index, at, &there.local);
        if (there.check.named)
        {
            there.read = true;
            there.base = other;
            return there;
        }
    }
    if (found.read)
        return found;
    // No whole local header: where the entry's name stands.
    for (uint64_t base : {_localBase, other})
    {
        if (!headerAt(base, at))
            continue;
        NameCheck check = CheckName(index, at, nullptr);
        if (check.named)
        {
            found.base = base;
            found.check = std::move(check);
            break;
        }
    }
    return found;
}

std::string ZipArchiveReader::NamesDiffer(const NameCheck& check, const std::wstring& name, std::wstring& localName)
{
    // A name cut by the archive's end leaves its data to be found wanting.
    if (check.named || !check.ownRead)
        return std::string();
    localName = check.ownName;
    // The directory's name as meant (the library may give another: a
    // record shown to it plain, a NUL), while the structure budget holds
    // its read.
    const ZipDirectoryRecord& record = _directory.records[_index];
    std::wstring directoryName = name;
    std::string stored(static_cast<size_t>(record.nameLength) + record.extraLength, '\0');
    const uint64_t at = _directory.RecordOffset(_index) + ZipDirectoryRecord::kFixedSize;
    _budget.Attempt([&] {
        if (_api->ReadStream(at, &stored[0], stored.size()) == stored.size())
            directoryName = ZipEntryNameMeant(stored.substr(0, record.nameLength), (record.flags & kUtf8NameFlag) != 0,
                                              reinterpret_cast<const unsigned char*>(stored.data()) + record.nameLength,
                                              record.extraLength);
    });
    auto shown = [](const std::wstring& text) { return misc::WideToUtf8(misc::BlankControlCharacters(text)); };
    return "directory: \"" + shown(directoryName) + "\", local header: \"" + shown(localName) + "\"";
}

ZipEntryStream::Layout ZipArchiveReader::LayoutOf(const ZipLocalHeader& local, uint64_t base, uint16_t method) const
{
    const ZipDirectoryRecord& record = _directory.records[_index];
    ZipEntryStream::Layout layout;
    layout.method = method;
    layout.data = local.DataStart();
    // The span counts from _localBase; a header found at the other base has
    // its span moved with it, within the directory and the archive.
    const uint64_t directory = DirectoryStart();
    uint64_t limit = misc::SaturatingSum(_spans->Limit(static_cast<uint32_t>(_index)), base);
    if (local.offset < directory)
        limit = std::min(limit, directory);
    layout.limit = std::min(limit, _end.recordOffset);
    // A stored entry's size as the local header gives it (unless it follows
    // the data), else as the directory does; a size of 0 is taken only when
    // both say so.
    const bool localSize = local.sizesKnown && !(local.SizesFollowData() && local.compressed == 0);
    layout.storedSize = localSize && local.compressed != 0 ? local.compressed : record.compressed;
    // Where the directory's size differs, the bytes decide (their check
    // value, which the caller adds).
    layout.otherStoredSize = record.compressed;
    const char* where = layout.limit == directory           ? "the central directory starts."
                        : layout.limit == _end.recordOffset ? "the archive ends."
                                                            : "the next entry's local header starts.";
    layout.overrun = "its data runs on past offset " + std::to_string(layout.limit - base) + ", where " + where;
    return layout;
}

int ZipArchiveReader::ReadCurrentFile(unsigned char* buffer, int length)
{
    if (!_entry)
        throw ZipError("Cannot read from file in zip.");
    if (length <= 0)
        return 0;
    const size_t got = _entry->Read(reinterpret_cast<char*>(buffer), static_cast<size_t>(length));
    _work.bytesDelivered += got;
    return static_cast<int>(got);
}

ZipEntryOutcome ZipArchiveReader::CloseCurrentFile() noexcept
{
    ZipEntryOutcome outcome;
    if (!_entry)
        return outcome;
    outcome.verdict = _entry->GetVerdict();
    outcome.text = _entry->VerdictText();
    _entry.reset();
    return outcome;
}

void ZipArchiveReader::ReopenCurrentFile()
{
    // A rewind is no close: a mismatch that the pass before found is found
    // again at the end of the next one.
    if (!_entry)
        throw ZipError("Cannot open file in zip.");
    ++_work.entryRestarts;
    _entry->Restart();
}
