#include "common/streams/SourceLedger.h"

#include <algorithm>
#include <iterator>

uint64_t SourceLedger::Record(uint64_t device, uint64_t inode, uint64_t offset, uint64_t count)
{
    if (count == 0)
        return 0;
    const uint64_t last = count > UINT64_MAX - offset ? UINT64_MAX : offset + count;
    count = last - offset;
    uint64_t start = offset, end = last;
    std::lock_guard<std::mutex> lock(_mutex);
    Stretches& read = _files[std::make_pair(device, inode)];
    // The first stretch that ends at or after the start may touch the new one.
    auto it = read.upper_bound(start);
    if (it != read.begin() && std::prev(it)->second >= start)
        --it;
    uint64_t known = 0;
    while (it != read.end() && it->first <= end)
    {
        const uint64_t from = std::max(it->first, offset), to = std::min(it->second, last);
        known += to > from ? to - from : 0;
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = read.erase(it);
    }
    read.emplace(start, end);
    const uint64_t first = count - known;
    _firstReads.fetch_add(first, std::memory_order_relaxed);
    return first;
}
