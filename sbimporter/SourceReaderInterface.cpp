/*
 * Shared behaviour for every file a source hands out and for every reader. Head reads a file's
 * first bytes once and keeps that stream rewound, so the next OpenBinaryStream or OpenTextStream
 * reuses it. Class works out the file's kind from those bytes, and OpenTextStream refuses metadata
 * and unreadable archive kinds. When the device fails inside the head, later streams replay the
 * bytes already read and then raise that failure again. DiskFile opens files from disk and learns
 * their identity from one stat call. NextFile lazily creates a NestedReader that walks archives in
 * place.
 */
#include "sbimporter/SourceReaderInterface.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/positioning.hpp>
#include <boost/iostreams/stream.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>

#include "common/streams/ArchiveKinds.h"
#include "common/streams/BufferedRead.h"
#include "common/streams/DeviceErrorText.h"
#include "common/streams/FileDescriptorSource.h"
#include "common/utils/Console.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/NestedReader.h"
#include "sbimporter/SkippedFiles.h"

namespace
{
// The bytes a file gave before its device failed, then that failure at each
// read past them.
class BytesThenFailure
{
public:
    typedef char char_type;
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag
    {
    };

    // Borrows the string, which must outlive the device; here it is the file's own _head.
    BytesThenFailure(const std::string& bytes, std::exception_ptr failure) : _bytes(&bytes), _failure(failure) {}

    std::streamsize read(char* s, std::streamsize n)
    {
        // Past the kept bytes, every read raises the stored failure instead of reporting end of
        // data. Readers therefore see the same error the device gave.
        if (_pos >= _bytes->size())
            std::rethrow_exception(_failure);
        // Example: 100 kept bytes, position 0 and a request for 4096 copy 100; the next read
        // throws.
        const size_t got = std::min(static_cast<size_t>(n), _bytes->size() - _pos);
        std::memcpy(s, _bytes->data() + _pos, got);
        _pos += got;
        return static_cast<std::streamsize>(got);
    }

    std::streampos seek(boost::iostreams::stream_offset off, std::ios_base::seekdir way)
    {
        const boost::iostreams::stream_offset base =
            way == std::ios_base::beg ? 0 : way == std::ios_base::cur ? static_cast<boost::iostreams::stream_offset>(_pos)
                                                                      : static_cast<boost::iostreams::stream_offset>(_bytes->size());
        // Seeks stay within 0 to size; size itself is allowed, and a read from there throws.
        // Example: size 100, position 40, offset -50 from cur gives -10, which throws.
        if (base + off < 0 || base + off > static_cast<boost::iostreams::stream_offset>(_bytes->size()))
            throw std::ios_base::failure("Position is outside of the data read.");
        _pos = static_cast<size_t>(base + off);
        return std::streampos(static_cast<std::streamoff>(_pos));
    }

private:
    const std::string* _bytes;
    std::exception_ptr _failure;
    size_t _pos = 0;
};
} // namespace

SourceReaderInterface::FileInterface::~FileInterface() = default;

boost::posix_time::ptime SourceReaderInterface::FileInterface::GetModificationTime() const
{
    return _modificationTime;
}

void SourceReaderInterface::FileInterface::SetModificationTime(const boost::posix_time::ptime& time)
{
    _modificationTime = time;
}

uint64_t SourceReaderInterface::FileInterface::GetSize() const
{
    return _size;
}

std::istream* SourceReaderInterface::FileInterface::OpenBinaryStream()
{
    // The stream Head left rewound is handed out once without reopening; the flag is cleared so
    // the next call opens afresh.
    if (_streamUnread)
    {
        _streamUnread = false;
        return _streams.GetByteStream();
    }
    if (_headFailure)
    {
        // Cleared because KeepByteStream refuses any stream while errno is set.
        errno = 0;
        return KeepByteStream(std::unique_ptr<std::istream>(
            new boost::iostreams::stream<BytesThenFailure>(BytesThenFailure(_head, _headFailure))));
    }
    if (std::istream* bytes = OpenByteStream())
        return bytes;
    // Saved because Release and ShownName may change errno; it is restored so the report names the
    // open's own error.
    const int error = errno;
    _streams.Release();
    const std::wstring shown = ShownName();
    errno = error;
    ReportOpenFailure(shown);
    return nullptr;
}

