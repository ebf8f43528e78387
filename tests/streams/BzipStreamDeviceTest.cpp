/*
 * Checks a device that reads bzip2 data from a stream or a file: whole and concatenated streams,
 * trailing bytes after the last stream, errors for empty, foreign, cut and damaged input, the text
 * given for each libbz2 error code, seeking, files opened by path, and the emptiness test. Inputs
 * are built with Bzip2Bytes and read to the end with ReadDeviceInto, and each failure is captured
 * as its message through ErrorOf.
 */
#include "common/streams/BzipStreamDevice.h"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/sbimporter/SourceTestSupport.h"
#include "tests/support/CompressedData.h"
#include "tests/support/CountingStream.h"
#include "tests/support/ErrorOf.h"

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// Reads the device to its end in pieces of `chunk` bytes; EmptinessFromTheFirstBytes passes 3 to
// force many small reads.
std::string ReadAll(BzipStreamDevice& device, std::streamsize chunk = 1000)
{
    std::string out;
    ReadDeviceInto(device, out, chunk);
    return out;
}

const std::string kText = TextOfSize(250000, 3);
// Every decompression error is this prefix, ending in a space, followed by the text BzipErrorText
// gives for the libbz2 code.
const std::string kBadData = "Error while decompressing data from bzip2 archive file. ";
const std::string kEof = "Unexpected end of file: file data is corrupted";
} // namespace

// Damaged data delivers the blocks in front of the damage (at least `atLeast`
// bytes of `data`) before the error.
TEST(BzipStreamDevice, InputsTable)
{
    const std::string stream = Bzip2Bytes(kText);
    std::string badBlock = stream;
    // Flipping one bit in the middle of the only stream damages a block, so reading ends with the
    // integrity error (code -4).
    badBlock[badBlock.size() / 2] ^= 0x10;
    // Three streams of 300,000 bytes each: whole blocks come before the damage.
    const std::string part = TextOfSize(300000, 11);
    // Damage 3000 bytes from the end lies inside the third stream, so the first two streams, 2 *
    // 300,000 bytes, must still arrive intact.
    const std::string three = Bzip2Bytes(part) + Bzip2Bytes(part) + Bzip2Bytes(part);
    std::string badThird = three;
    badThird[three.size() - 3000] ^= 0x10;

    struct Case
    {
        const char* what;
        std::string input;
        std::string openError;
        std::string readError;
        std::string data;
        // Cases that leave this out get 0, so no prefix of their data is checked.
        size_t atLeast = 0;
    };
    const std::string kIntegrity = kBadData + "Bzlib error code (-4): Data integrity error was detected in the compressed stream.";
    const Case cases[] = {
        {"empty input", "", kEof, "", ""},
        {"not bzip2", "not bzip2 data", "",
         kBadData + "Bzlib error code (-5): Compressed stream doesn't begin with the right magic bytes.", ""},
        {"one stream", stream, "", "", kText},
        {"empty content", Bzip2Bytes(""), "", "", ""},
        {"two streams", stream + Bzip2Bytes("tail\n"), "", "", kText + "tail\n"},
        {"trailing zeros", Bzip2Bytes("a\n") + std::string(100, '\0'), "", "", "a\n"},
        {"trailing text", Bzip2Bytes("a\n") + "garbage", "", "", "a\n"},
        {"truncated", stream.substr(0, stream.size() - 20), "", kEof, kText, 0},
        {"bad block", badBlock, "", kIntegrity, kText, 0},
        {"second stream cut", Bzip2Bytes("a\n") + Bzip2Bytes("b\n").substr(0, 12), "", kEof, "a\nb\n", 2},
        {"third stream cut", three.substr(0, three.size() - 100), "", kEof, part + part + part, 2 * part.size()},
        {"third stream damaged", badThird, "", "*", part + part + part, 2 * part.size()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.input);
        BzipStreamDevice device;
        // Only empty input fails when opened; data that is not bzip2 opens and fails on the first
        // read.
        EXPECT_EQ(ErrorOf([&] { device.OpenStream(&in); }), c.openError);
        if (!c.openError.empty())
            continue;
        std::string data;
        const std::string error = ErrorOf([&] { ReadDeviceInto(device, data); });
        // "*" accepts any error, since damage in the third stream may be reported as more than one
        // kind of failure.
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
            // A cut input gives out only correct bytes, so everything delivered must be a prefix
            // of the expected text, not just the first `atLeast` bytes.
            if (c.readError == kEof)
            {
                EXPECT_EQ(data, c.data.substr(0, data.size()));
            }
            // After a failed read the device keeps the same message and is closed.
            EXPECT_EQ(device.GetFailure(), error);
            EXPECT_FALSE(device.IsOpen());
            continue;
        }
        EXPECT_EQ(data, c.data);
        // The length covers every stream's content: for "two streams" it is 250,000 + 5 bytes.
        EXPECT_EQ(device.GetLength(), static_cast<int64_t>(c.data.size()));
    }
}

