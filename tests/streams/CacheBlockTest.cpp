// The ways to make a cache block from bytes at hand, and the stream test the
// cache uses.
#include "common/streams/CachingDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "tests/support/ErrorOf.h"

namespace CacheBlockTestFile
{

using testsupport::ErrorOf;

namespace
{
std::string Held(const CacheBlock& block)
{
    std::string out(static_cast<size_t>(block.End() - block.Start()), '\0');
    block.CopyOut(&out[0], block.Start(), out.size());
    return out;
}

std::unique_ptr<char[]> Buffer(const std::string& bytes, size_t capacity)
{
    std::unique_ptr<char[]> buffer(new char[capacity]);
    std::memcpy(buffer.get(), bytes.data(), bytes.size());
    return buffer;
}
} // namespace

// A copied or adopted block holds the bytes at its start and slides like any
// other once it is full.
TEST(CacheBlock, MadeFromBytes)
{
    struct Case
    {
        const char* what;
        bool adopt;
        std::string bytes;
        uint64_t capacity;
        std::string appended;
        std::string heldAfter; // what the block holds after the append
    };
    const Case cases[] = {
        {"copy, room left", false, "abcd", 8, "ef", "abcdef"},
        {"copy, full", false, "abcd", 4, "ef", "cdef"},
        {"copy, nothing", false, "", 4, "xyz", "xyz"},
        {"adopt, room left", true, "abcd", 6, "efgh", "cdefgh"},
        {"adopt, full", true, "abcdef", 6, "g", "bcdefg"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::unique_ptr<CacheBlock> block(
            c.adopt ? new CacheBlock(100, Buffer(c.bytes, c.capacity), c.bytes.size(), c.capacity)
                    : new CacheBlock(100, c.bytes.data(), c.bytes.size(), c.capacity));
        EXPECT_EQ(block->Start(), 100u);
        EXPECT_EQ(block->End(), 100u + c.bytes.size());
        EXPECT_EQ(block->Capacity(), c.capacity);
        EXPECT_EQ(Held(*block), c.bytes);
        block->Append(c.appended.data(), c.appended.size());
        EXPECT_EQ(block->End(), 100u + c.bytes.size() + c.appended.size());
        EXPECT_EQ(Held(*block), c.heldAfter);
    }

    // A copy owns its bytes.
    std::string source = "1234";
    CacheBlock copy(0, source.data(), source.size(), 4);
    source[0] = 'x';
    EXPECT_EQ(Held(copy), "1234");

    const std::string outside = "Given buffer is outside of cache boundaries.";
    EXPECT_EQ(ErrorOf([] { CacheBlock(0, "abcde", 5, 4); }), outside);
    EXPECT_EQ(ErrorOf([] { CacheBlock(0, Buffer("abc", 3), 3, 2); }), outside);
}

TEST(CacheBlock, FailedBeforeEnd)
{
    std::istringstream stream("abc");
    EXPECT_FALSE(FailedBeforeEnd(stream));
    char buffer[8];
    stream.read(buffer, sizeof buffer); // short read: end-of-file and fail
    EXPECT_TRUE(stream.eof() && stream.fail());
    EXPECT_FALSE(FailedBeforeEnd(stream));

    std::istringstream seeking("abc");
    seeking.seekg(-1, std::ios_base::beg); // a failed seek does not reach the end
    EXPECT_TRUE(FailedBeforeEnd(seeking));

    std::istringstream broken("abc");
    broken.setstate(std::ios_base::badbit);
    EXPECT_TRUE(FailedBeforeEnd(broken));
}
} // namespace CacheBlockTestFile
