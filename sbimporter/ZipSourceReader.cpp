/*
 * Lists a zip archive, opened by path or from an outer archive's stream, and hands out its entries
 * one at a time through NextArchiveFile. NextEntry moves the archive to its first or next entry;
 * an entry that fails to open is logged, counted as skipped and passed over, but a folder is
 * passed over silently. Folders are closed unread, and every other entry becomes a File, whose
 * byte stream is a seekable device over that entry. The device inflates forward only as far as a
 * read needs, and it reopens the entry to go backwards.
 */
#include "sbimporter/ZipSourceReader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/iostreams/stream.hpp>
#include <boost/thread/thread.hpp>

#include "common/streams/DeviceErrorText.h"
#include "common/utils/Logger.h"
#include "common/utils/PathUtils.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/SkippedFiles.h"

namespace fs = boost::filesystem;
namespace pt = boost::posix_time;

namespace
{
// Caps the scratch buffer of a skip, so a long skip allocates at most 64 KiB and inflates in
// pieces of that size.
const uint64_t kSkipChunk = 64 * 1024;

// The two times that stand for a missing one: the Unix epoch and the earliest
// DOS time.
const pt::ptime& Epoch()
{
    static const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return epoch;
}

const pt::ptime& EarliestDosTime()
{
    static const pt::ptime earliest(boost::gregorian::date(1980, 1, 1));
    return earliest;
}

// A folder entry: its stored name ends in a separator.
bool IsFolderName(const std::wstring& name)
{
    return !name.empty() && (name.back() == L'/' || name.back() == L'\\');
}

// The archive path, "/" and the entry name, separators normalised, for log
// records: never throws.
std::wstring ShownEntryPath(const fs::path& archivePath, const std::wstring& name)
{
    std::wstring path = misc::Utf8ToWide(archivePath.string()) + L"/" + name;
    NormalizePathSeparators(path);
    return path;
}
} // namespace

// SeekableZipSourceDevice

ZipSourceReader::File::SeekableZipSourceDevice::SeekableZipSourceDevice(ZipEntryInfo* entry)
    : _entry(entry), _decompressed(entry->Delivered()), _size(entry->Size())
{
}

// Returns -1 (end of stream) at or past the declared size. Each read is capped by the bytes left,
// and by INT_MAX because the entry reads an int count: for size 10, position 8 and n 100, it asks
// for 2.
std::streamsize ZipSourceReader::File::SeekableZipSourceDevice::read(char* s, std::streamsize n)
{
    if (_position >= _size)
        return -1;
    SkipTo(_position);
    if (_position >= _size)
        return -1;
    uint64_t want = std::min<uint64_t>({static_cast<uint64_t>(n), _size - _position, static_cast<uint64_t>(INT_MAX)});
    int got = _entry->Read(reinterpret_cast<unsigned char*>(s), static_cast<int>(want));
    _position += static_cast<uint64_t>(got);
    _decompressed += static_cast<uint64_t>(got);
    // A read of 0 means the entry's data ended before its declared size, so -1 ends the stream.
    return got == 0 ? -1 : got;
}

// Backwards, the entry is reopened and inflated from its start; forwards, only the gap is
// inflated. With 100 bytes inflated, a target of 40 reopens and inflates 40 bytes, while a target
// of 300 inflates 200.
void ZipSourceReader::File::SeekableZipSourceDevice::SkipTo(uint64_t target)
{
    uint64_t remaining;
    if (target < _decompressed)
    {
        _entry->Reopen();
        _position = 0;
        _decompressed = 0;
        remaining = target;
    }
    else
    {
        _position = _decompressed;
        remaining = target - _decompressed;
    }
    if (remaining == 0)
        return;
    std::vector<unsigned char> scratch(std::min(remaining, kSkipChunk));
    while (remaining > 0)
    {
        // Streams swallow what a device throws: the request stays pending,
        // so the next interruption point of the thread still sees it.
        if (boost::this_thread::interruption_requested())
            throw boost::thread_interrupted();
        int got = _entry->Read(scratch.data(), static_cast<int>(std::min<uint64_t>(remaining, scratch.size())));
        // The data ends before the target: _position stays at that end, so the next read gets 0
        // and reports the end.
        if (got <= 0)
            break;
        _position += static_cast<uint64_t>(got);
        _decompressed += static_cast<uint64_t>(got);
        remaining -= static_cast<uint64_t>(got);
    }
}

