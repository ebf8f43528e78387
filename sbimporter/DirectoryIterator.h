// Depth-first walker over a folder tree: the files of a folder in descending
// byte order of their names, then its sub-folders in descending order, each
// walked completely before the next. Symbolic links are followed inside the
// root; a folder reached again through another path is listed only once.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

class DirectoryIterator
{
public:
    // At most this many files and folders are kept from one folder.
    static const size_t kMaxEntriesPerFolder = 1000000;

    // Throws std::runtime_error "<root> does not exist." or
    // "<root> is not a directory."; other status failures throw the
    // file-system error. maxEntries is the cap per folder.
    explicit DirectoryIterator(const boost::filesystem::path& root, size_t maxEntries = kMaxEntriesPerFolder);

    // The next file's path; false when the walk is over (out untouched). A
    // folder that vanished before it was listed is skipped with a warning.
    bool Next(boost::filesystem::path& out);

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
        bool isFolder; // as listed
    };

    void ListFolder(const Entry& folder);
    // False when the folder is not to be listed: it lies above itself (a link
    // cycle) or was listed already through another path. `self` is the
    // ancestor chain of the folder's entries.
    bool FirstVisit(const Entry& folder, std::shared_ptr<const Ancestor>& self);
    bool KeepEntry(const boost::filesystem::path& path) const;

    size_t _maxEntries;
    boost::filesystem::path _root;
    boost::filesystem::path _canonicalRoot;
    std::vector<Entry> _stack;
    // Device and inode of every folder listed, so that each is listed once
    // however many links lead to it.
    std::set<std::pair<dev_t, ino_t>> _listed;
};
