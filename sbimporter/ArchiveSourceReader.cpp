#include "sbimporter/ArchiveSourceReader.h"

#include <algorithm>

#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include "common/streams/NestedLayerMeter.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

ArchiveMemberSource::~ArchiveMemberSource() = default;

namespace
{
// The file's size, 0 when it cannot be read (opening it then says why).
uint64_t SizeOnDisk(const boost::filesystem::path& path)
{
    boost::system::error_code error;
    const uintmax_t size = boost::filesystem::file_size(path, error);
    return error ? 0 : static_cast<uint64_t>(size);
}
} // namespace

ArchiveSourceReader::ArchiveSourceReader(const ArchiveFormat& format, const boost::filesystem::path& sourcePath)
    : SourceReaderInterface(sourcePath,
                            std::unique_ptr<FileNestedAllowance>(new FileNestedAllowance(sourcePath.string(), SizeOnDisk(sourcePath)))),
      _format(format)
{
    _members = format.open(sourcePath, nullptr, ArchiveContext(Allowances(), nullptr, *FileAllowance()));
}

ArchiveSourceReader::ArchiveSourceReader(const ArchiveFormat& format, const boost::filesystem::path& name,
                                         const boost::posix_time::ptime& mtime, std::istream& stream,
                                         const ArchiveContext& context)
    : SourceReaderInterface(name, mtime, *context.allowances, *context.fileAllowance), _format(format),
      _below(context.below), _members(format.open(name, &stream, context))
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
    // What waits on the member handed out before is settled before its
    // source moves on. Damage of the archive that cut that member's data
    // (a tar's) is judged for the member too.
    bool cutMemberJudged = false;
    if (FileInterface* done = _handedOut)
    {
        _handedOut = nullptr;
        done->Settle();
        const OwnEnd end = done->EndOfOwnData(false);
        cutMemberJudged = end.how == OwnEnd::How::Damaged && end.archivesBytes && done->Judged();
    }
    // Asked only where the archive ends early.
    const auto judged = [this, cutMemberJudged]() { return !_below || cutMemberJudged || _below->Judged(); };
    try
    {
        if (FileInterface* member = _members->Next())
        {
            _handedOut = member;
            member->SetBeneath(_below);
            if (!_below)
                member->MarkArchiveIsSource();
            const std::vector<boost::posix_time::ptime>& missing = _format.missingTimes;
            if (std::find(missing.begin(), missing.end(), member->GetModificationTime()) != missing.end())
                member->SetModificationTime(_sourceMTime);
            // Damage met looking for the member's data is the archive's.
            member->HoldsNoByte();
            return member;
        }
    }
    catch (const NestedAllowanceEnded& e)
    {
        // No damage: the file's own bytes are sound as far as they were read.
        SayEnd(misc::Utf8ToWide(e.what(), misc::InvalidUtf8::Replace), judged());
    }
    catch (const std::exception& e)
    {
        // A stream may have turned the run's end into a failure of its
        // reads: the request is still pending, and nothing is judged.
        if (boost::this_thread::interruption_requested())
        {
            LOG_TRACE << L"Reading \"" << misc::Utf8ToWide(_sourcePath.string(), misc::InvalidUtf8::Replace)
                      << L"\" ended with the run: " << WidenBytes(e.what());
            throw boost::thread_interrupted();
        }
        SayEnd(L"Corrupted " + WidenBytes(_format.damageName) + L" archive. Error: " + WidenBytes(e.what()), judged());
    }
    _ended = true;
    return nullptr;
}

void ArchiveSourceReader::SayEnd(const std::wstring& text, bool judged)
{
    // Where the data it lies in ends at damage, that layer says why it ended.
    DamageLayer::Judge(judged, _below, _below, Damage::Of(_sourcePath, text));
}