const std::string* SourceReaderInterface::FileInterface::Head()
{
    // Later calls return the cached bytes without touching any stream.
    if (_headRead)
        return &_head;
    // The open below replaces whatever stream was kept, so the earlier one no longer stands
    // unread.
    _streamUnread = false;
    std::istream* bytes = OpenByteStream();
    if (!bytes)
    {
        _streams.Release();
        // Nothing is reported here; callers that need a message open the file again.
        errno = 0;
        return nullptr;
    }
    // A stream over a member that was read before starts where it stopped.
    if (bytes->tellg() != std::streampos(0))
        bytes->seekg(0);
    std::string head(ArchiveKindProbeSize(), '\0');
    std::exception_ptr failure;
    // ReadKeeping's count trims the buffer to the bytes actually read. A device failure comes back
    // in `failure` rather than being thrown.
    head.resize(static_cast<size_t>(
        misc::ReadKeeping(*bytes->rdbuf(), &head[0], static_cast<std::streamsize>(head.size()), failure)));
    if (failure)
    {
        // The stream is spent; what it gave is all its data before the failure,
        // which later streams of the file give back.
        _streams.Release();
        // With no bytes before the failure there is nothing to replay, so the error goes to the
        // caller. Class caches it.
        if (head.empty())
            std::rethrow_exception(failure);
        _head = std::move(head);
        _headRead = true;
        _headFailure = failure;
        return &_head;
    }
    // A file shorter than the probe leaves eof set, which would block the seek. Example: 10 bytes
    // are read, the flags are cleared, and seeking -10 lands at 0.
    bytes->clear();
    // Back inside the stream's buffer, so a compressed member is not
    // decompressed again from its start.
    bytes->seekg(-static_cast<std::streamoff>(head.size()), std::ios_base::cur);
    // On failure nothing is cached and _headRead stays false, so a later call tries again.
    if (bytes->fail())
    {
        _streams.Release();
        return nullptr;
    }
    _head = std::move(head);
    _headRead = true;
    _streamUnread = true;
    return &_head;
}

std::wistream* SourceReaderInterface::FileInterface::OpenTextStream(const std::wstring& charset)
{
    // When the head cannot be read, the file is not classified and is opened as plain text.
    if (!_headRead && !Head())
    {
        // Opening it again reports why it cannot be read.
        if (!OpenBinaryStream())
            return nullptr;
        return _streams.MakeTextStream(charset);
    }
    std::istream* bytes = OpenBinaryStream();
    if (!bytes)
        return nullptr;
    // Streams over one member share its position: the text starts at 0.
    if (bytes->tellg() != std::streampos(0))
        bytes->seekg(0);
    // Uses the cached head, so no further read occurs. A failure stored by Class is thrown from
    // here.
    const FileClass fileClass = Class();
    if (fileClass.kind == FileClass::Kind::Metadata)
    {
        // The stream is released so a refused file holds nothing open.
        _streams.Release();
        ReportMetadataFile(GetName());
        return nullptr;
    }
    if (fileClass.kind == FileClass::Kind::Refused)
    {
        _streams.Release();
        std::wstring text = L"Skipping file \"" + misc::Utf8ToWide(GetName().string()) + L"\": it holds " +
                            misc::Utf8ToWide(fileClass.archive->label) + L" data, which the importer cannot read.";
        LOG_WARNING << text;
        ConsoleWriteLine(text);
        // Refused data counts as a skipped file; metadata does not.
        CountSkippedFile();
        return nullptr;
    }
    return _streams.MakeTextStream(charset);
}

bool SourceReaderInterface::FileInterface::HoldsNoByte()
{
    // -1 means not yet asked. IsEmpty may read bytes, so its first answer is kept as 0 or 1.
    if (_holdsNoByte < 0)
        _holdsNoByte = IsEmpty() ? 1 : 0;
    return _holdsNoByte == 1;
}

FileClass SourceReaderInterface::FileInterface::Class()
{
    if (!_classKnown)
    {
        try
        {
            const std::string* head = Head();
            _class = head ? Classify(GetName(), *head) : FileClass();
        }
        catch (const boost::thread_interrupted&)
        {
            throw;
        }
        catch (const std::exception&)
        {
            // Any other error is stored and thrown again at every later call.
            _classFailure = std::current_exception();
        }
        _classKnown = true;
    }
    if (_classFailure)
        std::rethrow_exception(_classFailure);
    return _class;
}

std::istream* SourceReaderInterface::FileInterface::OpenByteStream()
{
    // The base class has no data; files with bytes override this.
    return nullptr;
}

std::wstring SourceReaderInterface::FileInterface::ShownName() const
{
    return misc::Utf8ToWide(GetName().string());
}

std::istream* SourceReaderInterface::FileInterface::KeepByteStream(std::unique_ptr<std::istream> bytes)
{
    if (bytes && errno == 0 && !bytes->fail())
    {
        // With badbit raising, a hard read error throws instead of looking like the end of the
        // data.
        bytes->exceptions(std::ios::badbit);
        return _streams.SetByteStream(std::move(bytes));
    }
    return nullptr;
}

