/*
 * Reads one compressed file through a device that the derived reader opens and passes in with
 * SetDevice. The single content File, and every stream opened on it, share that device's one
 * position. NextArchiveFile hands the content out once and replaces a missing time on it. On the
 * next call it either throws the failure the device recorded or returns null.
 */
#include "sbimporter/CompressedSourceReader.h"

#include <cerrno>
#include <stdexcept>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/iostreams/stream.hpp>

namespace fs = boost::filesystem;

CompressedSourceReader::File::File(CompressedStreamDevice& device, const fs::path& name, const std::wstring& shownName)
    : _device(&device), _name(name), _shownName(shownName)
{
}

uint64_t CompressedSourceReader::File::GetSize() const
{
    return static_cast<uint64_t>(_device->GetKnownLength());
}

bool CompressedSourceReader::File::IsEmpty()
{
    return !_device->HasData();
}

CompressedSourceReader::File::~File() = default;

std::istream* CompressedSourceReader::File::OpenByteStream()
{
    errno = 0;
    std::unique_ptr<std::istream> bytes(
        new boost::iostreams::stream<CompressedStreamSource>(CompressedStreamSource(_device)));
    return KeepByteStream(std::move(bytes));
}

CompressedSourceReader::CompressedSourceReader(const char* kind, const fs::path& sourcePath)
    : ArchiveSourceReader(kind, sourcePath)
{
}

CompressedSourceReader::CompressedSourceReader(const char* kind, const fs::path& name,
                                               const boost::posix_time::ptime& mtime)
    : ArchiveSourceReader(kind, name, mtime)
{
}

CompressedSourceReader::~CompressedSourceReader()
{
    // The nested reader goes first, then the File, then the device, since each later one is used
    // by the one before it.
    _nestedReader.reset();
    _file.reset();
    _device.reset();
}

void CompressedSourceReader::SetDevice(std::unique_ptr<CompressedStreamDevice> device)
{
    _device = std::move(device);
}

SourceReaderInterface::FileInterface* CompressedSourceReader::NextArchiveFile()
{
    static const boost::posix_time::ptime epoch = boost::posix_time::from_time_t(0);
    if (_file)
    {
        // Damage met while the content was read is this archive's.
        if (!_device->GetFailure().empty())
            throw std::runtime_error(_device->GetFailure());
        return nullptr;
    }
    _file.reset(new File(*_device, ContentName(), ContentShownName()));
    _file->SetModificationTime(ContentTime());
    // Both the Unix epoch and a default ptime count as a missing time.
    ReplaceMissingTime(*_file, epoch);
    ReplaceMissingTime(*_file, boost::posix_time::ptime());
    return HandOut(*_file);
}
