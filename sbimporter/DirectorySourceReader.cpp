/*
 * Hands out the walker's files one at a time as disk files that also carry the own path (when the
 * walk went through a symbolic link) and the node of the folder each was listed in. NextOwnFile
 * pulls paths from the DirectoryIterator, builds a File for each and keeps only the latest alive,
 * skipping files that vanished between the listing and the opening. When JoinWalk gave a shared
 * OwnPathFirst, each File reports where it was met and asks it, at its first opening, whether the
 * same file was met before; without one the disk file's own answer stands.
 */
#include "sbimporter/DirectorySourceReader.h"

#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include "common/utils/Logger.h"
#include "common/utils/PathUtils.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/SkippedFiles.h"

namespace fs = boost::filesystem;

namespace
{
// The file's path below the source for messages; never throws, also when
// the source path is not valid UTF-8.
std::wstring ShownPath(const fs::path& fullPath, const fs::path& sourcePath)
{
    // When the helper throws a system_error, the source prefix is stripped by hand below instead.
    try
    {
        return misc::Utf8ToWide(MakeRelativePath(fullPath.string(), sourcePath.string()));
    }
    catch (const boost::system::system_error&)
    {
    }
    // A source such as "src/" has "." as its last element, which the full path never repeats; with
    // it dropped, "src" matches the start of "src/a/b.log" and "a/b.log" remains.
    fs::path base = sourcePath;
    if (!base.empty() && base.filename() == ".")
        base.remove_filename();
    auto pi = fullPath.begin();
    // The paths are compared element by element; a mismatch, or a full path shorter than the
    // source, means the source is not its prefix, and the whole path is shown.
    for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi)
    {
        if (pi == fullPath.end() || *pi != *bi)
            return misc::Utf8ToWide(fullPath.string());
    }
    fs::path rest;
    for (; pi != fullPath.end(); ++pi)
        rest /= *pi;
    // A full path equal to the source leaves nothing, so the full path is shown rather than an
    // empty name.
    return misc::Utf8ToWide((rest.empty() ? fullPath : rest).string());
}
} // namespace

DirectorySourceReader::File::File(const fs::path& fullPath, const fs::path& sourcePath, SourceLedger* ledger,
                                  const fs::path& ownPath, uint32_t folder, OwnPathFirst* walk)
    : DiskFile(fullPath, ledger), _sourcePath(sourcePath), _ownPath(ownPath), _folder(folder), _walk(walk)
{
}

SourceLedger::Opening DirectorySourceReader::File::LedgerOpening()
{
    if (!_walk)
        return DiskFile::LedgerOpening();
    // Known once, at the first opening under this path.
    if (!_openingKnown)
    {
        OwnPathFirst::Met met;
        // A file for which the disk file cannot tell where it was met keeps the disk file's own
        // opening; otherwise Meet returning true marks it as met before.
        if (!Reached(met))
            _opening = DiskFile::LedgerOpening();
        else
            _opening = _walk->Meet(met) ? SourceLedger::Opening::kMetBefore : SourceLedger::Opening::kWalked;
        _openingKnown = true;
    }
    return _opening;
}

std::wstring DirectorySourceReader::File::ShownName() const
{
    return ShownPath(GetName(), ValidUtf8Path(_sourcePath.string()));
}

bool DirectorySourceReader::File::Reached(OwnPathFirst::Met& met) const
{
    if (!DiskFile::Reached(met))
        return false;
    // The disk file filled in its part of `met`; the folder node and the link are added here.
    met.folder = _folder;
    met.throughLink = !_ownPath.empty();
    if (met.throughLink)
        met.own = ShownPath(ValidUtf8Path(_ownPath.string()), ValidUtf8Path(_sourcePath.string()));
    return true;
}

DirectorySourceReader::DirectorySourceReader(const fs::path& sourcePath)
    : SourceReaderInterface(sourcePath, nullptr), _walker(sourcePath)
{
}

DirectorySourceReader::~DirectorySourceReader()
{
    EndWalk();
}

SourceReaderInterface::FileInterface* DirectorySourceReader::NextOwnFile()
{
    // The previous File is destroyed before the walk moves on, so the pointer handed out last time
    // is no longer valid.
    _currentFile.reset();

    fs::path path;
    fs::path own;
    uint32_t folder = 0;
    while (_walker.Next(path, own, folder))
    {
        // Between files, outside any stream: the interruption it takes
        // reaches the collector's top.
        boost::this_thread::interruption_point();
        try
        {
            // Opening the disk file may throw; with _paths null, the File does not report to a
            // shared walk.
            _currentFile.reset(new File(path, _sourcePath, &Allowances().source, own, folder, _paths));
        }
        catch (const fs::filesystem_error& e)
        {
            // A file that vanished after its folder was listed.
            if (e.code() != boost::system::errc::no_such_file_or_directory &&
                e.code() != boost::system::errc::not_a_directory)
                throw;
            LOG_WARNING << L"Skipping file \"" << misc::Utf8ToWide(path.string())
                        << L"\": it vanished while the source was read. Error: "
                        << misc::Utf8ToWide(e.code().message());
            CountSkippedFile();
            continue;
        }
        return _currentFile.get();
    }
    // The walk is over; later calls also return null.
    return nullptr;
}
