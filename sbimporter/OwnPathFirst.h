// Which of the paths that reach one thing on disk is read. A folder, an
// archive or a file may be reached by its own path (no symbolic link between
// the source and it), through symbolic links and, for files, under other
// names (hard links). The walk hands out every own path before any path
// through a link, so that:
//   - a folder or an archive is listed or opened under its first own path and
//     under the first link path that reaches it; an archive's link path only
//     where its own opening left a file that no section took;
//   - a file is read under the first path a section takes: its own path
//     wherever a section takes it, else the first such link path. The files
//     of an archive on disk are known by the archive and their place in it,
//     so that the second opening reads only what the first left.
// Every other path is passed over with a "trace" record naming the path
// read. What became of each file is kept, so that a file read under one path
// is not "taken by no section" under another, and what was said of a file
// that holds nothing to read (empty, damaged) is not said again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class OwnPathFirst
{
public:
    // How the walk met a thing under one path.
    struct Met
    {
        bool onDisk = false; // on disk, or a file out of an archive on disk: the fields below hold
        uint64_t device = 0;
        uint64_t inode = 0;
        uint64_t member = 0;     // 0: the thing itself; n: the n-th file out of the archive on disk
        bool hardLinked = false; // a file with other names on disk
        bool throughLink = false;
        std::wstring own; // through a link: the thing's own path as shown (a member's: its archive's)
    };

    // A folder met under `shown`: whether to list it.
    bool OpenFolder(const Met& met, const std::wstring& shown);
    // An archive met under `shown`: whether to open it.
    bool OpenArchive(const Met& met, const std::wstring& shown);
    // The n-th file (from 1) that an opening of the archive gives, archives
    // in it included: every opening gives the same files in the same order.
    static Met Member(const Met& archive, uint64_t n);

    // A section takes the file under `shown`: whether to read it.
    bool Take(const Met& met, const std::wstring& shown);
    // No section takes the file under this path.
    void LeaveUntaken(const Met& met);
    // Where a section took the file under another path, for the log:
    // `as "<path>"`, or `from "<archive>"` for a file of an archive on disk;
    // empty when no section took it.
    std::wstring WhereRead(const Met& met);
    // The file holds nothing to read (it is empty, or damaged): true when its
    // reason is to be said, false when it was met under another path before.
    bool Say(const Met& met);
    // Whether Say was called for the file under another path.
    bool Said(const Met& met) const;

    // Files that no section took under any of their paths.
    uint64_t Untaken() const { return _untaken; }

private:
    enum State : uint8_t
    {
        kUnknown,
        kUntaken,
        kTaken,
        kSaid
    };
    enum Flag : uint8_t
    {
        kOpenedOwn = 1,
        kOpenedThroughLink = 2
    };
    // Only where a name must be kept, or the archive's files.
    struct Detail
    {
        std::wstring ownName;  // an own path read, where the thing has other names
        std::wstring linkName; // the link path read
        std::vector<uint8_t> members; // an archive's files, by their place
    };
    struct Entry
    {
        uint8_t state = kUnknown; // a file's
        uint8_t opened = 0;       // a folder's or archive's Flags
        std::unique_ptr<Detail> detail;

        Detail& Details();
    };
    struct Hash
    {
        size_t operator()(const std::pair<uint64_t, uint64_t>& id) const
        {
            return static_cast<size_t>(id.first * 0x9E3779B97F4A7C15ull ^ id.second);
        }
    };

    // `ownLeftNothing`: an archive whose own opening left no file untaken.
    bool Open(const wchar_t* kind, const Met& met, const std::wstring& shown, bool ownLeftNothing);
    Entry& EntryOf(const Met& met);
    // The state of the file (a member's in its archive's entry), made unknown
    // where nothing was known.
    uint8_t& StateOf(const Met& met);
    // The name a file on disk was read under.
    std::wstring ReadAs(const Met& met);
    // "Skipping <kind> "<shown>": the same <kind> was already read as ..." on the log.
    static void PassOver(const wchar_t* kind, const std::wstring& shown, const std::wstring& readAs,
                         const std::wstring& alsoAs = std::wstring());

    std::unordered_map<std::pair<uint64_t, uint64_t>, Entry, Hash> _entries;
    uint64_t _untaken = 0;
};
