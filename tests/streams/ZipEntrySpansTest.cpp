#include "common/streams/ZipEntrySpans.h"

#include <gtest/gtest.h>

#include <vector>

namespace ZipEntrySpansTestFile
{

// Where each entry's bytes end: at the next local header in offset order,
// whatever order the directory lists them in, or at the directory after the
// last; entries that share a local header share their span, and the first
// of them read in a pass takes it.
TEST(ZipEntrySpans, EachEntryEndsAtTheNextLocalHeaderOrTheDirectory)
{
    struct Case
    {
        const char* name;
        std::vector<uint64_t> localHeaders; // by directory index
        uint64_t directory;
        uint64_t end;
        std::vector<uint64_t> limits;   // by directory index
        std::vector<uint32_t> dataOrder; // directory indexes by offset
    };
    const Case cases[] = {
        {"in the order of their data", {0, 100, 250}, 400, 500, {100, 250, 400}, {0, 1, 2}},
        {"listed in reverse", {250, 100, 0}, 400, 500, {400, 250, 100}, {2, 1, 0}},
        {"shuffled", {100, 0, 250, 40}, 400, 500, {250, 40, 400, 100}, {1, 3, 0, 2}},
        {"two sharing one local header, in the directory's order", {0, 100, 0}, 300, 400, {100, 300, 100}, {0, 2, 1}},
        {"a local header behind the directory ends at the archive's end", {0, 500}, 300, 600, {300, 600}, {0, 1}},
        {"one entry", {0}, 77, 99, {77}, {0}},
        {"none", {}, 0, 22, {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ZipEntrySpans spans(c.localHeaders, c.directory, c.end);
        ASSERT_EQ(spans.Count(), c.localHeaders.size());
        for (uint32_t i = 0; i < c.limits.size(); ++i)
            EXPECT_EQ(spans.Limit(i), c.limits[i]) << i;
        for (uint64_t rank = 0; rank < c.dataOrder.size(); ++rank)
            EXPECT_EQ(spans.IndexAt(rank), c.dataOrder[rank]) << rank;
    }
}

TEST(ZipEntrySpans, ALocalHeaderIsReadOncePerPass)
{
    ZipEntrySpans spans({0, 100, 0, 0}, 300, 400);
    EXPECT_FALSE(spans.HeaderRead(2));
    spans.MarkRead(2);
    EXPECT_TRUE(spans.HeaderRead(0));
    EXPECT_TRUE(spans.HeaderRead(3));
    EXPECT_FALSE(spans.HeaderRead(1));
    spans.NewPass();
    EXPECT_FALSE(spans.HeaderRead(0));
    EXPECT_FALSE(spans.HeaderRead(2));
}
} // namespace ZipEntrySpansTestFile
