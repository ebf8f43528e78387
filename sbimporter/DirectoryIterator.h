// Depth-first walker over a folder tree: the files of a folder in descending
// byte order of their names, then its sub-folders in descending order, each
// walked completely before the next. A file with other names (hard links)
// waits until every other path without a link has been walked only where a
// section can take it under the name met, but not the manifest's first (a
// name no section can take leaves the file to its other names). Symbolic
// links are followed inside the root after that: paths through links come
// last. Among the names of a file, and among the paths through links, those
// under which the earliest section of the manifest can take the file come
// first, then those through fewer links. Whether a section can take a file
// under a path is judged as the collector judges it: by the section's
// directory, include and exclude; for an archive, whose files come in its
// place under names not known before it is opened, by the directory alone,
// at or below its path. A folder or archive reached by several paths is
// listed as OwnPathFirst decides: under the first own path, and under
// another only for sections that can take a file there, once per section.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "sbimporter/OwnPathFirst.h"

class DirectoryIterator
{
public:
    // At most this many files and folders are kept from one folder.
    static const size_t kMaxEntriesPerFolder = 1000000;

    // Throws std::runtime_error "<root> does not exist." or
    // "<root> is not a directory."; other status failures throw the
    // file-system error. maxEntries is the cap per folder.
    explicit DirectoryIterator(const boost::filesystem::path& root, size_t maxEntries = kMaxEntriesPerFolder);

    // Which paths to a folder are listed is then decided by `paths`
    // (borrowed), which knows the manifest's sections and what became of the
    // files handed out; null: by the walk's own. Before the first Next.
    void Share(OwnPathFirst* paths) { _paths = paths ? paths : &_ownPaths; }

    // The next file's path; false when the walk is over (out untouched). A
    // folder that vanished before it was listed is skipped with a warning.
    bool Next(boost::filesystem::path& out);
    // The same, with the file's own path (below the root, without a link)
    // in `own` when the walk reached it through a symbolic link, else empty.
    bool Next(boost::filesystem::path& out, boost::filesystem::path& own);
    // The same, with the node of the folder the file was listed in
    // (OwnPathFirst::FolderNode).
    bool Next(boost::filesystem::path& out, boost::filesystem::path& own, uint32_t& folder);

    // Folders listed so far, the root included, and how many of those
    // listings were through a symbolic link.
    size_t FoldersListed() const { return _foldersListed; }
    size_t FoldersListedThroughLinks() const { return _foldersListedThroughLinks; }

    enum class EntryKind
    {
        File,
        Folder,
        Skipped
    };
    // A listed entry's kind, following links. Any other entry (a FIFO, a
    // socket, a device, a link whose target is missing or cannot be
    // resolved, an entry that vanished since it was listed) is skipped with a
    // warning and counted among the skipped files; none is opened.
    static EntryKind KindOf(const boost::filesystem::directory_entry& entry);

private:
    // A folder listed on the way down to a stack entry; guards against link cycles.
    struct Ancestor
    {
        dev_t device;
        ino_t inode;
        std::shared_ptr<const Ancestor> parent;
    };
    struct Entry
    {
        boost::filesystem::path path;
        std::shared_ptr<const Ancestor> ancestors;
        bool isFolder;               // as listed
        bool isLink;                 // a symbolic link itself
        bool hasOtherNames;          // a file with hard links, under its own path, that waits
        boost::filesystem::path own; // reached through a link: its own path; else empty
        uint32_t folder;             // the node of the folder it was listed in
        size_t first;                // one that waits: the earliest section that can take a file under it
        OwnPathFirst::Sections sections; // a folder through a link: those of its path
    };
    // An entry through a link, or a file with other names, waiting for the
    // paths without one.
    struct Deferred
    {
        uint64_t order;
        Entry entry;
    };

    void ListFolder(const Entry& folder);
    // False when the folder is not to be listed: it lies above itself (a link
    // cycle) or OwnPathFirst says so. `self` is the ancestor chain of the
    // folder's entries, `node` the folder's node.
    bool FirstVisit(const Entry& folder, std::shared_ptr<const Ancestor>& self, uint32_t& node);
    // The earliest section that can take the file at the path: by its
    // folder and name, or, for an archive (its first bytes tell), as a
    // folder whose files are not yet known. SectionReach::kNone: none.
    size_t EarliestSection(const boost::filesystem::path& file) const;
    void Defer(Entry entry);
    // The heap's order: files with other names first, then the earliest
    // section, then the order met.
    static bool Later(const Deferred& a, const Deferred& b);
    // False for a link that cannot be followed (reported); for a link that
    // can, `own` becomes its target's own path.
    bool KeepEntry(const boost::filesystem::path& path, boost::filesystem::path& own) const;

    size_t _maxEntries;
    boost::filesystem::path _root;
    boost::filesystem::path _canonicalRoot;
    std::vector<Entry> _stack;
    // Entries through links and files with other names, walked once the
    // stack is empty, in the heap's order (Later).
    std::vector<Deferred> _deferred;
    uint64_t _deferredCount = 0;
    OwnPathFirst _ownPaths;
    OwnPathFirst* _paths = &_ownPaths;
    size_t _foldersListed = 0;
    size_t _foldersListedThroughLinks = 0;
};