SourceReaderInterface::DiskFile::DiskFile(const boost::filesystem::path& path, SourceLedger* ledger)
    : _path(path), _name(ValidUtf8Path(path.string())), _ledger(ledger)
{
    // One query for all the walk asks of the file, failing as Boost's would.
    struct stat info;
    // stat follows symbolic links. Its error comes out as the filesystem_error Boost's own query
    // would raise, carrying errno.
    if (::stat(path.c_str(), &info) != 0)
        throw boost::filesystem::filesystem_error("boost::filesystem::last_write_time", path,
                                                  boost::system::error_code(errno, boost::system::system_category()));
    // Folders, devices and pipes are refused with EPERM, as a size query would refuse them.
    if (!S_ISREG(info.st_mode))
        throw boost::filesystem::filesystem_error("boost::filesystem::file_size", path,
                                                  boost::system::error_code(EPERM, boost::system::system_category()));
    _modificationTime = boost::posix_time::from_time_t(info.st_mtime);
    _size = static_cast<uint64_t>(info.st_size);
    _device = static_cast<uint64_t>(info.st_dev);
    _inode = static_cast<uint64_t>(info.st_ino);
    // More than one link means the same data may be reached under another name.
    _hardLinked = info.st_nlink > 1;
}

std::istream* SourceReaderInterface::DiskFile::OpenByteStream()
{
    // The ledger records this read in the way LedgerOpening says.
    std::unique_ptr<std::istream> bytes = misc::OpenFileByteStream(_path.string(), _ledger, LedgerOpening());
    if (bytes && errno == 0)
        return _streams.SetByteStream(std::move(bytes));
    // No report here; OpenBinaryStream reports a failed open.
    return nullptr;
}

bool SourceReaderInterface::DiskFile::Reached(OwnPathFirst::Met& met) const
{
    // Reset first, so fields this file does not know, such as a link's own path, stay at their
    // defaults.
    met = OwnPathFirst::Met();
    met.onDisk = true;
    met.device = _device;
    met.inode = _inode;
    met.hardLinked = _hardLinked;
    return true;
}

bool SourceReaderInterface::DiskFile::IdentityOf(const boost::filesystem::path& path,
                                                 std::pair<uint64_t, uint64_t>& identity)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        return false;
    identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    return true;
}

SourceReaderInterface::SourceReaderInterface(const boost::filesystem::path& sourcePath,
                                             std::unique_ptr<FileNestedAllowance> ownAllowance)
    : _sourcePath(sourcePath), _sourceMTime(boost::posix_time::from_time_t(boost::filesystem::last_write_time(sourcePath))),
      _ownAllowances(new RunAllowances()), _ownFileAllowance(std::move(ownAllowance)),
      _fileAllowance(_ownFileAllowance.get()), _allowances(_ownAllowances.get())
{
}

SourceReaderInterface::SourceReaderInterface(const boost::filesystem::path& name, const boost::posix_time::ptime& mtime,
                                             RunAllowances& allowances, FileNestedAllowance& fileAllowance)
    : _sourcePath(name), _sourceMTime(mtime), _fileAllowance(&fileAllowance), _allowances(&allowances)
{
}

SourceReaderInterface::~SourceReaderInterface() = default;

SourceReaderInterface::FileInterface* SourceReaderInterface::NextFile()
{
    // The walk is built over this reader on the first call; EndWalk ends it.
    if (!_walk)
        _walk.reset(new NestedReader(*this));
    return _walk->NextFile();
}

void SourceReaderInterface::EndWalk()
{
    _walk.reset();
}

void SourceReaderInterface::ReportMetadataFile(const boost::filesystem::path& name)
{
    // Metadata the archiver added beside the files: no file of the bundle is lost.
    LOG_WARNING << L"Skipping file \"" << misc::Utf8ToWide(name.string()) << L"\": it holds AppleDouble metadata.";
}

void SourceReaderInterface::ReportZeroLengthFile(const boost::filesystem::path& name)
{
    std::wstring text = L"Skipping zero-length file \"" + misc::Utf8ToWide(name.string()) + L"\".";
    // Logged at trace level, though the console still shows it.
    LOG_TRACE << text;
    ConsoleWriteLine(text);
}

void SourceReaderInterface::ReportOpenFailure(const std::wstring& displayName)
{
    const std::wstring text =
        L"Failed to open \"" + displayName + L"\"." + misc::Utf8ToWide(misc::TakeErrnoSuffix(errno));
    LOG_ERROR << text;
    ConsoleWriteLine(text);
    // Every reported open failure counts as a skipped file.
    CountSkippedFile();
}

boost::filesystem::path SourceReaderInterface::ValidUtf8Path(const std::string& name)
{
    // The fast path keeps the name as it is when every byte is already valid UTF-8.
    if (misc::ValidUtf8Prefix(name.data(), name.size()) == name.size())
        return boost::filesystem::path(name);
    std::string repaired;
    misc::AppendRepairedUtf8(repaired, name.data(), name.size());
    return boost::filesystem::path(repaired);
}

std::wstring SourceReaderInterface::WidenBytes(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (char c : text)
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return out;
}
