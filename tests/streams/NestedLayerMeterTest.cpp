#include "common/streams/NestedLayerMeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace NestedLayerMeterTestFile
{

namespace
{
// A charged meter of a file of `sizeOnDisk` bytes, the run having read 1,000.
struct Charged
{
    explicit Charged(uint64_t sizeOnDisk) : file("f.tgz", sizeOnDisk), meter((Read(), run.ForLayer(true, &file))) {}
    void Read() { run.source.Record(1, 2, 0, 1000); }
    RunAllowances run;
    FileNestedAllowance file;
    NestedLayerMeter meter;
};

// The figure an allowance's end says: "...allows: N bytes counted ...".
uint64_t CountedIn(const std::string& text)
{
    const size_t colon = text.find(": ");
    return colon == std::string::npos ? 0 : std::stoull(text.substr(colon + 2));
}
} // namespace

// A byte costs 1; an entry cut from the text costs besides what its
// characters fall short of 32, so few bytes never make many entries, whatever
// ends them. An outermost layer's entries cost nothing.
TEST(NestedLayerMeter, AnEntryCostsAtLeast32)
{
    struct Case
    {
        const char* name;
        std::string text;             // delivered first
        std::vector<uint64_t> entries; // the lengths of the entries cut from it
        uint64_t cost;
    };
    const Case cases[] = {
        {"text without entries", "abc", {}, 3},
        {"an empty entry", "\n", {0}, 1 + 32},
        {"a short entry", "ab\n", {2}, 3 + 30},
        {"an entry of 31 characters", std::string(31, 'x') + "\n", {31}, 32 + 1},
        {"an entry of 32 characters", std::string(32, 'x') + "\n", {32}, 33},
        {"entries a marker cuts anywhere", "aaaa", {1, 1, 1, 1}, 4 + 4 * 31},
        {"an entry of characters of two bytes", "\xC3\xA9\xC3\xA9", {2}, 4 + 30},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Charged charged(1);
        ASSERT_EQ(charged.meter.Deliver(0, c.text.size()), c.text.size());
        for (uint64_t length : c.entries)
            EXPECT_TRUE(charged.meter.ChargeEntry(length));
        EXPECT_EQ(charged.file.Spent(), c.cost);
        EXPECT_EQ(charged.run.nested.Spent(), c.cost);

        RunAllowances run;
        FileNestedAllowance file("f.tgz", 1);
        NestedLayerMeter outer(run.ForLayer(false, &file));
        outer.Deliver(0, c.text.size());
        for (uint64_t length : c.entries)
            EXPECT_TRUE(outer.ChargeEntry(length));
        EXPECT_EQ(file.Spent(), 0u);
    }
}

// A delivery that would pass an allowance delivers exactly what is left of
// it, whatever the sizes it comes in; an entry whose charge does not fit is
// refused and costs nothing, and the allowance that ended is named with a
// figure past it: what was spent and what did not fit.
TEST(NestedLayerMeter, ACutDeliversTheLongestPrefixThatFits)
{
    const uint64_t allowance = 65536;
    for (size_t size : {size_t(1), size_t(7), size_t(4096), size_t(70000)})
    {
        SCOPED_TRACE(size);
        Charged charged(1);
        const size_t total = 70000;
        size_t delivered = 0;
        size_t passedAt = 0; // where the delivery that did not fit would have ended
        for (size_t at = 0; at < total; at += size)
        {
            const size_t piece = std::min(size, total - at);
            EXPECT_GE(charged.meter.Room(at), 1u);
            const size_t fit = charged.meter.Deliver(at, piece);
            delivered += fit;
            if (fit < piece)
            {
                passedAt = at + piece;
                break;
            }
        }
        EXPECT_EQ(delivered, allowance);
        EXPECT_EQ(charged.file.Spent(), allowance);
        EXPECT_NE(charged.meter.ExceededText().find("more than the file allows"), std::string::npos);
        EXPECT_EQ(CountedIn(charged.meter.ExceededText()), passedAt);
        EXPECT_GT(CountedIn(charged.meter.ExceededText()), allowance);
    }
    Charged charged(1);
    const std::string text(65536 - 40, 'x');
    charged.meter.Deliver(0, text.size());
    EXPECT_TRUE(charged.meter.ChargeEntry(0));
    EXPECT_EQ(charged.file.Remaining(), 8u);
    EXPECT_FALSE(charged.meter.ChargeEntry(20));
    EXPECT_EQ(charged.file.Remaining(), 8u);
    EXPECT_TRUE(charged.meter.ChargeEntry(24));
    EXPECT_EQ(charged.file.Remaining(), 0u);
    EXPECT_NE(charged.meter.ExceededText().find("more than the file allows"), std::string::npos);
    // The refused entry's charge of 12 is counted with the 65,528 spent.
    EXPECT_EQ(CountedIn(charged.meter.ExceededText()), allowance + 4);
}

// A charged layer spends the file's allowance (65,536 bytes per byte of the
// file on disk) and the run's ceiling; the one that ends first is named. An
// outermost layer is charged nothing and grows nothing, however much it
// delivers.
TEST(NestedLayerMeter, ALayerEndsAtTheFilesAllowanceOrTheRunsCeiling)
{
    struct Case
    {
        const char* name;
        uint64_t sizeOnDisk;
        uint64_t runSpent;     // of the run's ceiling before
        size_t delivered;      // of 10,000 lines of 40 bytes
        std::string said;
    };
    const Case cases[] = {
        {"within both", 7, 0, 400000, ""},
        // The figure counts the 4,096-byte piece that did not fit whole.
        {"the file's allowance ends", 3, 0, 196608,
         "Its nested compressed layers expand more than the file allows: 200704 bytes counted inside other "
         "compressed layers of \"f.tgz\", past 65536 for each of its 3 bytes on disk. The rest is not read."},
        {"the run's ceiling ends", 7, NestedBudget::kFixed + 1032 * 1000 - 5000, 5000,
         "Its nested compressed layers expand more than the run allows: " +
             std::to_string(NestedBudget::kFixed + 1032 * 1000 + 4096 - 904) +
             " bytes counted inside other compressed layers of the run, past 1073741824 and 1032 for each of the "
             "1000 bytes read from the source. The rest is not read."},
    };
    std::string text;
    for (int i = 0; i < 10000; ++i)
        text += std::string(39, 'a' + i % 26) + "\n";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RunAllowances run;
        run.source.Record(1, 2, 0, 1000);
        EXPECT_EQ(run.nested.Allowance(), (uint64_t(1) << 30) + 1032 * 1000);
        run.nested.Spend(c.runSpent);
        FileNestedAllowance file("f.tgz", c.sizeOnDisk);
        NestedLayerMeter outer(run.ForLayer(false, &file));
        EXPECT_FALSE(outer.Counts());
        const size_t outerSize = 1 << 20;
        EXPECT_EQ(outer.Deliver(0, outerSize), outerSize);
        EXPECT_EQ(file.Allowance(), 65536 * c.sizeOnDisk);
        EXPECT_EQ(file.Spent(), 0u);

        NestedLayerMeter inner(run.ForLayer(true, &file));
        ASSERT_TRUE(inner.Counts());
        size_t delivered = 0;
        for (size_t at = 0; at < text.size(); at += 4096)
        {
            const size_t size = std::min<size_t>(4096, text.size() - at);
            ASSERT_GE(inner.Room(at), 1u);
            const size_t fit = inner.Deliver(at, size);
            delivered += fit;
            if (fit < size)
                break;
        }
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(inner.ExceededText(), c.said);
        EXPECT_EQ(file.Spent(), delivered);
        EXPECT_EQ(run.nested.Spent(), c.runSpent + delivered);
    }
}

