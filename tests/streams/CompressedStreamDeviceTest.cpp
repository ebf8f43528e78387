#include "common/streams/CompressedStreamDevice.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/iostreams/concepts.hpp>
#include <boost/iostreams/stream.hpp>

#include "common/streams/BzipStreamDevice.h"
#include "common/streams/GzipStreamDevice.h"
#include "common/streams/SeekableSource.h"
#include "tests/sbimporter/SourceTestSupport.h"
#include "tests/support/CompressedData.h"
#include "tests/support/CountingStream.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/LayerBudgetsForTests.h"
#include "tests/support/TempFolder.h"

namespace CompressedStreamDeviceTestFile
{

using namespace testsupport;
namespace pt = boost::posix_time;
namespace fs = boost::filesystem;

namespace
{
const std::string kText = TextOfSize(300000, 7);
const std::string kEof = "Unexpected end of file: file data is corrupted";
const std::string kZlibData = "Error when decompressing data from archive file. Zlib error code (-3): ";
const std::string kBzlibData = "Error while decompressing data from bzip2 archive file. ";

// One input and what the device makes of it: the error at opening, or the
// damage the data ends at. Damaged data delivers what lies in front of the
// damage (at least `atLeast` bytes of `data`); "*" is any damage.
struct Input
{
    const char* what;
    std::string input;
    std::string openError;
    std::string damage;
    std::string data;
    size_t atLeast = 0;
};

std::string Gzip(const std::string& data)
{
    return GzipBytes(data);
}

// The inputs only one codec has.
std::vector<Input> GzipInputs()
{
    const std::string member = GzipBytes(kText, "app.log", 1700000000);
    std::string badCrc = member;
    badCrc[badCrc.size() - 6] ^= 0x55; // inside the CRC-32 of the trailer
    std::string badLength = member;
    badLength[badLength.size() - 2] ^= 0x01; // inside ISIZE of the trailer
    std::string badBlock = GzipBytes("x", "", 0);
    badBlock[10] = static_cast<char>(0xFF); // block type 3 does not exist
    std::string badMiddle = member;
    badMiddle[member.size() / 2] ^= 0x55;
    const size_t all = kText.size();
    return {
        {"not gzip", "not gzip data", kZlibData + "incorrect header check", "", ""},
        {"header cut", member.substr(0, 12), kEof, "", ""},
        {"trailer cut", member.substr(0, member.size() - 4), "", kEof, kText, all},
        {"truncated", member.substr(0, member.size() - 10), "", kEof, kText, all - 1000},
        {"cut in the middle", member.substr(0, member.size() / 2), "", kEof, kText, all / 3},
        {"cut after the header", member.substr(0, 20), "", kEof, kText, 0},
        {"bad CRC", badCrc, "", kZlibData + "incorrect data check", kText, all},
        {"bad length", badLength, "", kZlibData + "incorrect length check", kText, all},
        {"bad block", badBlock, "", kZlibData + "invalid block type", "", 0},
        {"damage in the middle", badMiddle, "", "*", kText, all / 3},
        {"second member cut", GzipBytes("a\n") + GzipBytes("b\n").substr(0, 15), "", kEof, "a\nb\n", 2},
        {"second member's CRC bad", GzipBytes("a\n") + badCrc, "", kZlibData + "incorrect data check", "a\n" + kText,
         2 + all},
    };
}

std::vector<Input> BzipInputs()
{
    const std::string stream = Bzip2Bytes(kText);
    std::string badBlock = stream;
    badBlock[badBlock.size() / 2] ^= 0x10;
    // Three streams of 300,000 bytes each: whole blocks come before the damage.
    const std::string part = TextOfSize(300000, 11);
    const std::string three = Bzip2Bytes(part) + Bzip2Bytes(part) + Bzip2Bytes(part);
    std::string badThird = three;
    badThird[three.size() - 3000] ^= 0x10;
    return {
        {"not bzip2", "not bzip2 data", "",
         kBzlibData + "Bzlib error code (-5): Compressed stream doesn't begin with the right magic bytes.", ""},
        {"truncated", stream.substr(0, stream.size() - 20), "", kEof, kText, 0},
        {"bad block", badBlock, "",
         kBzlibData + "Bzlib error code (-4): Data integrity error was detected in the compressed stream.", kText, 0},
        {"second stream cut", Bzip2Bytes("a\n") + Bzip2Bytes("b\n").substr(0, 12), "", kEof, "a\nb\n", 2},
        {"third stream cut", three.substr(0, three.size() - 100), "", kEof, part + part + part, 2 * part.size()},
        {"third stream damaged", badThird, "", "*", part + part + part, 2 * part.size()},
    };
}

// A decompressor device the shared tests run over, made and opened through
// its own class.
struct Codec
{
    const char* name;   // "gzip", "bzip": as the device's labels name it
    const char* member; // "gzip member", "bzip2 stream": as its messages name one
    const char* magic;  // a member's first bytes
    std::string (*compress)(const std::string& data);
    std::unique_ptr<CompressedStreamDevice> (*overStream)(std::istream* in);
    std::unique_ptr<CompressedStreamDevice> (*overFile)(const std::string& path);
    bool seekNamesThePath; // else the name stored in the data (none here)
    std::vector<Input> (*ownInputs)();
};

template <class Device>
std::unique_ptr<CompressedStreamDevice> OverStream(std::istream* in)
{
    std::unique_ptr<Device> device(new Device(UnchargedLayer()));
    device->OpenStream(in);
    return std::unique_ptr<CompressedStreamDevice>(std::move(device));
}

template <class Device>
std::unique_ptr<CompressedStreamDevice> OverFile(const std::string& path)
{
    std::unique_ptr<Device> device(new Device(UnchargedLayer()));
    device->OpenFile(path);
    return std::unique_ptr<CompressedStreamDevice>(std::move(device));
}

const Codec kCodecs[] = {
    {"gzip", "gzip member", "\x1F\x8B", &Gzip, &OverStream<GzipStreamDevice>, &OverFile<GzipStreamDevice>, false, &GzipInputs},
    {"bzip", "bzip2 stream", "BZh9", &Bzip2Bytes, &OverStream<BzipStreamDevice>, &OverFile<BzipStreamDevice>, true, &BzipInputs},
};

std::string ReadAll(CompressedStreamDevice& device, std::streamsize chunk = 1000)
{
    std::string out;
    ReadDeviceInto(device, out, chunk);
    return out;
}
} // namespace

// Whole inputs of each codec: those all codecs share, then the codec's own.
TEST(CompressedStreamDevice, InputsTable)
{
    for (const Codec& codec : kCodecs)
    {
        SCOPED_TRACE(codec.name);
        const std::string a = codec.compress("a\n"), b = codec.compress("b\n");
        std::vector<Input> inputs = {
            {"empty input", "", kEof, "", ""},
            {"one member", codec.compress(kText), "", "", kText},
            {"empty content", codec.compress(""), "", "", ""},
            {"two members", codec.compress(kText) + codec.compress("tail\n"), "", "", kText + "tail\n"},
            {"three members, one empty", codec.compress("a\n") + codec.compress("") + codec.compress("b\n"), "", "",
             "a\nb\n"},
            {"trailing zeros", a + std::string(100, '\0'), "", "", "a\n"},
            {"more trailing zeros", a + std::string(700, '\0'), "", "", "a\n"},
            {"zeros between members", a + std::string(512, '\0') + b, "", "", "a\nb\n"},
            // Zeros over more than two input blocks, between and after.
            {"zeros across blocks", a + std::string(200000, '\0') + b + std::string(140000, '\0'), "", "", "a\nb\n"},
        };
        const std::vector<Input> own = codec.ownInputs();
        inputs.insert(inputs.end(), own.begin(), own.end());
        for (const Input& c : inputs)
        {
            SCOPED_TRACE(c.what);
            std::istringstream in(c.input);
            std::unique_ptr<CompressedStreamDevice> device;
            EXPECT_EQ(ErrorOf([&] { device = codec.overStream(&in); }), c.openError);
            if (!c.openError.empty())
                continue;
            std::string data;
            EXPECT_EQ(ErrorOf([&] { ReadDeviceInto(*device, data); }), "");
            if (c.damage == "*")
                EXPECT_NE(device->GetDamage(), "");
            else
                EXPECT_EQ(device->GetDamage(), c.damage);
            if (!c.damage.empty())
            {
                // What lay before the damage arrived (cut data is never made
                // up; damaged data may be, until its check fails).
                EXPECT_GE(data.size(), c.atLeast);
                EXPECT_EQ(data.substr(0, c.atLeast), c.data.substr(0, c.atLeast));
                if (c.damage == kEof)
                {
                    EXPECT_EQ(data, c.data.substr(0, data.size()));
                }
            }
            else
            {
                EXPECT_EQ(data, c.data);
            }
            // The data is what arrived, whatever size the reads have: its
            // length, and the same bytes again in other pieces.
            EXPECT_TRUE(device->IsOpen());
            EXPECT_EQ(device->GetLength(), static_cast<int64_t>(data.size()));
            device->Seek(0, std::ios_base::beg);
            EXPECT_TRUE(ReadAll(*device, 7777) == data);
        }
    }
}

// Bytes that start no member after one end the data there: what the members
// made is the whole data, whose length, tail and seeks are those of the
// members' bytes, and the device stays open. The damage names their offset
// from the input's start, also after a rewind.
TEST(CompressedStreamDevice, BytesAfterTheLastMemberEndTheData)
{
    for (const Codec& codec : kCodecs)
    {
        SCOPED_TRACE(codec.name);
        const std::string a = codec.compress("a\n"), b = codec.compress("b\n"), magic = codec.magic;
        const std::string large = codec.compress(kText) + std::string(1000, '\0') + codec.compress("b\n");
        struct Case
        {
            const char* what;
            std::string input;
            std::string data;
            size_t offset; // of the bytes that end the data
        };
        const Case cases[] = {
            {"trailing text", a + "garbage", "a\n", a.size()},
            {"one line end", a + "\n", "a\n", a.size()},
            {"text between members", a + "x" + b, "a\n", a.size()},
            {"zeros, then text", a + std::string(300, '\0') + "junk" + b, "a\n", a.size() + 300},
            {"zeros, then text, past a block", a + std::string(70000, '\0') + "\x01", "a\n", a.size() + 70000},
            {"a member's first byte alone at the end", a + magic.substr(0, 1), "a\n", a.size()},
            {"a member's magic cut at the end", a + magic.substr(0, magic.size() - 1), "a\n", a.size()},
            {"a member with its magic's last byte changed",
             a + magic.substr(0, magic.size() - 1) + "\x01" + b.substr(magic.size()), "a\n", a.size()},
            {"text after large members", large + "zz", kText + "b\n", large.size()},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            const std::string damage = std::string("trailing data that is not a ") + codec.member + " at offset " +
                                       std::to_string(c.offset) + ".";
            std::istringstream in(c.input);
            std::unique_ptr<CompressedStreamDevice> device = codec.overStream(&in);
            // The length first, as a zip opener asks it, then the tail and the whole.
            EXPECT_EQ(device->GetLength(), static_cast<int64_t>(c.data.size()));
            EXPECT_EQ(device->GetDamage(), damage);
            const std::string tail = c.data.substr(c.data.size() - 2);
            std::string buffer(10, '\0');
            device->Seek(-2, std::ios_base::end);
            ASSERT_EQ(device->Read(&buffer[0], 10), 2);
            EXPECT_EQ(buffer.substr(0, 2), tail);
            EXPECT_EQ(device->Read(&buffer[0], 10), 0);
            device->Seek(0, std::ios_base::beg);
            EXPECT_EQ(ReadAll(*device), c.data);
            EXPECT_TRUE(device->IsOpen());
            EXPECT_EQ(device->GetDamage(), damage);
        }
        // Read front to back without asking the length first: the same.
        std::istringstream in(large + "zz");
        std::unique_ptr<CompressedStreamDevice> device = codec.overStream(&in);
        std::string buffer(100, '\0');
        device->Seek(200000, std::ios_base::beg);
        ASSERT_EQ(device->Read(&buffer[0], 100), 100);
        EXPECT_EQ(device->GetDamage(), "");
        device->Seek(0, std::ios_base::beg);
        EXPECT_EQ(ReadAll(*device), kText + "b\n");
        EXPECT_EQ(device->GetDamage(), std::string("trailing data that is not a ") + codec.member +
                                                   " at offset " + std::to_string(large.size()) + ".");
    }
}

// A seek only records the position: the next read decompresses forward to
// it, or starts again from the beginning for a position behind.
TEST(CompressedStreamDevice, SeekingIsEmulated)
{
    for (const Codec& codec : kCodecs)
    {
        SCOPED_TRACE(codec.name);
        std::istringstream in(codec.compress(kText));
        std::unique_ptr<CompressedStreamDevice> device = codec.overStream(&in);
        const int64_t length = static_cast<int64_t>(kText.size());

        // Before the length is known any target of 0 or more is taken.
        EXPECT_EQ(device->Seek(length + 5, std::ios_base::beg), length + 5);
        char c;
        EXPECT_EQ(device->Read(&c, 1), 0);

        std::string buffer(100, '\0');
        EXPECT_EQ(device->Seek(0, std::ios_base::beg), 0);
        ASSERT_EQ(device->Read(&buffer[0], 100), 100);
        EXPECT_EQ(buffer, kText.substr(0, 100));
        EXPECT_EQ(device->Seek(10, std::ios_base::beg), 10); // behind: starts again
        ASSERT_EQ(device->Read(&buffer[0], 100), 100);
        EXPECT_EQ(buffer, kText.substr(10, 100));
        EXPECT_EQ(device->Seek(200000, std::ios_base::cur), 200110); // ahead: skips
        ASSERT_EQ(device->Read(&buffer[0], 100), 100);
        EXPECT_EQ(buffer, kText.substr(200110, 100));

        EXPECT_EQ(device->Seek(0, std::ios_base::end), length);
        EXPECT_EQ(device->Read(&buffer[0], 100), 0);
        EXPECT_EQ(device->Seek(-100, std::ios_base::end), length - 100);
        ASSERT_EQ(device->Read(&buffer[0], 1000), 100);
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
        device->Seek(0, std::ios_base::end);
        for (const Case& o : outside)
        {
            EXPECT_EQ(ErrorOf([&] { device->Seek(o.offset, o.way); }),
                      "Cannot seek to given position: offset " + std::to_string(o.offset) + " relative to " +
                          o.wayName + ". Position is outside of \"\" file boundaries.).");
        }
        EXPECT_TRUE(device->IsOpen()); // a refused seek does not close the device
    }
}

// Many rewinds over a stream of a Boost device (as nested archives give).
TEST(CompressedStreamDevice, RewindsOverABoostStream)
{
    for (const Codec& codec : kCodecs)
    {
        SCOPED_TRACE(codec.name);
        const std::string compressed = codec.compress(kText);
        boost::iostreams::stream<boost::iostreams::array_source> in(compressed.data(), compressed.size());
        std::unique_ptr<CompressedStreamDevice> device = codec.overStream(&in);
        std::string buffer(10, '\0');
        for (int i = 0; i < 200; ++i)
        {
            device->Seek(i * 7, std::ios_base::beg);
            ASSERT_EQ(device->Read(&buffer[0], 10), 10);
            ASSERT_EQ(buffer, kText.substr(static_cast<size_t>(i * 7), 10));
            device->Seek(0, std::ios_base::beg);
        }
    }
}

TEST(CompressedStreamDevice, FilesOfItsOwn)
{
    TempFolder dir("tw-codec");
    for (const Codec& codec : kCodecs)
    {
        SCOPED_TRACE(codec.name);
        const fs::path path = dir.Path() / (std::string("app.log.") + codec.name);
        WriteFile(path, codec.compress("line\n"));
        std::unique_ptr<CompressedStreamDevice> device = codec.overFile(path.string());
        EXPECT_EQ(device->GetLabel(), "\"" + path.string() + "\" " + codec.name + " archive file");
        EXPECT_EQ(ReadAll(*device), "line\n");
        EXPECT_EQ(ErrorOf([&] { device->Seek(-1, std::ios_base::beg); }),
                  "Cannot seek to given position: offset -1 relative to std::ios_base::beg. Position is outside of \"" +
                      (codec.seekNamesThePath ? path.string() : "") + "\" file boundaries.).");

        const fs::path missing = dir.Path() / (std::string("missing.") + codec.name);
        EXPECT_EQ(ErrorOf([&] { codec.overFile(missing.string()); }),
                  "Failed to open \"" + missing.string() + "\" " + codec.name +
                      " archive file. Error: No such file or directory");

        const fs::path empty = dir.Path() / (std::string("empty.") + codec.name);
        WriteFile(empty, "");
        EXPECT_EQ(ErrorOf([&] { codec.overFile(empty.string()); }), kEof);
    }
}

// Whether there is any data is learnt from the first bytes; the read that
// follows delivers them without decompressing the input a second time.
TEST(CompressedStreamDevice, EmptinessFromTheFirstBytes)
{
    for (const Codec& codec : kCodecs)
    {
        SCOPED_TRACE(codec.name);
        struct Case
        {
            const char* what;
            std::string input;
            bool hasData;
            std::string damage;
        };
        const std::string member = codec.compress(kText);
        std::vector<Case> cases = {
            {"data", member, true, ""},
            {"empty content", codec.compress(""), false, ""},
            {"empty member, then data", codec.compress("") + member, true, ""},
            {"empty member, then a little data", codec.compress("") + codec.compress("b\n"), true, ""},
        };
        if (std::string(codec.name) == "gzip")
        {
            cases.push_back({"cut after some data", member.substr(0, member.size() / 2), true, kEof});
            cases.push_back({"cut before any data", member.substr(0, 11), false, kEof});
        }
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            CountingStreambuf counted(c.input);
            std::istream in(&counted);
            std::unique_ptr<CompressedStreamDevice> device = codec.overStream(&in);
            bool hasData = false;
            EXPECT_EQ(ErrorOf([&] { hasData = device->HasData(); }), "");
            EXPECT_EQ(hasData, c.hasData);
            EXPECT_EQ(device->HasData(), c.hasData); // asked again: nothing more read
            if (c.input.size() > 10000)
            {
                EXPECT_FALSE(device->IsLengthKnown()); // only the first bytes were decompressed
            }
            std::string data;
            EXPECT_EQ(ErrorOf([&] { ReadDeviceInto(*device, data, 3); }), "");
            EXPECT_EQ(device->GetDamage(), c.damage);
            EXPECT_EQ(device->GetKnownLength(), static_cast<int64_t>(data.size()));
            EXPECT_EQ(data.empty(), !c.hasData);
            EXPECT_EQ(counted.BytesRead(), c.input.size()); // decompressed once
            EXPECT_TRUE(counted.Seeks().empty());
        }
    }
}

