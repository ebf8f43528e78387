// Which of the paths that reach one thing on disk is read. A folder, an
// archive or a file may be reached by its own path (no symbolic link between
// the source and it), through symbolic links and, for files and archives,
// under other names (hard links). The walk hands out every own path before
// any path through a link, so that:
//   - a folder or an archive is listed or opened under the first own path
//     met. Under any other path only where a section's directory can match
//     there or below (SectionReach), the thing still holds something no
//     section took (a file; in a folder also a symbolic link, which may lead
//     to one), and one of those sections had no other such path to it yet:
//     at most once under its own path and once per section;
//   - a file is read under the first path a section takes: its own path
//     wherever a section takes it, else the first such other path. Of a
//     file's names (hard links), and of the paths through links, the walk
//     hands out first those under which the earliest section takes it,
//     judged by the section's directory, include and exclude (SectionReach
//     FirstTaking; an archive's by the directory at or below it, as its
//     files are not known before it is opened). A file out of an archive on
//     disk is known by the archive and where it lies in it (its place in
//     each archive on the way), so that two openings that list different
//     files never read one twice or pass one over unread.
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

#include <boost/filesystem/path.hpp>

#include "sbimporter/PlaceTable.h"

class SectionReach;

class OwnPathFirst
{
public:
    // Sections by their place in the manifest, in that order.
    using Sections = std::vector<uint32_t>;

    // How the walk met a thing under one path.
    struct Met
    {
        bool onDisk = false; // on disk, or a file out of an archive on disk: the fields below hold
        uint64_t device = 0;
        uint64_t inode = 0;
        // A file out of the archive on disk: where it lies in that archive,
        // then in each archive inside it down to the one that holds it
        // (Member). Empty for the thing on disk itself.
        std::vector<uint64_t> places;
        bool hardLinked = false; // a file with other names on disk
        bool throughLink = false;
        std::wstring own;   // through a link: the thing's own path as shown (a member's: its archive's)
        uint32_t folder = 0; // the folder it was listed in (FolderNode); 0: none known
    };

    // `reach` (borrowed): the manifest's sections. Without it every path is
    // one section's and nothing is known to be taken.
    explicit OwnPathFirst(const SectionReach* reach = nullptr);
    ~OwnPathFirst();

    // The sections whose directory matches the folder path or, with `below`,
    // also some folder under it.
    Sections SectionsAt(const boost::filesystem::path& path, bool below) const;
    // The earliest section whose directory, include and exclude take a file
    // read under `file`; SectionReach::kNone where none does.
    size_t FirstTaking(const boost::filesystem::path& file) const;
    // Whether a section may read the file under `file`: take it, or enter
    // it as the archive its name says it is (a compressed file: read its
    // content under the name its suffix gives it).
    bool MayRead(const boost::filesystem::path& file) const;

    // Whether the thing is met under its first own path: then it is opened
    // whatever the sections.
    bool FirstOwnPath(const Met& met) const;
    // A folder met under `shown`, `sections` those of its path (below it
    // included; not needed for its first own path): whether to list it.
    bool OpenFolder(const Met& met, const std::wstring& shown, const Sections& sections);
    // The same for an archive: whether to open it.
    bool OpenArchive(const Met& met, const std::wstring& shown, const Sections& sections);
    // The node of a folder listed, for the Met of what is listed in it; 0
    // when it is not on disk.
    uint32_t FolderNode(const Met& folder);
    // A folder listed under its own path holds a symbolic link: another
    // path to it may lead to a file that no section took.
    void HoldLink(uint32_t folder);
    // The file at `place` in the archive `archive` stands for (an archive on
    // disk, or a file out of one): a zip entry's local header offset, a tar
    // member's header offset, 0 for the content of a compressed file.
    static Met Member(const Met& archive, uint64_t place);

    // A section takes the file under `shown`: whether to read it.
    bool Take(const Met& met, const std::wstring& shown);
    // No section takes the file under this path.
    void LeaveUntaken(const Met& met);
    // Where a section took the file under another path, for the log:
    // `as "<path>"`, or `from "<archive>"` for a file of an archive on disk;
    // empty when no section took it.
    std::wstring WhereRead(const Met& met) const;
    // The file holds nothing to read (it is empty, or damaged): true when its
    // reason is to be said, false when it was met under another path before.
    bool Say(const Met& met);
    // Whether Say was called for the file under another path.
    bool Said(const Met& met) const;
    // A damage of the thing is said: false where one was said under any path
    // before (nothing is then to be said), true otherwise. Always true for
    // what is not on disk or in an archive on disk: nothing else reaches it.
    bool MarkDamageSaid(const Met& met);

