/*
 * Reads a tar archive header by header from an istream, either owned (opened by path) or borrowed.
 * The first header is read when the reader is made. GoToNextFile skips the unread rest of the
 * current member's padded data, then ReadHeader gathers any GNU long-name and pax records in front
 * of the next member header. ReadFromFile and SeekInFile map member offsets onto the stream
 * through _readHead, _dataOffset and _headerPosition. Damage found once is kept in _damage, so
 * every later GoToNextFile throws it again.
 */
#include "common/streams/TarArchiveReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/thread/exceptions.hpp>

#include "common/streams/BufferedRead.h"
#include "common/streams/DeviceErrorText.h"
#include "common/streams/FileDescriptorSource.h"
#include "common/streams/RunEnd.h"
#include "common/streams/StructureBudget.h"

namespace
{
// Larger sizes are not believed (no tar member comes near).
const uint64_t kSizeLimit = uint64_t(1) << 62;

// A field that fills its whole width has no NUL; strnlen stops at the width then.
std::string FieldText(const char* field, size_t width)
{
    return std::string(field, strnlen(field, width));
}

// A size of one byte more than a block rounds up to two blocks; a size of 0 stays 0.
uint64_t RoundUpToBlock(uint64_t size)
{
    const uint64_t rest = size % TarArchive::kBlockSize;
    return rest == 0 ? size : size + (TarArchive::kBlockSize - rest);
}

// Decimal digits only; false for anything else or an empty text.
bool ParseDecimal(const std::string& text, uint64_t& value)
{
    // At most 18 digits keep the value below 10^18, so value * 10 cannot overflow.
    if (text.empty() || text.size() > 18)
        return false;
    value = 0;
    for (char c : text)
    {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

bool IsRegularType(char type)
{
    return type == '\0' || type == '0' || type == '7';
}

bool IsZeroBlock(const char* block, size_t size)
{
    // Callers pass at most a block's size, so the zero table is always long enough.
    static const char zeros[TarArchive::kBlockSize] = {};
    return std::memcmp(block, zeros, size) == 0;
}

// Types that are not files to read (links, devices, folders, FIFOs, GNU
// folder listings and volume labels), passed over without a word.
bool IsQuietType(char type)
{
    // '\0' is excluded because strchr would find the string's terminating NUL and report a match.
    return type != '\0' && std::strchr("123456DV", type) != nullptr;
}
} // namespace

namespace TarArchive
{
// Leading spaces are skipped and reading stops at the first non-octal byte (NUL or space). An
// empty field gives 0.
uint64_t ParseOctal(const char* field, size_t width)
{
    size_t i = 0;
    while (i < width && field[i] == ' ')
        ++i;
    uint64_t value = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i)
    {
        if (value < kSizeLimit)
            value = value * 8 + static_cast<uint64_t>(field[i] - '0');
    }
    return value;
}

// A set high bit marks the base-256 size form. Its next bit is the sign, so a first byte of 0xFF,
// or one with 0x40 set, gives -1 for a negative size.
int64_t ParseSize(const char* field, size_t width)
{
    const unsigned char first = static_cast<unsigned char>(field[0]);
    if (!(first & 0x80))
        return static_cast<int64_t>(ParseOctal(field, width));
    // Base-256, two's complement, from the bit after the marker bit.
    if (first == 0xFF)
        return -1;
    uint64_t value = first & 0x3F;
    if (first & 0x40)
        return -1;
    for (size_t i = 1; i < width; ++i)
    {
        if (value >= kSizeLimit)
            return static_cast<int64_t>(kSizeLimit);
        value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    return static_cast<int64_t>(std::min(value, kSizeLimit));
}

boost::posix_time::ptime HeaderTime(const char* header)
{
    static const boost::posix_time::ptime epoch = boost::posix_time::from_time_t(0);
    const uint64_t raw = ParseOctal(header + kMtimeOffset, kMtimeWidth);
    // Only the low 32 bits are used, read as a signed count of seconds from the Unix epoch.
    const int32_t seconds = static_cast<int32_t>(static_cast<uint32_t>(raw & 0xFFFFFFFFu));
    return epoch + boost::posix_time::seconds(seconds);
}

bool VerifyHeaderChecksum(const char* header)
{
    // The checksum field itself is summed as spaces. Both the unsigned and the signed byte sum are
    // accepted as a match.
    int64_t unsignedSum = 0;
    int64_t signedSum = 0;
    for (size_t i = 0; i < kBlockSize; ++i)
    {
        const bool inField = i >= kChecksumOffset && i < kChecksumOffset + kChecksumWidth;
        unsignedSum += inField ? ' ' : static_cast<unsigned char>(header[i]);
        signedSum += inField ? ' ' : static_cast<signed char>(header[i]);
    }
    const int64_t stored = static_cast<int64_t>(ParseOctal(header + kChecksumOffset, kChecksumWidth));
    return stored == unsignedSum || stored == signedSum;
}

std::string JoinHeaderName(const char* header)
{
    const std::string name = FieldText(header + kNameOffset, kNameWidth);
    // Only the POSIX magic "ustar\0" has a prefix field. The GNU magic differs in its sixth byte,
    // so its bytes there are not joined.
    if (std::memcmp(header + kMagicOffset, "ustar\0", 6) != 0)
        return name;
    const std::string prefix = FieldText(header + kPrefixOffset, kPrefixWidth);
    if (prefix.empty())
        return name;
    return prefix.back() == '/' ? prefix + name : prefix + "/" + name;
}
} // namespace TarArchive

using namespace TarArchive;

TarArchiveReader::TarArchiveReader(std::istream* stream, const std::string& path, const std::string& label)
    : _path(path), _label(label), _stream(stream)
{
    std::memset(_header, 0, sizeof _header);
    std::memset(_ahead, 0, sizeof _ahead);
}

// The stream is owned, and the first header is read here, so a file that does not start with a tar
// header fails at opening.
std::unique_ptr<TarArchiveReader> TarArchiveReader::OpenFile(const std::string& path, SourceLedger* ledger)
{
    std::unique_ptr<TarArchiveReader> reader(new TarArchiveReader(nullptr, path, "\"" + path + "\" tar archive file"));
    reader->_ownStream = misc::OpenFileByteStream(path, ledger);
    if (!reader->_ownStream)
    {
        throw std::runtime_error("Failed to open " + reader->_label + "." + misc::TakeErrnoSuffix(errno));
    }
    reader->_stream = reader->_ownStream.get();
    reader->ReadFirstHeader();
    return reader;
}

// The stream is borrowed and must outlive the reader; its first header is read here too.
std::unique_ptr<TarArchiveReader> TarArchiveReader::OpenStream(std::istream& stream)
{
    std::unique_ptr<TarArchiveReader> reader(new TarArchiveReader(&stream, std::string(), "tar archive"));
    reader->ReadFirstHeader();
    return reader;
}

void TarArchiveReader::CheckStreamError(const std::string& action)
{
    // errno is taken before anything can change it. A failed read that reached the end is no
    // error, but fail without eof is, and so is any nonzero errno.
    const int error = errno;
    if (error == 0 && (_stream->eof() || !_stream->fail()))
        return;
    throw std::runtime_error("Error when trying to " + action + "." + misc::TakeErrnoSuffix(error));
}

void TarArchiveReader::CheckCurrent(const char* operation) const
{
    if (!_current)
        throw std::runtime_error(std::string("No file data was loaded. Call GoToNextFile() before calling ") +
                                 operation + "().");
}

void TarArchiveReader::ClearMember()
{
    _current = false;
    _folder = false;
    _dataOffset = 0;
    _readHead = 0;
    _position = 0;
    _size = 0;
    _modificationTime = boost::posix_time::ptime();
    _name.clear();
    _refusal.clear();
}

void TarArchiveReader::ReadFirstHeader()
{
    // The first GoToNextFile hands out this header without reading again. Until then _current is
    // false, so the accessors throw.
    _firstHeaderKept = ReadHeader();
    _current = false;
}

size_t TarArchiveReader::ReadBytes(char* block, const char* action)
{
    errno = 0;
    _stream->read(block, kBlockSize);
    CheckStreamError(action + _label);
    return static_cast<size_t>(_stream->gcount());
}

bool TarArchiveReader::ReadBlock(const char* action)
{
    // A block read ahead by LookPastHeader is taken before the stream is read again.
    if (_aheadKept)
    {
        std::memcpy(_header, _ahead, kBlockSize);
        _aheadKept = false;
    }
    else if (ReadBytes(_header, action) < kBlockSize)
        throw NoNextHeader();
    if (!IsZeroBlock(_header, kBlockSize))
        return true;
    // The end only where nothing but zeros follows; each block is read once,
    // and the run's end is looked for every 64 KiB of them.
    size_t got = kBlockSize;
    // Zero blocks are passed over, including a short all-zero tail, which ends the loop. A block
    // with a valid checksum is taken as the next header. Anything else is damage. On a borrowed
    // stream, an error after the zeros ends the archive quietly.
    for (uint64_t blocks = 1; got == kBlockSize && StepPastEnd([&] { got = ReadBytes(_header, action); }); ++blocks)
    {
        if (blocks % 128 == 0)
            misc::ThrowAtRunEnd();
        if (IsZeroBlock(_header, got))
            continue;
        if (got == kBlockSize && VerifyHeaderChecksum(_header))
            return true; // a tar joined behind, or a zero block in place of a header
        FailAfterEndBlocks(got);
    }
    _endReached = true;
    ClearMember();
    return false;
}

void TarArchiveReader::FailAfterEndBlocks(size_t got)
{
    ClearMember();
    _stream->clear();
    errno = 0;
    // tellg stands behind the bad block, so got is taken off to name the block's own offset.
    const std::streamoff offset = _stream->tellg() - static_cast<std::streamoff>(got);
    CheckStreamError("get position of input stream head of in " + _label);
    // A borrowed decompressing stream is driven to its end before the error is thrown; _damage
    // makes later calls throw it again.
    DrainStream();
    _damage = "Corrupted data in " + _label + ": data after the end blocks at offset " + std::to_string(offset) +
              " is not a tar header.";
    throw std::runtime_error(_damage);
}

void TarArchiveReader::LookPastHeader()
{
    // Reads one block past a folder or hard-link header with a nonzero size. A zero block or a
    // valid header is kept as the next header and the size drops to 0. Otherwise the block was the
    // member's first data, and _readHead records that the stream stands that far into it.
    const size_t got = ReadBytes(_ahead, "read from ");
    if (got == kBlockSize && (IsZeroBlock(_ahead, got) || VerifyHeaderChecksum(_ahead)))
    {
        _aheadKept = true;
        _size = 0;
        return;
    }
    _readHead = static_cast<int64_t>(got); // the member's first data bytes
}

std::runtime_error TarArchiveReader::NoNextHeader() const
{
    return std::runtime_error("Failed to read header of next file in " + _label + ".");
}

// The seek is relative to where the stream stands now. A layer's SeekOutsideData gives false with
// the stream cleared; any other failure throws through CheckStreamError.
bool TarArchiveReader::SeekOn(int64_t count, const std::string& action)
{
    errno = 0;
    try
    {
        _stream->seekg(static_cast<std::streamoff>(count), std::ios_base::cur);
    }
    catch (const misc::SeekOutsideData&)
    {
        // A layer that knows where its data ends refuses a target past it; a
        // file takes it, and the next read there finds nothing.
        _stream->clear();
        return false;
    }
    CheckStreamError(action);
    return true;
}

void TarArchiveReader::SkipBytes(int64_t count)
{
    if (!SeekOn(count, "seek to the next file in " + _label))
        throw NoNextHeader();
}

// The record's data follows its header and is padded to whole blocks. An oversized 'L' or 'x'
// record is skipped and noted in _refusal, and the member that follows it is then refused.
void TarArchiveReader::ReadRecord(char type)
{
    const uint64_t size = ParseOctal(_header + kSizeOffset, kSizeWidth);
    const uint64_t padded = RoundUpToBlock(size);
    if (type != 'L' && type != 'x')
    {
        // A long link name ('K') or global pax settings ('g'): not used.
        SkipBytes(static_cast<int64_t>(padded));
        return;
    }
    if (size > kMaxLongRecord)
    {
        _refusal = std::string(type == 'L' ? "its long name record" : "its extended header record") + " of " +
                   std::to_string(size) + " bytes is over " + std::to_string(kMaxLongRecord) + " bytes";
        SkipBytes(static_cast<int64_t>(padded));
        return;
    }
    std::string data(static_cast<size_t>(size), '\0');
    errno = 0;
    _stream->read(&data[0], static_cast<std::streamsize>(size));
    CheckStreamError("read long filename from " + _label);
    // A record cut short by the end of the stream leaves whole false, so the padding check below
    // is not made for it.
    const bool whole = static_cast<uint64_t>(_stream->gcount()) == size;
    data.resize(static_cast<size_t>(_stream->gcount()));
    SkipBytes(static_cast<int64_t>(padded - data.size()));
    if (type == 'L')
    {
        // The long name ends at its first NUL.
        _longName = data.substr(0, strnlen(data.c_str(), data.size()));
        return;
    }
    // Records "<length> <key>=<value>\n", the length counting the whole record.
    size_t pos = 0;
    while (pos < data.size())
    {
        const size_t space = data.find(' ', pos);
        uint64_t length = 0;
        // The length must count more than its own digits and space, fit in what is left, and end
        // on a newline. For example, "26 path=dir/some/file.txt\n" gives the record
        // "path=dir/some/file.txt".
        if (space == std::string::npos || !ParseDecimal(data.substr(pos, space - pos), length) ||
            length <= space - pos + 1 || length > data.size() - pos || data[pos + length - 1] != '\n')
            break;
        const std::string record = data.substr(space + 1, pos + length - 1 - (space + 1));
        pos += length;
        const size_t equals = record.find('=');
        if (equals == std::string::npos)
            break;
        const std::string key = record.substr(0, equals);
        const std::string value = record.substr(equals + 1);
        uint64_t number = 0;
        if (key == "path" && !value.empty())
            _paxPath = value;
        else if (key == "size")
        {
            _hasPaxSize = true;
            // A size that is not decimal digits, or is too large, becomes kSizeLimit, which
            // MemberSize reports as damage. A later size key overrides an earlier one.
            _paxSize = ParseDecimal(value, number) && number < kSizeLimit ? number : kSizeLimit;
            _paxSizeText = value;
        }
        else if (key.compare(0, 11, "GNU.sparse.") == 0)
            _paxSparse = true;
    }
    // NULs after the last record are padding (GNU tar and Python write them).
    // Anything else there leaves the rest unknown: the size may run over the
    // headers and data of later members.
    const bool padding = std::all_of(data.begin() + pos, data.end(), [](char c) { return c == 0; });
    if (whole && !padding)
        throw std::runtime_error("Corrupted data in " + _label + ": the extended header \"" +
                                 FieldText(_header + kNameOffset, kNameWidth) + "\" is " + std::to_string(size) +
                                 " bytes long, but its records fill " + std::to_string(pos) + ".");
}

bool TarArchiveReader::ReadHeader()
{
    // Long-name and pax values belong only to the member header that follows them, so all of them
    // are cleared first.
    ClearMember();
    _longName.clear();
    _paxPath.clear();
    _hasPaxSize = false;
    _paxSize = 0;
    _paxSizeText.clear();
    _paxSparse = false;

    const char* action = "read from ";
    char type = 0;
    for (uint64_t records = 1;; ++records)
    {
        // Records no member is made of may follow each other for long.
        if (records % 128 == 0)
            misc::ThrowAtRunEnd();
        // False once only zero blocks end the archive.
        if (!ReadBlock(action))
            return false;
        if (!VerifyHeaderChecksum(_header))
            throw std::runtime_error("Corrupted data in " + _label + ": header checksum does not match.");
        type = _header[kTypeOffset];
        if (type != 'L' && type != 'K' && type != 'x' && type != 'g')
            break;
        ReadRecord(type);
        action = "read header from ";
    }

    errno = 0;
    // _dataOffset spans from the start of this member's chain of records and header to its data.
    // GoToNextFile adds it and the padded size to _headerPosition.
    const std::streampos here = _stream->tellg();
    CheckStreamError("get position of input stream head of in " + _label);
    _dataOffset = static_cast<int64_t>(here - _headerPosition);
    _modificationTime = HeaderTime(_header);
    // The name is taken from the pax path, else the GNU long name, else the header's own name
    // joined with its ustar prefix.
    if (!_paxPath.empty())
        _name = _paxPath;
    else if (!_longName.empty())
        _name = _longName;
    else
        _name = JoinHeaderName(_header);
    _size = MemberSize();
    // A folder is a member of type '5', or an old-style regular entry whose name ends in '/'.
    _folder = type == '5' || (type == '\0' && !_name.empty() && _name.back() == '/');
    // A header or a zero block right after a folder's or a hard link's header
    // means it has no data, whatever its size field says (GNU tar and Python
    // read such archives so).
    if (_size > 0 && (_folder || type == '1'))
        LookPastHeader();

    if (_refusal.empty())
    {
        // A refusal already set by an oversized record is kept in place of these reasons.
        if (type == 'S' || _paxSparse)
            _refusal = "it is a sparse file";
        else if (!IsRegularType(type) && !IsQuietType(type))
            _refusal = std::string("its type '") + type + "' is not read";
    }
    _current = true;
    return true;
}

uint64_t TarArchiveReader::MemberSize() const
{
    // Read for every member: the text is made only when it is thrown.
    auto damage = [this](const std::string& what) {
        return std::runtime_error("Corrupted data in " + _label + ": \"" + _name + "\" " + what);
    };
    // Accepts a header size of 0 next to a pax size of 5000, and a full field of sevens next to
    // any pax size. A header size of 100 next to a pax size of 5000 throws.
    const int64_t own = ParseSize(_header + kSizeOffset, kSizeWidth);
    if (own < 0)
        throw damage("has a negative size.");
    if (static_cast<uint64_t>(own) >= kSizeLimit)
        throw damage("has a size beyond any archive.");
    if (!_hasPaxSize)
        return static_cast<uint64_t>(own);
    if (_paxSize >= kSizeLimit)
        throw damage("has a size of " + _paxSizeText + " in its extended header, which no archive can hold.");
    // The extended header stands for a size its own field cannot hold; a
    // field that holds another one means one of them was altered, and the
    // member's end cannot be known.
    const bool fieldFull = std::string(_header + kSizeOffset, kSizeWidth - 1) == std::string(kSizeWidth - 1, '7');
    if (own != 0 && !fieldFull && static_cast<uint64_t>(own) != _paxSize)
        throw damage("has a size of " + std::to_string(_paxSize) + " bytes in its extended header and of " +
                     std::to_string(own) + " in its own.");
    return _paxSize;
}

bool TarArchiveReader::GoToNextFile()
{
    // The header read when the reader was made is handed out once without reading further.
    if (_firstHeaderKept)
    {
        _firstHeaderKept = false;
        _current = true;
        return true;
    }
    // After damage, every later call throws the same text again.
    if (!_damage.empty())
        throw std::runtime_error(_damage);
    if (_endReached)
        return false;
    if (_current)
    {
        // Skips from the read head to the end of the padded data. With tar's 512-byte blocks, a
        // size of 1000 pads to 1024; after 300 bytes are read, 724 bytes are skipped.
        const uint64_t padding = RoundUpToBlock(_size) - _size;
        SkipBytes(static_cast<int64_t>(_size + padding) - _readHead);
        _headerPosition += _dataOffset + static_cast<int64_t>(_size + padding);
    }
    if (ReadHeader())
        return true;
    // At the archive's end, a borrowed stream is driven to its own end.
    DrainStream();
    return false;
}

// On an owned stream, any error passes on. On a borrowed one, an error after the archive's end is
// swallowed, the stream cleared, and false returned. A thread interruption always passes.
bool TarArchiveReader::StepPastEnd(const std::function<void()>& step)
{
    try
    {
        step();
        return true;
    }
    catch (const boost::thread_interrupted&)
    {
        throw;
    }
    catch (const std::exception&)
    {
        if (_ownStream)
            throw;
        _stream->clear();
        return false;
    }
}

void TarArchiveReader::DrainStream()
{
    if (_ownStream)
        return;
    // A stream that decompresses checks its data's check value at its end.
    StepPastEnd([this] { _stream->seekg(0, std::ios_base::end); });
    _stream->clear();
}

bool TarArchiveReader::IsRegularFile() const
{
    CheckCurrent("IsRegularFile");
    // A slash-named folder of type '\0' has a regular type flag but is not a regular file.
    return IsRegularType(_header[kTypeOffset]) && !_folder;
}

std::string TarArchiveReader::GetRefusal() const
{
    CheckCurrent("GetRefusal");
    return _refusal;
}

std::string TarArchiveReader::GetFileName() const
{
    CheckCurrent("GetFileName");
    return _name;
}

uint64_t TarArchiveReader::GetFileSize() const
{
    CheckCurrent("GetFileSize");
    return _size;
}

boost::posix_time::ptime TarArchiveReader::GetModificationTime() const
{
    CheckCurrent("GetModificationTime");
    return _modificationTime;
}

char TarArchiveReader::GetTypeFlag() const
{
    CheckCurrent("GetTypeFlag");
    return _header[kTypeOffset];
}

// Only _position moves here; the stream follows at the next ReadFromFile. Targets range from 0 to
// the size, both included.
int64_t TarArchiveReader::SeekInFile(int64_t offset, std::ios_base::seekdir way)
{
    CheckCurrent("SeekInFile");
    int64_t target = offset;
    if (way == std::ios_base::cur)
        target = _position + offset;
    else if (way == std::ios_base::end)
        target = static_cast<int64_t>(_size) + offset;
    if (target < 0 || target > static_cast<int64_t>(_size))
        throw misc::SeekOutsideData(misc::SeekOutsideText(offset, way) + " Offset result in outside of file boundaries.");
    _position = target;
    return _position;
}

std::streamsize TarArchiveReader::ReadFromFile(char* buffer, std::streamsize count)
{
    CheckCurrent("ReadFromFile");
    if (_position >= static_cast<int64_t>(_size) || count <= 0)
        return 0;
    // The stream is moved by the gap between _position and _readHead. A layer that refuses the
    // target means the data breaks off. tellg then confirms that the stream stands at the member's
    // data start plus _position.
    if (_position != _readHead)
    {
        if (!SeekOn(_position - _readHead, "seek in " + _label))
            BreakOff();
        errno = 0;
        const std::streampos here = _stream->tellg();
        CheckStreamError("get position of input stream head of in " + _label);
        if (static_cast<int64_t>(here - _headerPosition) - _dataOffset != _position)
            throw std::runtime_error("Failed to move read head to read position in " + _label + ".");
        _readHead = _position;
    }
    // A read never goes past the member's size.
    const int64_t want = std::min<int64_t>(count, static_cast<int64_t>(_size) - _position);
    std::streamsize got = 0;
    try
    {
        errno = 0;
        got = misc::ReadBuffered(*_stream, buffer, static_cast<std::streamsize>(want));
        CheckStreamError("read from " + _label);
    }
    catch (const StructureRefusal&)
    {
        throw; // no damage: nothing beneath has moved
    }
    catch (const std::exception& e)
    {
        _damage = e.what();
        throw;
    }
    // Zero bytes before the size is reached means the member's data is cut.
    if (got == 0)
        BreakOff();
    _readHead += got;
    _position += got;
    return got;
}

void TarArchiveReader::BreakOff()
{
    _damage = "Unexpected end of file: file data is corrupted. \"" + _name + "\" in " + _label + " breaks off after " +
              std::to_string(_position) + " of its " + std::to_string(_size) + " bytes.";
    throw std::runtime_error(_damage);
}

void TarArchiveReader::Rewind()
{
    // After this, _firstHeaderKept stays false, so the next GoToNextFile reads the first header
    // again from offset 0.
    if (_firstHeaderKept)
        return; // nothing read past the first header yet
    _stream->clear();
    errno = 0;
    _stream->seekg(0, std::ios_base::beg);
    CheckStreamError("seek to the beginning of " + _label);
    _endReached = false;
    _aheadKept = false;
    _headerPosition = 0;
    ClearMember();
}