// The header's name and time; a member without them has none and the epoch.
TEST(GzipStreamDevice, HeaderTable)
{
    const std::string member = GzipBytes(kText, "app.log", 1700000000);
    struct Case
    {
        const char* what;
        std::string input;
        std::string name;
        pt::ptime time;
    };
    const Case cases[] = {
        {"named member", member, "app.log", pt::from_time_t(1700000000)},
        {"no name, no time", GzipBytes("abc\n"), "", pt::from_time_t(0)},
        {"two members: the first's", member + GzipBytes("tail\n", "other", 5), "app.log", pt::from_time_t(1700000000)},
        {"cut after the header", member.substr(0, 20), "app.log", pt::from_time_t(1700000000)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.input);
        GzipStreamDevice device(UnchargedLayer());
        device.OpenStream(&in);
        EXPECT_EQ(device.GetHeaderName(), c.name);
        EXPECT_EQ(device.GetHeaderTime(), c.time);
    }
    // A seek outside the data names the member by its header name.
    std::istringstream in(member);
    GzipStreamDevice device(UnchargedLayer());
    device.OpenStream(&in);
    EXPECT_EQ(ErrorOf([&] { device.Seek(-1, std::ios_base::beg); }),
              "Cannot seek to given position: offset -1 relative to std::ios_base::beg. Position is outside of "
              "\"app.log\" file boundaries.).");
}

