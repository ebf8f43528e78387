#include "common/streams/GzipStreamDevice.h"

#include <gtest/gtest.h>

#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/iostreams/stream.hpp>

#include "tests/support/CompressedData.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/TempFolder.h"

using namespace testsupport;
namespace pt = boost::posix_time;
namespace fs = boost::filesystem;

namespace
{
// Everything the device delivers, read in pieces of `chunk` bytes.
std::string ReadAll(GzipStreamDevice& device, std::streamsize chunk = 1000)
{
    std::string out;
    std::string buffer(static_cast<size_t>(chunk), '\0');
    while (std::streamsize got = device.Read(&buffer[0], chunk))
        out.append(buffer, 0, static_cast<size_t>(got));
    return out;
}

const std::string kText = TextOfSize(300000, 7);
const std::string kBadData = "Error when decompressing data from archive file. Zlib error code (-3): ";
const std::string kEof = "Unexpected end of file: file data is corrupted";
} // namespace

// What the device makes of whole inputs: the header, the data or the error,
// and whether the error comes at opening or while the data is read.
TEST(GzipStreamDevice, InputsTable)
{
    const std::string member = GzipBytes(kText, "app.log", 1700000000);
    std::string badCrc = member;
    badCrc[badCrc.size() - 6] ^= 0x55; // inside the CRC-32 of the trailer
    std::string badBlock = GzipBytes("x", "", 0);
    badBlock[10] = static_cast<char>(0xFF); // block type 3 does not exist

    struct Case
    {
        const char* what;
        std::string input;
        std::string openError;
        std::string readError;
        std::string name;
        pt::ptime time;
        std::string data;
    };
    const pt::ptime epoch = pt::from_time_t(0);
    const Case cases[] = {
        {"empty input", "", kEof, "", "", pt::ptime(), ""},
        {"not gzip", "not gzip data", kBadData + "incorrect header check", "", "", pt::ptime(), ""},
        {"header cut", member.substr(0, 12), kEof, "", "", pt::ptime(), ""},
        {"named member", member, "", "", "app.log", pt::from_time_t(1700000000), kText},
        {"no name, no time", GzipBytes("abc\n"), "", "", "", epoch, "abc\n"},
        {"empty content", GzipBytes(""), "", "", "", epoch, ""},
        {"two members", member + GzipBytes("tail\n", "other", 5), "", "", "app.log", pt::from_time_t(1700000000),
         kText + "tail\n"},
        {"three members, one empty", GzipBytes("a\n") + GzipBytes("") + GzipBytes("b\n"), "", "", "", epoch, "a\nb\n"},
        {"trailing zeros", GzipBytes("a\n") + std::string(700, '\0'), "", "", "", epoch, "a\n"},
        {"trailing text", GzipBytes("a\n") + "garbage", "", "", "", epoch, "a\n"},
        {"one magic byte behind", GzipBytes("a\n") + "\x1F", "", "", "", epoch, "a\n"},
        {"truncated", member.substr(0, member.size() - 10), "", kEof, "app.log", pt::from_time_t(1700000000), ""},
        {"bad CRC", badCrc, "", kBadData + "incorrect data check", "app.log", pt::from_time_t(1700000000), ""},
        {"bad block", badBlock, "", kBadData + "invalid block type", "", epoch, ""},
        {"second member cut", GzipBytes("a\n") + GzipBytes("b\n").substr(0, 15), "", kEof, "", epoch, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.input);
        GzipStreamDevice device;
        EXPECT_EQ(ErrorOf([&] { device.OpenStream(&in); }), c.openError);
        if (!c.openError.empty())
        {
            EXPECT_FALSE(device.IsOpen());
            continue;
        }
        EXPECT_EQ(device.GetHeaderName(), c.name);
        EXPECT_EQ(device.GetHeaderTime(), c.time);
        std::string data;
        EXPECT_EQ(ErrorOf([&] { data = ReadAll(device); }), c.readError);
        if (!c.readError.empty())
        {
            // Closed: later calls fail the same defined way.
            EXPECT_FALSE(device.IsOpen());
            EXPECT_EQ(ErrorOf([&] { ReadAll(device); }), "The data of gzip archive cannot be read after an earlier failure.");
            continue;
        }
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(device.GetLength(), static_cast<int64_t>(c.data.size()));
    }
}

