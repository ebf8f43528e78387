// The loops that decompress data without handing it out end at the run's end:
// with an interruption of the reading thread pending, they throw
// boost::thread_interrupted within a block or two of output and leave the
// request pending (a stream may swallow the exception; the next interruption
// point still sees it). Zeros pack so well that all of the data lies in the
// first block of input: only a look per block of output ends such a loop.
#include "common/streams/RunEnd.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "common/streams/BzipStreamDevice.h"
#include "common/streams/GzipStreamDevice.h"
#include "common/streams/ZipEntryStream.h"
#include "tests/support/CompressedData.h"
#include "tests/support/LayerBudgetsForTests.h"
#include "tests/support/RunEnded.h"

namespace RunEndTestFile
{

using namespace testsupport;

namespace
{
// What a loop may decompress after the run's end.
const uint64_t kAtMost = 1 << 20;

// 512 MiB of zeros: members (streams) of 8 MiB one after the other.
std::string RepeatedZeros(bool bzip2)
{
    const std::string zeros(8 << 20, '\0');
    const std::string part = bzip2 ? Bzip2Bytes(zeros) : GzipBytes(zeros);
    std::string data;
    for (int i = 0; i < 64; ++i)
        data += part;
    return data;
}
} // namespace

// A gzip or bzip2 layer decompressed to learn its length, or up to a
// position far ahead (a tar member's data skipped), stops.
TEST(RunEnd, ALayerDecompressedWithoutHandingDataOutStops)
{
    enum class Loop
    {
        Length,
        FarRead
    };
    struct Case
    {
        const char* name;
        bool bzip2;
        Loop loop;
    };
    const Case cases[] = {
        {"bzip2, its length", true, Loop::Length},
        {"gzip, its length", false, Loop::Length},
        {"bzip2, a read far ahead", true, Loop::FarRead},
        {"gzip, a read far ahead", false, Loop::FarRead},
    };
    const std::string bzip2 = RepeatedZeros(true);
    const std::string gzip = RepeatedZeros(false);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.bzip2 ? bzip2 : gzip);
        std::unique_ptr<CompressedStreamDevice> device;
        if (c.bzip2)
        {
            BzipStreamDevice* opened = new BzipStreamDevice(UnchargedLayer());
            device.reset(opened);
            opened->OpenStream(&in);
        }
        else
        {
            GzipStreamDevice* opened = new GzipStreamDevice(UnchargedLayer());
            device.reset(opened);
            opened->OpenStream(&in);
        }
        const RunEndOutcome outcome = RunAfterRunEnd([&] {
            if (c.loop == Loop::Length)
            {
                device->GetLength();
                return;
            }
            char byte = 0;
            device->Seek(400 << 20, std::ios_base::beg);
            device->Read(&byte, 1);
        });
        EXPECT_TRUE(outcome.interrupted) << outcome.failure;
        EXPECT_TRUE(outcome.requestPending);
        EXPECT_LE(device->GetDecompressedTotal(), kAtMost);
        EXPECT_FALSE(device->IsLengthKnown());
    }
}

// A bzip2 or deflated zip entry read on to its end (to learn its check
// value) stops.
TEST(RunEnd, AZipEntryReadOnStops)
{
    const std::string zeros(16 << 20, '\0');
    struct Case
    {
        const char* name;
        uint16_t method;
        std::string data;
    };
    const Case cases[] = {
        {"bzip2", 12, Bzip2Bytes(zeros)},
        {"deflate", 8, DeflateBytes(zeros)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string& bytes = c.data;
        ZipEntryStream::ReadAt read = [&bytes](uint64_t offset, char* buffer, uint64_t count) -> uint64_t {
            const uint64_t got = offset < bytes.size() ? std::min<uint64_t>(count, bytes.size() - offset) : 0;
            bytes.copy(buffer, got, offset);
            return got;
        };
        ZipEntryStream::Layout layout;
        layout.method = c.method;
        layout.limit = bytes.size();
        ZipEntryStream stream(read, layout, UnchargedLayer());
        // Its first block read before: the input it holds gives all the rest.
        std::string buffer(65536, '\0');
        ASSERT_EQ(stream.Read(&buffer[0], buffer.size()), buffer.size());
        const RunEndOutcome outcome = RunAfterRunEnd([&] {
            while (stream.Read(&buffer[0], buffer.size()) > 0)
            {
            }
        });
        EXPECT_TRUE(outcome.interrupted) << outcome.failure;
        EXPECT_TRUE(outcome.requestPending);
        EXPECT_LE(stream.Delivered(), kAtMost);
        EXPECT_EQ(stream.GetVerdict(), ZipEntryStream::Verdict::Open);
    }
}
} // namespace RunEndTestFile
