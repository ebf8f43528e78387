// The zip library's view of an archive held in a std::istream: a seekable
// read-only zip source (zip_source_function) over the stream, and the reading
// of the end-of-central-directory record and the central directory that the
// layer does itself.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>

#include "common/streams/StructureBudget.h"

// Where the central directory lies, as the end record (or the zip64 end record
// it points to) records it.
struct ZipEndRecord
{
    uint64_t recordOffset = 0;    // position of the end record in the stream
    uint64_t directoryLimit = 0;  // where the directory must end: the zip64 end record, else the end record
    uint64_t entries = 0;         // total number of entries
    uint64_t directorySize = 0;
    uint64_t directoryOffset = 0; // as recorded
    uint64_t base = 0;            // bytes in front of the archive (self-extractors)
    uint64_t commentLength = 0;   // as recorded
    uint64_t commentHeld = 0;     // bytes of the comment the stream holds: fewer when it is cut
};

// One central directory record as the layer keeps it: what opening and
// describing its entry needs, in 40 bytes (a directory may hold hundreds of
// thousands).
struct ZipDirectoryRecord
{
    static constexpr uint64_t kFixedSize = 46;

    // With the zip64 data applied where the record holds 0xFFFFFFFF.
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t localHeader = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t dosTime = 0;
    uint16_t dosDate = 0;
    uint16_t nameLength = 0;
    uint16_t extraLength = 0;
    uint16_t commentLength = 0;
    bool link : 1;          // made on Unix with the mode of a symbolic link
    bool refusedName : 1;   // flagged UTF-8, but the zip library would refuse its text
    bool repaired : 1;      // has fixes or damage in its directory's side table
    // The zip library refuses the record as stored (an extra field it cannot
    // parse, method 99 without its AES field, ...): it is shown a plain
    // stored record in its place, and the layer describes the entry.
    bool refusedRecord : 1;

    ZipDirectoryRecord() : link(false), refusedName(false), repaired(false), refusedRecord(false) {}
    bool IsSymbolicLink() const { return link; }
    uint64_t Length() const { return kFixedSize + nameLength + extraLength + commentLength; }
};

// The record's fields as stored that only settling its placeholders needs.
struct ZipDirectoryRaw
{
    uint32_t crc = 0;
    uint32_t compressed = 0;
    uint32_t size = 0;
    uint32_t localHeader = 0;
    // Every 0xFFFFFFFF field has its value in the zip64 data.
    bool zip64Complete = true;
    // Where in the record the zip64 data holds the local header's offset; 0
    // when it does not.
    uint32_t zip64LocalHeaderAt = 0;
    // The CRC-32 of the name's bytes as stored.
    uint32_t nameCheck = 0;
    // The name the record means, its Unicode path field applied
    // (ZipEntryNameKey of ZipEntryNameMeant).
    uint32_t nameKey = 0;
};

// Decodes the directory record at `bytes` (its signature first), of which
// `available` bytes are there, and returns its whole length: 0 when they
// hold no record's fixed part. Only a length within `available` means the
// record was decoded whole. A record the zip library would refuse (extra
// fields it cannot parse, method 99 without its AES field, zip64 data of
// another length than its placeholders and disk number need) is marked
// refusedRecord.
uint64_t DecodeZipDirectoryRecord(const unsigned char* bytes, uint64_t available, ZipDirectoryRecord& out,
                                  ZipDirectoryRaw& raw);

// What the few records that need it have beside their record: fields the
// library is shown changed, and why the entry cannot be read.
struct ZipRecordRepair
{
    // Record fields (offset in the record, 32-bit value) the library sees
    // changed: a size of 0xFFFFFFFF without zip64 data, taken from the local
    // header where that holds; a local header's offset past the archive, 0.
    std::vector<std::pair<uint32_t, uint32_t>> fixes;
    // What is out of range in its record ("" when nothing is): its sizes
    // (which the local header does not make up for), or its local header's
    // offset, which alone keeps the entry from being read.
    std::string damage;
    bool offsetUnknown = false;
};

