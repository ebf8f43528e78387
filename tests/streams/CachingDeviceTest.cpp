#include "common/streams/CachingDevice.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/iostreams/stream.hpp>

#include "common/streams/RunAllowances.h"
#include "common/streams/SeekableSource.h"
#include "common/streams/ZipArchiveReader.h"
#include "tests/support/CountingStream.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/LayerBudgetsForTests.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ZipFixtures.h"

namespace CachingDeviceTestFile
{

using testsupport::CountingStream;
using testsupport::ErrorOf;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

namespace
{
const uint64_t KiB = 1024;
const uint64_t MiB = 1024 * 1024;

// Byte i is i mod 251, so a misplaced byte shows.
std::string Pattern(uint64_t size)
{
    std::string data(size, '\0');
    for (uint64_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(i % 251);
    return data;
}

// Reads count bytes at offset through the device and checks them against the stream.
uint64_t ReadAt(CachingDevice& device, CountingStream& stream, uint64_t offset, uint64_t count)
{
    device.Seek(static_cast<int64_t>(offset), std::ios_base::beg);
    std::string got(count, '\0');
    uint64_t n = device.Read(&got[0], count);
    EXPECT_EQ(stream.Counts().Data().substr(offset, n), got.substr(0, n)) << "at " << offset;
    return n;
}
} // namespace

// Where blocks begin and end after a sequence of reads, and which of them
// had to seek the stream.
TEST(CachingDeviceTest, BlockRules)
{
    struct Case
    {
        const char* name;
        uint64_t size;
        std::vector<std::pair<uint64_t, uint64_t>> reads; // offset, count
        Ranges blocks;
        size_t seeksOfLastRead;
    };
    const uint64_t E = 4096; // end of the block the first read makes
    const Case cases[] = {
        {"first read makes one block", 100000, {{0, 4096}}, {{0, 4096}}, 0},
        {"read at a block's end slides it", 100000, {{0, 4096}, {4096, 4096}}, {{0, 8192}}, 0},
        {"gap of 32 KiB is read through", 100000, {{0, 4096}, {E + 32768, 100}}, {{0, E + 32768 + 100}}, 0},
        {"gap of 32 KiB + 1 drops the block", 100000, {{0, 4096}, {E + 32769, 100}},
         {{E + 32769 - 32768, E + 32769 + 100 + 32768}}, 1},
        {"read before the first block caches with look-behind", 200000, {{150000, 10}, {40000, 10}},
         {{40000 - 32768, 40010}, {150000 - 32768, 150010}}, 1},
        {"look-behind stops at 0", 200000, {{150000, 10}, {1000, 10}}, {{0, 1010}, {150000 - 32768, 150010}}, 1},
        {"read crossing the end", 100000, {{100000 - 10, 100}}, {{100000 - 10 - 32768, 100000}}, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CountingStream stream(Pattern(c.size));
        CacheBudget budget(CacheBudget::kRun);
        CachingDevice device(stream, budget);
        for (const auto& read : c.reads)
        {
            stream.Counts().ClearCounts();
            uint64_t n = ReadAt(device, stream, read.first, read.second);
            EXPECT_EQ(std::min(read.second, c.size - read.first), n);
        }
        EXPECT_EQ(c.blocks, device.Blocks());
        EXPECT_EQ(c.seeksOfLastRead, stream.Counts().Seeks().size());
    }
}

TEST(CachingDeviceTest, EndOfStream)
{
    CountingStream stream(Pattern(100000));
    CacheBudget budget(CacheBudget::kRun);
    CachingDevice device(stream, budget);
    EXPECT_EQ(10u, ReadAt(device, stream, 100000 - 10, 100));
    char c;
    EXPECT_EQ(0u, device.Read(&c, 1));
    EXPECT_EQ(0u, ReadAt(device, stream, 100000, 5));

    CountingStream empty("");
    CachingDevice nothing(empty, budget);
    EXPECT_EQ(0u, nothing.Read(&c, 1));
    EXPECT_TRUE(nothing.Blocks().empty());
}

TEST(CachingDeviceTest, SeekBounds)
{
    CountingStream stream(Pattern(100000));
    CacheBudget budget(CacheBudget::kRun);
    CachingDevice device(stream, budget);
    EXPECT_EQ(500000u, device.Seek(500000, std::ios_base::beg)); // size not known yet
    EXPECT_EQ(100000u, device.Seek(0, std::ios_base::end));
    EXPECT_EQ(99999u, device.Seek(-1, std::ios_base::cur));
    EXPECT_EQ("Cannot seek to given position: offset 1 relative to std::ios_base::end. Position is outside of file "
              "boundaries.).",
              ErrorOf([&] { device.Seek(1, std::ios_base::end); }));
    EXPECT_EQ("Cannot seek to given position: offset -100000 relative to std::ios_base::cur. Position is outside of "
              "file boundaries.).",
              ErrorOf([&] { device.Seek(-100000, std::ios_base::cur); }));
    EXPECT_EQ("Cannot seek to given position: offset 100001 relative to std::ios_base::beg. Position is outside of "
              "file boundaries.).",
              ErrorOf([&] { device.Seek(100001, std::ios_base::beg); }));
    EXPECT_EQ(99999u, device.Position()); // a refused seek keeps the position
}

TEST(CachingDeviceTest, CacheAddsOnlyWhatIsMissing)
{
    struct Case
    {
        const char* name;
        Ranges before; // made by Cache(from, to, 1 MiB) each
        uint64_t from, to, limit;
        Ranges after;
    };
    const Case cases[] = {
        {"held range adds nothing", {{1000, 5000}}, 2000, 4000, MiB, {{1000, 5000}}},
        {"middle held: only the stretch before it", {{1000, 5000}}, 500, 8000, MiB, {{500, 1000}, {1000, 5000}}},
        {"start held: from moves to its end", {{0, 5000}}, 1000, 8000, MiB, {{0, 5000}, {5000, 8000}}},
        {"clipped at the next block", {{10000, 20000}}, 0, 50000, MiB, {{0, 10000}, {10000, 20000}}},
        {"limited by the capacity", {}, 0, 50000, 4096, {{0, 4096}}},
        {"capacity never above 8 MiB", {}, 0, 20 * MiB, 16 * MiB, {{0, 8 * MiB}}},
        {"clipped at the size", {}, 99000, 200000, MiB, {{99000, 100000}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        uint64_t size = c.to > 10 * MiB ? 20 * MiB : 100000;
        CountingStream stream(Pattern(size));
        CacheBudget budget(CacheBudget::kRun);
        CachingDevice device(stream, budget);
        for (const auto& r : c.before)
            device.Cache(r.first, r.second, MiB);
        device.Cache(c.from, c.to, c.limit);
        EXPECT_EQ(c.after, device.Blocks());
        for (const auto& r : c.after)
            ReadAt(device, stream, r.first, r.second - r.first);
    }
}

// With five blocks, a read in front of the first drops the lowest block.
TEST(CachingDeviceTest, FiveBlocksDropTheFirst)
{
    CountingStream stream(Pattern(2 * MiB));
    CacheBudget budget(CacheBudget::kRun);
    CachingDevice device(stream, budget);
    for (uint64_t start : {200000u, 400000u, 600000u, 800000u, 1000000u})
        device.Cache(start, start + 1000, MiB);
    ASSERT_EQ(5u, device.Blocks().size());
    ReadAt(device, stream, 190000, 100);
    Ranges expected = {{190000 - 32768, 190100}, {400000, 401000}, {600000, 601000}, {800000, 801000},
                       {1000000, 1001000}};
    EXPECT_EQ(expected, device.Blocks());
    // A request that runs into the next block is clipped at its start and
    // served across both.
    ReadAt(device, stream, 399000, 1500);
}

// A long sequential read slides one block along the stream: the stream is
// read once, front to back, and the block keeps the last 1 MiB.
TEST(CachingDeviceTest, SequentialReadSlidesTheBlock)
{
    const uint64_t size = 3 * MiB + 12345;
    CountingStream stream(Pattern(size));
    CacheBudget budget(CacheBudget::kRun);
    CachingDevice device(stream, budget);
    std::string all;
    char buf[4096];
    while (uint64_t n = device.Read(buf, sizeof buf))
        all.append(buf, n);
    EXPECT_EQ(stream.Counts().Data(), all);
    EXPECT_TRUE(stream.Counts().Seeks().empty());
    EXPECT_EQ(size, stream.Counts().BytesRead());
    EXPECT_EQ((Ranges{{size - MiB, size}}), device.Blocks());
    // The whole last MiB is served without the stream.
    stream.Counts().ClearCounts();
    ReadAt(device, stream, size - MiB, MiB);
    EXPECT_EQ(0u, stream.Counts().BytesRead());
}

// Random seeks and reads through the Boost stream deliver the stream's bytes,
// with blocks as the zip layer pre-loads them.
TEST(CachingDeviceTest, RandomAccessThroughBoostStream)
{
    const uint64_t size = 11 * MiB + 777;
    CountingStream outer(Pattern(size));
    CacheBudget budget(CacheBudget::kRun);
    auto device = std::make_shared<CachingDevice>(outer, budget);
    device->Cache(0, MiB, MiB);
    device->Seek(0, std::ios_base::end);
    device->Cache(size - 8 * MiB, size, 8 * MiB);
    using Source = SeekableSource<CachingDevice, std::shared_ptr<CachingDevice>>;
    boost::iostreams::stream<Source> in(Source{device});
    std::mt19937_64 rng(7);
    std::string got;
    for (int i = 0; i < 3000; ++i)
    {
        uint64_t offset = rng() % size;
        uint64_t count = 1 + rng() % (i % 10 == 0 ? 200000 : 5000);
        in.clear();
        in.seekg(static_cast<std::streamoff>(offset));
        got.assign(count, '\0');
        in.read(&got[0], static_cast<std::streamsize>(count));
        uint64_t n = static_cast<uint64_t>(in.gcount());
        ASSERT_EQ(std::min(count, size - offset), n) << "at " << offset;
        ASSERT_EQ(outer.Counts().Data().substr(offset, n), got.substr(0, n)) << "at " << offset;
        Ranges blocks = device->Blocks();
        for (size_t b = 1; b < blocks.size(); ++b)
            ASSERT_LE(blocks[b - 1].second, blocks[b].first) << "blocks overlap";
        ASSERT_LE(blocks.size(), 6u);
    }
}

TEST(CachingDeviceTest, RingBufferWraps)
{
    CacheBlock block(100, 8);
    block.Append("abcdef", 6);
    block.Append("ghij", 4); // holds cdefghij at [102, 110)
    EXPECT_EQ(102u, block.Start());
    EXPECT_EQ(110u, block.End());
    char out[9] = {};
    block.CopyOut(out, 102, 8);
    EXPECT_STREQ("cdefghij", out);
    block.Append("0123456789AB", 12); // longer than the capacity: the last 8 bytes
    char last[9] = {};
    block.CopyOut(last, block.Start(), 8);
    EXPECT_STREQ("456789AB", last);
    EXPECT_EQ("Given buffer is outside of cache boundaries.", ErrorOf([&] { block.CopyOut(out, block.Start() - 1, 2); }));
    EXPECT_EQ("Given buffer is outside of cache boundaries.", ErrorOf([&] { block.CopyOut(out, block.End() - 1, 2); }));
}

TEST(CachingDeviceTest, StreamFailuresAreErrors)
{
    // A stream whose device fails: every read is refused.
    struct Failing : std::streambuf
    {
        int_type underflow() override { throw std::runtime_error("device failed"); }
        pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override { return 0; }
    } failing;
    std::istream stream(&failing);
    CacheBudget budget(CacheBudget::kRun);
    CachingDevice device(stream, budget);
    char buf[16];
    EXPECT_EQ("Failed to read cache from stream.", ErrorOf([&] { device.Read(buf, sizeof buf); }));
    stream.clear();
    stream.exceptions(std::ios::badbit); // the original error passes through
    EXPECT_EQ("device failed", ErrorOf([&] { device.Read(buf, sizeof buf); }));
}

// The read pattern of a zip archive read in place: the zip layer pre-loads
// the head, the tail and the directory, and reading entries front to back
// reads the outer stream forward only.
class ZipReadPatternTest : public ::testing::Test
{
protected:
    // A zip made by Python: stored random entries of the given sizes, then
    // `comments` more empty entries whose 60,000-byte comments fill the
    // central directory. Returns its bytes.
    std::string MakeZip(const std::vector<uint64_t>& sizes, int comments)
    {
        std::string list;
        for (uint64_t s : sizes)
            list += std::to_string(s) + ",";
        std::string path = _dir.File("p.zip");
        testsupport::RunPython(R"(
import os, random, sys, zipfile
random.seed(5)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for i, size in enumerate(int(s) for s in sys.argv[2].split(",") if s):
        z.writestr("e%d.log" % i, random.randbytes(size))
    for i in range(int(sys.argv[3])):
        info = zipfile.ZipInfo("c%d.log" % i)
        info.comment = b"c" * 60000
        z.writestr(info, b"")
)",
                               {path, list, std::to_string(comments)});
        return testsupport::ReadFile(path);
    }

    // Every entry's bytes, front to back.
    static uint64_t ReadAll(ZipArchiveReader& archive)
    {
        uint64_t total = 0;
        unsigned char buffer[65536];
        for (ZipEntryInfo e = archive.GoToFirstFile(); !e.Empty(); e = archive.GoToNextFile())
        {
            while (int n = e.Read(buffer, sizeof buffer))
                total += static_cast<uint64_t>(n);
        }
        return total;
    }

    testsupport::TempFolder _dir{"tw-zipcache"};
};

TEST_F(ZipReadPatternTest, ArchiveUpTo9MiBIsReadOnce)
{
    for (uint64_t size : {uint64_t(300000), uint64_t(5000000), 9 * MiB - 100})
    {
        SCOPED_TRACE(size);
        std::string bytes = MakeZip({size / 4, size / 4, size / 4, size / 4 - 2000}, 0);
        CountingStream outer(bytes);
        outer.exceptions(std::ios::badbit);
        RunAllowances allowances;
        ZipArchiveReader archive(outer, allowances, ZipEntryOrder::Directory, testsupport::OutermostLayer(allowances));
        Ranges expected = {{0, std::min<uint64_t>(MiB, bytes.size())}};
        if (bytes.size() > MiB)
            expected.push_back({MiB, bytes.size()});
        EXPECT_EQ(expected, archive.GetCache()->Blocks());
        EXPECT_EQ(bytes.size(), outer.Counts().BytesRead());
        outer.Counts().ClearCounts();
        EXPECT_EQ(size - 2000, ReadAll(archive));
        EXPECT_EQ(0u, outer.Counts().BytesRead());
        EXPECT_TRUE(outer.Counts().Seeks().empty());
    }
}

TEST_F(ZipReadPatternTest, LargerArchiveReadsForwardOnly)
{
    struct Case
    {
        const char* name;
        std::vector<uint64_t> sizes;
        int comments;
        bool directoryBlock;
    };
    const Case cases[] = {
        {"directory 9 MiB before the end", {6 * MiB, 5 * MiB}, 150, true},
        {"directory inside the tail", {6 * MiB, 5 * MiB}, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string bytes = MakeZip(c.sizes, c.comments);
        const uint64_t size = bytes.size();
        CountingStream outer(bytes);
        outer.exceptions(std::ios::badbit);
        RunAllowances allowances;
        ZipArchiveReader archive(outer, allowances, ZipEntryOrder::Directory, testsupport::OutermostLayer(allowances));
        const uint64_t directory = archive.GetCentralDirOffset();
        Ranges expected = {{0, MiB}};
        if (c.directoryBlock)
            expected.push_back({directory, size - 8 * MiB});
        expected.push_back({size - 8 * MiB, size});
        EXPECT_EQ(expected, archive.GetCache()->Blocks());
        outer.Counts().ClearCounts();
        EXPECT_EQ(11 * MiB, ReadAll(archive));
        EXPECT_TRUE(outer.Counts().ReadsAreForwardOnly());
        EXPECT_LE(outer.Counts().BytesRead(), size - 8 * MiB);
    }
}

// Zip levels open at once share one budget: the first gets its head and its
// last 8 MiB, the next what is left (its tail first of all), the next blocks
// of the floor size; each reads the same bytes, and closing gives all back.
TEST_F(ZipReadPatternTest, LevelsShortOfTheirShareReadTheSameBytes)
{
    const std::string bytes = MakeZip({6 * MiB, 4 * MiB}, 0);
    const uint64_t size = bytes.size();
    RunAllowances allowances(12 * MiB);
    CacheBudget& budget = allowances.cache;
    struct Level
    {
        Ranges blocks;
    };
    const Level levels[] = {
        {{{0, MiB}, {size - 8 * MiB, size}}},
        {{{0, MiB}, {size - 2 * MiB, size}}},
        {{{0, CacheBudget::kFloor}, {size - CacheBudget::kFloor, size}}},
    };
    std::vector<std::unique_ptr<CountingStream>> streams;
    std::vector<std::unique_ptr<ZipArchiveReader>> archives;
    for (const Level& level : levels)
    {
        SCOPED_TRACE(archives.size());
        streams.emplace_back(new CountingStream(bytes));
        streams.back()->exceptions(std::ios::badbit);
        archives.emplace_back(new ZipArchiveReader(*streams.back(), allowances, ZipEntryOrder::Directory,
                                                   testsupport::OutermostLayer(allowances)));
        EXPECT_EQ(level.blocks, archives.back()->GetCache()->Blocks());
    }
    // Every entry's bytes, in order.
    auto contents = [](ZipArchiveReader& archive) {
        std::string all;
        unsigned char buffer[65536];
        for (ZipEntryInfo e = archive.GoToFirstFile(); !e.Empty(); e = archive.GoToNextFile())
        {
            while (int n = e.Read(buffer, sizeof buffer))
                all.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        }
        return all;
    };
    const std::string first = contents(*archives[0]);
    EXPECT_EQ(10 * MiB, first.size());
    for (size_t i = 1; i < archives.size(); ++i)
        EXPECT_TRUE(contents(*archives[i]) == first) << i;
    uint64_t held = 0;
    for (auto& archive : archives)
        held += archive->GetCache()->HeldCapacity();
    EXPECT_EQ(held, budget.InUse());
    EXPECT_LE(held, budget.Total() + 2 * CachingDevice::kMaxBlocks * CacheBudget::kFloor);
    archives.clear();
    EXPECT_EQ(0u, budget.InUse());
}

// Caches open at once share one budget: a block gets what is left of it, at
// least the floor; a cache short of budget still delivers every byte; blocks
// dropped and caches gone give their capacity back.
TEST(CachingDeviceTest, BlocksComeOutOfOneBudget)
{
    CacheBudget budget(MiB + 512 * KiB);
    CountingStream first(Pattern(4 * MiB));
    CountingStream second(Pattern(4 * MiB));
    {
        CachingDevice a(first, budget);
        CachingDevice b(second, budget);
        a.Cache(0, MiB, MiB);
        b.Cache(0, MiB, MiB);
        EXPECT_EQ((Ranges{{0, MiB}}), a.Blocks());
        EXPECT_EQ((Ranges{{0, 512 * KiB}}), b.Blocks());
        EXPECT_EQ(budget.Total(), budget.InUse());
        // Spent: the next block gets the floor.
        b.Cache(2 * MiB, 3 * MiB, MiB);
        EXPECT_EQ((Ranges{{0, 512 * KiB}, {2 * MiB, 2 * MiB + CacheBudget::kFloor}}), b.Blocks());
        // Reads all over the short cache deliver the stream's bytes.
        std::mt19937 random(11);
        for (int i = 0; i < 300; ++i)
            ReadAt(b, second, random() % (4 * MiB), 1 + random() % 20000);
        EXPECT_LE(b.HeldCapacity(), 512 * KiB + CachingDevice::kMaxBlocks * CacheBudget::kFloor);
        EXPECT_EQ(a.HeldCapacity() + b.HeldCapacity(), budget.InUse());
    }
    EXPECT_EQ(0u, budget.InUse());
}
} // namespace CachingDeviceTestFile
