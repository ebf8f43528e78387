#include "sbimporter/NestedReader.h"

#include <boost/thread/exceptions.hpp>

#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/SourceReaderManager.h"

NestedReader::NestedReader(SourceReaderInterface& top, const SectionReach* reach) : _top(top), _paths(reach)
{
    _top.JoinWalk(&_paths);
}

NestedReader::~NestedReader()
{
    _top.JoinWalk(nullptr);
    // The newest reader reads a file of the one below it: it goes first.
    while (!_levels.empty())
        _levels.pop_back();
}

SourceReaderInterface& NestedReader::Current()
{
    return _levels.empty() ? _top : *_levels.back().reader;
}

SourceReaderInterface::FileInterface* NestedReader::NextFile()
{
    Found found;
    return Next(found) ? found.file : nullptr;
}

bool NestedReader::Next(Found& found)
{
    for (;;) {
        if (_levels.empty() && _topEnded)
            return false;
        SourceReaderInterface& reader = Current();
        FileInterface* file = reader.NextOwnFile();
        if (!file) {
            if (_levels.empty()) {
                _topEnded = true;
                return false;
            }
            _levels.pop_back();
            continue;
        }
        const OwnPathFirst::Met met = MetOf(*file);
        file->JoinWalk(&_paths, met, file->GetName());
        // What holds nothing to read is said under the first path met; data
        // that ended at damage before its first byte is said as damage by
        // the reader it came from, where the file is judged, and is else
        // one no section takes.
        if (file->HoldsNoByte()) {
            if (!file->EndedAtDamage()) {
                if (_paths.Say(met))
                    SourceReaderInterface::ReportZeroLengthFile(file->GetName());
            } else if (file->Judged()) {
                _paths.Say(met);
            } else {
                LOG_TRACE << L"No section takes \"" << misc::Utf8ToWide(file->GetName().string()) << L"\".";
                _paths.LeaveUntaken(met);
            }
            continue;
        }
        found = Found();
        found.file = file;
        found.met = met;
        try {
            found.fileClass = file->Class();
        } catch (const boost::thread_interrupted&) {
            throw;
        } catch (const std::exception&) {
            found.headFailure = std::current_exception();
        }
        if (found.fileClass.kind == FileClass::Kind::Metadata) {
            if (_paths.Say(met))
                SourceReaderInterface::ReportMetadataFile(file->GetName());
            continue;
        }
        // A file that gives nothing leaves its reader to be asked on: a
        // compressed file's reader then ends, saying the damage that ended
        // its one member, which an archive in it that could not be opened
        // left to it.
        if (found.fileClass.kind == FileClass::Kind::Archive) {
            OpenArchive(*file, *found.fileClass.archive, met);
            continue;
        }
        // A lone file is read by its bytes whatever its name.
        if (found.fileClass.kind == FileClass::Kind::Misnamed && _levels.empty() && !_top.IsBundle())
            found.fileClass = FileClass();
        return true;
    }
}

OwnPathFirst::Met NestedReader::MetOf(const FileInterface& file)
{
    // A file out of an archive is known by where it lies in it.
    if (!_levels.empty())
        return OwnPathFirst::Member(_levels.back().archive, file.Place());
    OwnPathFirst::Met met;
    if (!file.Reached(met))
        met = OwnPathFirst::Met();
    return met;
}

bool NestedReader::OpenArchive(FileInterface& file, const ArchiveKindData& kind, const OwnPathFirst::Met& met)
{
    if (_levels.empty()) {
        const std::wstring shown = file.ShownName();
        const OwnPathFirst::Sections sections =
            _paths.FirstOwnPath(met) ? OwnPathFirst::Sections() : _paths.SectionsAt(file.GetName(), true);
        if (!_paths.OpenArchive(met, shown, sections))
            return false;
        LOG_DEBUG << L"Opening archive: \"" << shown << L"\"";
    }
    // Its members are the sections' to read: its damage is said where a
    // section may read inside it, whatever its name says. A compressed
    // file's content judges itself.
    if (!IsCompressedKind(kind))
        file.MarkEntered();
    SourceReaderInterface& parent = Current();
    // A file on disk (its reader is no archive's): its layers share an
    // allowance of their own; an archive's files share the archive's.
    std::unique_ptr<FileNestedAllowance> own;
    FileNestedAllowance* allowance = parent.FileAllowance();
    if (!allowance)
    {
        own.reset(new FileNestedAllowance(file.GetName().string(), file.GetSize()));
        allowance = own.get();
    }
    std::istream* stream = file.OpenBinaryStream();
    const ArchiveContext context(_top.Allowances(), &file, *allowance);
    std::unique_ptr<SourceReaderInterface> nested =
        SourceReaderManager::CreateNestedReader(kind, file, stream, parent.GetArchiveLevel() + 1, context);
    if (!nested) {
        // Not judged: its damage was only logged, and nothing of it was read.
        if (stream && !file.Judged())
            _paths.LeaveUntaken(met);
        return false;
    }
    _levels.push_back(Level{std::move(own), std::move(nested), met});
    return true;
}
