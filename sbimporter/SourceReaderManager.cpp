#include "sbimporter/SourceReaderManager.h"

#include <stdexcept>

#include <boost/filesystem/operations.hpp>

#include "common/flatlog/FileMaskFilter.h"
#include "common/utils/Console.h"
#include "common/utils/Logger.h"
#include "common/utils/PathUtils.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/FolderReader.h"
#include "sbimporter/SingleFileReader.h"
#include "sbimporter/ZipSourceReader.h"

namespace fs = boost::filesystem;

namespace
{
using PathReaderFn = std::unique_ptr<SourceReaderInterface> (*)(const fs::path& path);
using StreamReaderFn = std::unique_ptr<SourceReaderInterface> (*)(const fs::path& name,
                                                                  const boost::posix_time::ptime& mtime,
                                                                  std::istream& stream);

// One row per archive extension. A kind without reader functions is
// recognised as an archive but cannot be read: opening it fails with
// "Reading <label> archives is not supported."
struct ArchiveKind
{
    const wchar_t* extension;
    const char* label;
    PathReaderFn openPath;
    StreamReaderFn openStream;
};

const ArchiveKind kArchiveKinds[] = {
    {L".zip", "zip", &ZipSourceReader::OpenPath, &ZipSourceReader::OpenStream},
    {L".gz", "gzip", nullptr, nullptr},
    {L".tgz", "gzip", nullptr, nullptr},
    {L".tar", "tar", nullptr, nullptr},
    {L".bz2", "bzip2", nullptr, nullptr},
};

// The kind of archive the file name's lower-cased extension names, or null.
// The extension is decoded from UTF-8 (invalid text throws).
const ArchiveKind* FindArchiveKind(const fs::path& path)
{
    std::string extension = path.filename().extension().string();
    if (extension.empty())
        return nullptr;
    std::wstring lower = misc::ToLower(Utf8ToWidePath(extension));
    for (const ArchiveKind& kind : kArchiveKinds)
    {
        if (lower == kind.extension)
            return &kind;
    }
    return nullptr;
}

std::runtime_error NotSupported(const ArchiveKind& kind)
{
    return std::runtime_error(std::string("Reading ") + kind.label + " archives is not supported.");
}
} // namespace

const FileMaskFilter& DefaultLogFileMask()
{
    static const FileMaskFilter mask(L"*.log*;*.txt*", L"");
    return mask;
}

bool SourceReaderManager::IsArchive(const fs::path& path)
{
    return FindArchiveKind(path) != nullptr;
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
        else if (const ArchiveKind* kind = FindArchiveKind(path))
        {
            if (!kind->openPath)
                throw NotSupported(*kind);
            reader = kind->openPath(path);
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
                                                                               std::istream* stream)
{
    if (!stream)
        return nullptr;
    const ArchiveKind* kind = FindArchiveKind(name);
    if (!kind)
        return nullptr;
    std::string reason;
    try
    {
        if (!kind->openStream)
            throw NotSupported(*kind);
        return kind->openStream(name, mtime, *stream);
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
    return nullptr;
}
