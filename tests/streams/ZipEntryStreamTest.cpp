#include "common/streams/ZipEntryStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include <zlib.h>

#include "common/streams/RunAllowances.h"
#include "common/streams/StructureBudget.h"
#include "tests/support/CompressedData.h"
#include "tests/support/LayerBudgetsForTests.h"

namespace ZipEntryStreamTestFile
{

using testsupport::Bzip2Bytes;
using testsupport::DeflateBytes;

namespace
{
std::string Lines(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i)
        text += "2024-05-06 07:08:09 line " + std::to_string(i) + " of the entry\n";
    return text;
}

// An archive held in memory, read as the zip reader reads it; a read at or
// past `failAt` throws the exception `failure` names.
struct Archive
{
    std::string bytes;
    uint64_t failAt = UINT64_MAX;
    const char* failure = "";

    ZipEntryStream::ReadAt Reader() const
    {
        return [this](uint64_t offset, char* buffer, uint64_t count) -> uint64_t {
            if (offset + count > failAt)
            {
                if (std::string(failure) == "refusal")
                    throw StructureRefusal("refused");
                throw std::runtime_error(failure);
            }
            if (offset >= bytes.size())
                return 0;
            const uint64_t got = std::min<uint64_t>(count, bytes.size() - offset);
            std::memcpy(buffer, bytes.data() + offset, got);
            return got;
        };
    }
};

// Everything the stream gives, in reads of `chunk` bytes.
std::string ReadAll(ZipEntryStream& stream, size_t chunk)
{
    std::string out, buffer(chunk, '\0');
    while (const size_t got = stream.Read(&buffer[0], chunk))
        out.append(buffer, 0, got);
    return out;
}
} // namespace

