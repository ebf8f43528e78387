#include "sbimporter/ArchiveSourceReader.h"

#include "common/utils/Console.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/SkippedFiles.h"

ArchiveSourceReader::ArchiveSourceReader(const char* kind, const boost::filesystem::path& sourcePath)
    : SourceReaderInterface(sourcePath), _kind(kind)
{
}

ArchiveSourceReader::ArchiveSourceReader(const char* kind, const boost::filesystem::path& name,
                                         const boost::posix_time::ptime& mtime)
    : SourceReaderInterface(name, mtime), _kind(kind)
{
}

SourceReaderInterface::FileInterface* ArchiveSourceReader::NextFile()
{
    if (_ended)
        return nullptr;
    try
    {
        if (FileInterface* nested = NextNestedFile())
            return nested;
        if (FileInterface* file = NextArchiveFile())
            return file;
    }
    catch (const std::exception& e)
    {
        const std::wstring damage = L"Corrupted " + WidenBytes(_kind) + L" archive. Error: " + WidenBytes(e.what());
        LOG_ERROR << damage;
        // The console names the archive; member names in the text lose their control characters.
        ConsoleWriteLine(
            misc::BlankControlCharacters(L"Error: \"" + misc::Utf8ToWide(_sourcePath.string()) + L"\": " + damage));
        CountSkippedFile();
    }
    _ended = true;
    return nullptr;
}

void ArchiveSourceReader::ReplaceMissingTime(FileInterface& file, const boost::posix_time::ptime& missing) const
{
    if (file.GetModificationTime() == missing)
        file.SetModificationTime(_sourceMTime);
}
