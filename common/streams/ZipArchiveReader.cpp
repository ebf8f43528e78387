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

#include "common/parsers/CurrentDateCache.h"
#include "common/streams/CachingDevice.h"
#include "common/streams/DeviceErrorText.h"
#include "common/streams/FileDescriptorSource.h"
#include "common/streams/SeekableSource.h"
#include "common/streams/StructureBudget.h"
#include "common/utils/Logger.h"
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

const uint64_t kMeasureChunk = 64 * 1024;
// A stream end: the stream runs on to the end of what the library sees.
const uint64_t kPastTheView = UINT64_MAX;

// The key of a stream end: its data start and whether it is bzip2 (the one
// other method measured beside deflate).
uint64_t StreamKey(uint64_t data, int32_t method)
{
    return data * 2 + (method == ZIP_CM_BZIP2 ? 1 : 0);
}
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

// Code page 437, the zip format's own, from 0x80 on.
const wchar_t kCodePage437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0};

const uint16_t kUtf8NameFlag = 0x0800;
} // namespace

std::wstring DecodeZipEntryName(const std::string& raw, bool utf8Flag)
{
    if (utf8Flag || misc::ValidUtf8Prefix(raw.data(), raw.size()) == raw.size())
        return misc::Utf8ToWide(raw, misc::InvalidUtf8::Replace);
    std::wstring name;
    name.reserve(raw.size());
    for (char c : raw)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        name.push_back(byte < 0x80 ? static_cast<wchar_t>(byte) : kCodePage437High[byte - 0x80]);
    }
    return name;
}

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
      _compressed(other._compressed)
{
    other._archive = nullptr;
    other._size = 0;
    _name.swap(other._name);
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
    const std::string failure = Finish();
    if (failure.empty())
        return;
    try
    {
        LOG_WARNING << misc::Utf8ToWide(failure, misc::InvalidUtf8::Replace) << L" Entry: \"" << _name << L"\"";
    }
    catch (...)
    {
    }
}

std::string ZipEntryInfo::Finish() noexcept
{
    if (!_archive)
        return std::string();
    ZipArchiveReader* archive = _archive;
    _archive = nullptr;
    // A record of an entry the listing has left behind has nothing open.
    if (!archive->IsCurrent(_index))
        return std::string();
    try
    {
        archive->CloseCurrentFile(false);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "Cannot close file in zip.";
    }
    return std::string();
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

namespace
{
// A set of ranks 0..n-1: a bit each, and above them one bit per word of the
// level below, so the next or the previous member is a few word steps away.
class RankSet
{
public:
    static constexpr uint64_t kNone = UINT64_MAX;

    void Reset(uint64_t n)
    {
        _levels.clear();
        do
        {
            n = (n + 63) / 64;
            _levels.emplace_back(n, 0);
        } while (n > 1);
    }
    void Clear()
    {
        for (std::vector<uint64_t>& level : _levels)
            std::fill(level.begin(), level.end(), 0);
    }
    void Insert(uint64_t rank)
    {
        for (std::vector<uint64_t>& level : _levels)
        {
            level[rank / 64] |= uint64_t(1) << (rank % 64);
            rank /= 64;
        }
    }
    bool Contains(uint64_t rank) const { return (_levels[0][rank / 64] >> (rank % 64)) & 1; }
    // The largest member below `rank`; kNone when there is none.
    uint64_t Below(uint64_t rank) const
    {
        for (size_t k = 0; k < _levels.size(); ++k, rank /= 64)
        {
            const uint64_t word = _levels[k][rank / 64] & ((uint64_t(1) << (rank % 64)) - 1);
            if (word == 0)
                continue;
            rank = rank / 64 * 64 + 63 - static_cast<uint64_t>(__builtin_clzll(word));
            while (k-- > 0)
                rank = rank * 64 + 63 - static_cast<uint64_t>(__builtin_clzll(_levels[k][rank]));
            return rank;
        }
        return kNone;
    }
    // The smallest member above `rank`; kNone when there is none.
    uint64_t Above(uint64_t rank) const
    {
        for (size_t k = 0; k < _levels.size(); ++k, rank /= 64)
        {
            const uint64_t word =
                rank % 64 == 63 ? 0 : _levels[k][rank / 64] & (~uint64_t(0) << (rank % 64 + 1));
            if (word == 0)
                continue;
            rank = rank / 64 * 64 + static_cast<uint64_t>(__builtin_ctzll(word));
            while (k-- > 0)
                rank = rank * 64 + static_cast<uint64_t>(__builtin_ctzll(_levels[k][rank]));
            return rank;
        }
        return kNone;
    }

private:
    std::vector<std::vector<uint64_t>> _levels;
};
} // namespace

// The entries ranked by the offset of their local header (entries that share
// one keep the directory's order), and by rank the span of each entry opened:
// from its local header to the end of its data. The end is the declared one
// until it is measured or cut back: then it is where the data really ends,
// or the next entry's local header. The spans of the entries opened never
// meet.
struct ZipArchiveReader::EntrySpans
{
    std::vector<uint32_t> byOffset; // directory indexes
    std::vector<uint32_t> rankOf;   // by directory index
    std::vector<uint64_t> end;
    std::vector<uint32_t> dataAt;   // where the data starts, from the local header
    std::vector<bool> measured;
    RankSet opened;
};

ZipArchiveReader::ZipArchiveReader(const boost::filesystem::path& path, RunAllowances& allowances)
    : _holder(new StreamHolder), _budget(allowances.structure), _nested(allowances.ForLayer(false))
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
    ObserveLibraryReads();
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
                                   bool insideCompression)
    : _holder(new StreamHolder), _budget(allowances.structure),
      _nested(allowances.ForLayer(insideCompression)), _entryOrder(order)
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
    ObserveLibraryReads();

    if (!FindEndRecord())
        throw ZipError(std::string("Cannot open zip file on given stream.") + kNoEndRecord);
    const uint64_t directory = _end.base + _end.directoryOffset;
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
    _spans.reset(new EntrySpans);
    EntrySpans& spans = *_spans;
    const std::vector<ZipDirectoryRecord>& records = _directory.records;
    spans.byOffset.resize(_entryCount);
    for (uint64_t i = 0; i < _entryCount; ++i)
        spans.byOffset[i] = static_cast<uint32_t>(i);
    std::stable_sort(spans.byOffset.begin(), spans.byOffset.end(),
                     [&](uint32_t a, uint32_t b) { return records[a].localHeader < records[b].localHeader; });
    spans.rankOf.resize(_entryCount);
    for (uint64_t rank = 0; rank < _entryCount; ++rank)
        spans.rankOf[spans.byOffset[rank]] = static_cast<uint32_t>(rank);
    spans.end.resize(_entryCount);
    spans.dataAt.resize(_entryCount);
    spans.measured.resize(_entryCount);
    spans.opened.Reset(_entryCount);
}