// An entry's data is read from its start to its stream's own end, within its
// limit, in whatever sizes it is read; data that runs on past the limit, a
// decompressor's failure and a failing archive end it at damage, what came
// before delivered. Reading decides the verdict: whole, damage, cut by the
// file's nested allowance (a compressed entry only), or failing its check
// value; it stays the same when the entry is read again from its start.
TEST(ZipEntryStream, ReadsToTheStreamsEndWithinItsLimit)
{
    using Verdict = ZipEntryStream::Verdict;
    const std::string text = Lines(3000);
    const std::string deflated = DeflateBytes(text);
    const std::string small = std::string(4097, 'x');
    const std::string smallDeflated = DeflateBytes(small);
    const std::string bzipped = Bzip2Bytes(text);
    const std::string overrun = "its data runs on past offset N.";
    const std::string damaged = "Cannot read from file in zip. Error: ";
    const uint64_t allowed = FileNestedAllowance::kPerByteOnDisk; // a file of one byte
    const std::string allowanceEnded =
        "Its nested compressed layers expand more than the file allows: 65537 bytes counted inside other compressed "
        "layers of \"f.zip.gz\", past 65536 for each of its 1 bytes on disk. The rest is not read.";
    struct Case
    {
        const char* name;
        uint16_t method;
        std::string data;     // what lies at offset 10
        uint64_t limit;       // from offset 10
        uint64_t storedSize;
        std::string expected; // what is delivered
        std::string damage;   // "" when it ends whole
        Verdict verdict;
        std::string checked;  // the bytes whose CRC is the entry's check value
        bool nested;          // inside a compressed layer of a file of one byte
    };
    const Case cases[] = {
        {"deflate filling its span exactly", 8, deflated, deflated.size(), 0, text, "", Verdict::Whole, text, false},
        {"deflate of one output buffer filling its span", 8, smallDeflated, smallDeflated.size(), 0, small, "",
         Verdict::Whole, small, false},
        {"deflate with bytes after its end", 8, deflated + "PK\x07\x08 descriptor", deflated.size() + 20, 0, text,
         "", Verdict::Whole, text, false},
        {"bzip2", 12, bzipped + "trailing", bzipped.size() + 8, 0, text, "", Verdict::Whole, text, false},
        {"stored, its size within the span", 0, text + "next", text.size() + 4, text.size(), text, "",
         Verdict::Whole, text, false},
        {"stored and empty", 0, "", 0, 0, "", "", Verdict::Whole, "", false},
        {"stored, its size past the span", 0, text, 1000, text.size(), text.substr(0, 1000), damaged + overrun,
         Verdict::Damage, text, false},
        {"deflate past its span", 8, deflated, deflated.size() - 1, 0, "*", damaged + overrun, Verdict::Damage, text,
         false},
        {"deflate with no byte in its span", 8, deflated, 0, 0, "", damaged + overrun, Verdict::Damage, text, false},
        {"deflate cut by the archive's end", 8, deflated.substr(0, deflated.size() / 2), deflated.size(), 0, "*",
         damaged + "Unexpected end of file: file data is corrupted", Verdict::Damage, text, false},
        {"deflate data that is no deflate data", 8, std::string(100, '\xff'), 100, 0, "",
         damaged + "Zlib error code (-3): invalid block type", Verdict::Damage, text, false},
        {"deflate whose check value fails", 8, deflated, deflated.size(), 0, text, "", Verdict::CheckFailed,
         text + "x", false},
        {"stored whose check value fails", 0, text, text.size(), text.size(), text, "", Verdict::CheckFailed,
         "x" + text, false},
        {"deflate past the file's allowance", 8, deflated, deflated.size(), 0, text.substr(0, allowed), "",
         Verdict::Allowance, text, true},
        {"bzip2 past the file's allowance", 12, bzipped, bzipped.size(), 0, text.substr(0, allowed), "",
         Verdict::Allowance, text, true},
        {"stored inside a compressed layer, not charged", 0, text, text.size(), text.size(), text, "",
         Verdict::Whole, text, true},
        {"deflate inside a compressed layer, within its allowance", 8, smallDeflated, smallDeflated.size(), 0,
         small, "", Verdict::Whole, small, true},
    };
    for (const Case& c : cases)
    {
        for (size_t chunk : {size_t(1), size_t(4097), size_t(65536)})
        {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
            Archive archive;
            archive.bytes = std::string(10, 'h') + c.data;
            RunAllowances run;
            FileNestedAllowance file("f.zip.gz", 1);
            ZipEntryStream::Layout layout{c.method, 10, 10 + c.limit, c.storedSize, overrun};
            layout.crcKnown = true;
            layout.crc = static_cast<uint32_t>(
                crc32(0, reinterpret_cast<const Bytef*>(c.checked.data()), static_cast<uInt>(c.checked.size())));
            ZipEntryStream stream(archive.Reader(), layout,
                                  c.nested ? run.ForLayer(true, &file) : testsupport::UnchargedLayer());
            EXPECT_EQ(stream.GetVerdict(), Verdict::Open);
            const std::string got = ReadAll(stream, chunk);
            if (c.expected == "*") {
                EXPECT_EQ(got, text.substr(0, got.size()));
            } else {
                EXPECT_EQ(got, c.expected);
            }
            EXPECT_EQ(stream.Damage(), c.damage);
            EXPECT_EQ(stream.GetVerdict(), c.verdict);
            EXPECT_EQ(stream.EndedEarly(), c.verdict != Verdict::Whole);
            const std::string said = c.verdict == Verdict::Damage        ? c.damage
                                     : c.verdict == Verdict::CheckFailed ? "Cannot close file in zip. Error: crc error"
                                     : c.verdict == Verdict::Allowance   ? allowanceEnded
                                                                         : "";
            EXPECT_EQ(stream.VerdictText(), said);
            EXPECT_EQ(stream.Delivered(), got.size());
            // Read again from the start: the same, the verdict as it was.
            stream.Restart();
            EXPECT_EQ(ReadAll(stream, chunk), got);
            EXPECT_EQ(stream.Damage(), c.damage);
            EXPECT_EQ(stream.GetVerdict(), c.verdict);
        }
    }
}

// A verdict is decided only by a read that meets the data's end: an entry
// read in part is open, however much of it was read, and stays so after a
// restart.
TEST(ZipEntryStream, AnEntryReadInPartIsOpen)
{
    const std::string text = Lines(3000);
    const std::string deflated = DeflateBytes(text);
    for (uint16_t method : {0, 8})
    {
        SCOPED_TRACE(method);
        Archive archive;
        archive.bytes = method == 0 ? text : deflated;
        ZipEntryStream::Layout layout{method, 0, archive.bytes.size(), text.size(), "over"};
        layout.crcKnown = true;
        layout.crc = ~static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
        ZipEntryStream stream(archive.Reader(), layout, testsupport::UnchargedLayer());
        std::string buffer(text.size() - 1, '\0');
        size_t got = 0;
        while (got < buffer.size())
            got += stream.Read(&buffer[got], buffer.size() - got);
        EXPECT_EQ(stream.GetVerdict(), ZipEntryStream::Verdict::Open);
        stream.Restart();
        EXPECT_EQ(stream.GetVerdict(), ZipEntryStream::Verdict::Open);
        EXPECT_EQ(ReadAll(stream, 4096), text);
        EXPECT_EQ(stream.GetVerdict(), ZipEntryStream::Verdict::CheckFailed);
    }
}

