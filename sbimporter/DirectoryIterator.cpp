/*
 * Walks a source folder depth first, and each Next call hands out one file path together with its
 * path through a link (own) and its folder's walk-record node. Entries listed by ListFolder go
 * straight onto _stack, except links, files with other hard-link names and folders reached through
 * a link. Defer puts those on the _deferred heap, which is drawn from only when the stack is
 * empty. Each folder is registered with _paths on its first visit, and a chain of device and inode
 * ancestors, shared between entries, stops symbolic-link cycles. Entries that are skipped are
 * logged and counted through CountSkippedFile.
 */
#include "sbimporter/DirectoryIterator.h"

#include <algorithm>
#include <stdexcept>
#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <boost/thread/thread.hpp>

#include "common/utils/Console.h"
#include "common/utils/Logger.h"
#include "common/utils/PathUtils.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/SectionReach.h"
#include "sbimporter/SkippedFiles.h"
#include "sbimporter/SourceReaderManager.h"

namespace fs = boost::filesystem;

namespace
{
std::wstring Quoted(const fs::path& path)
{
    return L"\"" + misc::Utf8ToWide(path.string()) + L"\"";
}

void ReportUnresolved(const fs::path& path, const boost::system::error_code& ec)
{
    // The entry is counted before any message is written, and symlink_status only chooses which
    // message fits.
    CountSkippedFile();
    boost::system::error_code ignored;
    if (fs::is_symlink(fs::symlink_status(path, ignored)))
        LOG_WARNING << L"Skipping symbolic link " << Quoted(path) << L": its target cannot be resolved. Error: "
                    << misc::Utf8ToWide(ec.message());
    else
        LOG_WARNING << L"Skipping " << Quoted(path) << L": its status cannot be read. Error: "
                    << misc::Utf8ToWide(ec.message());
}

size_t FirstOf(const OwnPathFirst::Sections& sections)
{
    // Gives the first section in the list, or kNone when no section may read at that path.
    return sections.empty() ? SectionReach::kNone : sections.front();
}
} // namespace

DirectoryIterator::DirectoryIterator(const fs::path& root, size_t maxEntries) : _maxEntries(maxEntries), _root(root)
{
    // fs::status follows links, so a root that is a link to a folder is accepted; its canonical
    // form is the folder that every link target must lie under.
    fs::file_status status = fs::status(root);
    if (status.type() == fs::file_not_found)
        throw std::runtime_error(root.string() + " does not exist.");
    if (!fs::is_directory(status))
        throw std::runtime_error(root.string() + " is not a directory.");
    _canonicalRoot = fs::canonical(root);
    // The root starts the walk with no ancestors, no own path and no sections of its own.
    _stack.push_back(Entry{root, nullptr, true, false, false, fs::path(), 0, SectionReach::kNone, {}});
}

bool DirectoryIterator::Next(fs::path& out)
{
    fs::path own;
    // These overloads drop the outputs the caller does not ask for.
    return Next(out, own);
}

bool DirectoryIterator::Next(fs::path& out, fs::path& own)
{
    uint32_t folder;
    return Next(out, own, folder);
}

bool DirectoryIterator::Later(const Deferred& a, const Deferred& b)
{
    // Files with other names before paths through links.
    if (a.entry.hasOtherNames != b.entry.hasOtherNames)
        return b.entry.hasOtherNames;
    // Heap order: std::pop_heap takes the entry that no other is Later than. Files with other
    // names come out first, then the smallest earliest section, then the entry deferred first.
    return a.entry.first != b.entry.first ? a.entry.first > b.entry.first : a.order > b.order;
}

