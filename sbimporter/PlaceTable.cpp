/*
 * An open-addressing table with linear probing, keyed by (parent, place), that doubles from 16
 * slots before a new file would fill more than three quarters.
 */
#include "sbimporter/PlaceTable.h"

namespace
{
const size_t kFirstSize = 16;

uint64_t Mix(uint32_t parent, uint64_t place)
{
    // Parent is offset by one so that parent 0 still adds a nonzero term.
    uint64_t h = place * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(parent) + 1) * 0xC2B2AE3D27D4EB4Full;
    return h ^ (h >> 31);
}
} // namespace

size_t PlaceTable::IndexOf(uint32_t parent, uint64_t place) const
{
    const size_t mask = _slots.size() - 1;
    // The probe ends because at least a quarter of the slots are always free.
    for (size_t i = static_cast<size_t>(Mix(parent, place)) & mask;; i = (i + 1) & mask) {
        const Slot& slot = _slots[i];
        if (!slot.used || (slot.place == place && slot.parent == parent))
            return i;
    }
}

void PlaceTable::Grow()
{
    std::vector<Slot> old(_slots.empty() ? kFirstSize : _slots.size() * 2, Slot{0, 0, 0, 0, 0, 0});
    old.swap(_slots);
    for (const Slot& slot : old)
        if (slot.used)
            _slots[IndexOf(slot.parent, slot.place)] = slot;
}

PlaceTable::Slot& PlaceTable::Make(uint32_t parent, uint64_t place)
{
    if (!_slots.empty()) {
        // Looks up first, so a file already held is returned without growing and earlier
        // references stay valid.
        Slot& slot = _slots[IndexOf(parent, place)];
        if (slot.used)
            return slot;
    }
    // Example: with 16 slots and 12 used, 13*4=52 > 48, so the table doubles to 32 before the 13th
    // file.
    if ((_used + 1) * 4 > _slots.size() * 3)
        Grow();
    Slot& slot = _slots[IndexOf(parent, place)];
    slot = Slot{place, parent, 0, 0, 1, 0};
    ++_used;
    return slot;
}

const PlaceTable::Slot* PlaceTable::Find(uint32_t parent, uint64_t place) const
{
    if (_slots.empty())
        return nullptr;
    const Slot& slot = _slots[IndexOf(parent, place)];
    return slot.used ? &slot : nullptr;
}
