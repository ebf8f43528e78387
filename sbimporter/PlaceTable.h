// What became of the files of one archive on disk, by where each lies: the
// node of the archive that holds it (0: the one on disk) and its place in
// that archive. An open-addressing table of 16 bytes a slot, so that an
// archive of 150,000 files costs a few MiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class PlaceTable
{
public:
    struct Slot
    {
        uint64_t place;
        uint32_t parent;
        uint8_t state;   // the caller's, 0 when made
        uint8_t opening; // the caller's, 0 when made
        uint8_t used;
        uint8_t marks;   // the caller's, 0 when made
    };

    // The slot of the file, made where there is none; valid until the next
    // Make of a file not held.
    Slot& Make(uint32_t parent, uint64_t place);
    // Null where there is none.
    const Slot* Find(uint32_t parent, uint64_t place) const;

    size_t Size() const { return _used; }

private:
    // Where the file's slot is, or the free slot it would take.
    size_t IndexOf(uint32_t parent, uint64_t place) const;
    void Grow();

    std::vector<Slot> _slots; // a power of two of them, at most three quarters used
    size_t _used = 0;
};