bool DirectoryIterator::Next(fs::path& out, fs::path& own, uint32_t& folder)
{
    for (;;)
    {
        if (_stack.empty())
        {
            if (_deferred.empty())
                return false;
            // The stack empties only when every folder listed so far is done, so deferred entries
            // wait until the plain walk runs out.
            std::pop_heap(_deferred.begin(), _deferred.end(), Later);
            _stack.push_back(std::move(_deferred.back().entry));
            _deferred.pop_back();
        }
        Entry top = std::move(_stack.back());
        _stack.pop_back();
        boost::system::error_code ec;
        fs::file_status status = fs::status(top.path, ec);
        // A status that cannot be read at all stops the whole walk with an exception, unlike an
        // error while listing a folder.
        if (status.type() == fs::status_error)
            throw fs::filesystem_error("boost::filesystem::status", top.path, ec);
        if (fs::is_directory(status))
        {
            ListFolder(top);
            continue;
        }
        // Only entries listed as folders are checked here for having vanished.
        if (top.isFolder && status.type() == fs::file_not_found)
        {
            LOG_WARNING << L"Skipping folder " << Quoted(top.path)
                        << L": it vanished while the source was read. Error: " << misc::Utf8ToWide(ec.message());
            CountSkippedFile();
            continue;
        }
        out = std::move(top.path);
        own = std::move(top.own);
        folder = top.folder;
        return true;
    }
}

bool DirectoryIterator::FirstVisit(const Entry& folder, std::shared_ptr<const Ancestor>& self, uint32_t& node)
{
    struct stat info;
    // stat follows links, so the device and inode belong to the real folder, which is what the
    // cycle check compares.
    if (::stat(folder.path.c_str(), &info) != 0)
    {
        // Listing the folder reports the problem.
        self = folder.ancestors;
        return true;
    }
    for (const Ancestor* a = folder.ancestors.get(); a; a = a->parent.get())
    {
        // Example: a link a/b/up pointing to a carries a's device and inode in its ancestor chain,
        // so it is skipped without being listed.
        if (a->device == info.st_dev && a->inode == info.st_ino)
        {
            LOG_WARNING << L"Skipping folder " << Quoted(folder.path)
                        << L": it leads back to a folder above it (symbolic link cycle).";
            return false;
        }
    }
    OwnPathFirst::Met met;
    met.onDisk = true;
    met.device = static_cast<uint64_t>(info.st_dev);
    met.inode = static_cast<uint64_t>(info.st_ino);
    met.throughLink = !folder.own.empty();
    met.own = misc::Utf8ToWide(folder.own.string());
    met.folder = folder.folder;
    const OwnPathFirst::Sections sections =
        met.throughLink || _paths->FirstOwnPath(met) ? folder.sections : _paths->SectionsAt(folder.path, true);
    // When OpenFolder answers false, the folder stays unlisted and no warning is written here.
    if (!_paths->OpenFolder(met, misc::Utf8ToWide(folder.path.string()), sections))
        return false;
    node = _paths->FolderNode(met);
    ++_foldersListed;
    if (met.throughLink)
        ++_foldersListedThroughLinks;
    // The new ancestor links to the parent's chain, and every entry of this folder shares it
    // through shared_ptr.
    self = std::make_shared<const Ancestor>(Ancestor{info.st_dev, info.st_ino, folder.ancestors});
    return true;
}

