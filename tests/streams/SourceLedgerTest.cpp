#include "common/streams/SourceLedger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace SourceLedgerTestFile
{

namespace
{
using Opening = SourceLedger::Opening;

// One step on the file (7, inode): open a stream over it (`size` bytes),
// read a stretch of it, or close the oldest stream still open. After it the
// ledger holds `held` files, and a read counts `first` new bytes.
struct Step
{
    char op; // 'o', 'r' or 'c'
    uint64_t inode;
    Opening opening;
    uint64_t size;
    uint64_t offset, count, first;
    size_t held;
};

Step Open(uint64_t inode, Opening opening, uint64_t size, size_t held)
{
    return Step{'o', inode, opening, size, 0, 0, 0, held};
}

Step Read(uint64_t inode, uint64_t offset, uint64_t count, uint64_t first, size_t held)
{
    return Step{'r', inode, Opening::kKept, 0, offset, count, first, held};
}

Step Close(uint64_t inode, size_t held)
{
    return Step{'c', inode, Opening::kKept, 0, 0, 0, 0, held};
}

struct Case
{
    const char* what;
    std::vector<Step> steps;
    uint64_t firstReads; // at the end
};

void Play(const Case& c)
{
    SCOPED_TRACE(c.what);
    SourceLedger ledger;
    for (size_t i = 0; i < c.steps.size(); ++i)
    {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& s = c.steps[i];
        if (s.op == 'o')
            ledger.Open(7, s.inode, s.size, s.opening);
        else if (s.op == 'r')
            EXPECT_EQ(ledger.Record(7, s.inode, s.offset, s.count), s.first);
        else
            ledger.Close(7, s.inode);
        EXPECT_EQ(ledger.Held(), s.held);
    }
    EXPECT_EQ(ledger.FirstReads(), c.firstReads);
}
} // namespace

// A file the walk opened leaves no record once its last stream is closed and
// every byte of it was read; read in part, or opened by a reader that keeps
// it, its record stays.
TEST(SourceLedger, AFileReadWholeAndClosedLeavesNothing)
{
    const Case cases[] = {
        {"read front to back", {Open(1, Opening::kWalked, 10, 1), Read(1, 0, 4, 4, 1), Read(1, 4, 6, 6, 1), Close(1, 0)}, 10},
        {"read back to front", {Open(1, Opening::kWalked, 10, 1), Read(1, 5, 5, 5, 1), Read(1, 0, 5, 5, 1), Close(1, 0)}, 10},
        {"read in part", {Open(1, Opening::kWalked, 10, 1), Read(1, 0, 4, 4, 1), Close(1, 1)}, 4},
        {"read with a hole", {Open(1, Opening::kWalked, 10, 1), Read(1, 0, 4, 4, 1), Read(1, 5, 5, 5, 1), Close(1, 1)}, 9},
        {"empty", {Open(1, Opening::kWalked, 0, 1), Close(1, 0)}, 0},
        {"grown past its size at the opening", {Open(1, Opening::kWalked, 10, 1), Read(1, 0, 12, 12, 1), Close(1, 0)}, 12},
        {"kept by its reader", {Open(1, Opening::kKept, 10, 1), Read(1, 0, 10, 10, 1), Close(1, 1)}, 10},
        {"a kept stream beside the walk's",
         {Open(1, Opening::kWalked, 10, 1), Open(1, Opening::kKept, 10, 1), Read(1, 0, 10, 10, 1), Close(1, 1),
          Close(1, 1)},
         10},
        {"two streams: the last close forgets",
         {Open(1, Opening::kWalked, 10, 1), Open(1, Opening::kWalked, 10, 1), Read(1, 0, 10, 10, 1), Close(1, 1),
          Close(1, 0)},
         10},
        {"each file by itself",
         {Open(1, Opening::kWalked, 10, 1), Open(2, Opening::kWalked, 5, 2), Read(2, 0, 5, 5, 2), Read(1, 0, 3, 3, 2),
          Close(2, 1), Close(1, 1)},
         8},
    };
    for (const Case& c : cases)
        Play(c);
}

// A file opened again, by the walk under another path or by a reader, never
// counts a byte twice, whether its record was forgotten or kept.
TEST(SourceLedger, AFileOpenedAgainNeverCountsTwice)
{
    const Case cases[] = {
        {"read whole, forgotten, read again under another name",
         {Open(1, Opening::kWalked, 10, 1), Read(1, 0, 10, 10, 1), Close(1, 0), Open(1, Opening::kMetBefore, 10, 1),
          Read(1, 0, 10, 0, 1), Close(1, 0)},
         10},
        {"read in part, then read on under another name",
         {Open(1, Opening::kWalked, 10, 1), Read(1, 0, 4, 4, 1), Close(1, 1), Open(1, Opening::kMetBefore, 10, 1),
          Read(1, 0, 10, 6, 1), Close(1, 0)},
         10},
        {"kept, then walked",
         {Open(1, Opening::kKept, 10, 1), Read(1, 0, 10, 10, 1), Close(1, 1), Open(1, Opening::kWalked, 10, 1),
          Read(1, 0, 10, 0, 1), Close(1, 1)},
         10},
        {"opened by a reader while the walk holds it",
         {Open(1, Opening::kWalked, 10, 1), Read(1, 0, 2, 2, 1), Open(1, Opening::kKept, 10, 1), Read(1, 0, 10, 8, 1),
          Close(1, 1), Close(1, 1), Open(1, Opening::kMetBefore, 10, 1), Read(1, 0, 10, 0, 1), Close(1, 1)},
         10},
        {"restarted many times while open",
         {Open(1, Opening::kWalked, 10, 1), Read(1, 0, 10, 10, 1), Read(1, 0, 10, 0, 1), Read(1, 0, 10, 0, 1),
          Read(1, 3, 4, 0, 1), Close(1, 0)},
         10},
        {"another file is new",
         {Open(1, Opening::kWalked, 10, 1), Read(1, 0, 10, 10, 1), Close(1, 0), Open(2, Opening::kWalked, 10, 1),
          Read(2, 0, 10, 10, 1), Close(2, 0)},
         20},
    };
    for (const Case& c : cases)
        Play(c);
}
} // namespace SourceLedgerTestFile