uint64_t ZipArchiveReader::IndexAt(uint64_t position) const
{
    return _entryOrder == ZipEntryOrder::Data ? _spans->byOffset[position] : position;
}

void ZipArchiveReader::ObserveLibraryReads()
{
    // What the library reads of an entry is fed to the entry's measure.
    _api->ObserveLibraryReads([this](uint64_t offset, const char* bytes, uint64_t count) {
        if (!_tap)
            return;
        _tap->Hold(offset, bytes, count);
        InflateAlongside();
    });
}

void ZipArchiveReader::InflateAlongside()
{
    // No further than the entry was delivered (and one step): no structure
    // work, whatever its data holds.
    _work.bytesInflatedAlongside += _tap->Inflate(_furthestDelivered + kMeasureChunk, nullptr);
    if (_tap->GetState() == ZipStreamMeasure::State::Running)
        return;
    _streamEnds[StreamKey(_tap->Data(), _tap->Method())] = _tap->End();
    _tap.reset();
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
    if (_file)
        zip_fclose(_file);
    _file = nullptr;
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
        // A record the library refuses ends the listing there: the largest
        // number of leading records it accepts.
        uint64_t good = 0, bad = count;
        while (bad - good > 1)
        {
            uint64_t middle = good + (bad - good) / 2;
            if (zip_t* probe = tryOpen(middle))
            {
                zip_discard(probe);
                good = middle;
            }
            else
                bad = middle;
        }
        handle = tryOpen(good);
    }
    _handle = handle;
    return handle != nullptr;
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
    if (_file)
        CloseCurrentFile(false);
    if (_entryCount == 0)
    {
        const std::string damage = GetDirectoryDamage();
        _damageReported = true;
        throw ZipError("Cannot seek to first file in zip." + (damage.empty() ? "" : " " + damage));
    }
    _spans->opened.Clear(); // a new pass over the entries
    _tap.reset();
    _position = 0;
    _index = IndexAt(0);
    return ReadCurrentFileInfo();
}

