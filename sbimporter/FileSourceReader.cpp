/*
 * Hands out a single-file source at most once: NextOwnFile builds one File over the source path,
 * reports a zero-length file instead of returning it, and marks a usable one as the source before
 * returning it. Because _file is still held afterwards, every later call returns null.
 */
#include "sbimporter/FileSourceReader.h"

#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/SkippedFiles.h"

FileSourceReader::File::File(const boost::filesystem::path& path, SourceLedger* ledger) : DiskFile(path, ledger) {}

std::wstring FileSourceReader::File::ShownName() const
{
    return misc::Utf8ToWide(GetName().filename().string());
}

FileSourceReader::FileSourceReader(const boost::filesystem::path& path) : SourceReaderInterface(path, nullptr) {}

FileSourceReader::~FileSourceReader()
{
    EndWalk();
    _file.reset();
}

SourceReaderInterface::FileInterface* FileSourceReader::NextOwnFile()
{
    if (_file)
        return nullptr;
    try
    {
        _file.reset(new File(_sourcePath, &Allowances().source));
    }
    catch (const std::exception& e)
    {
        // _file stays null after a failure, so a later call tries to build the file again.
        _file.reset();
        LOG_ERROR << L"Failed to create reader for \"" << misc::Utf8ToWide(_sourcePath.string()) << L"\" : "
                  << WidenBytes(e.what());
        CountSkippedFile();
        return nullptr;
    }
    if (_file->GetSize() == 0)
    {
        ReportZeroLengthFile(_file->GetName());
        return nullptr;
    }
    _file->MarkSource();
    return _file.get();
}