// The central directory as read: its records, in order and back to back
// from `start`, and the repairs of those marked repaired.
struct ZipDirectory
{
    uint64_t start = 0; // in the stream
    std::vector<ZipDirectoryRecord> records;
    std::vector<std::pair<uint64_t, ZipRecordRepair>> repairs; // by record index, in order
    std::vector<uint32_t> nameChecks;                          // ZipDirectoryRaw::nameCheck, by record index
    std::vector<uint32_t> nameKeys;                            // ZipDirectoryRaw::nameKey, by record index
    static constexpr uint64_t kCheckpointEvery = 256;
    std::vector<uint64_t> checkpoints; // where every kCheckpointEvery-th record starts, in the stream

    // The repair of the record at `index`; null when it has none.
    const ZipRecordRepair* RepairOf(uint64_t index) const;
    // Where the record at `index` starts in the stream.
    uint64_t RecordOffset(uint64_t index) const;
};

// One local header as the layer decodes it.
struct ZipLocalHeader
{
    static constexpr uint64_t kFixedSize = 30;

    uint64_t offset = 0;      // in the stream
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;  // zip64 data applied where the header holds 0xFFFFFFFF
    uint64_t size = 0;        // likewise
    bool sizesKnown = true;   // false: a placeholder without zip64 data to replace it
    uint64_t nameLength = 0;
    uint64_t extraLength = 0;
    uint32_t rawCompressed = 0; // the 32-bit fields as stored
    uint32_t rawSize = 0;
    uint64_t DataStart() const { return offset + kFixedSize + nameLength + extraLength; }
    bool SizesFollowData() const { return (flags & 0x0008) != 0; }
};

// The extra field `id` in a run of extra fields: its bytes and their count;
// nullptr when there is none or the fields run past their length.
const unsigned char* FindZipExtraField(const unsigned char* extra, uint64_t length, uint16_t id, uint16_t& size);

class ZipIStreamApi
{
public:
    // Borrows the stream, which must hold the archive from offset 0 on and
    // outlive this object, and the run's structure budget, which pays for
    // checking end records and local headers behind a layer that cannot
    // seek. Reads nothing.
    ZipIStreamApi(std::istream& stream, uint64_t size, StructureBudget& budget);
    ~ZipIStreamApi();
    ZipIStreamApi(const ZipIStreamApi&) = delete;
    ZipIStreamApi& operator=(const ZipIStreamApi&) = delete;

    // The last end record in the stream whose directory lies before it;
    // false when there is none. One whose comment runs past the stream's end
    // is taken when its directory is found where it points; one that lies
    // inside the data of an entry in front of it (a stored zip in a zip) is
    // never taken. Where none holds, the last one whose directory starts
    // where it says but is cut short by the record itself is taken, the
    // directory ending there.
    bool FindEndRecord(ZipEndRecord& out);
    // Reads the directory records front to back, the number the end record
    // announces and any more that its recorded size holds, and stops at the
    // first one that is not whole; what was read goes to `out`. A record
    // whose local header's offset lies past the archive keeps it, but shows
    // the library 0 there (which it never reads when opening), as the library
    // refuses the whole archive for an offset of 2^63 or more.
    void ReadDirectory(const ZipEndRecord& end, ZipDirectory& out);
    // From now on the zip library sees the stream up to the end of the first
    // `count` directory records, followed by 64 KiB of zeros and an end
    // record of its own for them (so no end record of a zip stored in the
    // last entry is in reach of the library's search). Name flags that the
    // library would refuse are cleared in its view, and each record marked
    // refusedRecord is shown as a stored record without extra fields or
    // placeholders.
    void PresentDirectory(const ZipEndRecord& end, const ZipDirectory& directory, uint64_t count);

