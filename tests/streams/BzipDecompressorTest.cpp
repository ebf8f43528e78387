#include "common/streams/Decompressor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/CompressedData.h"

namespace BzipDecompressorTestFile
{

using namespace testsupport;

namespace
{
// The block buffer libbz2 takes for a stream of `level`: four bytes for each
// byte of a block.
size_t BlockBuffer(int level)
{
    return static_cast<size_t>(level) * 100000 * sizeof(int32_t);
}

// Streams of other block sizes read one after another by one decompressor:
// while it reads a stream it holds that stream's state and block buffer and
// nothing more, and between two streams at most the last one's buffer
// besides. A level of 0 is a stream started and left before its header.
TEST(BzipDecompressor, HoldsNoMoreThanTheStreamItReadsNeeds)
{
    struct Case
    {
        const char* what;
        std::vector<int> levels;
    };
    const Case cases[] = {
        {"larger, smaller, larger", {9, 5, 9}},
        {"smaller, larger, smaller", {5, 9, 5}},
        {"every size down", {9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"streams left before their header between", {9, 0, 0, 5, 0, 9}},
    };
    const std::string text = TextOfSize(20000, 3);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        BzipDecompressor decompressor;
        const size_t state = decompressor.HeldBytes();
        size_t last = 0;
        for (size_t i = 0; i < c.levels.size(); ++i)
        {
            const int level = c.levels[i];
            SCOPED_TRACE("stream " + std::to_string(i) + " of level " + std::to_string(level));
            if (i > 0)
            {
                decompressor.Reset();
                EXPECT_LE(decompressor.HeldBytes(), state + last);
            }
            if (level == 0)
                continue;
            const std::string stream = Bzip2Bytes(text, level);
            std::string out(text.size() + 1, '\0');
            DecompressStep step{stream.data(), stream.size(), &out[0], out.size(), 0, 0, {}};
            EXPECT_TRUE(decompressor.Step(step));
            EXPECT_EQ(step.failure, "");
            EXPECT_EQ(out.substr(0, step.produced), text);
            EXPECT_LE(decompressor.HeldBytes(), state + BlockBuffer(level));
            last = BlockBuffer(level);
        }
    }
}
} // namespace
} // namespace BzipDecompressorTestFile
