#include "common/streams/ZipIStreamApi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <boost/thread/exceptions.hpp>
#include <zlib.h>

#include "common/streams/RunEnd.h"
#include "common/streams/StructureBudget.h"
#include "common/streams/ZipEntryName.h"
#include "common/utils/SaturatingSum.h"

namespace
{
const uint32_t kEndSignature = 0x06054b50;
const uint32_t kZip64EndSignature = 0x06064b50;
const uint32_t kZip64LocatorSignature = 0x07064b50;
const uint32_t kDirectorySignature = 0x02014b50;
const uint64_t kEndSize = 22;
const uint64_t kZip64EndSize = 56;
const uint64_t kLocatorSize = 20;
const uint64_t kDirectoryRecordSize = ZipDirectoryRecord::kFixedSize;
const uint64_t kMaxComment = 0xFFFF;
// How far from its end the zip library looks for end records: the longest
// comment, the end record and the zip64 locator.
const uint64_t kLibraryEndSearch = kMaxComment + 22 + 20;
const uint16_t kUtf8Flag = 0x0800;
const uint16_t kAesMethod = 99;
const uint16_t kAesExtraId = 0x9901;
// An extra field id the zip library gives no meaning to.
const uint16_t kOpaqueExtraId = 0xFFFF;

uint16_t Get16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Get32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Get64(const unsigned char* p)
{
    return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

void Put16(std::string& out, uint64_t v)
{
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void Put32(std::string& out, uint64_t v)
{
    Put16(out, v & 0xFFFF);
    Put16(out, (v >> 16) & 0xFFFF);
}

void Put64(std::string& out, uint64_t v)
{
    Put32(out, v & 0xFFFFFFFF);
    Put32(out, v >> 32);
}

// Text the zip library takes as flagged UTF-8: printable ASCII, tab and line
// ends, and well-formed multi-byte sequences.
bool LibraryTakesAsUtf8(const unsigned char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
    {
        unsigned char c = text[i];
        if ((c > 31 && c < 128) || c == '\r' || c == '\n' || c == '\t')
            continue;
        size_t more;
        if ((c & 0xE0) == 0xC0)
            more = 1;
        else if ((c & 0xF0) == 0xE0)
            more = 2;
        else if ((c & 0xF8) == 0xF0)
            more = 3;
        else
            return false;
        if (i + more >= length)
            return false;
        for (size_t k = 1; k <= more; ++k)
        {
            if ((text[i + k] & 0xC0) != 0x80)
                return false;
        }
        i += more;
    }
    return true;
}

// The extra fields as the zip library parses them, for a record of this
// method: each runs within their length, bytes too few for a field that are
// left over are zeros, and method 99 (AES) has a WinZip AES field of a
// version, vendor and strength it knows.
bool LibraryTakesExtra(const unsigned char* extra, uint64_t length, uint16_t method)
{
    uint64_t at = 0;
    while (at + 4 <= length)
    {
        const uint64_t next = at + 4 + Get16(extra + at + 2);
        if (next > length)
            return false;
        at = next;
    }
    if (std::any_of(extra + at, extra + length, [](unsigned char c) { return c != 0; }))
        return false;
    if (method != kAesMethod)
        return true;
    uint16_t size = 0;
    const unsigned char* aes = FindZipExtraField(extra, length, kAesExtraId, size);
    return aes && size >= 7 && (Get16(aes) == 1 || Get16(aes) == 2) && aes[2] == 'A' && aes[3] == 'E' &&
           aes[4] >= 1 && aes[4] <= 3;
}

const uint32_t kLocalSignature = 0x04034b50;
const uint32_t kDescriptorSignature = 0x08074b50;
const uint64_t kLocalHeaderSize = ZipLocalHeader::kFixedSize;
const uint16_t kPlaceholderSize = 24, kPlaceholderCompressed = 20, kPlaceholderOffset = 42;
} // namespace

const unsigned char* FindZipExtraField(const unsigned char* extra, uint64_t length, uint16_t id, uint16_t& size)
{
    for (uint64_t at = 0; at + 4 <= length;)
    {
        const uint16_t fieldId = Get16(extra + at);
        const uint16_t fieldSize = Get16(extra + at + 2);
        if (at + 4 + fieldSize > length)
            return nullptr;
        if (fieldId == id)
        {
            size = fieldSize;
            return extra + at + 4;
        }
        at += 4 + fieldSize;
    }
    return nullptr;
}

static_assert(sizeof(ZipDirectoryRecord) <= 40, "a directory record is kept per entry");

uint64_t DecodeZipDirectoryRecord(const unsigned char* p, uint64_t available, ZipDirectoryRecord& out,
                                  ZipDirectoryRaw& raw)
{
    if (available < kDirectoryRecordSize || Get32(p) != kDirectorySignature)
        return 0;
    out = ZipDirectoryRecord();
    raw = ZipDirectoryRaw();
    ZipDirectoryRecord& record = out;
    const uint16_t madeBy = Get16(p + 4);
    const uint16_t disk = Get16(p + 34);
    record.flags = Get16(p + 8);
    record.method = Get16(p + 10);
    record.dosTime = Get16(p + 12);
    record.dosDate = Get16(p + 14);
    raw.crc = Get32(p + 16);
    raw.compressed = Get32(p + kPlaceholderCompressed);
    raw.size = Get32(p + kPlaceholderSize);
    record.nameLength = Get16(p + 28);
    record.extraLength = Get16(p + 30);
    record.commentLength = Get16(p + 32);
    const uint32_t externalAttributes = Get32(p + 38);
    raw.localHeader = Get32(p + kPlaceholderOffset);
    record.link = (madeBy >> 8) == 3 && ((externalAttributes >> 16) & 0170000) == 0120000;
    if (available < record.Length())
        return record.Length();
    record.compressed = raw.compressed;
    record.size = raw.size;
    record.localHeader = raw.localHeader;
    // The zip64 data holds, in this order, each field that is a placeholder.
    uint16_t length = 0;
    const unsigned char* zip64 =
        FindZipExtraField(p + kDirectoryRecordSize + record.nameLength, record.extraLength, 1, length);
    uint64_t at = 0;
    for (uint64_t* field : {&record.size, &record.compressed, &record.localHeader})
    {
        if (*field != 0xFFFFFFFF)
            continue;
        if (zip64 && at + 8 <= length)
        {
            *field = Get64(zip64 + at);
            if (field == &record.localHeader)
                raw.zip64LocalHeaderAt = static_cast<uint32_t>(zip64 - p + at);
        }
        else
            raw.zip64Complete = false;
        at += 8;
    }
    const unsigned char* name = p + kDirectoryRecordSize;
    raw.nameCheck = static_cast<uint32_t>(crc32(0, name, record.nameLength));
    raw.nameKey = ZipEntryNameKey(ZipEntryNameMeant(std::string(reinterpret_cast<const char*>(name), record.nameLength),
                                                    (record.flags & kUtf8Flag) != 0, name + record.nameLength,
                                                    record.extraLength));
    record.refusedRecord = !LibraryTakesExtra(name + record.nameLength, record.extraLength, record.method);
    // Where a placeholder sends the library to the zip64 data, that data
    // must hold exactly the placeholders' values and, for a disk number of
    // 0xFFFF, a 4-byte disk (data that lacks a placeholder's value is
    // settled as a repair instead).
    if (at > 0 && zip64 && raw.zip64Complete && length != at + (disk == 0xFFFF ? 4 : 0))
        record.refusedRecord = true;
    if (record.flags & kUtf8Flag)
    {
        const unsigned char* comment = name + record.nameLength + record.extraLength;
        record.refusedName = !LibraryTakesAsUtf8(name, record.nameLength) ||
                             !LibraryTakesAsUtf8(comment, record.commentLength);
    }
    return record.Length();
}

const ZipRecordRepair* ZipDirectory::RepairOf(uint64_t index) const
{
    auto found = std::lower_bound(repairs.begin(), repairs.end(), index,
                                  [](const std::pair<uint64_t, ZipRecordRepair>& repair, uint64_t value) {
                                      return repair.first < value;
                                  });
    return found != repairs.end() && found->first == index ? &found->second : nullptr;
}

uint64_t ZipDirectory::RecordOffset(uint64_t index) const
{
    const uint64_t first = index - index % kCheckpointEvery;
    uint64_t at = checkpoints[first / kCheckpointEvery];
    for (uint64_t i = first; i < index; ++i)
        at += records[i].Length();
    return at;
}

ZipIStreamApi::ZipIStreamApi(std::istream& stream, uint64_t size, StructureBudget& budget)
    : _stream(stream), _size(size), _budget(budget), _cut(size)
{
    zip_error_init(&_error);
}

ZipIStreamApi::~ZipIStreamApi()
{
    zip_error_fini(&_error);
}

uint64_t ZipIStreamApi::ReadStream(uint64_t offset, char* buffer, uint64_t count)
{
    if (offset >= _size || count == 0)
        return 0;
    count = std::min(count, _size - offset);
    if (_streamPosition != static_cast<int64_t>(offset))
    {
        _streamPosition = -1;
        _stream.clear();
        _stream.seekg(static_cast<std::streamoff>(offset), std::ios_base::beg);
        if (_stream.fail() || _stream.bad())
            throw std::runtime_error("Failed to seek in zip archive stream.");
    }
    try
    {
        _stream.read(buffer, static_cast<std::streamsize>(count));
    }
    catch (...)
    {
        _streamPosition = -1;
        _stream.clear();
        throw;
    }
    uint64_t got = static_cast<uint64_t>(_stream.gcount());
    if (_stream.bad() || (_stream.fail() && !_stream.eof()))
        throw std::runtime_error("Failed to read from zip archive stream.");
    _stream.clear();
    _streamPosition = static_cast<int64_t>(offset + got);
    return got;
}

uint64_t ZipIStreamApi::ReadAt(uint64_t offset, char* buffer, uint64_t count)
{
    uint64_t done = 0;
    if (offset < _cut)
    {
        uint64_t part = std::min(count, _cut - offset);
        done = ReadStream(_base + offset, buffer, part);
        if (done < part)
            return done;
    }
    uint64_t viewSize = ViewSize();
    if (offset + done < viewSize && done < count)
    {
        uint64_t from = offset + done - _cut;
        uint64_t part = std::min<uint64_t>(count - done, _tail.size() - from);
        std::memcpy(buffer + done, _tail.data() + from, part);
        done += part;
    }
    // The patches lie in the order of their offsets, the later of two at
    // one offset winning.
    auto patch = std::lower_bound(_patches.begin(), _patches.end(), offset,
                                  [](const Patch& p, uint64_t value) { return p.offset < value; });
    for (; patch != _patches.end() && patch->offset < offset + done; ++patch)
        buffer[patch->offset - offset] = static_cast<char>(patch->value);
    // The records shown plain that end past the offset, back to back.
    auto plain = std::upper_bound(_plain.begin(), _plain.end(), offset,
                                  [](uint64_t value, const std::pair<uint64_t, ZipDirectoryRecord>& record) {
                                      return value < record.first + record.second.Length();
                                  });
    for (; plain != _plain.end() && plain->first < offset + done; ++plain)
    {
        _plainPatches.clear();
        PlainPatches(plain->first, plain->second, _plainPatches);
        for (const Patch& p : _plainPatches)
        {
            if (p.offset >= offset && p.offset < offset + done)
                buffer[p.offset - offset] = static_cast<char>(p.value);
        }
    }
    return done;
}

bool ZipIStreamApi::ReadZip64End(uint64_t locatorOffset, ZipEndRecord& out)
{
    unsigned char locator[kLocatorSize];
    if (ReadStream(locatorOffset, reinterpret_cast<char*>(locator), kLocatorSize) != kLocatorSize ||
        Get32(locator) != kZip64LocatorSignature)
        return false;
    uint64_t recorded = Get64(locator + 8);
    // The zip64 end record sits right before its locator; what is in front
    // of it, beyond the recorded offset, is data ahead of the archive.
    if (locatorOffset < kZip64EndSize)
        return false;
    uint64_t at = locatorOffset - kZip64EndSize;
    unsigned char record[kZip64EndSize];
    if (recorded > at ||
        ReadStream(at, reinterpret_cast<char*>(record), kZip64EndSize) != kZip64EndSize ||
        Get32(record) != kZip64EndSignature)
    {
        at = recorded;
        if (at >= locatorOffset ||
            ReadStream(at, reinterpret_cast<char*>(record), kZip64EndSize) != kZip64EndSize ||
            Get32(record) != kZip64EndSignature)
            return false;
    }
    out.directoryLimit = at;
    out.entries = Get64(record + 32);
    out.directorySize = Get64(record + 40);
    out.directoryOffset = Get64(record + 48);
    out.base = at - recorded;
    return true;
}

bool ZipIStreamApi::DirectoryFound(const ZipEndRecord& end)
{
    if (end.entries == 0 && end.directorySize == 0)
        return true;
    unsigned char signature[4];
    return ReadStream(end.base + end.directoryOffset, reinterpret_cast<char*>(signature), 4) == 4 &&
           Get32(signature) == kDirectorySignature;
}

bool ZipIStreamApi::ReadLocalHeader(uint64_t offset, ZipLocalHeader& out)
{
    unsigned char local[kLocalHeaderSize];
    if (ReadStream(offset, reinterpret_cast<char*>(local), kLocalHeaderSize) != kLocalHeaderSize ||
        Get32(local) != kLocalSignature)
        return false;
    ++_localHeadersRead;
    out = ZipLocalHeader();
    out.offset = offset;
    out.flags = Get16(local + 6);
    out.method = Get16(local + 8);
    out.crc = Get32(local + 14);
    out.rawCompressed = Get32(local + 18);
    out.rawSize = Get32(local + 22);
    out.compressed = out.rawCompressed;
    out.size = out.rawSize;
    out.nameLength = Get16(local + 26);
    out.extraLength = Get16(local + 28);
    if (out.rawCompressed == 0xFFFFFFFF || out.rawSize == 0xFFFFFFFF)
    {
        // A local header's zip64 data holds both sizes, the compressed second.
        std::string extra(out.extraLength, '\0');
        uint16_t length = 0;
        const unsigned char* data = nullptr;
        if (ReadStream(offset + kLocalHeaderSize + out.nameLength, &extra[0], out.extraLength) == out.extraLength)
            data = FindZipExtraField(reinterpret_cast<const unsigned char*>(extra.data()), out.extraLength, 1, length);
        if (data && length >= 16)
        {
            out.size = Get64(data);
            out.compressed = Get64(data + 8);
        }
        else
            out.sizesKnown = false;
    }
    return true;
}

bool ZipIStreamApi::InsideEntryData(uint64_t offset)
{
    for (uint64_t steps = 1; !_walkEnded && _walkAt < offset; ++steps)
    {
        // Called while the end record is looked for, never inside the zip
        // library: the run's end may be thrown here.
        if (steps % 4096 == 0)
            misc::ThrowAtRunEnd();
        ZipLocalHeader local;
        // A size that follows the data, or is not known, ends the walk.
        if (!ReadLocalHeader(_walkAt, local) || !local.sizesKnown ||
            (local.compressed == 0 && local.SizesFollowData()))
        {
            _walkEnded = true;
            break;
        }
        const uint64_t data = local.DataStart();
        const uint64_t compressed = local.compressed;
        _walked.emplace_back(data, misc::SaturatingSum(data, compressed));
        if (compressed > _size - std::min(data, _size))
        {
            _walkEnded = true; // its data runs past the stream's end
            break;
        }
        _walkAt = data + compressed;
        if (local.SizesFollowData())
        {
            unsigned char signature[4];
            const bool marked = ReadStream(_walkAt, reinterpret_cast<char*>(signature), 4) == 4 &&
                                Get32(signature) == kDescriptorSignature;
            _walkAt += marked ? 16 : 12;
        }
    }
    // The spans met start in increasing order and never meet.
    auto after = std::upper_bound(_walked.begin(), _walked.end(), offset,
                                  [](uint64_t value, const std::pair<uint64_t, uint64_t>& span) {
                                      return value < span.first;
                                  });
    return after != _walked.begin() && offset < std::prev(after)->second;
}

bool ZipIStreamApi::FindEndRecord(ZipEndRecord& out)
{
    if (_size < kEndSize)
        return false;
    const uint64_t span = std::min(_size, kEndSize + kMaxComment);
    const uint64_t tailStart = _size - span;
    std::string tail(span, '\0');
    if (ReadStream(tailStart, &tail[0], span) != span)
        return false;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(tail.data());
    bool cutFound = false;
    ZipEndRecord cutDirectory;
    for (uint64_t i = span - kEndSize + 1; i-- > 0;)
    {
        const unsigned char* p = bytes + i;
        if (Get32(p) != kEndSignature)
            continue;
        const uint64_t at = tailStart + i;
        ZipEndRecord candidate;
        // One whose directory could be looked at only by decompressing a
        // layer again, past the structure budget, is not taken.
        bool holds = false, cut = false;
        if (!_budget.Attempt([&] { holds = EndRecordHolds(at, p, candidate, cut); }))
            continue;
        if (holds)
        {
            out = candidate;
            return true;
        }
        if (cut && !cutFound)
        {
            cutFound = true;
            cutDirectory = candidate;
        }
    }
    if (cutFound)
        out = cutDirectory;
    return cutFound;
}

bool ZipIStreamApi::EndRecordHolds(uint64_t at, const unsigned char* p, ZipEndRecord& candidate, bool& cut)
{
    candidate.recordOffset = at;
    candidate.directoryLimit = at;
    candidate.entries = Get16(p + 10);
    candidate.directorySize = Get32(p + 12);
    candidate.directoryOffset = Get32(p + 16);
    candidate.commentLength = Get16(p + 20);
    candidate.commentHeld = std::min(candidate.commentLength, _size - at - kEndSize);
    bool zip64 = at >= kLocatorSize && ReadZip64End(at - kLocatorSize, candidate);
    if (!zip64)
    {
        uint64_t recordedEnd = candidate.directoryOffset + candidate.directorySize;
        if (recordedEnd > at)
        {
            // A directory that starts where it says and is cut by the
            // record: it ends there.
            candidate.base = 0;
            cut = candidate.directoryOffset < at && candidate.entries > 0 && DirectoryFound(candidate);
            return false;
        }
        candidate.base = at - recordedEnd;
    }
    if (candidate.base + candidate.directoryOffset + candidate.directorySize > candidate.directoryLimit)
        return false;
    // The end record of a zip stored in an entry of this one.
    if (candidate.base != 0 && InsideEntryData(at))
        return false;
    if (candidate.base != 0)
    {
        // Data ahead of the archive only when the directory is found there.
        unsigned char sig[4];
        if (candidate.entries == 0 ||
            ReadStream(candidate.base + candidate.directoryOffset, reinterpret_cast<char*>(sig), 4) != 4 ||
            Get32(sig) != kDirectorySignature)
            candidate.base = 0;
    }
    // A comment cut by the stream's end: the record is taken when its
    // directory is where it says.
    return candidate.commentHeld >= candidate.commentLength || DirectoryFound(candidate);
}

void ZipIStreamApi::ReadDirectory(const ZipEndRecord& end, ZipDirectory& out)
{
    out.records.clear();
    out.repairs.clear();
    out.nameChecks.clear();
    out.nameKeys.clear();
    out.checkpoints.clear();
    const uint64_t limit = end.directoryLimit;
    uint64_t at = end.base + end.directoryOffset;
    out.start = at;
    // As many as announced, when the directory's size can hold them (up to
    // 64 MiB of records: a directory larger than its records grows as read).
    const uint64_t mostReserved = (64 << 20) / sizeof(ZipDirectoryRecord);
    out.records.reserve(std::min({end.entries, end.directorySize / kDirectoryRecordSize, mostReserved}));
    out.nameChecks.reserve(out.records.capacity());
    out.nameKeys.reserve(out.records.capacity());
    // Read in large pieces: a directory can hold many thousand records.
    std::string window;
    uint64_t windowStart = at;
    auto bytesAt = [&](uint64_t offset, uint64_t length) -> const unsigned char* {
        if (offset < windowStart || offset + length > windowStart + window.size())
        {
            windowStart = offset;
            uint64_t want = std::min<uint64_t>(std::max<uint64_t>(length, 256 * 1024), limit - offset);
            window.assign(want, '\0');
            window.resize(ReadStream(offset, &window[0], want));
            if (window.size() < length)
                return nullptr;
        }
        return reinterpret_cast<const unsigned char*>(window.data()) + (offset - windowStart);
    };
    // Records past the number announced are read while the directory's
    // recorded size holds them. Entries are counted in 32 bits.
    const uint64_t recordedEnd = std::min(limit, end.base + end.directoryOffset + end.directorySize);
    const uint64_t archiveSize = _size - std::min(end.base, _size);
    for (uint64_t i = 0; (i < end.entries || at < recordedEnd) && i < UINT32_MAX; ++i)
    {
        if (at + kDirectoryRecordSize > limit)
            break;
        // Decoded from what the window holds, which is most often the whole
        // record; one that runs past the window is read again whole.
        ZipDirectoryRecord record;
        ZipDirectoryRaw raw;
        const unsigned char* bytes = bytesAt(at, kDirectoryRecordSize);
        const uint64_t held = bytes ? windowStart + window.size() - at : 0;
        const uint64_t length = bytes ? DecodeZipDirectoryRecord(bytes, held, record, raw) : 0;
        if (length == 0 || at + length > limit)
            break;
        if (length > held)
        {
            bytes = bytesAt(at, length);
            if (!bytes || DecodeZipDirectoryRecord(bytes, length, record, raw) != length)
                break;
        }
        if (!raw.zip64Complete)
        {
            record.repaired = true;
            out.repairs.emplace_back(out.records.size(), CheckPlaceholders(end, record, raw));
        }
        if (record.localHeader >= archiveSize && !(record.repaired && out.repairs.back().second.offsetUnknown))
        {
            if (!record.repaired)
                out.repairs.emplace_back(out.records.size(), ZipRecordRepair());
            record.repaired = true;
            std::vector<std::pair<uint32_t, uint32_t>>& fixes = out.repairs.back().second.fixes;
            if (raw.zip64LocalHeaderAt != 0)
                fixes.insert(fixes.end(), {{raw.zip64LocalHeaderAt, 0}, {raw.zip64LocalHeaderAt + 4, 0}});
            else
                fixes.emplace_back(kPlaceholderOffset, 0);
        }
        if (out.records.size() % ZipDirectory::kCheckpointEvery == 0)
            out.checkpoints.push_back(at);
        at += length;
        out.records.push_back(record);
        out.nameChecks.push_back(raw.nameCheck);
        out.nameKeys.push_back(raw.nameKey);
    }
}

ZipRecordRepair ZipIStreamApi::CheckPlaceholders(const ZipEndRecord& end, ZipDirectoryRecord& record,
                                                 const ZipDirectoryRaw& raw)
{
    const std::string what = "its directory record holds a size or offset of 0xFFFFFFFF without zip64 data";
    ZipRecordRepair repair;
    if (raw.localHeader == 0xFFFFFFFF)
    {
        repair.damage = what;
        repair.offsetUnknown = true;
        record.localHeader = 0;
        repair.fixes = {{kPlaceholderOffset, 0}, {kPlaceholderSize, 0}, {kPlaceholderCompressed, 0}};
        return repair;
    }
    ZipLocalHeader local;
    bool holds = false;
    // Past the structure budget the local header is not looked at.
    _budget.Attempt([&] {
        const auto givesSizes = [&](uint64_t base) {
            return record.localHeader < _size - std::min(base, _size) &&
                   ReadLocalHeader(base + record.localHeader, local) && !local.SizesFollowData() &&
                   local.rawCompressed != 0xFFFFFFFF && local.rawSize != 0xFFFFFFFF &&
                   local.method == record.method && local.crc == raw.crc;
        };
        holds = givesSizes(end.base) || (end.base != 0 && givesSizes(0));
    });
    if (!holds)
    {
        repair.damage = what + std::string(", and its local header does not give them");
        repair.fixes = {{kPlaceholderSize, 0}, {kPlaceholderCompressed, 0}};
        return repair;
    }
    record.size = local.rawSize;
    record.compressed = local.rawCompressed;
    repair.fixes = {{kPlaceholderCompressed, local.rawCompressed}, {kPlaceholderSize, local.rawSize}};
    return repair;
}

void ZipIStreamApi::PresentDirectory(const ZipEndRecord& end, const ZipDirectory& directory, uint64_t count)
{
    const std::vector<ZipDirectoryRecord>& records = directory.records;
    count = std::min<uint64_t>(count, records.size());
    _base = end.base;
    _patches.clear();
    _plain.clear();
    uint64_t at = directory.start - end.base; // of the record, in the view
    for (uint64_t i = 0; i < count; at += records[i].Length(), ++i)
    {
        if (records[i].refusedName)
            _patches.push_back({at + 9, static_cast<uint8_t>((records[i].flags & ~kUtf8Flag) >> 8)});
        if (records[i].repaired)
        {
            for (const std::pair<uint32_t, uint32_t>& fix : directory.RepairOf(i)->fixes)
                AddPatch(_patches, at + fix.first, fix.second, 4);
        }
        if (records[i].refusedRecord)
            _plain.emplace_back(at, records[i]);
    }
    std::stable_sort(_patches.begin(), _patches.end(),
                     [](const Patch& a, const Patch& b) { return a.offset < b.offset; });
    const uint64_t directorySize = at - (directory.start - end.base);
    _cut = at;
    // The library looks for end records in the view's last bytes and, where
    // it finds more than one (those of zips stored in the last entries),
    // reads the directory each names and every local header of each: zeros
    // between the directory and the end record leave it ours alone.
    _tail.assign(kLibraryEndSearch, '\0');
    const bool zip64 = count >= 0xFFFF || end.directoryOffset >= 0xFFFFFFFF || directorySize >= 0xFFFFFFFF;
    if (zip64)
    {
        Put32(_tail, kZip64EndSignature);
        Put64(_tail, kZip64EndSize - 12);
        Put16(_tail, 45);
        Put16(_tail, 45);
        Put32(_tail, 0);
        Put32(_tail, 0);
        Put64(_tail, count);
        Put64(_tail, count);
        Put64(_tail, directorySize);
        Put64(_tail, end.directoryOffset);
        Put32(_tail, kZip64LocatorSignature);
        Put32(_tail, 0);
        Put64(_tail, _cut + kLibraryEndSearch);
        Put32(_tail, 1);
    }
    Put32(_tail, kEndSignature);
    Put16(_tail, 0);
    Put16(_tail, 0);
    Put16(_tail, zip64 ? 0xFFFF : count);
    Put16(_tail, zip64 ? 0xFFFF : count);
    Put32(_tail, zip64 ? 0xFFFFFFFF : directorySize);
    Put32(_tail, zip64 ? 0xFFFFFFFF : end.directoryOffset);
    Put16(_tail, 0);
}

void ZipIStreamApi::AddPatch(std::vector<Patch>& into, uint64_t offset, uint32_t value, unsigned bytes)
{
    for (unsigned k = 0; k < bytes; ++k)
        into.push_back({offset + k, static_cast<uint8_t>((value >> (8 * k)) & 0xFF)});
}

void ZipIStreamApi::PlainPatches(uint64_t at, const ZipDirectoryRecord& record, std::vector<Patch>& into) const
{
    // Its own fields describe the entry: the library's view only has to
    // hold no field it refuses.
    const uint64_t archiveSize = _size - std::min(_base, _size);
    auto below32 = [](uint64_t value) { return static_cast<uint32_t>(value < 0xFFFFFFFF ? value : 0); };
    AddPatch(into, at + 8, record.flags & ~kUtf8Flag, 2);
    AddPatch(into, at + 10, 0, 2);
    AddPatch(into, at + kPlaceholderCompressed, below32(record.compressed), 4);
    AddPatch(into, at + kPlaceholderSize, below32(record.size), 4);
    AddPatch(into, at + 34, 0, 2); // the disk it starts on
    AddPatch(into, at + kPlaceholderOffset, below32(record.localHeader < archiveSize ? record.localHeader : 0), 4);
    if (record.extraLength >= 4)
    {
        const uint64_t extra = at + kDirectoryRecordSize + record.nameLength;
        AddPatch(into, extra, kOpaqueExtraId, 2);
        AddPatch(into, extra + 2, record.extraLength - 4, 2);
    }
    else if (record.extraLength > 0 && record.commentLength + record.extraLength <= 0xFFFF)
    {
        // Too short for a field: read as the start of the comment.
        AddPatch(into, at + 30, 0, 2);
        AddPatch(into, at + 32, record.commentLength + record.extraLength, 2);
    }
}

bool ZipIStreamApi::TakeInterruption()
{
    bool interrupted = _interrupted;
    _interrupted = false;
    return interrupted;
}

zip_source_t* ZipIStreamApi::MakeSource(zip_error_t* error)
{
    return zip_source_function_create(&ZipIStreamApi::Callback, this, error);
}

zip_int64_t ZipIStreamApi::Callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    ZipIStreamApi* self = static_cast<ZipIStreamApi*>(userdata);
    // Nothing may unwind through the zip library's C frames.
    try
    {
        return self->Command(data, length, command);
    }
    catch (const boost::thread_interrupted&)
    {
        self->_interrupted = true;
    }
    catch (...)
    {
        // The library fails the read it asked for.
    }
    self->_streamPosition = -1;
    zip_error_set(&self->_error, ZIP_ER_READ, EIO);
    return -1;
}

zip_int64_t ZipIStreamApi::Command(void* data, zip_uint64_t length, zip_source_cmd_t command)
{
    switch (command)
    {
    case ZIP_SOURCE_OPEN:
        _position = 0;
        return 0;
    case ZIP_SOURCE_READ:
    {
        uint64_t got = ReadAt(_position, static_cast<char*>(data), length);
        _position += got;
        return static_cast<zip_int64_t>(got);
    }
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
        return 0;
    case ZIP_SOURCE_STAT:
    {
        zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &_error);
        if (!st)
            return -1;
        zip_stat_init(st);
        st->size = ViewSize();
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&_error, data, length);
    case ZIP_SOURCE_SEEK:
    {
        zip_int64_t target = zip_source_seek_compute_offset(_position, ViewSize(), data, length, &_error);
        if (target < 0)
            return -1;
        _position = static_cast<uint64_t>(target);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(_position);
    case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0; // an empty stream is no archive
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_ACCEPT_EMPTY, -1);
    default:
        // Writing is not supported on a stream.
        zip_error_set(&_error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}
