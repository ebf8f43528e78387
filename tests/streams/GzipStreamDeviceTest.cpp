/*
 * Checks GzipStreamDevice against whole gzip inputs, emulated seeking, files opened by path, the
 * zlib error text and the look-ahead of HasData. Inputs are built with GzipBytes and errors are
 * compared as exact message strings through ErrorOf, which yields an empty string when the call
 * does not throw. A device either opens from a stream, parsing the first header at once, or from a
 * file path. After that, reads and seeks decompress on demand. A read failure closes the device,
 * while a refused seek leaves it open.
 */
#include "common/streams/GzipStreamDevice.h"

#include <gtest/gtest.h>

#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/iostreams/stream.hpp>

#include "tests/support/CompressedData.h"
#include "tests/support/CountingStream.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/TempFolder.h"

using namespace testsupport;
namespace pt = boost::posix_time;
namespace fs = boost::filesystem;

namespace
{
// Drains the device in chunks of `chunk` bytes from wherever the last Seek left it, not from the
// start.
std::string ReadAll(GzipStreamDevice& device, std::streamsize chunk = 1000)
{
    std::string out;
    ReadDeviceInto(device, out, chunk);
    return out;
}

// Shared input for the tests below; they seek as far as offset 200110 and read 100 bytes there, so
// it must be longer than that.
const std::string kText = TextOfSize(300000, 7);
// Every zlib failure message starts with this prefix, and the table appends zlib's own message
// text to it.
const std::string kBadData = "Error when decompressing data from archive file. Zlib error code (-3): ";
// Message for input that ends before the gzip data does, whether that happens at opening or while
// reading.
const std::string kEof = "Unexpected end of file: file data is corrupted";
} // namespace

// What the device makes of whole inputs: the header, the data or the error,
// and whether the error comes at opening or while the data is read. Damaged
// data delivers what lies in front of the damage (at least `atLeast` bytes of
// `data`) before the error.
TEST(GzipStreamDevice, InputsTable)
{
    // One named member with a fixed header time. Each damaged variant below is a copy with one
    // byte changed, so the data before the damage still decompresses.
    const std::string member = GzipBytes(kText, "app.log", 1700000000);
    std::string badCrc = member;
    badCrc[badCrc.size() - 6] ^= 0x55; // inside the CRC-32 of the trailer
    std::string badLength = member;
    badLength[badLength.size() - 2] ^= 0x01; // inside ISIZE of the trailer
    std::string badBlock = GzipBytes("x", "", 0);
    badBlock[10] = static_cast<char>(0xFF); // block type 3 does not exist
    std::string badMiddle = member;
    // The effect of flipping this byte depends on what it was, so its case accepts any error ("*")
    // rather than a fixed message.
    badMiddle[member.size() / 2] ^= 0x55;

    struct Case
    {
        const char* what;
        std::string input;
        // Empty when OpenStream must succeed; otherwise the exact message it must throw.
        std::string openError;
        // Empty when the whole data must read without error, "*" for any non-empty message, or
        // else the exact message.
        std::string readError;
        std::string name;
        pt::ptime time;
        std::string data;
        // Leading bytes of `data` that must arrive intact before the read error; it is only
        // checked when readError is set.
        size_t atLeast = 0;
    };
    // Header time expected for members written without a time. Cases that fail at opening carry a
    // default ptime that is never compared.
    const pt::ptime epoch = pt::from_time_t(0);
    const pt::ptime named = pt::from_time_t(1700000000);
    const size_t all = kText.size();
    // Bytes after a complete member (zeros, text, a single 0x1F) end the data quietly. A second
    // member that is cut or damaged fails only after the first member's "a\n" was delivered, hence
    // atLeast of 2 or 2 + all.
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
        {"trailer cut", member.substr(0, member.size() - 4), "", kEof, "app.log", named, kText, all},
        {"truncated", member.substr(0, member.size() - 10), "", kEof, "app.log", named, kText, all - 1000},
        {"cut in the middle", member.substr(0, member.size() / 2), "", kEof, "app.log", named, kText, all / 3},
        {"cut after the header", member.substr(0, 20), "", kEof, "app.log", named, kText, 0},
        {"bad CRC", badCrc, "", kBadData + "incorrect data check", "app.log", named, kText, all},
        {"bad length", badLength, "", kBadData + "incorrect length check", "app.log", named, kText, all},
        {"bad block", badBlock, "", kBadData + "invalid block type", "", epoch, "", 0},
        {"damage in the middle", badMiddle, "", "*", "app.log", named, kText, all / 3},
        {"second member cut", GzipBytes("a\n") + GzipBytes("b\n").substr(0, 15), "", kEof, "", epoch, "a\nb\n", 2},
        {"second member's CRC bad", GzipBytes("a\n") + badCrc, "", kBadData + "incorrect data check", "", epoch,
         "a\n" + kText, 2 + all},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.input);
        GzipStreamDevice device;
        // Opening already parses the first header, so empty, non-gzip or cut-header input fails
        // here and leaves the device closed.
        EXPECT_EQ(ErrorOf([&] { device.OpenStream(&in); }), c.openError);
        if (!c.openError.empty())
        {
            EXPECT_FALSE(device.IsOpen());
            continue;
        }
        // Only the first member's header counts: in "two members" the second name "other" never
        // shows.
        EXPECT_EQ(device.GetHeaderName(), c.name);
        EXPECT_EQ(device.GetHeaderTime(), c.time);
        std::string data;
        const std::string error = ErrorOf([&] { ReadDeviceInto(device, data); });
        if (c.readError == "*")
            EXPECT_NE(error, "");
        else
            EXPECT_EQ(error, c.readError);
        if (!c.readError.empty())
        {
            // What lay before the damage arrived first (cut data is never
            // made up; damaged data may be, until its check fails).
            EXPECT_GE(data.size(), c.atLeast);
            EXPECT_EQ(data.substr(0, c.atLeast), c.data.substr(0, c.atLeast));
            // Cut data must be an exact prefix of the text. Damaged data is only checked up to
            // atLeast, since bytes after that may be wrong before the check fails.
            if (c.readError == kEof)
            {
                EXPECT_EQ(data, c.data.substr(0, data.size()));
            }
            // The message that closed the device is kept and reported again by GetFailure.
            EXPECT_EQ(device.GetFailure(), error);
            // Closed: later calls fail the same defined way.
            EXPECT_FALSE(device.IsOpen());
            // Later reads give their own fixed message, not a repeat of the first error.
            EXPECT_EQ(ErrorOf([&] { ReadAll(device); }), "The data of gzip archive cannot be read after an earlier failure.");
            continue;
        }
        EXPECT_EQ(data, c.data);
        // Once everything is read, the length equals the count of bytes delivered.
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
    // Reading at a target beyond the end gives 0 bytes, not an error.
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

    // At the end a read yields nothing. At -100 from the end, a request for 1000 bytes returns
    // just the last 100.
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
    // Each target is one byte outside [0, length]. The cur case starts at length, so -length-1
    // lands on -1. The message quotes the header name "app.log" and the seekdir spelled as in the
    // table.
    const Case outside[] = {
        {length + 1, std::ios_base::beg, "std::ios_base::beg"},
        {-1, std::ios_base::beg, "std::ios_base::beg"},
        {1, std::ios_base::end, "std::ios_base::end"},
        {-length - 1, std::ios_base::cur, "std::ios_base::cur"},
    };
    // Puts the current position at length, which the cur case depends on.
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
    // Every round seeks forward to i*7 (at most 1393) and back to 0, so the device restarts over
    // the Boost stream 200 times.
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
    // The label of a device opened by path quotes the path, not the header name.
    EXPECT_EQ(device.GetLabel(), "\"" + path.string() + "\" gzip archive file");
    EXPECT_EQ(ReadAll(device), "line\n");

    const fs::path missing = dir.Path() / "missing.gz";
    GzipStreamDevice none;
    EXPECT_EQ(ErrorOf([&] { none.OpenFile(missing.string()); }),
              "Failed to open \"" + missing.string() + "\" gzip archive file. Error: No such file or directory");

    const fs::path empty = dir.Path() / "empty.gz";
    WriteFile(empty, "");
    GzipStreamDevice zero;
    // An empty file opens at the file level but then fails on the header with the same kEof
    // message as an empty stream.
    EXPECT_EQ(ErrorOf([&] { zero.OpenFile(empty.string()); }), kEof);
}

