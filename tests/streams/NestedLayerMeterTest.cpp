#include "common/streams/NestedLayerMeter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace
{
// What the deliveries cost one after the other with that much room, and the
// prefix of their text that fits.
struct Charged
{
    std::string delivered;
    uint64_t cost = 0;
};

Charged ChargeAll(const std::vector<std::string>& deliveries, uint64_t room)
{
    Charged charged;
    NestedLayerMeter::Line line;
    for (const std::string& delivery : deliveries)
    {
        uint64_t cost = 0;
        const size_t fit = NestedLayerMeter::Fit(delivery.data(), delivery.size(), room - charged.cost, line, cost);
        charged.delivered += delivery.substr(0, fit);
        charged.cost += cost;
        if (fit < delivery.size())
            break;
    }
    return charged;
}
} // namespace

// A byte costs 1; a break (any byte at which an entry of text can end, in
// UTF-8 or UTF-16) costs besides what its line, counted from the previous
// break across deliveries, falls short of 32 bytes. CR LF ends one line.
TEST(NestedLayerMeter, ALineCostsAtLeast32Bytes)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> deliveries;
        uint64_t cost;
    };
    const std::string x20(20, 'x'), x30(30, 'x'), x31(31, 'x'), x39(39, 'x');
    const Case cases[] = {
        {"text without a break", {"abc"}, 3},
        {"a break alone", {"\n"}, 32},
        {"a line of 3 bytes", {"ab\n"}, 32},
        {"a line of 31 bytes", {x30 + "\n"}, 32},
        {"a line of 32 bytes", {x31 + "\n"}, 32},
        {"a line of 40 bytes", {x39 + "\n"}, 40},
        {"three short lines", {"a\nbb\nccc\n"}, 96},
        {"short lines after a long one", {x39 + "\na\n\n"}, 40 + 32 + 32},
        {"a line split before its break", {"ab", "\n"}, 32},
        {"a long line split in two", {x20, x20 + "\n"}, 41},
        {"a short line split in three", {"a", "b", "c\n"}, 32},
        {"the line after a split break", {"ab\n", "cd\n"}, 64},
        {"the rest of a line after the last break", {"ab\ncd"}, 34},
        {"no bytes", {""}, 0},
        {"carriage returns", {"a\rb\rc\r"}, 96},
        {"form feeds", {"a\fb\fc\f"}, 96},
        {"CR LF ends one line", {"ab\r\ncd\r\n"}, 66},
        {"CR LF split between deliveries", {"ab\r", "\ncd\r", "\n"}, 66},
        {"LF CR ends two", {"ab\n\r"}, 64},
        {"CR, a byte, LF", {"\rx\n"}, 64},
        {"UTF-8 NEL", {"a\xC2\x85" "b\xC2\x85"}, 64},
        {"UTF-8 line and paragraph separators", {"a\xE2\x80\xA8" "b\xE2\x80\xA9"}, 64},
        {"UTF-16LE line feeds", {"a\0\n\0b\0\n\0"s}, 65},
        {"UTF-16BE line feeds", {"\0a\0\n\0b\0\n"s}, 64},
        {"UTF-16LE line separators", {"a\0\x28\x20" "b\0\x29\x20"s}, 65},
        {"UTF-16BE NEL", {"\0a\0\x85\0b\0\x85"s}, 64},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Charged charged = ChargeAll(c.deliveries, UINT64_MAX);
        std::string all;
        for (const std::string& delivery : c.deliveries)
            all += delivery;
        EXPECT_EQ(charged.delivered, all);
        EXPECT_EQ(charged.cost, c.cost);
    }
}

