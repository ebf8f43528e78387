// The importer's access to zip archives: opens an archive by path or inside a
// std::istream (read in place through the block read cache), walks its
// central directory entry by entry, describes each entry (UTF-8 name,
// uncompressed size, modification time) and reads the current entry's
// uncompressed bytes. The layer reads the structure itself: the end record,
// the central directory, the local headers and, where a declared size may
// make two entries' data meet, where an entry's compressed stream really
// ends. The zip library is shown the directory so read and decompresses the
// entries, through a zip source over the stream.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include "common/streams/NestedLayerMeter.h"
#include "common/streams/RunAllowances.h"
#include "common/streams/ZipIStreamApi.h"
#include "common/streams/ZipStreamMeasure.h"

class CachingDevice;

class ZipError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One entry cannot be described or opened (bad date, unsupported method,
// encryption, inconsistent local header); the archive's other entries can
// still be read.
class ZipEntryError : public ZipError
{
public:
    ZipEntryError(const std::string& what, const std::wstring& name, const std::string& reason, bool damage = false)
        : ZipError(what), _name(name), _reason(reason), _damage(damage)
    {
    }
    // The entry's name; empty when it could not be read.
    const std::wstring& Name() const { return _name; }
    // Why, in more words than what(); may be empty.
    const std::string& Reason() const { return _reason; }
    // The archive is damaged here; otherwise the entry is one the reader
    // leaves out on purpose (encrypted, an unsupported method, shared data).
    bool Damage() const { return _damage; }

private:
    std::wstring _name;
    std::string _reason;
    bool _damage;
};

// Texts of the result codes: 0 "no error", -1 "zip error code -1", -100 "end
// of list", -102 "invalid argument", -103 "bad zip file", -104 "internal
// error", -105 "crc error"; any other code "unknown error".
std::string GetZipErrorMessage(int code);
// An entry name as stored: UTF-8 when the entry is flagged so (bad bytes
// become U+FFFD) or when it is valid UTF-8, else code page 437.
std::wstring DecodeZipEntryName(const std::string& raw, bool utf8Flag);
// The result code above that stands for one of libzip's error codes.
int GetZipResultCode(int libzipError);

class ZipArchiveReader;

// The description of one entry. While attached (archive set) it stands for
// the archive's open current entry: releasing or destroying it closes that
// entry and never throws. Movable, not copyable.
class ZipEntryInfo
{
public:
    ZipEntryInfo() = default;
    ZipEntryInfo(ZipEntryInfo&& other) noexcept;
    ZipEntryInfo& operator=(ZipEntryInfo&& other) noexcept;
    ZipEntryInfo(const ZipEntryInfo&) = delete;
    ZipEntryInfo& operator=(const ZipEntryInfo&) = delete;
    ~ZipEntryInfo();

    // True for the record that ends the listing.
    bool Empty() const { return _archive == nullptr; }
    const std::wstring& Name() const { return _name; }
    uint64_t Size() const { return _size; }
    const boost::posix_time::ptime& ModificationTime() const { return _time; }
    // Made on Unix as a symbolic link: its data is the target's path.
    bool IsSymbolicLink() const { return _link; }
    // Its data is inflated (deflate, bzip2, ...), not stored.
    bool IsCompressed() const { return _compressed; }

    // ZipArchiveReader::ReadCurrentFile through the record; 0 when empty.
    int Read(unsigned char* buffer, int length);
    // ZipArchiveReader::ReopenCurrentFile through the record; nothing when empty.
    void Reopen();
    // Bytes delivered since the entry was last opened; 0 when empty.
    uint64_t Delivered() const;
    // Closes the entry (a failure is logged, never raised) and empties the record.
    void Release() noexcept;
    // Closes the entry and empties the record; the text of the failure that
    // closing found (a CRC that does not match the data read to its end),
    // else "". Never raises.
    std::string Finish() noexcept;
    // Forgets the archive without closing the entry.
    void Detach() { _archive = nullptr; }

private:
    friend class ZipArchiveReader;
    ZipArchiveReader* _archive = nullptr;
    uint64_t _index = 0;
    std::wstring _name;
    uint64_t _size = 0;
    boost::posix_time::ptime _time;
    bool _link = false;
    bool _compressed = false;
};

// The order in which the entries are listed: the central directory's, or
// that of their data in the archive (a layer that cannot seek back is then
// read once, front to back).
enum class ZipEntryOrder
{
    Directory,
    Data
};

class ZipArchiveReader
{
public:
    // Opens the archive file by path, its reads recorded in the run's source
    // ledger. Throws ZipError "Cannot open file <path>." (+ " Error:
    // <strerror>") or "Error on reading zip file: <path>". Work spent only on
    // structure comes out of the run's structure budget. The allowances are
    // borrowed and outlive the reader.
    ZipArchiveReader(const boost::filesystem::path& path, RunAllowances& allowances);
    // Opens the archive that is the content of the stream, which is borrowed
    // and must outlive the reader; its head, tail and directory are cached,
    // in blocks taken from the run's cache budget. Structure reads that would
    // make a layer under the stream inflate again from its start are made
    // only while the structure budget holds them. Inside another compressed
    // layer, what its compressed entries inflate counts against the run's
    // nested allowance, and an entry that meets its end ends there as damaged.
    // Throws ZipError "Cannot open zip file on given stream." (+ " Error: ..."),
    // "Error on getting central directory start in file." or "Error on reading
    // zip file from stream."; errors of the cache pass through.
    ZipArchiveReader(std::istream& stream, RunAllowances& allowances, ZipEntryOrder order = ZipEntryOrder::Directory,
                     bool insideCompression = false);
    ~ZipArchiveReader();
    ZipArchiveReader(const ZipArchiveReader&) = delete;
    ZipArchiveReader& operator=(const ZipArchiveReader&) = delete;

    // The first entry, opened. ZipError "Cannot seek to first file in zip." for
    // an archive without entries (followed by the text of GetDirectoryDamage
    // when its directory breaks off before the first); ZipEntryError when that
    // entry cannot be read.
    ZipEntryInfo GoToFirstFile();
    // The next entry, opened; the empty record at the end of the list. A
    // ZipEntryError for one entry leaves the listing able to go on. When the
    // directory breaks off, the listing ends once with ZipError of the text
    // of GetDirectoryDamage instead of the empty record (the entries listed
    // stay readable).
    ZipEntryInfo GoToNextFile();
    // Describes the current entry and opens it for reading.
    ZipEntryInfo ReadCurrentFileInfo();
    void OpenCurrentFile();
    // Uncompressed bytes of the current entry, never past its declared size; 0 at its end. ZipError
    // "Cannot read from file in zip." on a failure.
    int ReadCurrentFile(unsigned char* buffer, int length);
    // Closes the current entry; when it was read to its end its CRC is
    // checked: ZipError "Cannot close file in zip. Error: crc error". An
    // entry the nested allowance ended: ZipError of its text.
    void CloseCurrentFile();
    // The current entry's data ended early: a read failed, or the nested
    // allowance ended it.
    bool CurrentEndedAtDamage() const { return _file != nullptr && (_readFailed || !_currentDamage.empty()); }
    // Starts the current entry over; the check of the pass before is dropped.
    void ReopenCurrentFile();

    // Where the current entry's local header lies, from the archive's start
    // (bytes in front of it not counted); 0 without one.
    uint64_t GetCurrentLocalHeader() const
    {
        return _index < _directory.records.size() ? _directory.records[_index].localHeader : 0;
    }
    // Where the central directory starts, as its end record says.
    uint64_t GetCentralDirOffset() const { return _end.directoryOffset; }
    // Entries listed: those the directory holds up to its first unreadable record.
    uint64_t GetEntryCount() const { return _entryCount; }
    // Entries the end record announces.
    uint64_t GetRecordedEntryCount() const { return _end.entries; }
    // "The central directory breaks off after N of its M entries." when it
    // lists fewer entries than its end record announces, "The central
    // directory holds N entries, more than the M its end record announces."
    // when it lists more (they are all listed); "" otherwise.
    std::string GetDirectoryDamage() const;
    // "The archive comment is cut: its end record gives N bytes, M are
    // there." when the comment runs past the archive's end; "" otherwise.
    std::string GetCommentDamage() const;
    // Entries refused because their data overlaps that of an entry opened
    // before (a ZipEntryError each: "Cannot open file in zip.", reason "its
    // data overlaps an entry read before"; damage unless the entry is one
    // opened before, listed again), or because a declared size that makes
    // the two meet could not be checked (reason "the declared size of the
    // entry before it reaches into its data and could not be checked" or
    // "its declared size reaches into the data of an entry read before and
    // could not be checked", + " within the run's structure budget" when
    // the budget was spent).
    uint64_t GetOverlappingEntryCount() const { return _overlapping; }
    ZipReaderWork GetWork() const;
    // The run's structure budget the reader pays from.
    StructureBudget& GetStructureBudget() { return _budget; }
    // The cache of an archive opened on a stream; null for one opened by path.
    const CachingDevice* GetCache() const;

private:
    friend class ZipEntryInfo;
    struct StreamHolder;

    // Finds the end record and directory and opens the library on the stream;
    // false when there is no end record.
    bool OpenLibrary(zip_error_t& error);
    bool FindEndRecord();
    // Feeds what the library reads of an entry to the entry's measure.
    void ObserveLibraryReads();
    // Has the entry's measure inflate as far as the entry was delivered.
    void InflateAlongside();
    void Close() noexcept;
    // Reads once past the entry's end, so the library checks its CRC.
    void CheckAtEnd();
    // mayRead false: the stream is not touched (the entry's check is made
    // only when a read met its end before).
    void CloseCurrentFile(bool mayRead);
    void ThrowIfInterrupted();

    struct EntrySpans;
    enum class Overlap
    {
        None,
        SameEntry, // the local header of an entry opened before
        Data,      // measured
        Unchecked, // a declared end that could not be measured
        OverBudget // likewise, for the structure budget
    };
    // How the entry of `rank` meets the opened entry before or after it by
    // offset; `ownSize`: by the entry's own declared size. Where only a
    // declared end makes the two meet, that entry's data is measured first:
    // a size too large is no overlap.
    Overlap Overlaps(uint64_t rank, bool& ownSize);
    // Whether the span of the entry of rank `earlier` holds bytes of the
    // data of the entry of rank `later`. One that reaches no further than
    // the later local header shares no data: it is cut back to end there.
    Overlap Meets(uint64_t earlier, uint64_t later);
    // Sets where the data of the entry of `rank` really ends: a stored
    // entry's after its uncompressed size, a deflated or bzip2 one's where
    // its stream ends or fails; never past the declared end. None when it
    // cannot be measured.
    Overlap MeasureSpan(uint64_t rank);
    // Where the compressed stream starting at `data` ends (or stops being
    // readable); kPastTheView when it runs on to the view's end, 0 when not
    // known within the structure budget. Measured once per data start.
    uint64_t StreamEnd(uint64_t data, int32_t method);
    // Reads on for the measure from where it stands: the same.
    uint64_t Measure(ZipStreamMeasure& measure);
    // The entry of `rank` has a declared end that may reach the data of the
    // entry whose local header follows it.
    bool MayMeetNext(uint64_t rank) const;
    // Such an entry is measured as the library reads it, so reading it to
    // its end learns where its data ends.
    void TapWhenTheNextMayMeet(uint64_t rank);
    // Ends the measure of the entry opened before.
    void SettleTap();
    uint64_t DeliveredOfCurrent() const { return _delivered; }
    // The entry is the current one, and open.
    bool IsCurrent(uint64_t index) const { return _file != nullptr && _index == index; }
    // The directory index of the entry listed at `position`.
    uint64_t IndexAt(uint64_t position) const;

    std::unique_ptr<StreamHolder> _holder;     // stream opens: cache and its stream; by path: the file
    std::unique_ptr<ZipIStreamApi> _api;
    zip_t* _handle = nullptr;
    ZipEndRecord _end;
    ZipDirectory _directory;
    uint64_t _entryCount = 0;
    uint64_t _index = 0;      // the current entry
    zip_file_t* _file = nullptr;
    uint64_t _delivered = 0;  // of the current entry since it was opened
    uint64_t _furthestDelivered = 0; // of the current entry, in any pass
    bool _checked = false;    // the read past the end was made
    int _checkCode = 0;       // and what the library said then
    uint64_t _currentSize = 0;
    bool _currentCrcKnown = false;
    uint32_t _currentCrc = 0;
    unsigned long _crc = 0;   // of the bytes delivered since the entry was opened
    std::wstring _currentName;
    bool _damageReported = false;
    // The entries by the offset of their local header, and the spans of
    // those opened.
    std::unique_ptr<EntrySpans> _spans;
    uint64_t _overlapping = 0;
    // Stream ends measured, by data start and method (StreamEnd).
    std::unordered_map<uint64_t, uint64_t> _streamEnds;
    // The measure fed by the library's reads of the current entry, and its rank.
    std::unique_ptr<ZipStreamMeasure> _tap;
    uint64_t _tapRank = 0;
    StructureBudget& _budget;
    NestedLayerMeter _nested;         // what the compressed entries grow or are charged
    bool _currentCompressed = false;  // the current entry is inflated
    bool _readFailed = false;         // a read of the current entry failed
    std::string _currentDamage;       // the nested allowance ended the current entry
    ZipReaderWork _work;
    uint64_t _position = 0;           // the current entry's place in the listing
    ZipEntryOrder _entryOrder = ZipEntryOrder::Directory;
    // Ranks the entries by offset once the library is open.
    void SetOrder();
};
