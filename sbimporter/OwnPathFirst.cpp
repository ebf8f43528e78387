/*
 * Decides, for each thing on disk keyed by device and inode, which of the paths reaching it is
 * opened or read, and remembers what became of each file. Open, Take, LeaveUntaken and Say move an
 * Entry's state or opening flags. A file out of an archive on disk lives in that archive's
 * Members: its chain of places is walked through nested-archive nodes to a PlaceTable slot. Each
 * folder opened gets a 1-based node in _folders, and its holding count, raised and lowered along
 * the parent chain, tells Open whether another path to the folder is still worth listing. Take
 * records the name read so that later skipped paths can say where the file was read.
 */
#include "sbimporter/OwnPathFirst.h"

#include <algorithm>
#include <iterator>

#include "common/streams/ArchiveKinds.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/SectionReach.h"

namespace
{
std::wstring Quoted(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

// A file with other names holds each folder it is left untaken in for good:
// which of its names lead to it is not kept.
bool HoldsForGood(const OwnPathFirst::Met& met)
{
    // Only a file on disk itself counts (no places); Member clears hardLinked for archive members.
    return met.hardLinked && met.places.empty();
}
} // namespace

OwnPathFirst::OwnPathFirst(const SectionReach* reach) : _reach(reach) {}

OwnPathFirst::~OwnPathFirst() = default;

// Detail is made only on first need, so an entry that keeps no name and no openings carries just a
// null pointer.
OwnPathFirst::Detail& OwnPathFirst::Entry::Details()
{
    if (!detail)
        detail.reset(new Detail());
    return *detail;
}

// Makes the Detail first where it is missing, then the Openings; both stay owned by the entry.
OwnPathFirst::Openings& OwnPathFirst::Entry::OpeningsMade()
{
    Detail& made = Details();
    if (!made.openings)
        made.openings.reset(new Openings());
    return *made.openings;
}

OwnPathFirst::Sections OwnPathFirst::SectionsAt(const boost::filesystem::path& path, bool below) const
{
    // Without a reach every path belongs to the single section 0, so Open always has a section to
    // serve.
    return _reach ? _reach->SectionsAt(path, below) : Sections{0};
}

size_t OwnPathFirst::FirstTaking(const boost::filesystem::path& file) const
{
    // Returns 0 rather than kNone without a reach, so every file counts as taken by section 0 and
    // MayRead is then always true.
    return _reach ? _reach->FirstTaking(file) : 0;
}

bool OwnPathFirst::MayRead(const boost::filesystem::path& file) const
{
    if (FirstTaking(file) != SectionReach::kNone)
        return true;
    // A compressed file is entered to its one content, named by its suffix.
    if (FindCompressedSuffix(file)) {
        const std::string name = file.filename().string();
        return MayRead(file / CompressedContentName(name));
    }
    const ArchiveKindData* kind = FindArchiveKindByExtension(file);
    // A readable, non-compressed archive is entered only where some section's directory matches at
    // or below its path, as its files are not known before opening.
    return kind && kind->IsReadable() && !IsCompressedKind(*kind) && !SectionsAt(file, true).empty();
}

OwnPathFirst::Entry& OwnPathFirst::EntryOf(const Met& met)
{
    // operator[] makes a default Entry (kUnknown, no flags, node 0) the first time a device/inode
    // pair is seen; Meet relies on the map growing here.
    return _entries[std::make_pair(met.device, met.inode)];
}

const OwnPathFirst::Entry* OwnPathFirst::FindEntry(const Met& met) const
{
    const auto it = _entries.find(std::make_pair(met.device, met.inode));
    return it == _entries.end() ? nullptr : &it->second;
}

PlaceTable::Slot& OwnPathFirst::SlotOf(const Met& met)
{
    // Nested archives get node ids in order of first sight, with node 0 the archive on disk
    // itself. Example: places {5, 9, 12} map (0,5) to 1 and (1,9) to 2, and the file is slot
    // (2,12). Places must not be empty.
    Members& members = EntryOf(met).OpeningsMade().members;
    uint32_t node = 0;
    for (size_t i = 0; i + 1 < met.places.size(); ++i) {
        uint32_t& inside = members.archives[std::make_pair(node, met.places[i])];
        if (inside == 0)
            inside = static_cast<uint32_t>(members.archives.size());
        node = inside;
    }
    return members.files.Make(node, met.places.back());
}

// Walks the same way as SlotOf without inserting; any unknown archive on the way means the file
// was never met.
const PlaceTable::Slot* OwnPathFirst::FindSlot(const Met& met) const
{
    const Entry* entry = FindEntry(met);
    const Openings* openings = entry ? entry->FindOpenings() : nullptr;
    if (!openings)
        return nullptr;
    const Members& members = openings->members;
    uint32_t node = 0;
    for (size_t i = 0; i + 1 < met.places.size(); ++i) {
        const auto it = members.archives.find(std::make_pair(node, met.places[i]));
        if (it == members.archives.end())
            return nullptr;
        node = it->second;
    }
    return members.files.Find(node, met.places.back());
}

uint8_t& OwnPathFirst::StateOf(const Met& met)
{
    // Every member shares its archive's device and inode, so a member's state lives in a slot of
    // that entry rather than in the entry itself.
    if (met.places.empty())
        return EntryOf(met).state;
    return SlotOf(met).state;
}

uint8_t OwnPathFirst::StateOf(const Met& met) const
{
    // Looks up without creating anything; kUnknown for whatever was never met.
    if (met.places.empty()) {
        const Entry* entry = FindEntry(met);
        return entry ? entry->state : static_cast<uint8_t>(kUnknown);
    }
    const PlaceTable::Slot* slot = FindSlot(met);
    return slot ? slot->state : static_cast<uint8_t>(kUnknown);
}

bool OwnPathFirst::FirstOwnPath(const Met& met) const
{
    // A path through a symbolic link is never an own path, even the first one met.
    if (met.throughLink)
        return false;
    const Entry* entry = FindEntry(met);
    // An own path met again (a folder mounted twice) is not first, as kOpenedOwn is already set.
    return !entry || !(entry->opened & kOpenedOwn);
}

bool OwnPathFirst::OpenFolder(const Met& met, const std::wstring& shown, const Sections& sections)
{
    return Open(L"folder", met, shown, sections, true);
}

bool OwnPathFirst::OpenArchive(const Met& met, const std::wstring& shown, const Sections& sections)
{
    return Open(L"archive", met, shown, sections, false);
}

void OwnPathFirst::Place(Entry& entry, const Met& met, bool isFolder)
{
    if (entry.node != 0)
        return;
    if (!isFolder) {
        entry.node = met.folder;
        return;
    }
    _folders.push_back(Folder{met.folder, 0});
    entry.node = static_cast<uint32_t>(_folders.size());
}

bool OwnPathFirst::Holds(const Entry& entry, bool isFolder) const
{
    if (!_reach)
        return true;
    if (isFolder)
        return entry.node != 0 && _folders[entry.node - 1].holding > 0;
    const Openings* openings = entry.FindOpenings();
    return openings && openings->members.untaken > 0;
}

bool OwnPathFirst::Open(const wchar_t* kind, const Met& met, const std::wstring& shown, const Sections& sections,
                        bool isFolder)
{
    // Not on disk: nothing else reaches it, so it is always opened.
    if (!met.onDisk)
        return true;
    Entry& entry = EntryOf(met);
    if (FirstOwnPath(met)) {
        entry.opened |= kOpenedOwn;
        if (met.hardLinked)
            entry.Details().ownName = misc::WideToUtf8(shown);
        if (entry.detail && entry.detail->openings)
            entry.detail->openings->opening = 0;
        Place(entry, met, isFolder);
        return true;
    }
    // Another path: for the sections that had none yet, where something
    // under it may still be theirs.
    if (!sections.empty() && (entry.opened == 0 || Holds(entry, isFolder))) {
        // Both sets are in ascending manifest order, as set_union needs. Example: served {0,2} and
        // sections {1,2} give {0,1,2}, a new section, so this path is opened; sections {2} add
        // nothing and the path is passed over.
        Sections served;
        const Openings* before = entry.FindOpenings();
        if (before)
            std::set_union(before->served.begin(), before->served.end(), sections.begin(), sections.end(),
                           std::back_inserter(served));
        if (!before || served.size() > before->served.size()) {
            Openings& openings = entry.OpeningsMade();
            // With no earlier openings, served stays empty and the sections are kept as given.
            openings.served = served.empty() ? sections : std::move(served);
            openings.again.push_back(shown);
            // Opening n names again[n-1]; the cap at 255 keeps the uint8_t from wrapping.
            openings.opening = static_cast<uint8_t>(std::min<size_t>(openings.again.size(), UINT8_MAX));
            entry.opened |= kOpenedAgain;
            Place(entry, met, isFolder);
            return true;
        }
    }
    // Never opened under any path and serving no new section: there is no path read to name, so
    // only the reason is logged.
    if (entry.opened == 0) {
        LOG_TRACE << L"Skipping " << kind << L" " << Quoted(shown)
                  << L": no section's directory can match a path under it.";
        return false;
    }
    // An own path is named where it is known: a second own path (a folder
    // mounted twice) only says that there is another.
    std::wstring readAs;
    std::wstring alsoAs;
    const bool ownOpened = (entry.opened & kOpenedOwn) != 0;
    if (ownOpened)
        readAs = entry.detail && !entry.detail->ownName.empty() ? misc::Utf8ToWide(entry.detail->ownName) : met.own;
    // Opened under its own path with no name kept: the message then says only "through another
    // path", so the other path is left out too.
    const bool ownUnnamed = ownOpened && readAs.empty();
    if ((entry.opened & kOpenedAgain) && !ownUnnamed)
        (ownOpened ? alsoAs : readAs) = entry.FindOpenings()->again.back();
    PassOver(kind, shown, readAs, alsoAs);
    return false;
}

uint32_t OwnPathFirst::FolderNode(const Met& folder)
{
    // Node 0 for anything not on disk, so what is listed in it holds no folder.
    return folder.onDisk ? EntryOf(folder).node : 0;
}

void OwnPathFirst::HoldLink(uint32_t folder)
{
    Hold(folder, true);
}

void OwnPathFirst::Hold(uint32_t folder, bool add)
{
    // Climbs through each parent until node 0, and subtraction stops at zero. Example: node 3
    // whose parent is 1, whose parent is 0, changes _folders[2] and then _folders[0].
    for (uint32_t node = folder; node != 0; node = _folders[node - 1].parent) {
        uint64_t& holding = _folders[node - 1].holding;
        if (add)
            ++holding;
        else if (holding > 0)
            --holding;
    }
}

void OwnPathFirst::CountUntaken(const Met& met, bool untaken)
{
    Entry& entry = EntryOf(met);
    if (!met.places.empty()) {
        // A member counts in its archive and holds the archive's folder: entry.node, which Place
        // set from the folder the archive was listed in.
        uint64_t& count = entry.OpeningsMade().members.untaken;
        count = untaken ? count + 1 : count - 1;
        Hold(entry.node, untaken);
        return;
    }
    // A hard-linked file is held for good, so taking it later under another name releases nothing.
    if (HoldsForGood(met)) {
        if (untaken)
            Hold(met.folder, true);
        return;
    }
    if (untaken)
        entry.node = met.folder;
    Hold(entry.node, untaken);
}

OwnPathFirst::Met OwnPathFirst::Member(const Met& archive, uint64_t place)
{
    Met member = archive;
    // A file out of an archive that is not on disk stays off disk, with no places: nothing else
    // can reach it.
    if (!archive.onDisk)
        return member;
    member.places.push_back(place);
    // Cleared so that HoldsForGood and Take treat the member by its places, not as a file with
    // other names.
    member.hardLinked = false;
    return member;
}

bool OwnPathFirst::Take(const Met& met, const std::wstring& shown)
{
    if (!met.onDisk)
        return true;
    uint8_t& state = StateOf(met);
    if (state == kTaken) {
        LOG_TRACE << L"Skipping file " << Quoted(shown) << L": the same file was already read " << WhereRead(met)
                  << L".";
        return false;
    }
    const bool wasUntaken = state == kUntaken;
    state = kTaken;
    // Going from untaken to taken removes the file from the global count and releases the folders
    // it held.
    if (wasUntaken) {
        --_untaken;
        CountUntaken(met, false);
    }
    if (!met.places.empty()) {
        // Records which opening of the archive (0 own path, n the n-th other path) the member was
        // read in, for WhereRead.
        SlotOf(met).opening = EntryOf(met).OpeningsMade().opening;
        return true;
    }
    // A later path names the path read: a link's own path needs no record
    // unless the file has other names.
    if (met.throughLink || met.hardLinked) {
        Detail& detail = EntryOf(met).Details();
        (met.throughLink ? detail.linkName : detail.ownName) = misc::WideToUtf8(shown);
    }
    return true;
}

std::wstring OwnPathFirst::OpeningName(const Entry* entry, const Met& met, uint8_t opening)
{
    const Detail* detail = entry ? entry->detail.get() : nullptr;
    if (opening > 0) {
        const Openings* openings = entry ? entry->FindOpenings() : nullptr;
        // An opening beyond the kept paths gives empty text, which WhereRead turns into "through
        // another path".
        return openings && opening <= openings->again.size() ? openings->again[opening - 1] : std::wstring();
    }
    // For opening 0: the kept own name, else met.own, which for a member is its archive's own
    // path.
    return detail && !detail->ownName.empty() ? misc::Utf8ToWide(detail->ownName) : met.own;
}

std::wstring OwnPathFirst::WhereRead(const Met& met) const
{
    // Only a file taken somewhere has a path to name; for a taken member the slot exists, as
    // StateOf made it.
    if (!met.onDisk || StateOf(met) != kTaken)
        return std::wstring();
    std::wstring readAs;
    if (!met.places.empty())
        readAs = OpeningName(FindEntry(met), met, FindSlot(met)->opening);
    else
        readAs = ReadAs(met);
    if (readAs.empty())
        return L"through another path";
    return (met.places.empty() ? L"as " : L"from ") + Quoted(readAs);
}

std::wstring OwnPathFirst::ReadAs(const Met& met) const
{
    // A link path read wins over an own name, since Take records linkName only when the file was
    // read through a link.
    const Entry* entry = FindEntry(met);
    if (entry && entry->detail && !entry->detail->linkName.empty())
        return misc::Utf8ToWide(entry->detail->linkName);
    if (entry && entry->detail && !entry->detail->ownName.empty())
        return misc::Utf8ToWide(entry->detail->ownName);
    return met.own;
}

void OwnPathFirst::LeaveUntaken(const Met& met)
{
    if (!met.onDisk) {
        ++_untaken;
        return;
    }
    uint8_t& state = StateOf(met);
    // Only the first untaken path counts, so _untaken counts files, not paths.
    if (state == kUnknown) {
        state = kUntaken;
        ++_untaken;
        CountUntaken(met, true);
    } else if (state == kUntaken && HoldsForGood(met)) {
        Hold(met.folder, true);
    }
}

bool OwnPathFirst::Say(const Met& met)
{
    if (!met.onDisk)
        return true;
    uint8_t& state = StateOf(met);
    // Any earlier state (untaken, taken or said) means the file was met under another path, so
    // nothing is said again.
    if (state != kUnknown)
        return false;
    state = kSaid;
    return true;
}

bool OwnPathFirst::Meet(const Met& met)
{
    if (!met.onDisk)
        return false;
    // True when EntryOf added no entry, meaning this device/inode pair was met before.
    const size_t known = _entries.size();
    EntryOf(met);
    return _entries.size() == known;
}

bool OwnPathFirst::Said(const Met& met) const
{
    return met.onDisk && StateOf(met) == kSaid;
}

bool OwnPathFirst::MarkDamageSaid(const Met& met)
{
    if (!met.onDisk)
        return true;
    // A file on disk marks its entry; a member marks its slot, since all members share the
    // archive's entry.
    uint8_t& said = met.places.empty() ? EntryOf(met).damageSaid : SlotOf(met).marks;
    if (said)
        return false;
    said = 1;
    return true;
}

void OwnPathFirst::PassOver(const wchar_t* kind, const std::wstring& shown, const std::wstring& readAs,
                            const std::wstring& alsoAs)
{
    // Example: kind folder, shown /a, readAs /b, alsoAs /c gives: Skipping folder "/a": the same
    // folder was already read as "/b" and as "/c".
    std::wstring text = L"Skipping " + std::wstring(kind) + L" " + Quoted(shown) + L": the same " + kind +
                        L" was already read ";
    if (readAs.empty())
        text += L"through another path.";
    else
        text += L"as " + Quoted(readAs) + (alsoAs.empty() ? L"" : L" and as " + Quoted(alsoAs)) + L".";
    LOG_TRACE << text;
}
