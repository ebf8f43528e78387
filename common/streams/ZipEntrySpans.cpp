/*
 * Sorts the entries' local headers into offset order once, in the constructor, and answers each
 * later query by binary search over that sorted list. Entries that share a header share one slot
 * in the read flags, and NewPass clears those flags.
 */
#include "common/streams/ZipEntrySpans.h"

#include <algorithm>

ZipEntrySpans::ZipEntrySpans(const std::vector<uint64_t>& localHeaders, uint64_t directory, uint64_t end)
    : _byRank(localHeaders.size()), _rankOf(localHeaders.size()), _read(localHeaders.size()), _directory(directory),
      _end(end)
{
    for (uint32_t i = 0; i < _byRank.size(); ++i)
        _byRank[i] = i;
    // Entries that share a local header keep the directory's order.
    std::stable_sort(_byRank.begin(), _byRank.end(),
                     [&](uint32_t a, uint32_t b) { return localHeaders[a] < localHeaders[b]; });
    _offsets.reserve(_byRank.size());
    for (uint32_t rank = 0; rank < _byRank.size(); ++rank)
    {
        _rankOf[_byRank[rank]] = rank;
        _offsets.push_back(localHeaders[_byRank[rank]]);
    }
}

// upper_bound finds the first offset strictly greater than this entry's own, so entries sharing a
// header never bound each other. Example: offsets 0, 0, 100, directory 300, end 400. Either entry
// at 0 gets 100, and the entry at 100 gets 300.
uint64_t ZipEntrySpans::Limit(uint32_t index) const
{
    const uint64_t own = _offsets[_rankOf[index]];
    const auto next = std::upper_bound(_offsets.begin(), _offsets.end(), own);
    uint64_t limit = next != _offsets.end() ? *next : _end;
    // The directory start counts only when it lies after this header; a header at or past it falls
    // back to the next header or the end.
    if (_directory > own)
        limit = std::min(limit, _directory);
    return std::min(limit, _end);
}

uint64_t ZipEntrySpans::GroupOf(uint32_t index) const
{
    const uint64_t own = _offsets[_rankOf[index]];
    // lower_bound gives the first rank of a run of equal offsets, so every entry at one header
    // maps to the same flag.
    return static_cast<uint64_t>(std::lower_bound(_offsets.begin(), _offsets.end(), own) - _offsets.begin());
}

void ZipEntrySpans::NewPass()
{
    std::fill(_read.begin(), _read.end(), false);
}
