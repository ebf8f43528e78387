#include "common/streams/FileNestedAllowance.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/streams/BzipStreamDevice.h"
#include "common/streams/GzipStreamDevice.h"
#include "common/streams/RunAllowances.h"
#include "tests/support/CompressedData.h"

using namespace testsupport;

namespace
{
std::string ReadAll(CompressedStreamDevice& device)
{
    std::string all;
    ReadDeviceInto(device, all, 5000);
    return all;
}
} // namespace

// An outermost layer grows the allowance of its file by 1,032 bytes per byte
// it delivers for the first time: decompressed again from its start after a
// seek, or sought forward and back, it adds nothing.
TEST(FileNestedAllowance, GrowsWithTheFirstDeliveriesOfOutermostLayers)
{
    const std::string text = TextOfSize(300000, 5);
    struct Case
    {
        const char* name;
        std::string packed;
        bool gzip;
    };
    const Case cases[] = {
        {"gzip", GzipBytes(text), true},
        {"bzip2", Bzip2Bytes(text), false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        RunAllowances run;
        FileNestedAllowance file("x.gz", run.file);
        std::istringstream in(c.packed);
        std::unique_ptr<CompressedStreamDevice> device;
        if (c.gzip)
        {
            GzipStreamDevice* gzip = new GzipStreamDevice(run.ForLayer(false));
            device.reset(gzip);
            gzip->OpenStream(&in);
        }
        else
        {
            BzipStreamDevice* bzip = new BzipStreamDevice(run.ForLayer(false));
            device.reset(bzip);
            bzip->OpenStream(&in);
        }
        device->Seek(100000, std::ios_base::beg);
        char c1 = 0;
        ASSERT_EQ(device->Read(&c1, 1), 1);
        EXPECT_GE(file.OuterBytes(), 100001u);
        device->Seek(0, std::ios_base::beg);
        EXPECT_EQ(ReadAll(*device), text);
        device->Seek(0, std::ios_base::beg);
        EXPECT_EQ(ReadAll(*device), text);
        EXPECT_GE(device->GetRestarts(), 2u);
        EXPECT_EQ(file.OuterBytes(), text.size());
        EXPECT_EQ(file.Allowance(), 1032 * text.size());
        EXPECT_EQ(file.Spent(), 0u);
        EXPECT_EQ(run.nested.Spent(), 0u);
    }
}
