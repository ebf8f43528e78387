/*
 * Lists the members of one tar archive. Next steps the TarArchiveReader to each regular member and
 * wraps it in a File that reads the member's bytes straight from the archive. Each File only
 * points at the shared reader, and it is reset at every Next, so only the current member can be
 * read. Reading that member moves the archive's own position.
 */
#include "sbimporter/TarMemberSource.h"

#include <cerrno>

#include <boost/iostreams/stream.hpp>
#include <boost/thread/thread.hpp>

#include "common/streams/SeekableSource.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/SkippedFiles.h"

namespace fs = boost::filesystem;

TarMemberSource::File::File(TarArchiveReader& archive, const fs::path& archivePath, bool insideCompression)
    : _archive(&archive), _archivePath(archivePath), _insideCompression(insideCompression),
      _headerOffset(archive.GetHeaderOffset())
{
    _modificationTime = archive.GetModificationTime();
    _size = archive.GetFileSize();
}

TarMemberSource::File::~File() = default;

fs::path TarMemberSource::File::GetName() const
{
    const std::string archive = _archivePath.string();
    const std::string member = _archive->GetFileName();
    // Only one separator is ever inserted. "a.tar/" + "x" and "a.tar" + "/x" are joined as they
    // stand, while "a.tar" + "x" becomes "a.tar/x".
    if ((!archive.empty() && archive.back() == '/') || (!member.empty() && member.front() == '/'))
        return SourceReaderInterface::ValidUtf8Path(archive + member);
    return SourceReaderInterface::ValidUtf8Path(archive + "/" + member);
}

std::istream* TarMemberSource::File::OpenByteStream()
{
    // errno is cleared so that, afterwards, it reflects only this stream's reads.
    errno = 0;
    // Reads and seeks go to the archive, where the member's read position lives.
    using Source = SeekableSource<TarArchiveReader, TarArchiveReader*, &TarArchiveReader::ReadFromFile,
                                  &TarArchiveReader::SeekInFile>;
    std::unique_ptr<std::istream> bytes(new boost::iostreams::stream<Source>(Source(_archive)));
    return KeepByteStream(std::move(bytes));
}

OwnEnd TarMemberSource::File::EndOfOwnData(bool)
{
    // Its bytes are the archive's: they end where the header says, unless
    // the archive broke off first, which the archive says.
    OwnEnd end;
    end.archivesBytes = true;
    // Any damage the archive has recorded marks this end as damaged. Otherwise How keeps its
    // default.
    if (!_archive->GetDamage().empty())
        end.how = OwnEnd::How::Damaged;
    return end;
}

std::wstring TarMemberSource::File::ShownName() const
{
    return SourceReaderInterface::WidenBytes(_archive->GetFileName());
}

std::unique_ptr<ArchiveMemberSource> TarMemberSource::Open(const fs::path& name, std::istream* stream,
                                                           const ArchiveContext& context)
{
    // A given stream means the tar lies inside another layer and is read from that stream.
    // Otherwise the path is opened as a file, counted against the run's source allowance.
    return std::unique_ptr<ArchiveMemberSource>(
        new TarMemberSource(name,
                            stream ? TarArchiveReader::OpenStream(*stream)
                                   : TarArchiveReader::OpenFile(name.string(), &context.allowances->source),
                            context.InsideCompression()));
}

TarMemberSource::TarMemberSource(const fs::path& archivePath, std::unique_ptr<TarArchiveReader> archive,
                                 bool insideCompression)
    : _archivePath(archivePath), _archive(std::move(archive)), _insideCompression(insideCompression)
{
}

TarMemberSource::~TarMemberSource() = default;

SourceReaderInterface::FileInterface* TarMemberSource::Next()
{
    // The previous File is dropped first, because it reads the archive that the loop is about to
    // move on.
    _currentFile.reset();
    while (_archive->GoToNextFile())
    {
        // Between members, outside any stream: the interruption it takes
        // reaches the collector's top.
        boost::this_thread::interruption_point();
        // Refused members are logged and counted as skipped. Directories, links and other
        // non-regular members are passed over without a record.
        const std::string refusal = _archive->GetRefusal();
        if (!refusal.empty())
        {
            LOG_WARNING << L"Skipping member \"" << misc::Utf8ToWide(_archive->GetFileName()) << L"\" of \""
                        << misc::Utf8ToWide(_archivePath.string()) << L"\": " << misc::Utf8ToWide(refusal) << L".";
            CountSkippedFile();
            continue;
        }
        if (!_archive->IsRegularFile())
            continue;
        _currentFile.reset(new File(*_archive, _archivePath, _insideCompression));
        return _currentFile.get();
    }
    return nullptr;
}
