#include "common/streams/FileNestedAllowance.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "common/streams/BzipStreamDevice.h"
#include "common/streams/GzipStreamDevice.h"
#include "common/streams/RunAllowances.h"
#include "tests/support/CompressedData.h"

namespace FileNestedAllowanceTestFile
{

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

// The allowance is 65,536 bytes per byte of the file on disk, fixed when the
// file is opened: what its outermost layer delivers, read again after a seek
// or not, neither grows it nor spends it.
TEST(FileNestedAllowance, IsTheSizeOnDiskTimes65536AndOuterLayersCostNothing)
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
        FileNestedAllowance file("x.gz", c.packed.size());
        EXPECT_EQ(file.Allowance(), 65536 * c.packed.size());
        std::istringstream in(c.packed);
        std::unique_ptr<CompressedStreamDevice> device;
        if (c.gzip)
        {
            GzipStreamDevice* gzip = new GzipStreamDevice(run.ForLayer(false, &file));
            device.reset(gzip);
            gzip->OpenStream(&in);
        }
        else
        {
            BzipStreamDevice* bzip = new BzipStreamDevice(run.ForLayer(false, &file));
            device.reset(bzip);
            bzip->OpenStream(&in);
        }
        device->Seek(100000, std::ios_base::beg);
        char c1 = 0;
        ASSERT_EQ(device->Read(&c1, 1), 1);
        device->Seek(0, std::ios_base::beg);
        EXPECT_EQ(ReadAll(*device), text);
        device->Seek(0, std::ios_base::beg);
        EXPECT_EQ(ReadAll(*device), text);
        EXPECT_GE(device->GetRestarts(), 2u);
        EXPECT_EQ(file.Allowance(), 65536 * c.packed.size());
        EXPECT_EQ(file.Spent(), 0u);
        EXPECT_EQ(run.nested.Spent(), 0u);
    }
}

// A size too large to multiply gives all there is.
TEST(FileNestedAllowance, AHugeSizeSaturates)
{
    FileNestedAllowance file("big", UINT64_MAX / 1000);
    EXPECT_EQ(file.Allowance(), UINT64_MAX);
}
} // namespace FileNestedAllowanceTestFile
