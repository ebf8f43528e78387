#include "common/streams/StructureBudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>

#include "common/streams/BzipStreamDevice.h"
#include "common/streams/GzipStreamDevice.h"
#include "tests/support/CompressedData.h"

namespace StructureBudgetTestFile
{

using namespace testsupport;

// The ledger counts each byte of a file once, however often and in whatever
// order its stretches are read.
TEST(SourceLedger, CountsBytesReadForTheFirstTime)
{
    struct Read
    {
        uint64_t inode, offset, count;
        uint64_t first; // new bytes among them
    };
    const Read reads[] = {
        {1, 100, 50, 50},  {1, 100, 50, 0},   {1, 0, 20, 20},  {1, 10, 100, 80}, // [0, 150)
        {1, 300, 10, 10},  {1, 140, 200, 180}, {1, 0, 400, 60}, {2, 0, 400, 400},
        {1, 1000, 0, 0},   {1, UINT64_MAX - 5, 10, 5},
    };
    SourceLedger ledger;
    uint64_t total = 0;
    for (const Read& r : reads)
    {
        SCOPED_TRACE(r.offset);
        EXPECT_EQ(ledger.Record(7, r.inode, r.offset, r.count), r.first);
        total += r.first;
        EXPECT_EQ(ledger.FirstReads(), total);
    }
}

// The allowance grows with the source's first reads; work about to be done
// is taken only when all of it fits, work done is counted whatever it costs.
TEST(StructureBudget, AllowanceGrowsWithTheSource)
{
    SourceLedger source;
    StructureBudget budget(source);
    EXPECT_EQ(budget.Allowance(), StructureBudget::kFixed);
    source.Record(1, 1, 0, 1000);
    source.Record(1, 1, 0, 1000); // read again: nothing more
    EXPECT_EQ(budget.Allowance(), StructureBudget::kFixed + 16000);
    EXPECT_FALSE(budget.Take(budget.Allowance() + 1));
    EXPECT_EQ(budget.Spent(), 0u);
    EXPECT_TRUE(budget.Take(budget.Allowance() - 10));
    EXPECT_EQ(budget.Remaining(), 10u);
    EXPECT_FALSE(budget.Take(11));
    EXPECT_TRUE(budget.Spend(10));
    EXPECT_FALSE(budget.Spend(1));
    EXPECT_EQ(budget.Remaining(), 0u);
    // More source, more room.
    source.Record(1, 1, 1000, 1);
    EXPECT_EQ(budget.Remaining(), 15u);
}

// Inside a structure read, a layer pays for what it decompresses only to
// reach a position (again from its start, or forward); past the budget it
// refuses, unchanged, and the attempt knows why. Outside, seeks are free.
TEST(StructureBudget, LayersPayForPassingOverBytesInStructureReads)
{
    const std::string text = TextOfSize(200000, 3);
    struct Codec
    {
        const char* name;
        std::string packed;
        std::unique_ptr<CompressedStreamDevice> (*open)(std::istream&, StructureBudget&);
    };
    const Codec codecs[] = {
        {"gzip", GzipBytes(text),
         [](std::istream& in, StructureBudget& budget) {
             std::unique_ptr<GzipStreamDevice> device(new GzipStreamDevice(LayerBudgets{&budget, nullptr}));
             device->OpenStream(&in);
             return std::unique_ptr<CompressedStreamDevice>(std::move(device));
         }},
        {"bzip2", Bzip2Bytes(text),
         [](std::istream& in, StructureBudget& budget) {
             std::unique_ptr<BzipStreamDevice> device(new BzipStreamDevice(LayerBudgets{&budget, nullptr}));
             device->OpenStream(&in);
             return std::unique_ptr<CompressedStreamDevice>(std::move(device));
         }},
    };
    for (const Codec& codec : codecs)
    {
        SCOPED_TRACE(codec.name);
        std::istringstream in(codec.packed);
        SourceLedger source;
        StructureBudget budget(source);
        std::unique_ptr<CompressedStreamDevice> device = codec.open(in, budget);
        char c = 0;
        budget.Spend(budget.Allowance() - 150000);
        // Forward over 100,000 bytes: paid.
        device->Seek(100000, std::ios_base::beg);
        EXPECT_TRUE(budget.Attempt([&] { ASSERT_EQ(device->Read(&c, 1), 1); }));
        EXPECT_EQ(c, text[100000]);
        EXPECT_EQ(budget.Remaining(), 50000u);
        // Back to 60,000: a restart that decompresses 60,000 bytes again.
        device->Seek(60000, std::ios_base::beg);
        EXPECT_FALSE(budget.Attempt([&] { device->Read(&c, 1); }));
        EXPECT_EQ(device->GetRestarts(), 0u);
        // Damage is never taken for a refusal.
        EXPECT_THROW(budget.Attempt([] { throw std::runtime_error("damage"); }), std::runtime_error);
        // Within what is left: taken.
        device->Seek(40000, std::ios_base::beg);
        EXPECT_TRUE(budget.Attempt([&] { ASSERT_EQ(device->Read(&c, 1), 1); }));
        EXPECT_EQ(c, text[40000]);
        EXPECT_EQ(device->GetRestarts(), 1u);
        EXPECT_EQ(budget.Remaining(), 10000u);
        // Outside a structure read nothing is asked: the device reads on.
        EXPECT_TRUE(budget.MayPassOver(UINT64_MAX));
        device->Seek(150000, std::ios_base::beg);
        ASSERT_EQ(device->Read(&c, 1), 1);
        EXPECT_EQ(c, text[150000]);
        device->Seek(0, std::ios_base::beg);
        std::string all(text.size() + 10, '\0');
        size_t got = 0;
        while (std::streamsize n = device->Read(&all[got], static_cast<std::streamsize>(all.size() - got)))
            got += static_cast<size_t>(n);
        EXPECT_EQ(all.substr(0, got), text);
        EXPECT_EQ(budget.Remaining(), 10000u);
    }
}
} // namespace StructureBudgetTestFile