TEST(GzipStreamDevice, ZlibErrorText)
{
    EXPECT_EQ(GzipStreamDevice::ZlibErrorText(-3, "incorrect header check"), "Zlib error code (-3): incorrect header check");
    // A null zlib message leaves nothing after the colon and space.
    EXPECT_EQ(GzipStreamDevice::ZlibErrorText(-4, nullptr), "Zlib error code (-4): ");
}

// Whether there is any data is learnt from the first bytes; the read that
// follows delivers them without decompressing the input a second time.
TEST(GzipStreamDevice, EmptinessFromTheFirstBytes)
{
    struct Case
    {
        const char* what;
        std::string input;
        bool hasData;
        std::string error;
    };
    const std::string member = GzipBytes(kText);
    const Case cases[] = {
        {"data", member, true, ""},
        {"empty content", GzipBytes(""), false, ""},
        {"empty member, then data", GzipBytes("") + member, true, ""},
        {"cut after some data", member.substr(0, member.size() / 2), true, kEof},
        {"cut before any data", member.substr(0, 11), false, kEof},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Counts the bytes and seeks on the compressed input, showing whether HasData's look-ahead
        // is reused or decompressed again.
        CountingStreambuf counted(c.input);
        std::istream in(&counted);
        GzipStreamDevice device;
        device.OpenStream(&in);
        bool hasData = false;
        // HasData throws only when it finds no data before the input fails. In "cut after some
        // data" it answers true, and the error surfaces in the later read.
        EXPECT_EQ(ErrorOf([&] { hasData = device.HasData(); }), c.hasData ? "" : c.error);
        EXPECT_EQ(hasData, c.hasData);
        if (!c.hasData)
            continue;
        // HasData decompresses only the first bytes, so the length is not yet known.
        EXPECT_FALSE(device.IsLengthKnown());
        std::string data;
        EXPECT_EQ(ErrorOf([&] { ReadDeviceInto(device, data, 3); }), c.error);
        if (c.error.empty())
        {
            EXPECT_EQ(device.GetKnownLength(), static_cast<int64_t>(data.size()));
        }
        // Each compressed byte is read once with no seek back, so the bytes decompressed by
        // HasData were handed to the reader rather than produced again.
        EXPECT_EQ(counted.BytesRead(), c.input.size()); // decompressed once
        EXPECT_TRUE(counted.Seeks().empty());
    }
}
