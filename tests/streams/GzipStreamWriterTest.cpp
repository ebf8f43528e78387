// Files written by GzipStreamWriter, read back by gzip and by the project's
// own gzip device.
#include "common/streams/GzipStreamWriter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/streams/GzipStreamDevice.h"
#include "tests/support/CompressedData.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/LayerBudgetsForTests.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"

namespace GzipStreamWriterTestFile
{

using namespace testsupport;
namespace pt = boost::posix_time;

namespace
{
// The Unix epoch; the case times are offsets from it, and a header written without a time reads
// back as this value.
const pt::ptime kEpoch(boost::gregorian::date(1970, 1, 1));

// Bytes that do not compress: more than one output buffer per block.
std::string NoiseOfSize(size_t size, uint32_t seed)
{
    // A linear congruential generator keeps the byte from bits 16 to 23 of each state, so the same
    // seed always gives the same bytes.
    std::string out(size, '\0');
    for (char& c : out)
    {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return out;
}

// Reads in 4,096-byte pieces until Read returns 0, which this loop takes as the end of the
// decompressed data.
std::string ReadAll(GzipStreamDevice& device)
{
    std::string out;
    char buffer[4096];
    while (std::streamsize got = device.Read(buffer, sizeof buffer))
        out.append(buffer, static_cast<size_t>(got));
    return out;
}

// What an inflater makes of the bytes so far (the end may be missing).
std::string InflatePrefix(const std::string& gz)
{
    // Window bits of 31 are zlib's 15 plus 16, which makes the inflater expect a gzip header and
    // trailer. With Z_SYNC_FLUSH it hands back whatever decodes, even when the file's trailer is
    // not written yet. Output past 1 MiB is dropped, which is more than the 70,012 bytes the flush
    // test reads.
    z_stream z{};
    inflateInit2(&z, 31);
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_SYNC_FLUSH);
    // total_out is how many bytes the inflater produced, so the zero-filled rest of the buffer is
    // cut off.
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}
} // namespace

TEST(GzipStreamWriter, ReadBackByGzipAndOwnDevice)
{
    struct Case
    {
        const char* what;
        int level;
        std::string name;
        pt::ptime time;
        std::vector<std::string> blocks;
    };
    // The levels cover stored (0), zlib's default (-1), fastest (1) and best (9). The first case
    // leaves the name empty and the time not_a_date_time.
    const Case cases[] = {
        {"nothing written", 6, "", pt::ptime(pt::not_a_date_time), {}},
        {"one line with a name", 1, "app.log", kEpoch + pt::seconds(1700000000), {"hello\n"}},
        {"empty blocks among others", 9, "a.log", kEpoch + pt::seconds(1), {"", "one\n", "", "two\n"}},
        {"text over the output buffer", -1, "big.log", kEpoch + pt::seconds(86400),
         {TextOfSize(300000, 3), TextOfSize(5000, 4)}},
        {"noise over the output buffer", 6, "noise.bin", kEpoch + pt::seconds(2),
         {NoiseOfSize(200000, 1), NoiseOfSize(70000, 2)}},
        {"stored", 0, "stored.log", kEpoch + pt::seconds(3), {TextOfSize(100000, 5)}},
    };
    TempFolder temp("gzip-writer");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::string data;
        {
            // The writer lives in its own scope, so it is destroyed after Close and before the
            // file is checked.
            GzipStreamWriter writer;
            writer.OpenFile(temp.File("out.gz"), c.level);
            // The header fields are set after OpenFile and before any Write, while the setters
            // still accept them.
            EXPECT_TRUE(writer.SetHeaderName(c.name));
            EXPECT_TRUE(writer.SetHeaderTime(c.time));
            for (const std::string& block : c.blocks)
            {
                writer.Write(block.data(), block.size());
                data += block;
            }
            writer.Close();
        }
        // The system gzip tests the archive's integrity and then decompresses it; the output must
        // equal the blocks joined in order.
        ASSERT_TRUE(Shell(temp.Path(), "gzip -t out.gz && gzip -dc out.gz > out.txt"));
        EXPECT_EQ(ReadFile(temp.Path() / "out.txt"), data);

        GzipStreamDevice device(UnchargedLayer());
        device.OpenFile(temp.File("out.gz"));
        EXPECT_EQ(device.GetHeaderName(), c.name);
        // A special time, as in the first case, is read back as the epoch.
        EXPECT_EQ(device.GetHeaderTime(), c.time.is_special() ? kEpoch : c.time);
        EXPECT_EQ(ReadAll(device), data);
    }
}

// Each block is in the file once Write returns; the header is fixed by then.
TEST(GzipStreamWriter, BlocksAreFlushedAndTheHeaderFixed)
{
    TempFolder temp("gzip-writer");
    const std::string path = temp.File("live.gz");
    GzipStreamWriter writer;
    writer.OpenFile(path, 6);
    EXPECT_TRUE(writer.SetHeaderName("first.log"));
    writer.Write("first block\n", 12);
    // Before Close, the file on disk already inflates to the first block.
    EXPECT_EQ(InflatePrefix(ReadFile(path)), "first block\n");
    // Once a block is written, both header setters refuse and return false.
    EXPECT_FALSE(writer.SetHeaderName("second.log"));
    EXPECT_FALSE(writer.SetHeaderTime(kEpoch + pt::seconds(5)));
    const std::string second = TextOfSize(70000, 9);
    writer.Write(second.data(), second.size());
    EXPECT_EQ(InflatePrefix(ReadFile(path)), "first block\n" + second);
    writer.Close();

    GzipStreamDevice device(UnchargedLayer());
    device.OpenFile(path);
    EXPECT_EQ(device.GetHeaderName(), "first.log");
    EXPECT_EQ(ReadAll(device), "first block\n" + second);
}

TEST(GzipStreamWriter, Failures)
{
    TempFolder temp("gzip-writer");
    struct Case
    {
        const char* what;
        std::function<void()> call;
        std::string error;
    };
    // The text ErrorOf gives for each call must equal the expected message. For level 10, the code
    // -2 is zlib's Z_STREAM_ERROR, because levels run from -1 to 9.
    const Case cases[] = {
        {"missing folder",
         [&] {
             GzipStreamWriter writer;
             writer.OpenFile(temp.File("missing/out.gz"), 6);
         },
         "Failed to open \"" + temp.File("missing/out.gz") + "\" gzip archive file. Error: No such file or directory"},
        {"level out of range",
         [&] {
             GzipStreamWriter writer;
             writer.OpenFile(temp.File("level.gz"), 10);
         },
         "Error when initializing gzip stream. Zlib error code (-2): "},
        {"full disk",
         [&] {
             GzipStreamWriter writer;
             // /dev/full accepts the open but fails every write with ENOSPC, so the error comes
             // from Write.
             writer.OpenFile("/dev/full", 6);
             writer.Write("x", 1);
         },
         "Error when writing to \"/dev/full\" gzip archive file. Error: No space left on device"},
        {"write after close",
         [&] {
             GzipStreamWriter writer;
             writer.OpenFile(temp.File("closed.gz"), 6);
             writer.Close();
             writer.Write("x", 1);
         },
         "Error when writing to \"" + temp.File("closed.gz") + "\" gzip archive file. Error: Bad file descriptor"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOf(c.call), c.error) << c.what;
}
} // namespace GzipStreamWriterTestFile
