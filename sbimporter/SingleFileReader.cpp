/*
 * Serves a source that is a single file as a one-shot walk. NextFile builds a File over the source
 * path on its first call and returns null from then on. File reads the size and modification time
 * when constructed. Every open goes through OpenBytes, which replaces the stream held in _streams;
 * the text stream is layered on that byte stream.
 */
#include "sbimporter/SingleFileReader.h"

#include <cerrno>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/streams/FileDescriptorSource.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

FileSourceReader::File::File(const boost::filesystem::path& path) : _name(path), _openPath(path)
{
    // These two queries throw on failure, and NextFile catches that.
    _modificationTime = boost::posix_time::from_time_t(boost::filesystem::last_write_time(path));
    _size = boost::filesystem::file_size(path);
}

FileSourceReader::File::~File()
{
    _streams.Release();
}

std::istream* FileSourceReader::File::OpenBytes()
{
    std::unique_ptr<std::istream> bytes = misc::OpenFileByteStream(_openPath.string());
    // An open counts only when a stream came back and errno is 0. Otherwise the held streams are
    // released and the failure is reported under the bare file name.
    if (bytes && errno == 0)
        return _streams.SetByteStream(std::move(bytes));
    _streams.Release();
    ReportOpenFailure(misc::Utf8ToWide(_name.filename().string()));
    return nullptr;
}

std::istream* FileSourceReader::File::OpenBinaryStream()
{
    return OpenBytes();
}

std::wistream* FileSourceReader::File::OpenTextStream(const std::wstring& charset)
{
    // Text always starts over a freshly opened byte stream.
    if (!OpenBytes())
        return nullptr;
    return _streams.MakeTextStream(charset);
}

FileSourceReader::FileSourceReader(const boost::filesystem::path& path) : SourceReaderInterface(path) {}

FileSourceReader::~FileSourceReader()
{
    _file.reset();
}

SourceReaderInterface::FileInterface* FileSourceReader::NextFile()
{
    // _file stays set after the first call, even for a zero-length file, so every later call
    // returns null.
    if (_file)
        return nullptr;
    try
    {
        _file.reset(new File(_sourcePath));
    }
    catch (const std::exception& e)
    {
        _file.reset();
        LOG_ERROR << L"Failed to create reader for \"" << misc::Utf8ToWide(_sourcePath.string()) << L"\" : "
                  << WidenBytes(e.what());
        return nullptr;
    }
    // A zero-length file is reported and never handed out; the walk ends there.
    if (_file->GetSize() == 0)
    {
        ReportZeroLengthFile(_file->GetName());
        return nullptr;
    }
    return _file.get();
}