ZipEntryInfo ZipArchiveReader::GoToNextFile()
{
    if (_file)
        CloseCurrentFile(false);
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
    if (record.repaired && !_directory.RepairOf(_index)->damage.empty())
        throw ZipEntryError("Cannot open file in zip.", info._name, _directory.RepairOf(_index)->damage, true);
    info._size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    info._time = DosTimeToUtc(record.dosDate, record.dosTime);
    info._link = record.IsSymbolicLink();
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        throw ZipEntryError("Cannot open file in zip.", info._name, "the entry is encrypted");
    if ((st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0))
        throw ZipEntryError("Cannot open file in zip.", info._name,
                            "compression method " + std::to_string(st.comp_method) + " is not supported");
    // The library does not look at the local header's signature.
    const uint64_t start = record.localHeader;
    ZipLocalHeader local;
    if (!_api->ReadLocalHeader(_end.base + start, local))
        throw ZipEntryError("Cannot open file in zip.", info._name, "the local header is damaged", true);
    // Entries that share their data (the overlapping zip bomb) are read once.
    EntrySpans& spans = *_spans;
    const uint64_t rank = spans.rankOf[_index];
    const uint64_t data = local.DataStart() - _end.base;
    const uint64_t compressed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    spans.dataAt[rank] = static_cast<uint32_t>(data - start);
    spans.end[rank] = compressed > UINT64_MAX - data ? UINT64_MAX : data + compressed;
    spans.measured[rank] = false;
    bool ownSize = false;
    const Overlap overlap = Overlaps(rank, ownSize);
    if (overlap != Overlap::None)
    {
        ++_overlapping;
        std::string reason = "its data overlaps an entry read before";
        if (overlap == Overlap::Unchecked || overlap == Overlap::OverBudget)
        {
            reason = ownSize ? "its declared size reaches into the data of an entry read before"
                             : "the declared size of the entry before it reaches into its data";
            reason += " and could not be checked";
            if (overlap == Overlap::OverBudget)
                reason += " within the run's structure budget";
        }
        throw ZipEntryError("Cannot open file in zip.", info._name, reason, overlap != Overlap::SameEntry);
    }
    _currentName = info._name;
    _currentSize = info._size;
    _currentCompressed = !(st.valid & ZIP_STAT_COMP_METHOD) || st.comp_method != ZIP_CM_STORE;
    info._compressed = _currentCompressed;
    _currentCrcKnown = (st.valid & ZIP_STAT_CRC) != 0;
    _currentCrc = st.crc;
    _furthestDelivered = 0;
    OpenCurrentFile();
    spans.opened.Insert(rank);
    TapWhenTheNextMayMeet(rank);
    info._archive = this;
    info._index = _index;
    return info;
}

bool ZipArchiveReader::MayMeetNext(uint64_t rank) const
{
    const EntrySpans& spans = *_spans;
    const std::vector<ZipDirectoryRecord>& records = _directory.records;
    const uint64_t start = records[spans.byOffset[rank]].localHeader;
    // The next local header by offset, among all records; the next entry's
    // data starts no sooner than behind its fixed part.
    for (uint64_t next = rank + 1; next < _entryCount; ++next)
    {
        const uint64_t nextStart = records[spans.byOffset[next]].localHeader;
        if (nextStart != start)
            return spans.end[rank] > nextStart + ZipLocalHeader::kFixedSize;
    }
    return false;
}

void ZipArchiveReader::TapWhenTheNextMayMeet(uint64_t rank)
{
    SettleTap();
    const ZipDirectoryRecord& record = _directory.records[_index];
    const uint64_t data = record.localHeader + _spans->dataAt[rank];
    // Reading may learn an end that a measure past the budget did not.
    const auto known = _streamEnds.find(StreamKey(data, record.method));
    if (MayMeetNext(rank) && (known == _streamEnds.end() || known->second == 0))
    {
        _tap = ZipStreamMeasure::Make(data, record.method);
        _tapRank = rank;
    }
}

void ZipArchiveReader::SettleTap()
{
    // In data order the entry after it has been opened or passed over: its
    // end is wanted no more. In the directory's, that entry may come later:
    // the measure goes on from where reading stopped, once.
    if (_tap && _entryOrder == ZipEntryOrder::Directory && _spans->opened.Contains(_tapRank) &&
        MayMeetNext(_tapRank))
        MeasureSpan(_tapRank);
    _tap.reset();
}

