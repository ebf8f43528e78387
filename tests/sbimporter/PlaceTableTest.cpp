#include "sbimporter/PlaceTable.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace PlaceTableTestFile
{

// Files of many archives inside one, at places that share most of their
// bits: every one keeps its own slot and state through the table's growth,
// and a place never made is not found.
TEST(PlaceTableTest, EveryFileKeepsItsSlotThroughGrowth)
{
    PlaceTable table;
    const uint32_t kParents = 7;
    const uint64_t kPlaces = 20000;
    for (uint32_t parent = 0; parent < kParents; ++parent)
        for (uint64_t i = 0; i < kPlaces; ++i)
        {
            PlaceTable::Slot& slot = table.Make(parent, i * 512);
            EXPECT_EQ(slot.state, 0);
            slot.state = static_cast<uint8_t>(1 + (i + parent) % 3);
            slot.opening = static_cast<uint8_t>(parent);
        }
    EXPECT_EQ(table.Size(), kParents * kPlaces);
    EXPECT_EQ(table.Make(3, 512 * 5).state, 1 + (5 + 3) % 3); // made before: the same slot
    EXPECT_EQ(table.Size(), kParents * kPlaces);
    for (uint32_t parent = 0; parent < kParents; ++parent)
        for (uint64_t i = 0; i < kPlaces; ++i)
        {
            const PlaceTable::Slot* slot = table.Find(parent, i * 512);
            ASSERT_NE(slot, nullptr) << parent << " " << i;
            EXPECT_EQ(slot->state, 1 + (i + parent) % 3);
            EXPECT_EQ(slot->opening, parent);
            EXPECT_EQ(table.Find(parent, i * 512 + 1), nullptr);
        }
    EXPECT_EQ(table.Find(kParents, 0), nullptr);
    EXPECT_EQ(PlaceTable().Find(0, 0), nullptr);
}
} // namespace PlaceTableTestFile
