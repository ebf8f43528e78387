// The importer's access to zip archives: opens an archive by path or inside a
// std::istream (read in place through the block read cache), walks its
// central directory entry by entry, describes each entry (UTF-8 name,
// uncompressed size, modification time) and reads the current entry's
// uncompressed bytes. The layer reads the structure itself: the end record,
// the central directory and the local headers; the zip library is shown the
// directory so read, through a zip source over the stream, and lists and
// describes the entries. Each entry's data is read and decompressed by the
// layer (ZipEntryStream) within the bytes it may use (ZipEntrySpans): up to
// the next local header or the directory, its real end learnt while it is
// read, whatever sizes its records declare.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include "common/streams/RunAllowances.h"
#include "common/streams/ZipEntryName.h"
#include "common/streams/ZipEntrySpans.h"
#include "common/streams/ZipEntryStream.h"
#include "common/streams/ZipIStreamApi.h"

class CachingDevice;

class ZipError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// One entry cannot be described or opened (bad date, unsupported method,
// encryption, damaged local header); the archive's other entries can still
// be read.
class ZipEntryError : public ZipError
{
public:
    ZipEntryError(const std::string& what, const std::wstring& name, const std::string& reason, bool damage = false,
                  bool nameConfirmed = false)
        : ZipError(what), _name(name), _reason(reason), _damage(damage), _nameConfirmed(nameConfirmed)
    {
    }
    // The entry's name; empty when it could not be read.
    const std::wstring& Name() const { return _name; }
    // Why, in more words than what(); may be empty.
    const std::string& Reason() const { return _reason; }
    // The archive is damaged here; otherwise the entry is one the reader
    // leaves out on purpose (encrypted, an unsupported method, listed again).
    bool Damage() const { return _damage; }
    // The directory's name may be relied on: as ZipEntryInfo::NameConfirmed.
    bool NameConfirmed() const { return _nameConfirmed; }

private:
    std::wstring _name;
    std::string _reason;
    bool _damage;
    bool _nameConfirmed;
};

// Texts of the result codes: 0 "no error", -1 "zip error code -1", -100 "end
// of list", -102 "invalid argument", -103 "bad zip file", -104 "internal
// error", -105 "crc error"; any other code "unknown error".
std::string GetZipErrorMessage(int code);
// The result code above that stands for one of libzip's error codes.
int GetZipResultCode(int libzipError);

class ZipArchiveReader;

// The work an archive has cost so far.
struct ZipReaderWork
{
    uint64_t localHeadersRead = 0;
    uint64_t bytesDelivered = 0; // of entries, re-reads included
    uint64_t entryRestarts = 0;  // entries read again from their start
};

// What became of an entry when it was closed: its verdict, as reading it
// decided it (ZipEntryStream), and what that says.
struct ZipEntryOutcome
{
    ZipEntryStream::Verdict verdict = ZipEntryStream::Verdict::Open;
    std::string text;