namespace
{
const unsigned char kHeaderCheck = 0x02, kHeaderExtra = 0x04, kHeaderName = 0x08, kHeaderComment = 0x10;

std::string Le32(uint32_t v)
{
    std::string out;
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// A gzip member whose header holds the fields the flags name, each of the
// size given ('e', 'n' and 'c' bytes); a name or comment of nameSize bytes
// ends with its zero byte unless `endless`, and then nothing follows it.
std::string GzipWithFields(const std::string& data, unsigned char flags, size_t extraSize, size_t nameSize,
                           size_t commentSize, bool endless = false)
{
    std::string h = "\x1F\x8B\x08";
    h += static_cast<char>(flags);
    h += std::string(5, '\0'); // time, extra flags
    h += '\x03';                // made on Unix
    if (flags & kHeaderExtra)
        h += std::string{static_cast<char>(extraSize & 0xFF), static_cast<char>(extraSize >> 8)} +
             std::string(extraSize, 'e');
    if (flags & kHeaderName)
        h += std::string(nameSize, 'n');
    if (endless)
        return h;
    if (flags & kHeaderName)
        h += '\0';
    if (flags & kHeaderComment)
        h += std::string(commentSize, 'c') + '\0';
    if (flags & kHeaderCheck)
    {
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(h.data()), static_cast<uInt>(h.size()));
        h += Le32(static_cast<uint32_t>(crc)).substr(0, 2);
    }
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string raw(deflateBound(&z, static_cast<uLong>(data.size())) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&raw[0]);
    z.avail_out = static_cast<uInt>(raw.size());
    deflate(&z, Z_FINISH);
    raw.resize(z.total_out);
    deflateEnd(&z);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    return h + raw + Le32(static_cast<uint32_t>(crc)) + Le32(static_cast<uint32_t>(data.size()));
}
} // namespace

