// Where the bytes of each entry of a zip may lie: from its local header up
// to the next local header the directory lists, in offset order, or up to
// the central directory after the last one, whatever sizes its records
// declare. An entry's stream is read within that span and its real end is
// learnt while it is read, so no two entries' bytes ever meet but those of
// entries that share one local header: the first of those read in a pass
// is read, the others are the same entry listed again.
#pragma once

#include <cstdint>
#include <vector>

class ZipEntrySpans
{
public:
    // `localHeaders`: the offset of each entry's local header, by its index
    // in the directory; `directory`: where the central directory starts;
    // `end`: where the archive ends (a span never reaches past it).
    ZipEntrySpans(const std::vector<uint64_t>& localHeaders, uint64_t directory, uint64_t end);

    uint64_t Count() const { return _byRank.size(); }
    // The directory index of the entry of `rank` in offset order.
    uint32_t IndexAt(uint64_t rank) const { return _byRank[rank]; }
    // Where the bytes of the entry of `index` must end: the first local
    // header or directory start behind its own local header, else the end.
    uint64_t Limit(uint32_t index) const;

    // Whether an entry with the local header of `index` was read in this pass.
    bool HeaderRead(uint32_t index) const { return _read[GroupOf(index)]; }
    void MarkRead(uint32_t index) { _read[GroupOf(index)] = true; }
    // A new pass over the entries: none read yet.
    void NewPass();

private:
    // The first rank with the same local header as the entry of `index`.
    uint64_t GroupOf(uint32_t index) const;

    std::vector<uint64_t> _offsets; // of the local headers, by rank
    std::vector<uint32_t> _byRank;  // directory indexes
    std::vector<uint32_t> _rankOf;  // by directory index
    std::vector<bool> _read;        // by the first rank of a local header
    uint64_t _directory;
    uint64_t _end;
};