DirectoryIterator::EntryKind DirectoryIterator::KindOf(const fs::directory_entry& entry)
{
    boost::system::error_code ec;
    // entry.status follows links, so a link to a file or folder is classed by its target.
    fs::file_status status = entry.status(ec);
    if (fs::is_regular_file(status))
        return EntryKind::File;
    if (fs::is_directory(status))
        return EntryKind::Folder;
    if (status.type() == fs::status_error)
    {
        ReportUnresolved(entry.path(), ec);
        return EntryKind::Skipped;
    }
    // Never opened: a FIFO would block the walk.
    std::wstring reason;
    switch (status.type())
    {
    case fs::file_not_found:
        // A not-found status while symlink_status still exists means a link whose target is
        // missing; if read_symlink fails, the quoted target is just left empty.
        if (!fs::exists(fs::symlink_status(entry.path(), ec)))
            reason = L"it vanished while the source was read";
        else
        {
            const fs::path target = fs::read_symlink(entry.path(), ec);
            LOG_WARNING << L"Skipping symbolic link " << Quoted(entry.path()) << L": its target "
                        << Quoted(ec ? fs::path() : target) << L" does not exist.";
            CountSkippedFile();
            return EntryKind::Skipped;
        }
        break;
    case fs::fifo_file:
        reason = L"it is a named pipe (FIFO), not a file or a folder";
        break;
    case fs::socket_file:
        reason = L"it is a socket, not a file or a folder";
        break;
    case fs::block_file:
    case fs::character_file:
        reason = L"it is a device, not a file or a folder";
        break;
    default:
        reason = L"it is not a file or a folder";
        break;
    }
    LOG_WARNING << L"Skipping " << Quoted(entry.path()) << L": " << reason << L".";
    CountSkippedFile();
    return EntryKind::Skipped;
}

bool DirectoryIterator::KeepEntry(const fs::path& path, fs::path& own) const
{
    boost::system::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec)))
        return true;
    fs::path target = fs::canonical(path, ec);
    if (ec) // only when the link changed after its status was read
    {
        ReportUnresolved(path, ec);
        return false;
    }
    // Only targets inside the canonical root are walked, so a link never leads the walk out of the
    // source.
    if (!misc::IsPathPrefix(_canonicalRoot, target))
    {
        LOG_WARNING << L"Skipping symbolic link " << Quoted(path) << L": its target " << Quoted(target)
                    << L" lies outside the source folder.";
        CountSkippedFile();
        return false;
    }
    // The target below the root, spelt as the walk spells the root.
    own = _root;
    auto it = target.begin();
    for (auto r = _canonicalRoot.begin(); r != _canonicalRoot.end(); ++r)
        ++it;
    for (; it != target.end(); ++it)
        own /= *it;
    return true;
}

size_t DirectoryIterator::EarliestSection(const fs::path& file) const
{
    // A file is taken as the collector takes it, by its folder and its name.
    // An archive's files come in its place under names not known before it
    // is opened: only that their folders lie at or below its path. Its bytes
    // tell which it is, where the two answers differ.
    const size_t asFile = _paths->FirstTaking(SourceReaderInterface::ValidUtf8Path(file.string()));
    // asFile is the first section that takes the file as a file; asArchive is the first section
    // that reads anywhere at or below its path.
    const size_t asArchive = FirstOf(_paths->SectionsAt(file, true));
    if (asFile == asArchive)
        return asFile;
    // Where the two answers differ, IsArchiveFile decides which one counts.
    return SourceReaderManager::IsArchiveFile(file) ? asArchive : asFile;
}

void DirectoryIterator::Defer(Entry entry)
{
    if (entry.isFolder)
    {
        // A folder carries its sections along, so FirstVisit can reuse them when the folder is
        // reached through a link.
        entry.sections = _paths->SectionsAt(entry.path, true);
        entry.first = FirstOf(entry.sections);
    }
    else if (!entry.hasOtherNames) // a file with other names knows it since its folder was listed
        entry.first = EarliestSection(entry.path);
    // _deferredCount gives each entry a rising order, so among otherwise equal entries the heap
    // returns them in the order they were deferred.
    _deferred.push_back(Deferred{_deferredCount++, std::move(entry)});
    std::push_heap(_deferred.begin(), _deferred.end(), Later);
}