// A header's file name and comment end within 64 KiB each, or the data is
// damaged; its extra field holds at most 65,535 bytes by its length's width.
// The bound holds for every member's header and again after a rewind.
TEST(GzipStreamDevice, HeaderFieldBounds)
{
    const size_t limit = GzipStreamDevice::kHeaderFieldLimit;
    ASSERT_EQ(limit, 65536u);
    const std::string name = "Corrupted gzip header: its file name does not end within 65536 bytes.";
    const std::string comment = "Corrupted gzip header: its comment does not end within 65536 bytes.";
    const std::string text = "a\nb\n";
    const std::string first = GzipBytes(text);
    struct Case
    {
        const char* what;
        std::string input;
        std::string openError;
        std::string damage;
        std::string data; // delivered before any damage
    };
    const Case cases[] = {
        {"name at the bound", GzipWithFields(text, kHeaderName, 0, limit, 0), "", "", text},
        {"name one byte over", GzipWithFields(text, kHeaderName, 0, limit + 1, 0), name, "", ""},
        {"comment at the bound", GzipWithFields(text, kHeaderComment, 0, 0, limit), "", "", text},
        {"comment one byte over", GzipWithFields(text, kHeaderComment, 0, 0, limit + 1), comment, "", ""},
        {"extra field at its most", GzipWithFields(text, kHeaderExtra, 65535, 0, 0), "", "", text},
        {"every field at its most, header checked",
         GzipWithFields(text, kHeaderExtra | kHeaderName | kHeaderComment | kHeaderCheck, 65535, limit, limit), "",
         "", text},
        {"name at the bound, comment over", GzipWithFields(text, kHeaderName | kHeaderComment, 0, limit, limit + 1),
         comment, "", ""},
        {"name of 1 MiB that never ends", GzipWithFields(text, kHeaderName, 0, 1 << 20, 0, true), name, "", ""},
        {"name of 1 MiB that ends, data behind it", GzipWithFields(text, kHeaderName, 0, 1 << 20, 0), name, "", ""},
        {"second member's name over", first + GzipWithFields(text, kHeaderName, 0, limit + 1, 0), "", name, text},
        {"second member's name at the bound", first + GzipWithFields(text, kHeaderName, 0, limit, 0), "", "",
         text + text},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.input);
        GzipStreamDevice device(UnchargedLayer());
        EXPECT_EQ(ErrorOf([&] { device.OpenStream(&in); }), c.openError);
        if (!c.openError.empty())
            continue;
        std::string out;
        EXPECT_EQ(ErrorOf([&] { ReadDeviceInto(device, out); }), "");
        EXPECT_EQ(out, c.data);
        EXPECT_EQ(device.GetDamage(), c.damage);
        // Read again from the start: the first header is walked once more.
        device.Seek(0, std::ios_base::beg);
        std::string again;
        EXPECT_EQ(ErrorOf([&] { ReadDeviceInto(device, again); }), "");
        EXPECT_EQ(again, c.data);
    }
}