ZipArchiveReader::Overlap ZipArchiveReader::Meets(uint64_t earlier, uint64_t later)
{
    EntrySpans& spans = *_spans;
    const std::vector<ZipDirectoryRecord>& records = _directory.records;
    const uint64_t laterStart = records[spans.byOffset[later]].localHeader;
    const uint64_t laterData = laterStart + spans.dataAt[later];
    const uint64_t earlierData = records[spans.byOffset[earlier]].localHeader + spans.dataAt[earlier];
    uint64_t& end = spans.end[earlier];
    if (end <= laterStart)
        return Overlap::None;
    // Data that starts at one byte for both is shared, however long.
    if (earlierData == laterData && end > earlierData && spans.end[later] > laterData)
        return Overlap::Data;
    // Only a declared end that reaches the later entry's data can share it.
    if (end > laterData)
    {
        const Overlap unknown = MeasureSpan(earlier);
        if (unknown != Overlap::None)
            return unknown;
        if (end > laterData)
            return Overlap::Data;
    }
    // At most the later entry's local header: nothing of the data is shared,
    // and the earlier span ends where the later one starts.
    end = laterStart;
    return Overlap::None;
}

ZipArchiveReader::Overlap ZipArchiveReader::Overlaps(uint64_t rank, bool& ownSize)
{
    // The spans held never meet: only the neighbours can meet this one.
    const EntrySpans& spans = *_spans;
    const std::vector<ZipDirectoryRecord>& records = _directory.records;
    auto startOf = [&](uint64_t r) { return records[spans.byOffset[r]].localHeader; };
    const uint64_t start = startOf(rank);
    const uint64_t before = spans.opened.Below(rank);
    if (before != RankSet::kNone)
    {
        if (startOf(before) == start)
            return Overlap::SameEntry;
        ownSize = false;
        const Overlap overlap = Meets(before, rank);
        if (overlap != Overlap::None)
            return overlap;
    }
    const uint64_t after = spans.opened.Above(rank);
    if (after == RankSet::kNone)
        return Overlap::None;
    if (startOf(after) == start)
        return Overlap::SameEntry;
    ownSize = true;
    return Meets(rank, after);
}

ZipArchiveReader::Overlap ZipArchiveReader::MeasureSpan(uint64_t rank)
{
    EntrySpans& spans = *_spans;
    if (spans.measured[rank])
        return Overlap::None;
    const ZipDirectoryRecord& record = _directory.records[spans.byOffset[rank]];
    const uint64_t data = record.localHeader + spans.dataAt[rank];
    uint64_t& end = spans.end[rank];
    uint64_t measured = UINT64_MAX;
    if (record.method == ZIP_CM_STORE)
        measured = record.size > UINT64_MAX - data ? UINT64_MAX : data + record.size;
    else if (record.method == ZIP_CM_DEFLATE || record.method == ZIP_CM_BZIP2)
    {
        measured = StreamEnd(data, record.method);
        if (measured == 0)
            return Overlap::OverBudget;
    }
    else
        return Overlap::Unchecked;
    spans.measured[rank] = true;
    end = std::min(end, measured);
    return Overlap::None;
}

uint64_t ZipArchiveReader::StreamEnd(uint64_t data, int32_t method)
{
    const uint64_t key = StreamKey(data, method);
    auto found = _streamEnds.find(key);
    if (found != _streamEnds.end())
        return found->second;
    // What reading the entry learnt goes on from where it stopped.
    std::unique_ptr<ZipStreamMeasure> measure;
    if (_tap && _tap->Data() == data && _tap->Method() == method)
        measure = std::move(_tap);
    else
        measure = ZipStreamMeasure::Make(data, method);
    const uint64_t end = measure ? Measure(*measure) : 0;
    _streamEnds[key] = end;
    return end;
}

uint64_t ZipArchiveReader::Measure(ZipStreamMeasure& measure)
{
    StructureRead read(_budget);
    // First what reading the entry left held.
    _work.bytesInflatedToMeasure += measure.Inflate(UINT64_MAX, &_budget);
    std::vector<char> in(kMeasureChunk);
    while (measure.GetState() == ZipStreamMeasure::State::Running)
    {
        const uint64_t want = std::min<uint64_t>(in.size(), _budget.Remaining());
        if (want == 0)
            break;
        // A layer that would decompress again past the budget: no measure.
        uint64_t got = 0;
        if (!_budget.Attempt([&] { got = _api->ReadAt(measure.Next(), in.data(), want); }))
            break;
        // The stream runs on to the view's end, past any declared end.
        if (got == 0)
            return kPastTheView;
        _work.bytesReadToMeasure += got;
        _budget.Spend(got);
        measure.Hold(measure.Next(), in.data(), got);
        _work.bytesInflatedToMeasure += measure.Inflate(UINT64_MAX, &_budget);
    }
    const ZipStreamMeasure::State state = measure.GetState();
    return state == ZipStreamMeasure::State::Ended || state == ZipStreamMeasure::State::Failed ? measure.End() : 0;
}