// A layer decompressed again from its start delivers again what it gave
// before at no cost: only bytes beyond the furthest delivered are charged;
// and the room counts what comes again.
TEST(NestedLayerMeter, WhatALayerDeliversAgainIsChargedOnce)
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += std::string(i % 7, 'a' + i % 26) + "\n";
    const auto once = [&](size_t piece, std::vector<size_t> restarts) {
        RunAllowances run;
        run.source.Record(1, 2, 0, 1000);
        FileNestedAllowance file("f.tgz", 100);
        NestedLayerMeter inner(run.ForLayer(true, &file));
        size_t at = 0;
        while (at < text.size())
        {
            if (!restarts.empty() && at >= restarts.front())
            {
                restarts.erase(restarts.begin());
                at = 0;
                EXPECT_GE(inner.Room(0), inner.Room(text.size()));
            }
            const size_t size = std::min(piece, text.size() - at);
            EXPECT_EQ(inner.Deliver(at, size), size);
            at += size;
        }
        return file.Spent();
    };
    const uint64_t single = once(text.size(), {});
    EXPECT_EQ(single, text.size());
    for (size_t piece : {size_t(1), size_t(5), size_t(64), size_t(1000)})
    {
        SCOPED_TRACE(piece);
        EXPECT_EQ(once(piece, {}), single);
        EXPECT_EQ(once(piece, {100, 50, 700}), single);
    }
}
} // namespace NestedLayerMeterTestFile