// A stored entry given two sizes ends at the one its bytes' check value holds
// for, in whatever sizes it is read: the shorter where the bytes up to it
// hold it, else the longer, the second size only within the span (where
// neither holds, the reader's check then fails).
TEST(ZipEntryStream, StoredEntryOfTwoSizesEndsWhereItsCheckValueHolds)
{
    const std::string text = Lines(40);
    const uint64_t n = text.size();
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(text.data()),
                                                     static_cast<uInt>(n)));
    const uint64_t far = 1ull << 40;
    const std::string overrun = "its data runs on past offset N.";
    struct Case
    {
        const char* name;
        uint64_t first;  // the local header's size
        uint64_t second; // the directory's
        bool check;      // the check value is known
        uint32_t crc;
        std::string expected;
        std::string damage;
    };
    // The data lies at offset 10, "next" after it, where its span ends.
    const Case cases[] = {
        {"the first short", n - 7, n, true, crc, text, ""},
        {"the first into the next header", n + 4, n, true, crc, text, ""},
        {"the first past the archive", far, n, true, crc, text, ""},
        {"the second short", n, n - 7, true, crc, text, ""},
        {"the second into the next header", n, n + 4, true, crc, text, ""},
        {"the second empty", n, 0, true, crc, text, ""},
        {"the first empty", 0, n, true, crc, text, ""},
        {"the second right but past the span", n - 7, n + 5, true, crc, text.substr(0, n - 7), ""},
        {"neither, the first shorter", n - 7, n, true, ~crc, text, ""},
        {"neither, the first longer", n + 4, n - 7, true, ~crc, text + "next", ""},
        {"neither, the first past the span", far, n - 7, true, ~crc, text + "next",
         "Cannot read from file in zip. Error: " + overrun},
        {"the check value not known", n - 7, n, false, crc, text.substr(0, n - 7), ""},
    };
    Archive archive;
    archive.bytes = std::string(10, 'h') + text + "next";
    for (const Case& c : cases)
    {
        for (size_t chunk : {size_t(1), size_t(7), size_t(65536)})
        {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(chunk));
            ZipEntryStream::Layout layout{0, 10, 10 + n + 4, c.first, overrun};
            layout.checkSizes = c.check;
            layout.crcKnown = c.check;
            layout.otherStoredSize = c.second;
            layout.crc = c.crc;
            ZipEntryStream stream(archive.Reader(), layout, testsupport::UnchargedLayer());
            EXPECT_EQ(ReadAll(stream, chunk), c.expected);
            EXPECT_EQ(stream.Damage(), c.damage);
            stream.Restart();
            EXPECT_EQ(ReadAll(stream, chunk), c.expected);
        }
    }
}

// The archive's own failure ends the data at damage; a structure read the
// budget refuses passes through, the stream able to go on.
TEST(ZipEntryStream, FailuresOfTheArchive)
{
    const std::string text = Lines(30000);
    const std::string deflated = DeflateBytes(text, 1);
    Archive archive;
    archive.bytes = deflated;
    archive.failAt = 70000;
    archive.failure = "Failed to read from zip archive stream.";
    {
        ZipEntryStream stream(archive.Reader(), {8, 0, deflated.size(), 0, "over"}, testsupport::UnchargedLayer());
        const std::string got = ReadAll(stream, 65536);
        EXPECT_LT(got.size(), text.size());
        EXPECT_EQ(got, text.substr(0, got.size()));
        EXPECT_EQ(stream.Damage(), "Cannot read from file in zip. Error: Failed to read from zip archive stream.");
    }
    archive.failure = "refusal";
    ZipEntryStream stream(archive.Reader(), {8, 0, deflated.size(), 0, "over"}, testsupport::UnchargedLayer());
    std::string got, buffer(65536, '\0');
    EXPECT_THROW(
        {
            while (const size_t n = stream.Read(&buffer[0], buffer.size()))
                got.append(buffer, 0, n);
        },
        StructureRefusal);
    EXPECT_EQ(stream.Damage(), "");
    archive.failAt = UINT64_MAX;
    got += ReadAll(stream, 65536);
    EXPECT_EQ(got, text);
    EXPECT_EQ(stream.GetVerdict(), ZipEntryStream::Verdict::Whole);
}

TEST(ZipEntryStream, MethodsReadHere)
{
    for (uint16_t method : {0, 8, 12})
        EXPECT_TRUE(ZipEntryStream::Supports(method)) << method;
    for (uint16_t method : {1, 6, 9, 14, 93, 95, 98, 99})
        EXPECT_FALSE(ZipEntryStream::Supports(method)) << method;
}
} // namespace ZipEntryStreamTestFile
