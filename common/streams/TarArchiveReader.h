// The importer's own reader of tar archives (ustar, GNU and pax), member by
// member from a std::istream: a tar file opened by path, or an archive's entry
// read in place (for example the decompressed stream of a ".tgz" file).
// Nothing is extracted; member data is read or skipped through the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <ios>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

class SourceLedger;

namespace TarArchive
{
const size_t kBlockSize = 512;
// Header fields: offset and width in bytes.
const size_t kNameOffset = 0, kNameWidth = 100;
const size_t kModeOffset = 100, kModeWidth = 8;
const size_t kSizeOffset = 124, kSizeWidth = 12;
const size_t kMtimeOffset = 136, kMtimeWidth = 12;
const size_t kChecksumOffset = 148, kChecksumWidth = 8;
const size_t kTypeOffset = 156;
const size_t kMagicOffset = 257;
const size_t kVersionOffset = 263;
const size_t kPrefixOffset = 345, kPrefixWidth = 155;
// Longest GNU long name or pax extended header that is read; a longer one
// makes its member refused (see TarArchiveReader::GetRefusal).
const uint64_t kMaxLongRecord = 65536;

// Octal number of a header field: leading spaces skipped; 0 when the first
// other character is not an octal digit; digits read up to the first other
// character or the field's end. No sign, no base-256 form.
uint64_t ParseOctal(const char* field, size_t width);
// A size field: octal as ParseOctal, or base-256 (first byte 0x80 and up,
// two's complement); -1 for a negative one. Values from 2^62 on give 2^62.
int64_t ParseSize(const char* field, size_t width);
// The mtime field's low 32 bits as signed seconds since 1970-01-01 00:00:00.
boost::posix_time::ptime HeaderTime(const char* header);
// The checksum field matches the sum of the 512 bytes (the field itself
// counted as spaces) taken as unsigned or as signed bytes.
bool VerifyHeaderChecksum(const char* header);
// The name field, behind the prefix field and a "/" when the header has the
// ustar magic ("ustar" and a NUL) and a prefix.
std::string JoinHeaderName(const char* header);
} // namespace TarArchive

class TarArchiveReader
{
public:
    // Opens the file (label "\"<path>\" tar archive file") and reads the first
    // header; its reads are recorded in the ledger (borrowed) when one is
    // given. Throws std::runtime_error.
    static std::unique_ptr<TarArchiveReader> OpenFile(const std::string& path, SourceLedger* ledger = nullptr);
    // Reads from the caller's stream (label "tar archive"), which must outlive
    // the reader; reads the first header. Throws std::runtime_error.
    static std::unique_ptr<TarArchiveReader> OpenStream(std::istream& stream);

    TarArchiveReader(const TarArchiveReader&) = delete;
    TarArchiveReader& operator=(const TarArchiveReader&) = delete;

    // Makes the next member current; false at the end (and on every later
    // call). Zero blocks end the archive only where nothing but zeros follows
    // them; a header whose checksum holds after them (a tar joined behind
    // this one, a zero block in place of a header) is read on, anything else
    // there is damage ("... data after the end blocks at offset N is not a
    // tar header."). At the end, and at that damage, a caller's stream is
    // taken to its end, so a decompressing stream beneath checks the rest of
    // its data (its failure is left to that stream's owner). GNU long-name,
    // pax and link-name records are taken in with the member they describe,
    // never made current themselves. After a read met damage, throws that
    // damage's text again. A pending interruption of the thread ends a long
    // run of zero blocks or records (boost::thread_interrupted, the request
    // left pending); skipped data is passed by seeking, which the stream's
    // own layers bound likewise.
    bool GoToNextFile();

    // The current member's values; each throws "No file data was loaded. Call
    // GoToNextFile() before calling <Op>()." without a current member.
    // A regular file: type NUL, '0' or '7', but for a type NUL whose name
    // ends in "/" (a folder, as v7 tar wrote one). A folder or a hard link
    // has no data (size 0) where a header or a zero block follows its header
    // at once, whatever its size field says.
    bool IsRegularFile() const;
    // Why a member is not read although its type may be regular, "" when
    // nothing speaks against it: "it is a sparse file", "its type 'V' is not
    // read", "its long name record of N bytes is over 65536 bytes", ...
    // Folders, links, devices and FIFOs are not refused: they are simply not
    // regular files.
    std::string GetRefusal() const;
    std::string GetFileName() const;
    uint64_t GetFileSize() const;
    boost::posix_time::ptime GetModificationTime() const;
    char GetTypeFlag() const;
    // Where the current member's first header block (its long-name or pax
    // records included) lies in the archive stream.
    uint64_t GetHeaderOffset() const { return static_cast<uint64_t>(static_cast<std::streamoff>(_headerPosition)); }