TEST(GzipStreamDevice, ZlibErrorText)
{
    EXPECT_EQ(ZlibErrorText(-3, "incorrect header check"), "Zlib error code (-3): incorrect header check");
    EXPECT_EQ(ZlibErrorText(-4, nullptr), "Zlib error code (-4): ");
}

TEST(BzipStreamDevice, ErrorTexts)
{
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

// One decompressor alive at a time however often it starts again: each
// restart holds libbz2's ~3.5 MB of tables, and leaking them would show.
TEST(BzipStreamDevice, RestartsKeepOneDecompressor)
{
    std::istringstream in(Bzip2Bytes(kText) + Bzip2Bytes("second\n"));
    BzipStreamDevice device(UnchargedLayer());
    device.OpenStream(&in);
    const int64_t length = static_cast<int64_t>(kText.size() + 7);
    EXPECT_EQ(device.GetLength(), length);

    std::string buffer(10, '\0');
    const long before = sourcetest::ResidentBytes();
    for (int i = 0; i < 300; ++i)
    {
        device.Seek(i * 11, std::ios_base::beg);
        ASSERT_EQ(device.Read(&buffer[0], 10), 10);
        ASSERT_EQ(buffer, kText.substr(static_cast<size_t>(i * 11), 10));
    }
    EXPECT_LT(sourcetest::ResidentBytes() - before, 64L << 20);

    device.Seek(-7, std::ios_base::end);
    std::string tail(20, '\0');
    ASSERT_EQ(device.Read(&tail[0], 20), 7);
    EXPECT_EQ(tail.substr(0, 7), "second\n");
    EXPECT_EQ(ErrorOf([&] { device.Seek(length + 1, std::ios_base::beg); }),
              "Cannot seek to given position: offset " + std::to_string(length + 1) +
                  " relative to std::ios_base::beg. Position is outside of \"\" file boundaries.).");
}

namespace
{
// The first `good` bytes of the data, then a failure of the device: an
// archive member that the archive around it cuts short.
class BreakingSource : public boost::iostreams::source
{
public:
    BreakingSource(const std::string& data, size_t good) : _data(&data), _good(good) {}
    std::streamsize read(char* s, std::streamsize n)
    {
        if (_pos >= _good)
            throw std::runtime_error("the archive around it breaks off");
        const size_t got = std::min(static_cast<size_t>(n), _good - _pos);
        std::memcpy(s, _data->data() + _pos, got);
        _pos += got;
        return static_cast<std::streamsize>(got);
    }

private:
    const std::string* _data;
    size_t _good;
    size_t _pos = 0;
};
} // namespace

// The input's own failure ends the data after what the bytes in front of it
// decode to, at every cut, also within the first block of input.
TEST(CompressedStreamDevice, InputFailureComesAfterTheBytesBeforeIt)
{
    for (const Codec& codec : kCodecs)
    {
        const std::string compressed = codec.compress(kText);
        for (size_t good : {compressed.size() / 4, compressed.size() / 2, compressed.size() - 16})
        {
            SCOPED_TRACE(std::string(codec.name) + " " + std::to_string(good));
            boost::iostreams::stream<BreakingSource> in(BreakingSource(compressed, good));
            in.exceptions(std::ios::badbit);
            std::unique_ptr<CompressedStreamDevice> device = codec.overStream(&in);
            std::string data;
            EXPECT_EQ(ErrorOf([&] { ReadDeviceInto(*device, data); }), "");
            EXPECT_EQ(data, kText.substr(0, data.size()));
            // gzip decodes as the data comes; bzip2 a whole block at a time.
            if (std::string(codec.name) == "gzip") {
                EXPECT_GT(data.size(), kText.size() * good / compressed.size() / 2);
            }
            EXPECT_EQ(device->GetDamage(), "the archive around it breaks off");
            EXPECT_EQ(device->GetLength(), static_cast<int64_t>(data.size()));
        }
    }
}

// A layer over a member whose check value fails, or that is cut short, is
// given every byte the member produced: whole here, an inner gzip reads as
// gzip -dc writes it. The damage is the member's own; the layer above ends
// where its bytes end.
TEST(CompressedStreamDevice, LayerOverADamagedMemberGetsWhatItProduced)
{
    for (const Codec& outer : kCodecs)
    {
        SCOPED_TRACE(outer.name);
        const std::string inner = GzipBytes(kText);
        std::string packed = outer.compress(inner);
        std::string badCheck = packed;
        badCheck[badCheck.size() - (std::string(outer.name) == "gzip" ? 6 : 2)] ^= 0x55;
        struct Case
        {
            const char* what;
            std::string bytes;
            bool innerWhole;
        };
        const Case cases[] = {
            {"check value", badCheck, true},
            {"cut", packed.substr(0, packed.size() - 20), false},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            std::istringstream in(c.bytes);
            std::unique_ptr<CompressedStreamDevice> below = outer.overStream(&in);
            boost::iostreams::stream<SeekableSource<CompressedStreamDevice>> layer{
                SeekableSource<CompressedStreamDevice>(below.get())};
            layer.exceptions(std::ios::badbit);
            std::unique_ptr<GzipStreamDevice> above(new GzipStreamDevice(UnchargedLayer()));
            // A bzip2 block gives nothing until it is whole: cut in its only
            // block, no byte of the inner gzip is there to open.
            const bool nothing = below->GetLength() == 0;
            EXPECT_NE(below->GetDamage(), "");
            below->Seek(0, std::ios_base::beg);
            std::string data;
            EXPECT_EQ(ErrorOf([&] {
                          above->OpenStream(&layer);
                          ReadDeviceInto(*above, data);
                      }),
                      nothing ? kEof : "");
            if (nothing)
            {
                EXPECT_FALSE(c.innerWhole);
                continue;
            }
            if (c.innerWhole)
            {
                EXPECT_TRUE(data == kText);
                EXPECT_EQ(above->GetDamage(), "");
            }
            else
            {
                EXPECT_GT(data.size(), kText.size() / 2);
                EXPECT_EQ(data, kText.substr(0, data.size()));
                EXPECT_EQ(above->GetDamage(), kEof);
            }
        }
    }
}
} // namespace CompressedStreamDeviceTestFile
