/*
 * Reads a tar archive as a top-level source. NextArchiveFile steps the TarArchiveReader through
 * the members and hands out each regular one as a File. The File reads its bytes through a
 * seekable device straight from the archive's stream. Only one File exists at a time, and it is
 * reset before the archive moves on.
 */
#include "sbimporter/TarSourceReader.h"

#include <cerrno>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/iostreams/stream.hpp>
#include <boost/thread/thread.hpp>

#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/SkippedFiles.h"

namespace fs = boost::filesystem;

std::streamsize TarSourceReader::File::SeekableTarSourceDevice::read(char* s, std::streamsize n)
{
    const std::streamsize got = _archive->ReadFromFile(s, n);
    // A zero-byte read of a nonzero request becomes -1, the iostreams end-of-stream signal. A
    // request for 0 bytes still returns 0.
    return got == 0 && n > 0 ? -1 : got;
}

std::streampos TarSourceReader::File::SeekableTarSourceDevice::seek(boost::iostreams::stream_offset off,
                                                                   std::ios_base::seekdir way)
{
    // The archive returns the new position inside the member, and that position is passed back as
    // the stream position.
    return std::streampos(static_cast<std::streamoff>(_archive->SeekInFile(off, way)));
}

TarSourceReader::File::File(TarArchiveReader& archive, const fs::path& archivePath)
    : _archive(&archive), _archivePath(archivePath)
{
    _modificationTime = archive.GetModificationTime();
    _size = archive.GetFileSize();
}

TarSourceReader::File::~File() = default;

fs::path TarSourceReader::File::GetName() const
{
    const std::string archive = _archivePath.string();
    const std::string member = _archive->GetFileName();
    if ((!archive.empty() && archive.back() == '/') || (!member.empty() && member.front() == '/'))
        return ValidUtf8Path(archive + member);
    return ValidUtf8Path(archive + "/" + member);
}

std::istream* TarSourceReader::File::OpenByteStream()
{
    errno = 0;
    std::unique_ptr<std::istream> bytes(
        new boost::iostreams::stream<SeekableTarSourceDevice>(SeekableTarSourceDevice(_archive)));
    return KeepByteStream(std::move(bytes));
}

std::wstring TarSourceReader::File::ShownName() const
{
    return WidenBytes(_archive->GetFileName());
}

TarSourceReader::TarSourceReader(const fs::path& sourcePath)
    : ArchiveSourceReader("tar", sourcePath), _archive(TarArchiveReader::OpenFile(sourcePath.string()))
{
}

TarSourceReader::TarSourceReader(const fs::path& name, const boost::posix_time::ptime& mtime, std::istream& stream)
    : ArchiveSourceReader("tar", name, mtime), _archive(TarArchiveReader::OpenStream(stream))
{
}

TarSourceReader::~TarSourceReader()
{
    // The nested reader and the current file both read _archive. They are reset here explicitly,
    // so they never outlive it, whatever the order the members are declared in.
    _nestedReader.reset();
    _currentFile.reset();
}

SourceReaderInterface::FileInterface* TarSourceReader::NextArchiveFile()
{
    static const boost::posix_time::ptime epoch = boost::posix_time::from_time_t(0);
    _currentFile.reset();
    while (_archive->GoToNextFile())
    {
        // This is a point between members, outside any open stream, where Stop's interrupt can end
        // the walk.
        boost::this_thread::interruption_point();
        const std::string refusal = _archive->GetRefusal();
        if (!refusal.empty())
        {
            LOG_WARNING << L"Skipping member \"" << misc::Utf8ToWide(_archive->GetFileName()) << L"\" of \""
                        << misc::Utf8ToWide(_sourcePath.string()) << L"\": " << misc::Utf8ToWide(refusal) << L".";
            // The refused member is counted in the run's skipped files, which Stop prints.
            CountSkippedFile();
            continue;
        }
        if (!_archive->IsRegularFile())
            continue;
        _currentFile.reset(new File(*_archive, _sourcePath));
        // The shared epoch is built once and given for members whose time is missing.
        ReplaceMissingTime(*_currentFile, epoch);
        // HandOut may decline the file. It is then dropped, and the loop moves on to the next
        // member.
        if (FileInterface* file = HandOut(*_currentFile))
            return file;
        _currentFile.reset();
    }
    return nullptr;
}