    // Moves the logical position within the current member; the stream moves
    // at the next read. The result must lie in [0, size].
    int64_t SeekInFile(int64_t offset, std::ios_base::seekdir way);
    // Up to `count` bytes of the current member; 0 at its end. Data that
    // ends before the member does is delivered, then the next call throws
    // "Unexpected end of file: file data is corrupted. ..." naming the member
    // and how much of it there was; an error of the stream comes likewise
    // after the bytes in front of it.
    std::streamsize ReadFromFile(char* buffer, std::streamsize count);
    // The text of the damage a read met; "" while there was none.
    const std::string& GetDamage() const { return _damage; }
    // Back to the start of the archive.
    void Rewind();

    const std::string& GetLabel() const { return _label; }

private:
    TarArchiveReader(std::istream* stream, const std::string& path, const std::string& label);

    void ReadFirstHeader();
    // Reads the header (and the records before it) at the stream's position.
    bool ReadHeader();
    // Up to one block into `block`; the count read.
    size_t ReadBytes(char* block, const char* action);
    // The next header block into _header: the one read ahead, else one read
    // from the stream, zero blocks before it passed over. False at the end.
    bool ReadBlock(const char* action);
    // Throws the damage of data after zero blocks that is not a header; `got`
    // bytes of it were read.
    [[noreturn]] void FailAfterEndBlocks(size_t got);
    // Reads the block after a folder's or hard link's header: a header or a
    // zero block there is kept and the member has no data.
    void LookPastHeader();
    // Reads a long-name or pax record's data, or skips it when it is too long.
    void ReadRecord(char type);
    // Moves the stream `count` bytes on; false when the target lies past the
    // end of its data, which the stream's layer knows (the stream is then
    // cleared and its position left unknown).
    bool SeekOn(int64_t count, const std::string& action);
    // Skips to the header that follows; its absence past the data's end is
    // said as a short read of that header is.
    void SkipBytes(int64_t count);
    // "Failed to read header of next file in <label>."
    std::runtime_error NoNextHeader() const;
    // The current member's data ends at the read position.
    [[noreturn]] void BreakOff();
    // Runs a step on the stream past the end blocks: false when a caller's
    // stream failed there (a check value, data cut), a failure left to that
    // stream's owner, which says it.
    bool StepPastEnd(const std::function<void()>& step);
    void DrainStream();
    // The current member's size, from its extended header or its own field;
    // std::runtime_error for a negative one, one no archive can hold, or an
    // extended header and a field that disagree.
    uint64_t MemberSize() const;
    // "Error when trying to <action><label>." (+ " Error: <reason>").
    void CheckStreamError(const std::string& action);
    void CheckCurrent(const char* operation) const;
    void ClearMember();

    std::string _path;
    std::string _label;
    std::unique_ptr<std::istream> _ownStream;
    std::istream* _stream;
    bool _endReached = false;
    bool _firstHeaderKept = false;
    bool _current = false;
    bool _folder = false;
    char _header[TarArchive::kBlockSize];
    // The block after the current member's header, when it is no data of it.
    char _ahead[TarArchive::kBlockSize];
    bool _aheadKept = false;

    std::streampos _headerPosition = 0;
    int64_t _dataOffset = 0;
    int64_t _readHead = 0;
    int64_t _position = 0;
    uint64_t _size = 0;
    boost::posix_time::ptime _modificationTime;
    std::string _name;
    std::string _refusal;
    std::string _damage;

    // What the records before the member said.
    std::string _longName;
    std::string _paxPath;
    bool _hasPaxSize = false;
    uint64_t _paxSize = 0;
    std::string _paxSizeText; // as written
    bool _paxSparse = false;
};
