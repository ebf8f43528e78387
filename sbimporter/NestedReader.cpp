#include "sbimporter/NestedReader.h"

#include <boost/thread/exceptions.hpp>

#include "common/utils/Logger.h"
#include "sbimporter/SourceReaderManager.h"

NestedReader::NestedReader(SourceReaderInterface& top) : _top(top) {}

NestedReader::~NestedReader()
{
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
    // A compressed file whose one member could not be looked at is done: its
    // damage was the member's.
    if (_headFailed) {
        _headFailed = false;
        Skipped();
    }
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
            const bool gaveNothing = !_levels.back().handedOut;
            _levels.pop_back();
            if (gaveNothing)
                Skipped();
            continue;
        }
        if (file->HoldsNoByte()) {
            SourceReaderInterface::ReportZeroLengthFile(file->GetName());
            Skipped();
            continue;
        }
        found = Found();
        found.file = file;
        try {
            found.fileClass = file->Class();
        } catch (const boost::thread_interrupted&) {
            throw;
        } catch (const std::exception&) {
            found.headFailure = std::current_exception();
        }
        if (found.fileClass.kind == FileClass::Kind::Metadata) {
            SourceReaderInterface::ReportMetadataFile(file->GetName());
            Skipped();
            continue;
        }
        if (found.fileClass.kind == FileClass::Kind::Archive) {
            if (!OpenArchive(*file, *found.fileClass.archive))
                Skipped();
            continue;
        }
        // A lone file is read by its bytes whatever its name.
        if (found.fileClass.kind == FileClass::Kind::Misnamed && _levels.empty() && !_top.IsBundle())
            found.fileClass = FileClass();
        _headFailed = found.headFailure != nullptr;
        for (Level& level : _levels)
            level.handedOut = true;
        return true;
    }
}

void NestedReader::Skipped()
{
    // A compressed file holds one member: when it gives nothing, nothing
    // more is read from it.
    if (_levels.empty()) {
        if (_top.EndsWithASkippedFile())
            _topEnded = true;
        return;
    }
    if (_levels.back().reader->EndsWithASkippedFile()) {
        const bool gaveNothing = !_levels.back().handedOut;
        _levels.pop_back();
        if (gaveNothing)
            Skipped();
    }
}

bool NestedReader::OpenArchive(FileInterface& file, const ArchiveKindData& kind)
{
    std::pair<uint64_t, uint64_t> identity;
    if (file.GetIdentity(identity) && !_openedArchives.insert(identity).second) {
        LOG_TRACE << L"Skipping \"" << file.ShownName()
                  << L"\": the same archive was already read through another path.";
        return false;
    }
    SourceReaderInterface& parent = Current();
    std::istream* stream = file.OpenBinaryStream();
    std::unique_ptr<SourceReaderInterface> nested = SourceReaderManager::CreateNestedReader(
        kind, file.GetName(), file.GetModificationTime(), stream, parent.GetArchiveLevel() + 1);
    if (!nested)
        return false;
    _levels.push_back(Level{std::move(nested), false});
    return true;
}