// Where the room ends, exactly the longest prefix whose cost fits is
// delivered, whatever sizes the text comes in.
TEST(NestedLayerMeter, ACutDeliversTheLongestPrefixThatFits)
{
    struct Case
    {
        const char* name;
        std::string text;
        uint64_t room;
        std::string delivered;
    };
    const std::string x100(100, 'x');
    const Case cases[] = {
        {"no room", "abc", 0, ""},
        {"room for all", "ab\ncd\n", 64, "ab\ncd\n"},
        {"inside a run of bytes", x100, 60, x100.substr(0, 60)},
        {"before a break that costs more than is left", "ab\ncd\n", 63, "ab\ncd"},
        {"a break that fits", "ab\n", 32, "ab\n"},
        {"a break one byte short", "ab\n", 31, "ab"},
        {"the byte after a break", "ab\ncd", 33, "ab\nc"},
        {"a long line's break", x100 + "\n", 100, x100},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (size_t size = 1; size <= c.text.size() + 1; ++size)
        {
            std::vector<std::string> deliveries;
            for (size_t at = 0; at < c.text.size(); at += size)
                deliveries.push_back(c.text.substr(at, size));
            const Charged charged = ChargeAll(deliveries, c.room);
            EXPECT_EQ(charged.delivered, c.delivered) << "in deliveries of " << size;
            EXPECT_LE(charged.cost, c.room);
        }
    }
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
        {"the file's allowance ends", 3, 0, 196608,
         "Its nested compressed layers expand more than the file allows: 196608 bytes counted inside other "
         "compressed layers of \"f.tgz\", past 65536 for each of its 3 bytes on disk. The rest is not read."},
        {"the run's ceiling ends", 7, NestedBudget::kFixed + 1032 * 1000 - 5000, 5000,
         "Its nested compressed layers expand more than the run allows: " +
             std::to_string(NestedBudget::kFixed + 1032 * 1000) +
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
        FileNestedAllowance file("f.tgz", c.sizeOnDisk, run.file);
        NestedLayerMeter outer(run.ForLayer(false));
        EXPECT_FALSE(outer.Counts());
        const std::string outerData(1 << 20, 'o');
        EXPECT_EQ(outer.Deliver(0, outerData.data(), outerData.size()), outerData.size());
        EXPECT_EQ(file.Allowance(), 65536 * c.sizeOnDisk);
        EXPECT_EQ(file.Spent(), 0u);

        NestedLayerMeter inner(run.ForLayer(true));
        ASSERT_TRUE(inner.Counts());
        size_t delivered = 0;
        for (size_t at = 0; at < text.size(); at += 4096)
        {
            const size_t size = std::min<size_t>(4096, text.size() - at);
            ASSERT_GE(inner.Room(at), 1u);
            const size_t fit = inner.Deliver(at, text.data() + at, size);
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
// before at no cost: only bytes beyond the furthest delivered are charged,
// their lines going on from where the first pass stopped; and the room
// counts what comes again.
TEST(NestedLayerMeter, WhatALayerDeliversAgainIsChargedOnce)
{
    std::string text;
    for (int i = 0; i < 300; ++i)
        text += std::string(i % 7, 'a' + i % 26) + "\n";
    const auto once = [&](size_t piece, std::vector<size_t> restarts) {
        RunAllowances run;
        run.source.Record(1, 2, 0, 1000);
        FileNestedAllowance file("f.tgz", 100, run.file);
        NestedLayerMeter inner(run.ForLayer(true));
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
            EXPECT_EQ(inner.Deliver(at, text.data() + at, size), size);
            at += size;
        }
        return file.Spent();
    };
    const uint64_t single = once(text.size(), {});
    EXPECT_EQ(single, 300u * 32);
    for (size_t piece : {size_t(1), size_t(5), size_t(64), size_t(1000)})
    {
        SCOPED_TRACE(piece);
        EXPECT_EQ(once(piece, {}), single);
        EXPECT_EQ(once(piece, {100, 50, 700}), single);
    }
}

// Each byte at which an entry can end is a break wherever it lies in a long
// delivery (the search goes sixteen bytes at a time), and its neighbours in
// value are not.
TEST(NestedLayerMeter, EveryBreakByteIsFoundWhereverItLies)
{
    struct Case
    {
        unsigned char byte;
        bool isBreak;
    };
    const Case cases[] = {
        {0x0A, true},  {0x0C, true},  {0x0D, true},  {0x85, true},  {0xA8, true},  {0xA9, true},
        {0x28, true},  {0x29, true},  {0x09, false}, {0x0B, false}, {0x0E, false}, {0x84, false},
        {0x86, false}, {0xA7, false}, {0xAA, false}, {0x27, false}, {0x2A, false}, {0x20, false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(NestedLayerMeter::IsBreak(c.byte), c.isBreak) << int(c.byte);
        for (size_t at = 0; at < 40; ++at)
        {
            SCOPED_TRACE("byte " + std::to_string(c.byte) + " at " + std::to_string(at));
            std::string text(at, 'x');
            text += static_cast<char>(c.byte);
            text += std::string(40, 'y');
            const uint64_t line = at + 1;
            const uint64_t expected = c.isBreak ? std::max<uint64_t>(line, 32) + 40 : text.size();
            EXPECT_EQ(ChargeAll({text}, UINT64_MAX).cost, expected);
        }
    }
}