    // The walk opens the thing on disk under some path: whether it was met
    // before, under any path.
    bool Meet(const Met& met);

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
        kOpenedAgain = 2 // under another path
    };
    struct Hash
    {
        size_t operator()(const std::pair<uint64_t, uint64_t>& id) const
        {
            return static_cast<size_t>(id.first * 0x9E3779B97F4A7C15ull ^ id.second);
        }
    };
    // The files of an archive on disk: their states by where they lie (the
    // opening a file was taken in: 0 the own path's, n the n-th other
    // path's), and a node for each archive among them that holds files.
    struct Members
    {
        PlaceTable files;
        std::unordered_map<std::pair<uint64_t, uint64_t>, uint32_t, Hash> archives; // (node, place) -> its node
        uint64_t untaken = 0;
    };
    // A folder or archive opened under other paths, or an archive's files.
    struct Openings
    {
        std::vector<std::wstring> again; // the other paths it was opened under
        Sections served;                 // the sections those were opened for
        uint8_t opening = 0;             // an archive: the opening at work (Slot::opening)
        Members members;
    };
    // Only where a name must be kept, or the thing was opened: a file with
    // other names keeps its name alone.
    struct Detail
    {
        // Kept as UTF-8, a quarter of the wide text, for every file with
        // other names read.
        std::string ownName;  // an own path read, where the thing has other names
        std::string linkName; // a file: the other path it was read under
        std::unique_ptr<Openings> openings;
    };
    struct Entry
    {
        uint8_t state = kUnknown; // a file's
        uint8_t opened = 0;       // a folder's or archive's Flags
        uint8_t damageSaid = 0;  // a damage of it was said
        uint32_t node = 0;        // a folder's own node; a file's or archive's folder
        std::unique_ptr<Detail> detail;

        Detail& Details();
        Openings& OpeningsMade();
        // Null where there are none.
        const Openings* FindOpenings() const { return detail ? detail->openings.get() : nullptr; }
    };
    // A folder listed: its parent, and how many things under it may hold a
    // file that no section took.
    struct Folder
    {
        uint32_t parent;
        uint64_t holding;
    };

    bool Open(const wchar_t* kind, const Met& met, const std::wstring& shown, const Sections& sections,
              bool isFolder);
    // Something under the folder or archive may still be for a section.
    bool Holds(const Entry& entry, bool isFolder) const;
    Entry& EntryOf(const Met& met);
    const Entry* FindEntry(const Met& met) const;
    // The thing was opened under some path: its node is known from then on.
    void Place(Entry& entry, const Met& met, bool isFolder);
    // The file's state (a member's in its archive's entry), made unknown
    // where nothing was known.
    uint8_t& StateOf(const Met& met);
    uint8_t StateOf(const Met& met) const;
    // A member's slot, made where there is none.
    PlaceTable::Slot& SlotOf(const Met& met);
    // Null where there is none.
    const PlaceTable::Slot* FindSlot(const Met& met) const;
    // The path of the archive's opening `opening`, as shown.
    static std::wstring OpeningName(const Entry* entry, const Met& met, uint8_t opening);
    // The file's state went from or to untaken.
    void CountUntaken(const Met& met, bool untaken);
    // Adds to (or takes from) the folder and every folder above it.
    void Hold(uint32_t folder, bool add);
    // The name a file on disk was read under.
    std::wstring ReadAs(const Met& met) const;
    // "Skipping <kind> "<shown>": the same <kind> was already read as ..." on the log.
    static void PassOver(const wchar_t* kind, const std::wstring& shown, const std::wstring& readAs,
                         const std::wstring& alsoAs = std::wstring());

    const SectionReach* _reach;
    std::unordered_map<std::pair<uint64_t, uint64_t>, Entry, Hash> _entries;
    std::vector<Folder> _folders; // node n at n - 1
    uint64_t _untaken = 0;
};