TEST(BzipStreamDevice, ErrorTexts)
{
    // Codes with no text of their own, such as -1 and -7, give only the number and a period.
    const std::pair<int, const char*> cases[] = {
        {-1, "Bzlib error code (-1)."},
        {-2, "Bzlib error code (-2): Invalid parameters were used for bzip2 decompression."},
        {-3, "Bzlib error code (-3): Insufficient memory is available."},
        {-4, "Bzlib error code (-4): Data integrity error was detected in the compressed stream."},
        {-5, "Bzlib error code (-5): Compressed stream doesn't begin with the right magic bytes."},
        {-9, "Bzlib error code (-9): Bzlib library has been mis-compiled."},
        {-7, "Bzlib error code (-7)."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BzipErrorText(c.first), c.second);
}

// Reading, seeking back and reading again gives the same bytes, with one
// decompressor alive at a time however often it starts again.
TEST(BzipStreamDevice, SeekingIsEmulated)
{
    std::istringstream in(Bzip2Bytes(kText) + Bzip2Bytes("second\n"));
    BzipStreamDevice device;
    device.OpenStream(&in);
    // 250,000 bytes of the first stream plus the 7 of "second\n" from the second.
    const int64_t length = static_cast<int64_t>(kText.size() + 7);
    EXPECT_EQ(device.GetLength(), length);

    std::string buffer(10, '\0');
    // The offsets run 0, 11, 22 up to 3289, and each 10-byte read is checked against the same
    // slice of kText.
    const long before = sourcetest::ResidentBytes();
    for (int i = 0; i < 300; ++i)
    {
        device.Seek(i * 11, std::ios_base::beg);
        ASSERT_EQ(device.Read(&buffer[0], 10), 10);
        ASSERT_EQ(buffer, kText.substr(static_cast<size_t>(i * 11), 10));
    }
    // Each restart holds libbz2's ~3.5 MB of tables; leaking them would show.
    EXPECT_LT(sourcetest::ResidentBytes() - before, 64L << 20);

    // Seven bytes before the end is the start of the second stream's content, so a 20-byte read
    // returns only those 7.
    device.Seek(-7, std::ios_base::end);
    std::string tail(20, '\0');
    ASSERT_EQ(device.Read(&tail[0], 20), 7);
    EXPECT_EQ(tail.substr(0, 7), "second\n");
    // One past the length is refused; a device opened on a stream has an empty name, hence the
    // empty quotes in the message.
    EXPECT_EQ(ErrorOf([&] { device.Seek(length + 1, std::ios_base::beg); }),
              "Cannot seek to given position: offset " + std::to_string(length + 1) +
                  " relative to std::ios_base::beg. Position is outside of \"\" file boundaries.).");
}

TEST(BzipStreamDevice, FilesOfItsOwn)
{
    TempFolder dir("tw-bzip");
    const fs::path path = dir.Path() / "app.log.bz2";
    WriteFile(path, Bzip2Bytes("line\n"));
    BzipStreamDevice device;
    device.OpenFile(path.string());
    // A device opened by path names that path in its label and in its errors.
    EXPECT_EQ(device.GetLabel(), "\"" + path.string() + "\" bzip archive file");
    EXPECT_EQ(ReadAll(device), "line\n");
    EXPECT_EQ(ErrorOf([&] { device.Seek(-1, std::ios_base::beg); }),
              "Cannot seek to given position: offset -1 relative to std::ios_base::beg. Position is outside of \"" +
                  path.string() + "\" file boundaries.).");

    const fs::path empty = dir.Path() / "empty.bz2";
    WriteFile(empty, "");
    BzipStreamDevice zero;
    // An empty file fails at open with the same end-of-file error as an empty stream.
    EXPECT_EQ(ErrorOf([&] { zero.OpenFile(empty.string()); }), kEof);
    const fs::path missing = dir.Path() / "missing.bz2";
    BzipStreamDevice none;
    EXPECT_EQ(ErrorOf([&] { none.OpenFile(missing.string()); }),
              "Failed to open \"" + missing.string() + "\" bzip archive file. Error: No such file or directory");
}

// Whether there is any data is learnt from the first bytes; the read that
// follows delivers them without decompressing the input a second time.
TEST(BzipStreamDevice, EmptinessFromTheFirstBytes)
{
    struct Case
    {
        const char* what;
        std::string input;
        bool hasData;
    };
    const Case cases[] = {
        {"data", Bzip2Bytes(kText), true},
        {"empty content", Bzip2Bytes(""), false},
        {"empty stream, then data", Bzip2Bytes("") + Bzip2Bytes("b\n"), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // The counting buffer records the bytes taken and any seeks, so a byte count equal to the
        // input size and no seeks show one pass over the input.
        CountingStreambuf counted(c.input);
        std::istream in(&counted);
        BzipStreamDevice device;
        device.OpenStream(&in);
        EXPECT_EQ(device.HasData(), c.hasData);
        EXPECT_EQ(device.HasData(), c.hasData); // asked again: nothing more read
        const std::string data = ReadAll(device, 3);
        // Once everything has been read, the known length equals the number of bytes delivered.
        EXPECT_EQ(device.GetKnownLength(), static_cast<int64_t>(data.size()));
        EXPECT_EQ(data.empty(), !c.hasData);
        EXPECT_EQ(counted.BytesRead(), c.input.size()); // decompressed once
        EXPECT_TRUE(counted.Seeks().empty());
    }
}