    // Ended at damage, cut by an allowance, or failed its check value.
    bool Failed() const { return ZipEntryStream::EndedEarly(verdict); }
};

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
    // The uncompressed size the directory declares; the data read may differ.
    uint64_t Size() const { return _size; }
    const boost::posix_time::ptime& ModificationTime() const { return _time; }
    // Made on Unix as a symbolic link: its data is the target's path.
    bool IsSymbolicLink() const { return _link; }
    // Its data is inflated (deflate, bzip2, ...), not stored.
    bool IsCompressed() const { return _compressed; }
    // Where its local header names it otherwise than its directory record
    // does, the damage to say: "File name in zip differs from its local
    // header's. (directory: "<name>", local header: "<name>")", control
    // characters blanked; else "". Two names are the same where their
    // stored bytes are, or where the names they mean are: each side's
    // Unicode path field (0x7075) applied where its CRC of that side's
    // stored name holds (ZipEntryNameMeant). The entry is read all the
    // same, under its directory's name.
    const std::string& NameMismatch() const { return _nameMismatch; }
    // The name its local header gives: Name() unless NameMismatch() says.
    const std::wstring& LocalName() const { return _nameMismatch.empty() ? _name : _localName; }
    // The directory's name may be relied on: the local header its record
    // points at names the entry as the record does (as NameMismatch
    // compares them), even where that header is otherwise damaged, as long
    // as the name's bytes stand where they would. False where nothing there
    // names it, where the record gives no offset or one past the archive,
    // where the names differ, and for a record the zip library refuses.
    bool NameConfirmed() const { return _nameConfirmed; }

    // ZipArchiveReader::ReadCurrentFile through the record; 0 when empty.
    int Read(unsigned char* buffer, int length);
    // ZipArchiveReader::ReopenCurrentFile through the record; nothing when empty.
    void Reopen();
    // Bytes delivered since the entry was last opened; 0 when empty.
    uint64_t Delivered() const;
    // Closes the entry (a failure is logged, "trace") and empties the record.
    void Release() noexcept;
    // Closes the entry and empties the record; what reading it decided.
    // Reads nothing and never raises.
    ZipEntryOutcome Finish() noexcept;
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
    bool _nameConfirmed = false;
    std::string _nameMismatch;
    std::wstring _localName;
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
    // layer, what its compressed entries inflate counts against the nested
    // allowances `entries` gives (the file's and the run's: ForLayer), and an
    // entry that meets their end ends there, cut by an allowance.
    // Throws ZipError "Cannot open zip file on given stream." (+ " Error: ..."),
    // "Error on getting central directory start in file." or "Error on reading
    // zip file from stream."; errors of the cache pass through.
    ZipArchiveReader(std::istream& stream, RunAllowances& allowances, ZipEntryOrder order,
                     const LayerBudgets& entries);
    ~ZipArchiveReader();
    ZipArchiveReader(const ZipArchiveReader&) = delete;
    ZipArchiveReader& operator=(const ZipArchiveReader&) = delete;

    // The first entry, opened. ZipError "Cannot seek to first file in zip." for
    // an archive without entries (followed by the text of GetDirectoryDamage
    // when its directory breaks off before the first), or whose local
    // headers are nowhere its directory puts them (followed by the text of
    // GetLocalHeaderDamage); ZipEntryError when that entry cannot be read.
    ZipEntryInfo GoToFirstFile();
    // The next entry, opened; the empty record at the end of the list. A
    // ZipEntryError for one entry leaves the listing able to go on (an entry
    // refused on purpose whose names differ is refused as damage, the names
    // in its reason). When the directory breaks off, the listing ends once
    // with ZipError of the text of GetDirectoryDamage instead of the empty
    // record (the entries listed stay readable).
    ZipEntryInfo GoToNextFile();
    // Describes the current entry and opens it for reading.
    ZipEntryInfo ReadCurrentFileInfo();
    // Uncompressed bytes of the current entry, up to where its data ends; 0
    // there, and at damage or an allowance's end (the entry's verdict).
    // ZipError "Cannot read from file in zip." without a current entry.
    int ReadCurrentFile(unsigned char* buffer, int length);
    // Closes the current entry: its verdict, as reading it decided it
    // (ZipEntryStream). Reads nothing and never raises; an entry no read
    // took to its end is open.
    ZipEntryOutcome CloseCurrentFile() noexcept;
    // The current entry's verdict so far; Open without a current entry.
    ZipEntryStream::Verdict CurrentVerdict() const
    {
        return _entry ? _entry->GetVerdict() : ZipEntryStream::Verdict::Open;
    }
    // What reading the current entry decided so far, the entry left open.
    ZipEntryOutcome CurrentOutcome() const
    {
        return _entry ? ZipEntryOutcome{_entry->GetVerdict(), _entry->VerdictText()} : ZipEntryOutcome();
    }
    // Starts the current entry over; its verdict stays as decided.
    void ReopenCurrentFile();
    // The current entry is compressed: a layer of its own.
    bool CurrentIsCompressed() const { return _entry && _entry->Compressed(); }
    // An entry of text of `length` characters was cut from the current
    // entry (ZipEntryStream::ChargeEntry); true without one.
    bool ChargeCurrentEntry(uint64_t length) { return !_entry || _entry->ChargeEntry(length); }

    // Where the current entry's local header lies, as its record gives it
    // (from the archive's start); 0 without one.
    uint64_t GetCurrentLocalHeader() const
    {
        return _index < _directory.records.size() ? _directory.records[_index].localHeader : 0;
    }
    // Where the central directory starts, as its end record says.
    uint64_t GetCentralDirOffset() const { return _end.directoryOffset; }
    // Entries listed: those the directory holds up to its first record the
    // layer cannot decode.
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
    // Where no record's local header is found, whether its offset counts
    // from the zip's own start or from the stream's (stray bytes in front
    // of the directory make the two differ, as do bytes in front of the
    // zip): "The central directory's offsets lead to no local header,
    // counted from the file's start or from the zip's own start." ("...
    // lead to no local header." where the two are one). "" where any is
    // found: the local headers are then read from the start it was found
    // at, each looked for from the other too.
    std::string GetLocalHeaderDamage() const { return _localHeaderDamage; }
    // Entries refused because their local header is that of an entry read
    // before in the pass: the same entry listed again (a ZipEntryError each,
    // no damage: "Cannot open file in zip.", reason "its data overlaps an
    // entry read before").
    uint64_t GetOverlappingEntryCount() const { return _overlapping; }
    ZipReaderWork GetWork() const;
    // The run's structure budget the reader pays from.
    StructureBudget& GetStructureBudget() { return _budget; }
    // The cache of an archive opened on a stream; null for one opened by path.
    const CachingDevice* GetCache() const;

