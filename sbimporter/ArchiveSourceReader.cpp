#include "sbimporter/ArchiveSourceReader.h"

#include <algorithm>

#include "common/utils/Console.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/SkippedFiles.h"

ArchiveMemberSource::~ArchiveMemberSource() = default;

ArchiveSourceReader::ArchiveSourceReader(const ArchiveFormat& format, const boost::filesystem::path& sourcePath)
    : SourceReaderInterface(sourcePath), _format(format),
      _file(new FileNestedAllowance(sourcePath.string(), Allowances().file)),
      _members(format.open(sourcePath, nullptr, ArchiveContext{&Allowances()}))
{
}

ArchiveSourceReader::ArchiveSourceReader(const ArchiveFormat& format, const boost::filesystem::path& name,
                                         const boost::posix_time::ptime& mtime, std::istream& stream,
                                         const ArchiveContext& context)
    : SourceReaderInterface(name, mtime, *context.allowances), _format(format), _below(context.below),
      _members(format.open(name, &stream, context))
{
}

ArchiveSourceReader::~ArchiveSourceReader()
{
    EndWalk();
}

SourceReaderInterface::FileInterface* ArchiveSourceReader::NextOwnFile()
{
    if (_ended)
        return nullptr;
    try
    {
        if (FileInterface* member = _members->Next())
        {
            member->SetBeneath(_below);
            const std::vector<boost::posix_time::ptime>& missing = _format.missingTimes;
            if (std::find(missing.begin(), missing.end(), member->GetModificationTime()) != missing.end())
                member->SetModificationTime(_sourceMTime);
            // Damage met looking for the member's data is the archive's.
            member->HoldsNoByte();
            return member;
        }
    }
    catch (const std::exception& e)
    {
        const std::wstring damage =
            L"Corrupted " + WidenBytes(_format.damageName) + L" archive. Error: " + WidenBytes(e.what());
        if (_below && _below->EndedAtDamage())
        {
            // The archive's bytes end early: the layer beneath says why.
            LOG_TRACE << L"\"" << misc::Utf8ToWide(_sourcePath.string(), misc::InvalidUtf8::Replace)
                      << L"\" ends where the data it lies in ends at damage: " << damage;
            _ended = true;
            return nullptr;
        }
        LOG_ERROR << damage;
        // The console names the archive.
        ConsoleWriteLine(L"Error: \"" + misc::Utf8ToWide(_sourcePath.string()) + L"\": " + damage);
        CountSkippedFile();
    }
    _ended = true;
    return nullptr;
}
