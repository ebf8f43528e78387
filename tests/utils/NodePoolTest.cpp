/*
 * Exercises misc::NodePoolAllocator through std::list. A pooled list is checked against a plain
 * std::list under the same splices, erasures and resizes. A node freed and reallocated on one
 * thread must come back at the same address. Nodes freed on a different thread must not break
 * later allocation on the creating thread. The reuse check runs only when misc::detail::kPoolNodes
 * is set.
 */
#include "common/utils/NodePool.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <thread>
#include <vector>

namespace NodePoolTestFile
{

namespace
{
using PooledList = std::list<std::string, misc::NodePoolAllocator<std::string>>;

// Copies a pooled list into a plain vector so gtest can compare and print it.
std::vector<std::string> Items(const PooledList& l) { return std::vector<std::string>(l.begin(), l.end()); }

// The same operations on a pooled list and a plain one give the same lists.
TEST(NodePool, ListsSpliceAcrossEachOtherAndKeepTheirContents)
{
    PooledList a;
    PooledList b;
    std::list<std::string> plainA;
    std::list<std::string> plainB;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 100; ++i) {
            // Each item is 40 copies of one letter plus the index; odd i go to a and even i to b,
            // so each round adds 50 to each list.
            const std::string item = std::string(40, static_cast<char>('a' + i % 26)) + std::to_string(i);
            (i % 2 ? a : b).push_back(item);
            (i % 2 ? plainA : plainB).push_back(item);
        }
        const std::string* firstOfB = &b.front();
        const size_t before = a.size();
        a.splice(a.end(), b);
        plainA.splice(plainA.end(), plainB);
        // Splicing moves nodes, never elements: addresses stay.
        EXPECT_EQ(&*std::next(a.begin(), static_cast<long>(before)), firstOfB);
        // In round one a holds 100 after the splice, 70 after this erase and 50 after the resize;
        // rounds two and three end at 100 and 150.
        a.erase(a.begin(), std::next(a.begin(), 30));
        plainA.erase(plainA.begin(), std::next(plainA.begin(), 30));
        a.resize(a.size() - 20);
        plainA.resize(plainA.size() - 20);
        EXPECT_EQ(Items(a), std::vector<std::string>(plainA.begin(), plainA.end()));
        EXPECT_TRUE(b.empty());
    }
    // The copy is also a PooledList, so its 150 nodes come from the pool too.
    PooledList copy(a);
    EXPECT_EQ(Items(copy), Items(a));
}

TEST(NodePool, AFreedNodeIsHandedOutAgainOnTheSameThread)
{
    if (!misc::detail::kPoolNodes)
        GTEST_SKIP() << "sanitizer build: nodes are not pooled";
    PooledList l;
    l.push_back("x");
    const void* node = &l.front();
    l.clear();
    l.push_back("y");
    // Compared as raw addresses: clear frees the node and the next push_back gets that same node
    // back.
    EXPECT_EQ(static_cast<const void*>(&l.front()), node);
    EXPECT_EQ(l.front(), "y");
}

TEST(NodePool, NodesFreedOnAnotherThreadStayUsable)
{
    for (int round = 0; round < 4; ++round) {
        PooledList made;
        for (int i = 0; i < 10000; ++i)
            made.push_back(std::to_string(i));
        // Nodes made here are freed there, more of them than a pool keeps.
        std::thread([list = std::move(made)]() mutable { list.clear(); }).join();
        PooledList again;
        for (int i = 0; i < 10000; ++i)
            again.push_back(std::to_string(-i));
        EXPECT_EQ(again.size(), 10000u);
        EXPECT_EQ(again.back(), "-9999");
    }
}
} // namespace
} // namespace NodePoolTestFile
