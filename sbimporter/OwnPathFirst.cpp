#include "sbimporter/OwnPathFirst.h"

#include <algorithm>

#include "common/utils/Logger.h"

namespace
{
std::wstring Quoted(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}
} // namespace

OwnPathFirst::Detail& OwnPathFirst::Entry::Details()
{
    if (!detail)
        detail.reset(new Detail());
    return *detail;
}

OwnPathFirst::Entry& OwnPathFirst::EntryOf(const Met& met)
{
    return _entries[std::make_pair(met.device, met.inode)];
}

uint8_t& OwnPathFirst::StateOf(const Met& met)
{
    Entry& entry = EntryOf(met);
    if (met.member == 0)
        return entry.state;
    std::vector<uint8_t>& members = entry.Details().members;
    if (members.size() < met.member)
        members.resize(met.member, kUnknown);
    return members[met.member - 1];
}

bool OwnPathFirst::OpenFolder(const Met& met, const std::wstring& shown)
{
    return Open(L"folder", met, shown, false);
}

bool OwnPathFirst::OpenArchive(const Met& met, const std::wstring& shown)
{
    if (!met.onDisk)
        return true;
    const Entry& entry = EntryOf(met);
    bool leftNothing = (entry.opened & kOpenedOwn) != 0;
    if (leftNothing && entry.detail) {
        const std::vector<uint8_t>& members = entry.detail->members;
        leftNothing = std::none_of(members.begin(), members.end(), [](uint8_t state) { return state == kUntaken; });
    }
    return Open(L"archive", met, shown, leftNothing);
}

bool OwnPathFirst::Open(const wchar_t* kind, const Met& met, const std::wstring& shown, bool ownLeftNothing)
{
    if (!met.onDisk)
        return true;
    Entry& entry = EntryOf(met);
    const Flag flag = met.throughLink ? kOpenedThroughLink : kOpenedOwn;
    if (!(entry.opened & flag) && !(met.throughLink && ownLeftNothing)) {
        entry.opened |= flag;
        if (met.throughLink)
            entry.Details().linkName = shown;
        else if (met.hardLinked)
            entry.Details().ownName = shown;
        return true;
    }
    // An own path is named where it is known: a second own path (a folder
    // mounted twice) only says that there is another.
    std::wstring readAs;
    std::wstring alsoAs;
    const bool ownOpened = (entry.opened & kOpenedOwn) != 0;
    if (ownOpened)
        readAs = entry.detail && !entry.detail->ownName.empty() ? entry.detail->ownName : met.own;
    const bool ownUnnamed = ownOpened && readAs.empty();
    if ((entry.opened & kOpenedThroughLink) && !ownUnnamed)
        (ownOpened ? alsoAs : readAs) = entry.detail->linkName;
    PassOver(kind, shown, readAs, alsoAs);
    return false;
}

OwnPathFirst::Met OwnPathFirst::Member(const Met& archive, uint64_t n)
{
    Met member = archive;
    member.member = n;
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
    if (state == kUntaken)
        --_untaken;
    state = kTaken;
    // A later path names the path read: a link's own path needs no record
    // unless the file has other names.
    if (met.member == 0 && (met.throughLink || met.hardLinked)) {
        Detail& detail = EntryOf(met).Details();
        (met.throughLink ? detail.linkName : detail.ownName) = shown;
    }
    return true;
}

std::wstring OwnPathFirst::WhereRead(const Met& met)
{
    if (!met.onDisk || StateOf(met) != kTaken)
        return std::wstring();
    if (met.member != 0)
        return L"from " + Quoted(met.own);
    const std::wstring readAs = ReadAs(met);
    return readAs.empty() ? L"through another path" : L"as " + Quoted(readAs);
}

std::wstring OwnPathFirst::ReadAs(const Met& met)
{
    const Entry& entry = EntryOf(met);
    if (entry.detail && !entry.detail->linkName.empty())
        return entry.detail->linkName;
    if (entry.detail && !entry.detail->ownName.empty())
        return entry.detail->ownName;
    return met.own;
}

void OwnPathFirst::LeaveUntaken(const Met& met)
{
    if (!met.onDisk) {
        ++_untaken;
        return;
    }
    uint8_t& state = StateOf(met);
    if (state != kUnknown)
        return;
    state = kUntaken;
    ++_untaken;
}

bool OwnPathFirst::Say(const Met& met)
{
    if (!met.onDisk)
        return true;
    uint8_t& state = StateOf(met);
    if (state != kUnknown)
        return false;
    state = kSaid;
    return true;
}

bool OwnPathFirst::Said(const Met& met) const
{
    if (!met.onDisk)
        return false;
    const auto it = _entries.find(std::make_pair(met.device, met.inode));
    if (it == _entries.end())
        return false;
    if (met.member == 0)
        return it->second.state == kSaid;
    const Detail* detail = it->second.detail.get();
    return detail && met.member <= detail->members.size() && detail->members[met.member - 1] == kSaid;
}

void OwnPathFirst::PassOver(const wchar_t* kind, const std::wstring& shown, const std::wstring& readAs,
                            const std::wstring& alsoAs)
{
    std::wstring text = L"Skipping " + std::wstring(kind) + L" " + Quoted(shown) + L": the same " + kind +
                        L" was already read ";
    if (readAs.empty())
        text += L"through another path.";
    else
        text += L"as " + Quoted(readAs) + (alsoAs.empty() ? L"" : L" and as " + Quoted(alsoAs)) + L".";
    LOG_TRACE << text;
}