TEST(GzipStreamDevice, SeekingIsEmulated)
{
    std::istringstream in(GzipBytes(kText, "app.log"));
    GzipStreamDevice device;
    device.OpenStream(&in);
    const int64_t length = static_cast<int64_t>(kText.size());

    // Before the length is known any target of 0 or more is taken.
    EXPECT_EQ(device.Seek(length + 5, std::ios_base::beg), length + 5);
    char c;
    EXPECT_EQ(device.Read(&c, 1), 0);

    std::string buffer(100, '\0');
    EXPECT_EQ(device.Seek(0, std::ios_base::beg), 0);
    ASSERT_EQ(device.Read(&buffer[0], 100), 100);
    EXPECT_EQ(buffer, kText.substr(0, 100));
    EXPECT_EQ(device.Seek(10, std::ios_base::beg), 10); // behind: starts again
    ASSERT_EQ(device.Read(&buffer[0], 100), 100);
    EXPECT_EQ(buffer, kText.substr(10, 100));
    EXPECT_EQ(device.Seek(200000, std::ios_base::cur), 200110); // ahead: skips
    ASSERT_EQ(device.Read(&buffer[0], 100), 100);
    EXPECT_EQ(buffer, kText.substr(200110, 100));

    EXPECT_EQ(device.Seek(0, std::ios_base::end), length);
    EXPECT_EQ(device.Read(&buffer[0], 100), 0);
    EXPECT_EQ(device.Seek(-100, std::ios_base::end), length - 100);
    ASSERT_EQ(device.Read(&buffer[0], 1000), 100);
    EXPECT_EQ(buffer, kText.substr(kText.size() - 100));

    struct Case
    {
        int64_t offset;
        std::ios_base::seekdir way;
        const char* wayName;
    };
    const Case outside[] = {
        {length + 1, std::ios_base::beg, "std::ios_base::beg"},
        {-1, std::ios_base::beg, "std::ios_base::beg"},
        {1, std::ios_base::end, "std::ios_base::end"},
        {-length - 1, std::ios_base::cur, "std::ios_base::cur"},
    };
    device.Seek(0, std::ios_base::end);
    for (const Case& c : outside)
    {
        EXPECT_EQ(ErrorOf([&] { device.Seek(c.offset, c.way); }),
                  "Cannot seek to given position: offset " + std::to_string(c.offset) + " relative to " + c.wayName +
                      ". Position is outside of \"app.log\" file boundaries.).");
    }
    EXPECT_TRUE(device.IsOpen()); // a refused seek does not close the device
}

// Many rewinds over a stream of a Boost device (as nested archives give).
TEST(GzipStreamDevice, RewindsOverABoostStream)
{
    const std::string compressed = GzipBytes(kText);
    boost::iostreams::stream<boost::iostreams::array_source> in(compressed.data(), compressed.size());
    GzipStreamDevice device;
    device.OpenStream(&in);
    std::string buffer(10, '\0');
    for (int i = 0; i < 200; ++i)
    {
        device.Seek(i * 7, std::ios_base::beg);
        ASSERT_EQ(device.Read(&buffer[0], 10), 10);
        ASSERT_EQ(buffer, kText.substr(static_cast<size_t>(i * 7), 10));
        device.Seek(0, std::ios_base::beg);
    }
}

TEST(GzipStreamDevice, FilesOfItsOwn)
{
    TempFolder dir("tw-gzip");
    const fs::path path = dir.Path() / "app.log.gz";
    WriteFile(path, GzipBytes("line\n", "app.log", 1));
    GzipStreamDevice device;
    device.OpenFile(path.string());
    EXPECT_EQ(device.GetLabel(), "\"" + path.string() + "\" gzip archive file");
    EXPECT_EQ(ReadAll(device), "line\n");

    const fs::path missing = dir.Path() / "missing.gz";
    GzipStreamDevice none;
    EXPECT_EQ(ErrorOf([&] { none.OpenFile(missing.string()); }),
              "Failed to open \"" + missing.string() + "\" gzip archive file. Error: No such file or directory");

    const fs::path empty = dir.Path() / "empty.gz";
    WriteFile(empty, "");
    GzipStreamDevice zero;
    EXPECT_EQ(ErrorOf([&] { zero.OpenFile(empty.string()); }), kEof);
}

TEST(GzipStreamDevice, ZlibErrorText)
{
    EXPECT_EQ(GzipStreamDevice::ZlibErrorText(-3, "incorrect header check"), "Zlib error code (-3): incorrect header check");
    EXPECT_EQ(GzipStreamDevice::ZlibErrorText(-4, nullptr), "Zlib error code (-4): ");
}