void ZipArchiveReader::OpenCurrentFile()
{
    if (_file)
        CloseCurrentFile(false);
    _delivered = 0;
    _crc = crc32(0L, Z_NULL, 0);
    _checked = false;
    _checkCode = 0;
    _readFailed = false;
    _currentDamage.clear();
    _file = zip_fopen_index(_handle, _index, 0);
    ThrowIfInterrupted();
    if (!_file)
        throw ZipEntryError("Cannot open file in zip.", _currentName, zip_error_strerror(zip_get_error(_handle)));
}

void ZipArchiveReader::CheckAtEnd()
{
    // The library compares the CRC when a read meets the entry's end.
    unsigned char probe;
    if (zip_fread(_file, &probe, 1) < 0)
        _checkCode = zip_error_code_zip(zip_file_get_error(_file));
    // The library checks the CRC only where the data's own end is met; an
    // entry declared smaller than its data ends before that. The bytes
    // delivered are what the CRC must hold, as common zip readers check it.
    else if (_currentCrcKnown && _crc != _currentCrc)
        _checkCode = ZIP_ER_CRC;
    _checked = true;
    ThrowIfInterrupted();
}

int ZipArchiveReader::ReadCurrentFile(unsigned char* buffer, int length)
{
    if (!_file)
        throw ZipError("Cannot read from file in zip.");
    // The entry ends at its declared size, even where its compressed data
    // goes on (the library inflates to the data's own end).
    if (_delivered >= _currentSize || !_currentDamage.empty())
        return 0;
    length = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(length), _currentSize - _delivered));
    if (_currentCompressed && _nested.Counts())
        length = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(length), _nested.Room()));
    zip_int64_t got = zip_fread(_file, buffer, static_cast<zip_uint64_t>(length));
    ThrowIfInterrupted();
    if (got < 0)
    {
        _readFailed = true;
        throw ZipError("Cannot read from file in zip.");
    }
    if (_currentCompressed && got > 0)
    {
        const size_t fit = _nested.Charge(_delivered, reinterpret_cast<const char*>(buffer), static_cast<size_t>(got));
        if (fit < static_cast<size_t>(got))
            _currentDamage = _nested.ExceededText();
        got = static_cast<zip_int64_t>(fit);
    }
    _delivered += static_cast<uint64_t>(got);
    _work.bytesDelivered += static_cast<uint64_t>(got);
    if (_delivered > _furthestDelivered)
    {
        if (_currentCompressed)
            _nested.Grow(_delivered - _furthestDelivered);
        _furthestDelivered = _delivered;
        if (_tap)
            InflateAlongside();
    }
    _crc = crc32(_crc, buffer, static_cast<uInt>(got));
    if (got > 0 && _delivered >= _currentSize && !_checked)
        CheckAtEnd();
    return static_cast<int>(got);
}

void ZipArchiveReader::CloseCurrentFile()
{
    CloseCurrentFile(true);
}

void ZipArchiveReader::CloseCurrentFile(bool mayRead)
{
    if (!_file)
        return;
    if (mayRead && !_checked && _delivered >= _currentSize)
    {
        try
        {
            CheckAtEnd();
        }
        catch (...)
        {
            zip_fclose(_file);
            _file = nullptr;
            throw;
        }
    }
    int code = _checkCode;
    int closed = zip_fclose(_file);
    _file = nullptr;
    if (!_currentDamage.empty())
        throw ZipError(_currentDamage);
    if (code == 0)
        code = closed;
    if (code != 0)
        throw ZipError("Cannot close file in zip. Error: " + GetZipErrorMessage(GetZipResultCode(code)));
}

void ZipArchiveReader::ReopenCurrentFile()
{
    // A rewind is no close: a mismatch that the pass before found is found
    // again at the end of the next one.
    if (_file)
        zip_fclose(_file);
    _file = nullptr;
    ++_work.entryRestarts;
    OpenCurrentFile();
}
