#include "sbimporter/SourceReaderInterface.h"

#include <cerrno>
#include <cstring>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/streams/DeviceErrorText.h"
#include "common/streams/FileDescriptorSource.h"
#include "common/utils/Console.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/ArchiveKind.h"
#include "sbimporter/SourceReaderManager.h"
#include "sbimporter/SkippedFiles.h"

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

std::wistream* SourceReaderInterface::FileInterface::MakeTextStream(FileStreamSet& streams,
                                                                   const std::wstring& charset)
{
    std::istream* bytes = streams.GetByteStream();
    if (!bytes)
        return nullptr;
    const std::streampos start = bytes->tellg();
    std::string head(UnreadableMagicProbeSize(), '\0');
    bytes->read(&head[0], static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(bytes->gcount()));
    bytes->clear();
    // Back inside the stream's buffer when it started at 0, so a compressed
    // member is not decompressed again from its start.
    if (start == std::streampos(0))
        bytes->seekg(-static_cast<std::streamoff>(head.size()), std::ios_base::cur);
    else
        bytes->seekg(0);
    if (const ArchiveKind* kind = FindUnreadableKindByMagic(head.data(), head.size()))
    {
        streams.Release();
        std::wstring text = L"Skipping file \"" + misc::Utf8ToWide(GetName().string()) + L"\": it holds " +
                            misc::Utf8ToWide(kind->label) + L" data, which the importer cannot read.";
        LOG_WARNING << text;
        ConsoleWriteLine(text);
        CountSkippedFile();
        return nullptr;
    }
    return streams.MakeTextStream(charset);
}

std::istream* SourceReaderInterface::FileInterface::KeepByteStream(FileStreamSet& streams,
                                                                  std::unique_ptr<std::istream> bytes,
                                                                  const std::wstring& shownName)
{
    if (bytes && errno == 0 && !bytes->fail())
    {
        bytes->exceptions(std::ios::badbit);
        return streams.SetByteStream(std::move(bytes));
    }
    streams.Release();
    ReportOpenFailure(shownName);
    return nullptr;
}

SourceReaderInterface::DiskFile::DiskFile(const boost::filesystem::path& path) : _path(path)
{
    _modificationTime = boost::posix_time::from_time_t(boost::filesystem::last_write_time(path));
    _size = boost::filesystem::file_size(path);
}

std::istream* SourceReaderInterface::DiskFile::OpenBinaryStream()
{
    std::unique_ptr<std::istream> bytes = misc::OpenFileByteStream(_path.string());
    if (bytes && errno == 0)
        return _streams.SetByteStream(std::move(bytes));
    const int error = errno;
    _streams.Release();
    std::wstring shown = ShownName();
    errno = error;
    ReportOpenFailure(shown);
    return nullptr;
}

std::wistream* SourceReaderInterface::DiskFile::OpenTextStream(const std::wstring& charset)
{
    if (!OpenBinaryStream())
        return nullptr;
    return MakeTextStream(_streams, charset);
}

SourceReaderInterface::SourceReaderInterface(const boost::filesystem::path& sourcePath)
    : _sourcePath(sourcePath), _sourceMTime(boost::posix_time::from_time_t(boost::filesystem::last_write_time(sourcePath)))
{
}

SourceReaderInterface::SourceReaderInterface(const boost::filesystem::path& name, const boost::posix_time::ptime& mtime)
    : _sourcePath(name), _sourceMTime(mtime)
{
}

SourceReaderInterface::~SourceReaderInterface() = default;

SourceReaderInterface::FileInterface* SourceReaderInterface::NextNestedFile()
{
    if (!_nestedReader)
        return nullptr;
    if (FileInterface* file = _nestedReader->NextFile())
        return file;
    _nestedReader.reset();
    return nullptr;
}

SourceReaderInterface::FileInterface* SourceReaderInterface::HandOut(FileInterface& file)
{
    if (file.IsEmpty())
    {
        ReportZeroLengthFile(file.GetName());
        return nullptr;
    }
    if (!SourceReaderManager::IsArchive(file.GetName()))
        return &file;
    std::istream* stream = file.OpenBinaryStream();
    const boost::posix_time::ptime time = file.GetModificationTime();
    _nestedReader = SourceReaderManager::CreateNestedReader(file.GetName(), time, stream, _archiveLevel + 1);
    return NextNestedFile();
}

void SourceReaderInterface::ReportZeroLengthFile(const boost::filesystem::path& name)
{
    std::wstring text = L"Skipping zero-length file \"" + misc::Utf8ToWide(name.string()) + L"\".";
    LOG_TRACE << text;
    ConsoleWriteLine(text);
}

void SourceReaderInterface::ReportOpenFailure(const std::wstring& displayName)
{
    const std::wstring text =
        L"Failed to open \"" + displayName + L"\"." + misc::Utf8ToWide(misc::TakeErrnoSuffix(errno));
    LOG_ERROR << text;
    ConsoleWriteLine(text);
    CountSkippedFile();
}

std::wstring SourceReaderInterface::WidenBytes(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (char c : text)
        out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return out;
}