// Inflates nothing: it only moves _position, and the next read catches up. The end is the declared
// size, and any position from 0 to that size is accepted.
std::streampos ZipSourceReader::File::SeekableZipSourceDevice::seek(boost::iostreams::stream_offset off,
                                                                    std::ios_base::seekdir way)
{
    int64_t base = way == std::ios_base::end ? static_cast<int64_t>(_size)
                   : way == std::ios_base::cur ? static_cast<int64_t>(_position)
                                               : 0;
    int64_t target = base + off;
    if (target < 0 || target > static_cast<int64_t>(_size))
    {
        char number[32];
        std::snprintf(number, sizeof number, "%ld", static_cast<long>(off));
        throw std::runtime_error(std::string("Cannot seek to given position: offset ") + number + " relative to " +
                                 misc::SeekWayName(way) + ". Position is outside of " + misc::WideToUtf8(_entry->Name()) +
                                 " file boundaries.");
    }
    _position = static_cast<uint64_t>(target);
    return target;
}

// File

ZipSourceReader::File::File(ZipEntryInfo entry, const fs::path& archivePath)
    : _entry(std::move(entry)), _archivePath(archivePath)
{
    // These are the entry's declared time and size, copied once here.
    _modificationTime = _entry.ModificationTime();
    _size = _entry.Size();
}

ZipSourceReader::File::~File()
{
    // Runs in the body, while _entry, which the device points to, still exists.
    _streams.Release();
}

fs::path ZipSourceReader::File::GetName() const
{
    // Separators are normalised over the whole path, archive part included.
    std::string path = ValidUtf8Path(_archivePath.string()).string() + "/" + misc::WideToUtf8(_entry.Name());
    NormalizePathSeparatorsUtf8(path);
    return fs::path(path);
}

std::istream* ZipSourceReader::File::OpenByteStream()
{
    errno = 0;
    try
    {
        using Stream = boost::iostreams::stream<SeekableZipSourceDevice>;
        std::unique_ptr<Stream> stream(new Stream(SeekableZipSourceDevice(&_entry)));
        if (stream->is_open())
            return KeepByteStream(std::move(stream));
    }
    catch (const std::exception&)
    {
    }
    // Null when the stream did not open or building it threw.
    return nullptr;
}

// ZipSourceReader

ZipSourceReader::ZipSourceReader(const fs::path& path) : ArchiveSourceReader("zip", path), _archive(path)
{
}

ZipSourceReader::ZipSourceReader(const fs::path& name, const pt::ptime& mtime, std::istream& stream)
    : ArchiveSourceReader("zip", name, mtime), _archive(stream)
{
}

ZipSourceReader::~ZipSourceReader()
{
    // The nested reader reads the current file's byte stream.
    _nestedReader.reset();
    _currentFile.reset();
}

ZipEntryInfo ZipSourceReader::NextEntry()
{
    for (;;)
    {
        try
        {
            // The flag is set before the call, so if the first entry throws, the next turn of the
            // loop moves on with GoToNextFile.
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
            // The reason, if any, is appended in parentheses, and the loop then tries the
            // following entry.
            std::wstring text = L"Skipping zip entry \"" + ShownEntryPath(_sourcePath, e.Name()) + L"\". Error: " +
                                WidenBytes(e.what());
            if (!e.Reason().empty())
                text += L" (" + misc::Utf8ToWide(e.Reason()) + L")";
            LOG_ERROR << text;
            CountSkippedFile();
        }
        boost::this_thread::interruption_point();
    }
}

SourceReaderInterface::FileInterface* ZipSourceReader::NextArchiveFile()
{
    // The previous file is dropped before the archive moves on, because its entry reads the
    // archive's current file.
    _currentFile.reset();
    for (ZipEntryInfo entry = NextEntry(); !entry.Empty(); entry = NextEntry())
    {
        boost::this_thread::interruption_point();
        if (IsFolderName(entry.Name()))
        {
            _archive.CloseCurrentFile();
            entry.Detach();
            continue;
        }
        _currentFile.reset(new File(std::move(entry), _sourcePath));
        // Each of these three calls handles one value that stands for a missing time: the earliest
        // DOS time, the Unix epoch, or no date stored at all.
        ReplaceMissingTime(*_currentFile, EarliestDosTime());
        ReplaceMissingTime(*_currentFile, Epoch());
        ReplaceMissingTime(*_currentFile, pt::ptime()); // no date stored
        // When HandOut returns null, the file is dropped and the next entry is tried.
        if (FileInterface* out = HandOut(*_currentFile))
            return out;
        _currentFile.reset();
    }
    // Null only once the archive has no entries left.
    return nullptr;
}
