#include "sbimporter/SourceReaderManager.h"

#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "common/flatlog/FileMaskFilter.h"
#include "common/utils/Console.h"
#include "common/utils/Logger.h"
#include "common/utils/PathUtils.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/ArchiveKind.h"
#include "sbimporter/DirectorySourceReader.h"
#include "sbimporter/FileSourceReader.h"
#include "sbimporter/SkippedFiles.h"

namespace fs = boost::filesystem;

namespace
{
// The kind of archive that the importer opens for this file name, or null.
const ArchiveKind* FindReadableKind(const fs::path& path)
{
    const ArchiveKind* kind = FindArchiveKindByName(path);
    return kind && kind->IsReadable() ? kind : nullptr;
}
} // namespace

const FileMaskFilter& DefaultLogFileMask()
{
    static const FileMaskFilter mask(L"*.log*;*.txt*", L"");
    return mask;
}

bool SourceReaderManager::IsArchive(const fs::path& path)
{
    return FindReadableKind(path) != nullptr;
}

bool SourceReaderManager::IsLogFile(const fs::path& path)
{
    return DefaultLogFileMask().Matches(Utf8ToWidePath(path.filename().string()));
}

std::unique_ptr<SourceReaderInterface> SourceReaderManager::CreateReader(const fs::path& path)
{
    const fs::file_status status = fs::status(path);
    if (status.type() == fs::file_not_found)
        throw std::runtime_error("Source \"" + path.string() + "\" does not exist.");
    std::unique_ptr<SourceReaderInterface> reader;
    try
    {
        if (fs::is_directory(status))
            reader.reset(new DirectorySourceReader(path));
        else if (const ArchiveKind* kind = FindReadableKind(path))
        {
            reader = kind->openPath(path);
            reader->_archiveLevel = 1;
        }
        else if (IsLogFile(path))
            reader.reset(new FileSourceReader(path));
    }
    catch (const fs::filesystem_error& e)
    {
        reader.reset();
        throw std::runtime_error("Failed to read data from \"" + path.string() + "\": " + e.code().message());
    }
    catch (const std::exception& e)
    {
        reader.reset();
        throw std::runtime_error("Failed to read data from \"" + path.string() + "\": " + e.what());
    }
    return reader;
}

std::unique_ptr<SourceReaderInterface> SourceReaderManager::CreateNestedReader(const fs::path& name,
                                                                               const boost::posix_time::ptime& mtime,
                                                                               std::istream* stream, unsigned level)
{
    if (!stream)
        return nullptr;
    const ArchiveKind* kind = FindReadableKind(name);
    if (!kind)
        return nullptr;
    std::string reason;
    try
    {
        if (level > kMaxArchiveLevels)
            throw std::runtime_error("Archives are nested more than " + std::to_string(kMaxArchiveLevels) +
                                     " levels deep.");
        std::unique_ptr<SourceReaderInterface> reader = kind->openStream(name, mtime, *stream);
        reader->_archiveLevel = level;
        return reader;
    }
    catch (const fs::filesystem_error& e)
    {
        reason = e.code().message();
    }
    catch (const std::exception& e)
    {
        reason = e.what();
    }
    std::wstring text = L"Error: Failed to read data from \"" + misc::Utf8ToWide(name.string()) + L"\": " +
                        misc::Utf8ToWide(reason, misc::InvalidUtf8::Drop);
    LOG_ERROR << text;
    ConsoleWriteLine(text);
    CountSkippedFile();
    return nullptr;
}
