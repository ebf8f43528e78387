/*
 * Tracks, for each file keyed by device and inode, a map of disjoint stretches already read, all
 * under one mutex. Only bytes that no stretch covered yet are added to the run-wide first-read
 * total. Open and Close count the streams open over a file. Close drops a walked file's entry once
 * no stream is left and one stretch covers it from 0 to its size. Record merges each new stretch
 * with every stretch it overlaps or touches.
 */
#include "common/streams/SourceLedger.h"

#include <algorithm>
#include <iterator>

#include "common/utils/SaturatingSum.h"

void SourceLedger::Open(uint64_t device, uint64_t inode, uint64_t size, Opening opening)
{
    std::lock_guard<std::mutex> lock(_mutex);
    // emplace leaves an existing entry as it is, so found.second marks a first meeting; only then
    // are kept and the whole-file stretch set.
    const auto found = _files.emplace(std::make_pair(device, inode), File());
    File& file = found.first->second;
    if (found.second)
    {
        file.kept = opening == Opening::kKept;
        // Met before and forgotten: it was read whole then.
        if (opening == Opening::kMetBefore && size > 0)
            file.read.emplace(0, size);
    }
    else if (opening == Opening::kKept)
        file.kept = true;
    // The largest size seen is kept, so ReadWhole judges a file against the largest size any
    // opening reported.
    file.size = std::max(file.size, size);
    ++file.open;
}

void SourceLedger::Close(uint64_t device, uint64_t inode)
{
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _files.find(std::make_pair(device, inode));
    if (it == _files.end())
        return;
    File& file = it->second;
    if (file.open > 0)
        --file.open;
    // A file kept for the run, or read only in part, stays in the map. Its stretches then stop
    // later reads of the same bytes from counting again.
    if (file.open == 0 && !file.kept && ReadWhole(file))
        _files.erase(it);
}

bool SourceLedger::ReadWhole(const File& file)
{
    if (file.read.empty())
        return file.size == 0;
    // Stretches never touch, so a file read whole shows as a single stretch from 0 that reaches
    // its size; an empty file counts as whole with no stretch.
    return file.read.size() == 1 && file.read.begin()->first == 0 && file.read.begin()->second >= file.size;
}

size_t SourceLedger::Held() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _files.size();
}

uint64_t SourceLedger::Record(uint64_t device, uint64_t inode, uint64_t offset, uint64_t count)
{
    if (count == 0)
        return 0;
    // The end saturates: offset UINT64_MAX-10 with count 100 gives last UINT64_MAX and count 10.
    const uint64_t last = misc::SaturatingSum(offset, count);
    count = last - offset;
    const auto known = [&](const Stretches::value_type& stretch) {
        const uint64_t from = std::max(stretch.first, offset), to = std::min(stretch.second, last);
        return to > from ? to - from : 0;
    };
    std::lock_guard<std::mutex> lock(_mutex);
    Stretches& read = _files[std::make_pair(device, inode)].read;
    // The first stretch that ends at or after the read's start may touch it.
    auto it = read.upper_bound(offset);
    if (it != read.begin() && std::prev(it)->second >= offset)
        --it;
    // A stretch that starts no later than the read grows in place (reads
    // front to back make no node at all); else the read starts a new one.
    uint64_t seen = 0;
    Stretches::iterator kept;
    if (it != read.end() && it->first <= offset)
    {
        seen += known(*it);
        kept = it++;
    }
    else
        kept = read.emplace_hint(it, offset, offset);
    uint64_t end = std::max(kept->second, last);
    // Every later stretch that starts at or before the growing end overlaps or touches it. Its
    // covered bytes are counted and it is erased into kept, so no two stretches are left touching.
    while (it != read.end() && it->first <= end)
    {
        seen += known(*it);
        end = std::max(end, it->second);
        it = read.erase(it);
    }
    kept->second = end;
    // Stretches are disjoint and each overlap with [offset, last) is counted once, so seen never
    // exceeds count.
    const uint64_t first = count - seen;
    _firstReads.fetch_add(first, std::memory_order_relaxed);
    return first;
}