void DirectoryIterator::ListFolder(const Entry& folder)
{
    std::shared_ptr<const Ancestor> self;
    uint32_t node = 0;
    // A cycle or a refused OpenFolder skips the folder, and nothing is counted here.
    if (!FirstVisit(folder, self, node))
        return;
    const std::wstring shown = Quoted(folder.path);
    try
    {
        LOG_DEBUG << L"Checking for files in folder: " << shown;
        std::vector<Entry> files;
        std::vector<Entry> folders;
        size_t count = 0;
        for (fs::directory_iterator it(folder.path), end; it != end; ++it)
        {
            // Only kept entries count toward the limit. Reaching it counts the folder once as
            // skipped, and the entries after that point are never looked at.
            if (count >= _maxEntries)
            {
                LOG_WARNING << L"There were too many files in " << shown << L" folder. Only first "
                            << _maxEntries << L" files will be read.";
                CountSkippedFile();
                break;
            }
            // Listing a folder, outside any stream: the interruption it
            // takes reaches the collector's top.
            boost::this_thread::interruption_point();
            EntryKind kind = KindOf(*it);
            fs::path own;
            if (kind == EntryKind::Skipped || !KeepEntry(it->path(), own))
                continue;
            const bool isLink = !own.empty();
            // Inside a folder reached through a link, each entry's own path is the folder's own
            // path plus the entry's file name.
            if (!isLink && !folder.own.empty())
                own = folder.own / it->path().filename();
            const bool isFolder = kind == EntryKind::Folder;
            // Which of a file's names is read first is the manifest's choice,
            // not the order the walk meets them in. A name the manifest's
            // first section can take comes before any other, and one no
            // section can take leaves the file to its other names: neither
            // need wait.
            boost::system::error_code ec;
            size_t first = SectionReach::kNone;
            // The && chain assigns first only to a plain file with more than one hard link. A file
            // whose earliest section is 0 or none does not wait and is walked at once.
            const bool hasOtherNames = !isFolder && own.empty() && fs::hard_link_count(it->path(), ec) > 1 && !ec &&
                                       (first = EarliestSection(it->path())) != 0 && first != SectionReach::kNone;
            (isFolder ? folders : files)
                .push_back(Entry{it->path(), self, isFolder, isLink, hasOtherNames, std::move(own), node, first, {}});
            ++count;
        }
        LOG_DEBUG2 << L"Found " << files.size() << L" files and " << folders.size() << L" folders in " << shown;
        const auto byPath = [](const Entry& a, const Entry& b) { return PathLess()(a.path, b.path); };
        // Sorting with PathLess makes the walk order independent of the order in which the
        // filesystem lists entries.
        std::sort(folders.begin(), folders.end(), byPath);
        std::sort(files.begin(), files.end(), byPath);
        // Links, folders through a link and files with other names wait, in
        // the order the walk would meet them: files, then folders, each in
        // descending order.
        const bool throughLink = !folder.own.empty();
        const auto waits = [throughLink](const Entry& e) {
            return e.isLink || e.hasOtherNames || (throughLink && e.isFolder);
        };
        bool holdsLink = false;
        // Iterating in reverse defers entries in the same order the stack would pop them, so the
        // deferred order follows the walk.
        for (std::vector<Entry>* listed : {&files, &folders})
            for (auto e = listed->rbegin(); e != listed->rend(); ++e)
                if (waits(*e))
                {
                    holdsLink = holdsLink || e->isLink;
                    Defer(std::move(*e));
                }
        // What a link leads to is reached through this folder's other paths too.
        if (holdsLink && !throughLink)
            _paths->HoldLink(node);
        // Folders are pushed first and files last, so popping the stack yields this folder's files
        // in descending order before any subfolder is entered.
        for (std::vector<Entry>* listed : {&folders, &files})
            for (Entry& e : *listed)
                if (!waits(e))
                    _stack.push_back(std::move(e));
    }
    catch (const fs::filesystem_error& e)
    {
        // A filesystem error while listing drops every entry collected so far, because entries are
        // pushed only after the loop. The folder is then reported once and counted as skipped.
        std::wstring text = L"Error when trying to get files in " + shown + L". Folder will be skipped. Error: " +
                            misc::Utf8ToWide(e.code().message());
        LOG_ERROR << text;
        ConsoleWriteLine(text);
        CountSkippedFile();
    }
}