private:
    friend class ZipEntryInfo;
    struct StreamHolder;

    // Whether the bytes at a local header's place name the entry of a record
    // as the record does.
    struct NameCheck
    {
        bool signature = false; // a local header's signature stands there
        bool named = false;
        bool ownRead = false;   // the name its own fields give was read
        std::wstring ownName;   // that name, as meant
    };
    // An entry's local header, as looked for at either base.
    struct LocalFound
    {
        bool read = false;  // a whole local header, its signature first
        ZipLocalHeader local;
        uint64_t base = 0;  // where in the stream the record's offset counts from
        NameCheck check;
    };

    // Finds the end record and directory and opens the library on the stream;
    // false when there is no end record. Every record the library refuses is
    // shown to it plain, and the records after it are listed.
    bool OpenLibrary(zip_error_t& error);
    // The first of the directory's `count` records that the library
    // refuses, where it refuses them all; O(log count) opens.
    uint64_t FirstRefusedRecord(uint64_t count, const std::function<zip_t*(uint64_t)>& open);
    // Whether the bytes at `at` in the stream name the entry of the record
    // at `index`: by `local`'s lengths where it was decoded, else by those
    // stored there; and by the record's name length where those do not fit
    // in the archive or the signature is damaged.
    NameCheck CheckName(uint64_t index, uint64_t at, const ZipLocalHeader* local);
    // The current entry's local header: where _localBase puts it, or where
    // the other base does a header that names the entry.
    LocalFound Locate(uint64_t index);
    // The other place the records' offsets may count from: the stream's
    // start where the directory is found past bytes in front of it, else
    // _localBase itself.
    uint64_t OtherBase() const { return _localBase != 0 ? 0 : _end.base; }
    // "" where the current entry's local header names it as its record
    // does; else the two names, as NameMismatch says them.
    std::string NamesDiffer(const NameCheck& check, const std::wstring& name, std::wstring& localName);
    bool FindEndRecord();
    // Ranks the entries by offset once the library is open, and finds where
    // their local headers are counted from.
    void SetOrder();
    void MakeSpans();
    // Settles _localBase: the first base, in the order of the entries'
    // data, at which a local header names its entry (else the first at
    // which one is whole); where none is found at either, the damage.
    void FindLocalHeaders();
    // Where the central directory starts in the stream.
    uint64_t DirectoryStart() const { return _end.base + _end.directoryOffset; }
    void Close() noexcept;
    void ThrowIfInterrupted();
    // The bytes of the current entry, described by its records and the local
    // header read for it at `base`, read with `method`; in the stream's
    // offsets.
    ZipEntryStream::Layout LayoutOf(const ZipLocalHeader& local, uint64_t base, uint16_t method) const;
    uint64_t DeliveredOfCurrent() const { return _entry ? _entry->Delivered() : 0; }
    // The entry is the current one, and open.
    bool IsCurrent(uint64_t index) const { return _entry != nullptr && _index == index; }
    // The directory index of the entry listed at `position`.
    uint64_t IndexAt(uint64_t position) const;

    std::unique_ptr<StreamHolder> _holder;     // stream opens: cache and its stream; by path: the file
    std::unique_ptr<ZipIStreamApi> _api;
    zip_t* _handle = nullptr;
    ZipEndRecord _end;
    ZipDirectory _directory;
    // Where in the stream the local headers' offsets count from: the zip's
    // own start (_end.base, where the directory is found) or the stream's.
    uint64_t _localBase = 0;
    std::string _localHeaderDamage;
    uint64_t _entryCount = 0;
    uint64_t _index = 0;      // the current entry
    // The current entry being read, with its check value and its meter: all
    // that decides its verdict.
    std::unique_ptr<ZipEntryStream> _entry;
    bool _damageReported = false;
    // Where each entry's bytes may lie, and which local headers were read.
    std::unique_ptr<ZipEntrySpans> _spans;
    uint64_t _overlapping = 0;
    StructureBudget& _budget;
    LayerBudgets _layerBudgets;       // what the compressed entries are charged
    ZipReaderWork _work;
    uint64_t _position = 0;           // the current entry's place in the listing
    ZipEntryOrder _entryOrder = ZipEntryOrder::Directory;
};