    // A new zip source over this object (the object stays owned by its
    // creator and must outlive the source). Null with `error` set on failure.
    zip_source_t* MakeSource(zip_error_t* error);

    // True once a read of the stream was interrupted inside the zip library;
    // cleared by the call.
    bool TakeInterruption();

    // Bytes of the stream at an offset of it, as it holds them; short only
    // at its end. Stream failures throw.
    uint64_t ReadStream(uint64_t offset, char* buffer, uint64_t count);
    // Decodes the local header at an offset of the stream; false when no
    // whole local header is there.
    bool ReadLocalHeader(uint64_t offset, ZipLocalHeader& out);
    // The stream's length in bytes.
    uint64_t Size() const { return _size; }
    // Local headers decoded so far, by any caller.
    uint64_t LocalHeadersRead() const { return _localHeadersRead; }

private:
    struct Patch
    {
        uint64_t offset; // in the view
        uint8_t value;
    };

    static zip_int64_t Callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command);
    zip_int64_t Command(void* data, zip_uint64_t length, zip_source_cmd_t command);
    // Bytes of the library's view at an offset of it; short only at its end.
    uint64_t ReadAt(uint64_t offset, char* buffer, uint64_t count);
    bool ReadZip64End(uint64_t locatorOffset, ZipEndRecord& out);
    // Whether the end record whose bytes `p` are, at offset `at`, is the
    // archive's; decodes it into `candidate`. `cut`: it is not, but its
    // directory starts where it says and runs past the record.
    bool EndRecordHolds(uint64_t at, const unsigned char* p, ZipEndRecord& candidate, bool& cut);
    // A directory record starts where the end record puts the directory
    // (or the end record announces an empty one).
    bool DirectoryFound(const ZipEndRecord& end);
    // The offset lies inside the data of an entry whose local header is met
    // walking the local headers from the stream's start. The walk is made
    // once, as far as the furthest offset asked for: its spans are kept.
    bool InsideEntryData(uint64_t offset);
    // Settles a record's 0xFFFFFFFF fields that its zip64 data does not
    // give: from the local header (counted from the zip's start, else from
    // the stream's), else the repair says the entry is damaged.
    ZipRecordRepair CheckPlaceholders(const ZipEndRecord& end, ZipDirectoryRecord& record, const ZipDirectoryRaw& raw);
    uint64_t ViewSize() const { return _cut + _tail.size(); }
    // Adds the patches that show `bytes` bytes (1 to 4) of `value` at an
    // offset of the view.
    static void AddPatch(std::vector<Patch>& into, uint64_t offset, uint32_t value, unsigned bytes);
    // The patches that show the library the record at an offset of its view
    // as a stored record that it accepts: no extra fields (they become one
    // of no kind it knows), no placeholders, no name flag.
    void PlainPatches(uint64_t at, const ZipDirectoryRecord& record, std::vector<Patch>& into) const;

    std::istream& _stream;
    uint64_t _size;
    StructureBudget& _budget;
    int64_t _streamPosition = -1; // where the stream stands; -1 when not known
    // The library's view: the stream from _base to _cut, then _tail, with
    // _patches applied (kept in the order of their offsets).
    uint64_t _base = 0;
    uint64_t _cut;
    std::string _tail;
    std::vector<Patch> _patches;
    // The records shown plain (refusedRecord), by offset in the view: their
    // patches are made as a read meets them.
    std::vector<std::pair<uint64_t, ZipDirectoryRecord>> _plain;
    std::vector<Patch> _plainPatches; // scratch
    uint64_t _position = 0; // the library's read position in the view
    zip_error_t _error;
    bool _interrupted = false;
    uint64_t _localHeadersRead = 0;
    // The walk of the local headers from offset 0: the data span [start, end)
    // of each header met, in order, and where the walk stands.
    std::vector<std::pair<uint64_t, uint64_t>> _walked;
    uint64_t _walkAt = 0;
    bool _walkEnded = false;
};
