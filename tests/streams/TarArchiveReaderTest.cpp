/*
 * Tests TarArchiveReader against archives made by the real tar and Python tools, and against
 * archives built block by block with the TarBuilder helpers, each opened with OpenStream or
 * OpenFile. Each walk calls GoToNextFile until it returns false and records, per member, the name,
 * the regular-file flag, the refusal text and the data read in chunks. Failures are caught as
 * message text through ErrorOf, so a case checks both what arrived before a failure and the exact
 * failure. For gzip input, a GzipStreamDevice sits under a SeekableSource stream, which keeps the
 * device's damage apart from the tar reader's own errors. Member accessors work only after a
 * GoToNextFile that returned true.
 */
#include "common/streams/TarArchiveReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/iostreams/stream.hpp>

#include "common/streams/GzipStreamDevice.h"
#include "common/streams/SeekableSource.h"
#include "tests/support/LayerBudgetsForTests.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"
#include "tests/support/CompressedData.h"
#include "tests/support/CountingStream.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/RunEnded.h"
#include "tests/support/TarBuilder.h"

namespace TarArchiveReaderTestFile
{

using namespace testsupport;
namespace pt = boost::posix_time;
namespace fs = boost::filesystem;

namespace
{
// Builds the message expected when a block after the end blocks is not a header. The offset is
// that block's byte position: one 1024-byte member plus one 512-byte zero block gives 1536, and
// with both end blocks it gives 2048.
std::string AfterEndText(int offset)
{
    return "Corrupted data in tar archive: data after the end blocks at offset " + std::to_string(offset) +
           " is not a tar header.";
}

// Builds the message expected when a member's data stops early: `got` is what was delivered and
// `size` is the header's size. For example, a "b.log" header claiming 5 bytes followed by only
// "22" gives got 2 and size 5.
std::string CutText(const std::string& member, int got, int size)
{
    return "Unexpected end of file: file data is corrupted. \"" + member + "\" in tar archive breaks off after " +
           std::to_string(got) + " of its " + std::to_string(size) + " bytes.";
}

// One walked member, in the form every comparison uses; data stays empty when the member was not
// read.
struct Member
{
    std::string name;
    std::string data; // read through ReadFromFile
    // What IsRegularFile() answered while this member was current.
    bool regular;
    // GetRefusal() text, empty when the reader accepts the member.
    std::string refusal;
};

// Into `out`, which keeps what came before a failure.
void ReadMemberInto(TarArchiveReader& tar, std::string& out, std::streamsize chunk = 100)
{
    // The buffer holds one chunk; only the `got` bytes of each read are appended, because a read
    // may return fewer than asked and returns 0 once the member ends. If ReadFromFile throws,
    // `out` keeps every chunk appended before the throw.
    std::string buffer(static_cast<size_t>(chunk), '\0');
    while (std::streamsize got = tar.ReadFromFile(&buffer[0], chunk))
        out.append(buffer, 0, static_cast<size_t>(got));
}

std::string ReadMember(TarArchiveReader& tar, std::streamsize chunk = 100)
{
    std::string out;
    // A member that fails partway throws from here, and its partial bytes are lost.
    ReadMemberInto(tar, out, chunk);
    return out;
}

// Every member; `read` says whether each member's data is read or skipped.
std::vector<Member> Walk(TarArchiveReader& tar, bool read = true)
{
    // Each member is recorded before its data is read. With `read` false, GoToNextFile itself has
    // to step over the unread data.
    std::vector<Member> members;
    while (tar.GoToNextFile())
    {
        Member m{tar.GetFileName(), "", tar.IsRegularFile(), tar.GetRefusal()};
        // Only regular members are read; folders, links and the like keep empty data.
        if (read && m.regular)
            m.data = ReadMember(tar);
        members.push_back(m);
    }
    return members;
}

// EXPECT_EQ on vectors of Member needs this; all four fields must match.
bool operator==(const Member& a, const Member& b)
{
    return a.name == b.name && a.data == b.data && a.regular == b.regular && a.refusal == b.refusal;
}

// Prints the data size rather than the data, so a failing 70000-byte case stays readable.
std::ostream& operator<<(std::ostream& out, const Member& m)
{
    return out << "{" << m.name << ", " << m.data.size() << " bytes, " << m.regular << ", " << m.refusal << "}";
}

// A tar read from gzip data in memory, through the decompressor device.
struct TarOverGzip
{
    // Members are built in declaration order: `compressed`, then `device`, `in` and `tar`. Once
    // `device` is opened on `compressed`, badbit makes read failures throw rather than only set
    // stream state. The reader then opens and reads the first header.
    explicit TarOverGzip(const std::string& data) : compressed(data)
    {
        device.OpenStream(&compressed);
        in.exceptions(std::ios::badbit);
        tar = TarArchiveReader::OpenStream(in);
    }
    // Every member read in chunks of 4096 bytes, into `read`; the error that
    // ended the walk, or "".
    std::string Walk(std::vector<std::string>& read)
    {
        // ErrorOf yields "" when the lambda returns normally, and otherwise the text of what it
        // threw.
        return ErrorOf([&] {
            while (tar->GoToNextFile())
            {
                // The slot is added before reading, so a member that breaks off still appears with
                // the bytes delivered before the break.
                read.emplace_back();
                ReadMemberInto(*tar, read.back(), 4096);
            }
        });
    }

    // The gzip bytes that `device` decompresses from.
    std::istringstream compressed;
    GzipStreamDevice device{UnchargedLayer()};
    // The stream the tar reader pulls from; it reads through the device, so `device` must outlive
    // it, which the reverse destruction order ensures.
    boost::iostreams::stream<SeekableSource<CompressedStreamDevice>> in{SeekableSource<CompressedStreamDevice>(&device)};
    // Destroyed first, before the stream and device it reads through.
    std::unique_ptr<TarArchiveReader> tar;
};

// The folder part, without its last "/", fits the 155-byte ustar prefix, and the last part fits
// the 100-byte name field. Even plain ustar can hold the whole path, while GNU and pax use their
// own long-name records.
const std::string kLongDir = std::string(60, 'd') + "/" + std::string(60, 'e') + "/";
const std::string kLongName = kLongDir + std::string(40, 'f') + ".log"; // 165 characters
} // namespace

TEST(TarArchive, ParseOctal)
{
    struct Case
    {
        std::string field;
        uint64_t value;
    };
    // A literal converted to std::string ends at its first NUL, so only the four-byte case built
    // with an explicit length passes a NUL to ParseOctal. The cases cover leading spaces that are
    // skipped, a trailing space that ends the digits, a field that starts with NUL or with a
    // non-octal character giving 0, and all twelve digits being used.
    const Case cases[] = {
        {"0000644\0", 0644}, {"  17 \0\0\0", 017}, {"17\0 99", 017}, {std::string("\0 17", 4), 0},
        {"        ", 0},     {"9", 0},              {"777777777777", 0777777777777}, {"-1", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TarArchive::ParseOctal(c.field.data(), c.field.size()), c.value) << c.field;
}

// Archives written by the real tools on this machine, in every format they
// offer, with a 165-character path and names in several forms.
TEST(TarArchive, ArchivesOfTheRealTools)
{
    // Needs GNU tar and python3 on the PATH; Shell's result is asserted, so a missing tool fails
    // the test.
    TempFolder dir("tw-tar");
    WriteFile(dir.Path() / "src" / kLongName, "long\n");
    WriteFile(dir.Path() / "src/a.log", std::string(1000, 'a'));
    WriteFile(dir.Path() / "src/empty.log", "");
    // The script writes one archive each in pax, GNU and ustar format, adding the long name taken
    // from its first argument without the "src/" folder.
    WriteFile(dir.Path() / "tarfiles.py",
              "import sys, tarfile\n"
              "for fmt, name in ((tarfile.PAX_FORMAT, 'py-pax.tar'), (tarfile.GNU_FORMAT, 'py-gnu.tar'),\n"
              "                  (tarfile.USTAR_FORMAT, 'py-ustar.tar')):\n"
              "    with tarfile.open(name, 'w', format=fmt) as t:\n"
              "        for n in ('a.log', 'empty.log', sys.argv[1]):\n"
              "            t.add('src/' + n, arcname=n)\n");
    // Running from inside src stores the names without a folder, so all six archives should yield
    // the same three names.
    ASSERT_TRUE(Shell(dir.Path(), "cd src && for f in gnu posix ustar; do "
                                  "tar --format=$f -cf ../gnu-$f.tar a.log empty.log " + kLongName + "; done && "
                                  "cd .. && python3 tarfiles.py " + kLongName));
    // The expected members in the order both tools add them.
    const std::vector<Member> expected = {
        {"a.log", std::string(1000, 'a'), true, ""},
        {"empty.log", "", true, ""},
        {kLongName, "long\n", true, ""},
    };
    for (const char* name : {"gnu-gnu.tar", "gnu-posix.tar", "gnu-ustar.tar", "py-pax.tar", "py-gnu.tar", "py-ustar.tar"})
    {
        std::unique_ptr<TarArchiveReader> tar = TarArchiveReader::OpenFile((dir.Path() / name).string());
        // Reading every member in full checks names, data and the regular flag for each format.
        EXPECT_EQ(Walk(*tar), expected) << name;
        EXPECT_FALSE(tar->GoToNextFile()) << name; // and so on
    }
    // Skipping members without reading them finds the same members.
    std::unique_ptr<TarArchiveReader> tar = TarArchiveReader::OpenFile((dir.Path() / "gnu-posix.tar").string());
    // In the pax archive a long name comes through a separate record, so skipping without reading
    // must still pair that record with its member.
    std::vector<Member> names = Walk(*tar, false);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[2].name, kLongName);
}

// Archives put together block by block: what each yields or how it fails.
TEST(TarArchive, ArchivesTable)
{
    // Its name must be read as "logs/app.log", joined from the ustar prefix field.
    TarEntry withPrefix{"app.log", "p\n"};
    withPrefix.prefix = "logs";
    TarEntry gnuMagic = withPrefix;
    gnuMagic.magic = "ustar  "; // GNU keeps other fields where ustar has the prefix
    // The UTF-8 name has bytes of 0x80 and above, so a checksum summed over signed chars differs
    // from an unsigned one; the reader must accept the signed form.
    TarEntry signedSum{"caf\xC3\xA9.log", "s\n"};
    signedSum.signedChecksum = true;
    TarEntry badSum{"bad.log", "b\n"};
    // The header is built with a valid checksum, and its first byte is changed afterwards so that
    // the checksum no longer matches.
    std::string badHeader = TarMember(badSum);
    badHeader[0] = 'c';
    // 70000 bytes is over the 65536-byte limit that the expected refusal names.
    const std::string hugeLong(70000, 'n');
    TarEntry longRecord{"././@LongLink", hugeLong, 'L'};
    TarEntry longRecordSize{"././@LongLink", "", 'L'};
    longRecordSize.sizeField = 077777777777; // 8 GiB: never allocated, never read

    // Sizes in base-256: GNU tar's form for members of 8 GiB and more.
    auto base256 = [](const std::string& tail) { return std::string(12 - tail.size(), '\0').replace(0, 1, 1, '\x80') + tail; };
    TarEntry binarySize{"bin.log", "bb"};
    binarySize.rawSize = base256("\x02");
    TarEntry hugeSize{"huge.log", "h"};
    hugeSize.rawSize = "\x80\x00\x00\x00" + std::string(8, '\xFF'); // 2^64-1
    TarEntry negativeSize{"neg.log", "n"};
    // All twelve bytes 0xFF read as a negative base-256 number, hence the "negative size" error.
    negativeSize.rawSize = std::string(12, '\xFF');
    // An extended header whose size runs over the next member's header and
    // data, or stops short of its records.
    const std::string mtime = PaxRecord("mtime", "1600000000.5");
    TarEntry paxOverNext{"PaxHeaders/b", mtime, 'x'};
    // Three blocks: the record's own block plus the next member's header and data block.
    paxOverNext.sizeField = 512 + 512 + 512;
    // 23 bytes, one non-NUL byte over the record.
    TarEntry paxOneOver{"PaxHeaders/b", mtime + "x", 'x'};
    TarEntry paxShort{"PaxHeaders/b", mtime, 'x'};
    // 21 bytes stops inside the only record, so no record is complete and "records fill 0".
    paxShort.sizeField = mtime.size() - 1;
    // A hard link that carries its target's size, one that carries data,
    // and a v7 folder (type NUL, name ending in "/") whose size is 1.
    TarEntry linkWithSize{"hard", "", '1'};
    // A size of 321 with no data blocks after the header: the next block must still be read as a
    // header, not skipped as data.
    linkWithSize.sizeField = 321;
    // 600 bytes make two data blocks, which must be skipped without being offered as data.
    const TarEntry linkWithData{"hard", std::string(600, 'h'), '1'};
    // With an empty magic the header is v7, and the trailing "/" alone has to mark the folder; its
    // size of 1 must not make the reader skip a block.
    TarEntry v7Folder{"directory1/", "", '\0'};
    v7Folder.sizeField = 1;
    v7Folder.magic = "";
    const std::string paxAt = "Corrupted data in tar archive: the extended header \"PaxHeaders/b\" is ";
    // NULs after the last record are padding; any other byte there is not.
    const std::string nuls(30, '\0');
    TarEntry paxOneNulOver{"PaxHeaders/b", mtime, 'x'};
    // The extra byte inside the size is the block's NUL padding, which counts as padding and is
    // accepted.
    paxOneNulOver.sizeField = mtime.size() + 1;
    const std::string threeMembers = TarMember({"a.log", "1"}) + TarMember({"b.log", "2"}) + TarMember({"c.log", "3"});
    const std::vector<Member> threeRead = {{"a.log", "1", true, ""}, {"b.log", "2", true, ""}, {"c.log", "3", true, ""}};
    // The pax size 2048 covers swallow.log's header and data and the two later members, but
    // swallow.log's own header says 3, which ends the walk with an error.
    const std::string paxOverRun = TarMember({"PaxHeaders/x", PaxRecord("size", "2048"), 'x'}) +
                                   TarMember({"swallow.log", "abc"}) + TarMember({"later.log", "l"}) +
                                   TarMember({"last.log", "z"});

    struct Case
    {
        const char* what;
        std::string archive;
        std::vector<Member> members;
        std::string error; // of the walk after the members
    };
    const std::string end = TarEnd();
    // Each case holds an archive, the members the walk should yield and the error that should end
    // it, "" for a clean end. A few traces: "padding cut" keeps 600 bytes, the header plus 88
    // bytes, so "1" is read but the seek to the next header fails. "first member cut after 300 of
    // 1000" keeps 812 bytes, 512 of header and 300 of data. A zero block in place of a header,
    // followed by data, gives the error at 1536, the offset of the block after the zero block.
    const Case cases[] = {
        {"one zero block and zeros to a short last block", TarMember({"a.log", "1"}) + std::string(512 + 100, '\0'),
         {{"a.log", "1", true, ""}}, ""},
        {"two members, two zero blocks", TarMember({"a.log", "1"}) + TarMember({"b.log", "2"}) + end,
         {{"a.log", "1", true, ""}, {"b.log", "2", true, ""}}, ""},
        {"empty archive", end, {}, ""},
        {"sizes 1, 511, 512, 513, 0", TarMember({"1", "x"}) + TarMember({"511", std::string(511, 'y')}) +
             TarMember({"512", std::string(512, 'z')}) + TarMember({"513", std::string(513, 'w')}) +
             TarMember({"0", ""}) + TarMember({"last", "L"}) + end,
         {{"1", "x", true, ""},
          {"511", std::string(511, 'y'), true, ""},
          {"512", std::string(512, 'z'), true, ""},
          {"513", std::string(513, 'w'), true, ""},
          {"0", "", true, ""},
          {"last", "L", true, ""}},
         ""},
        {"zero blocks, then a short block of other bytes", TarMember({"a.log", "1"}) + std::string(512, '\0') +
             "whatever follows",
         {{"a.log", "1", true, ""}}, AfterEndText(1536)},
        {"zero blocks, then a block whose checksum fails", TarMember({"a.log", "1"}) + end + badHeader + end,
         {{"a.log", "1", true, ""}}, AfterEndText(2048)},
        {"two tars joined", TarMember({"a.log", "1"}) + end + std::string(8192, '\0') + TarMember({"b.log", "2"}) + end,
         {{"a.log", "1", true, ""}, {"b.log", "2", true, ""}}, ""},
        {"a zero block first", std::string(512, '\0') + TarMember({"a.log", "1"}) + end, {{"a.log", "1", true, ""}}, ""},
        {"a zero block in place of an empty member's header, a header after it",
         TarMember({"a.log", "1"}) + std::string(512, '\0') + TarMember({"c.log", "3"}) + end,
         {{"a.log", "1", true, ""}, {"c.log", "3", true, ""}}, ""},
        {"a zero block in place of a header, the member's data after it",
         TarMember({"a.log", "1"}) + std::string(512, '\0') + TarMember({"b.log", "2"}).substr(512) +
             TarMember({"c.log", "3"}) + end,
         {{"a.log", "1", true, ""}}, AfterEndText(1536)},
        {"hard link with its target's size, a header after it",
         TarMember({"a.log", "1"}) + TarHeader(linkWithSize) + TarMember({"b.log", "2"}) + end,
         {{"a.log", "1", true, ""}, {"hard", "", false, ""}, {"b.log", "2", true, ""}}, ""},
        {"hard link with its target's size, the end blocks after it", TarHeader(linkWithSize) + end,
         {{"hard", "", false, ""}}, ""},
        {"hard link with data", TarMember(linkWithData) + TarMember({"b.log", "2"}) + end,
         {{"hard", "", false, ""}, {"b.log", "2", true, ""}}, ""},
        {"v7 folder with size 1, a header after it", TarHeader(v7Folder) + TarMember({"directory1/b.log", "2"}) + end,
         {{"directory1/", "", false, ""}, {"directory1/b.log", "2", true, ""}}, ""},
        {"folder with data", TarMember({"dir/", std::string(600, 'd'), '5'}) + TarMember({"b.log", "2"}) + end,
         {{"dir/", "", false, ""}, {"b.log", "2", true, ""}}, ""},
        {"ustar prefix", TarMember(withPrefix) + end, {{"logs/app.log", "p\n", true, ""}}, ""},
        {"no prefix without the ustar magic", TarMember(gnuMagic) + end, {{"app.log", "p\n", true, ""}}, ""},
        {"signed checksum", TarMember(signedSum) + end, {{"caf\xC3\xA9.log", "s\n", true, ""}}, ""},
        {"types", TarMember({"dir/", "", '5'}) + TarMember({"link", "", '2'}) + TarMember({"hard", "", '1'}) +
             TarMember({"fifo", "", '6'}) + TarMember({"vol", "", 'V'}) + TarMember({"contig", "c", '7'}) +
             TarMember({"nul", "n", '\0'}) + TarMember({"sparse", "s", 'S'}) + TarMember({"odd", "o", 'Q'}) +
             TarMember({"global", PaxRecord("comment", "x"), 'g'}) + TarMember({"after", "a"}) + end,
         {{"dir/", "", false, ""},
          {"link", "", false, ""},
          {"hard", "", false, ""},
          {"fifo", "", false, ""},
          {"vol", "", false, ""},
          {"contig", "c", true, ""},
          {"nul", "n", true, ""},
          {"sparse", "", false, "it is a sparse file"},
          {"odd", "", false, "its type 'Q' is not read"},
          {"after", "a", true, ""}},
         ""},
        {"GNU long name", TarMember({"././@LongLink", kLongName + std::string(1, '\0'), 'L'}) +
             TarMember({kLongName.substr(0, 100), "l"}) + end,
         {{kLongName, "l", true, ""}}, ""},
        {"pax path and size", TarMember({"PaxHeaders/x", PaxRecord("path", kLongName) + PaxRecord("size", "3") +
                                                             PaxRecord("mtime", "1.5"), 'x'}) +
             TarMember({"cut", "abc"}) + TarMember({"next", "n"}) + end,
         {{kLongName, "abc", true, ""}, {"next", "n", true, ""}}, ""},
        {"pax sparse", TarMember({"PaxHeaders/s", PaxRecord("GNU.sparse.major", "1"), 'x'}) +
             TarMember({"GNUSparseFile.0/s", "map"}) + TarMember({"next", "n"}) + end,
         {{"GNUSparseFile.0/s", "", true, "it is a sparse file"}, {"next", "n", true, ""}}, ""},
        {"long name over 64 KiB", TarMember(longRecord) + TarMember({"short", "s"}) + TarMember({"next", "n"}) + end,
         {{"short", "", true, "its long name record of 70000 bytes is over 65536 bytes"}, {"next", "n", true, ""}},
         ""},
        {"long name size of 8 GiB", TarMember(longRecordSize) + TarMember({"short", "s"}) + end, {},
         "Error when trying to seek to the next file in tar archive."},
        {"bad checksum later", TarMember({"a.log", "1"}) + badHeader + end, {{"a.log", "1", true, ""}},
         "Corrupted data in tar archive: header checksum does not match."},
        {"ends after data", TarMember({"a.log", "1"}), {{"a.log", "1", true, ""}},
         "Failed to read header of next file in tar archive."},
        {"header cut", TarMember({"a.log", "1"}) + TarHeader({"b.log", "2"}).substr(0, 300), {{"a.log", "1", true, ""}},
         "Failed to read header of next file in tar archive."},
        {"data cut", TarMember({"a.log", "1"}) + TarHeader({"b.log", "22222"}) + "22", {{"a.log", "1", true, ""}, {"b.log", "22", true, ""}},
         CutText("b.log", 2, 5)},
        {"data cut before its first byte", TarMember({"a.log", "1"}) + TarHeader({"b.log", "22222"}),
         {{"a.log", "1", true, ""}, {"b.log", "", true, ""}}, CutText("b.log", 0, 5)},
        {"first member cut after 300 of 1000", TarMember({"a.log", std::string(1000, 'a')}).substr(0, 812),
         {{"a.log", std::string(300, 'a'), true, ""}}, CutText("a.log", 300, 1000)},
        {"padding cut", TarMember({"a.log", "1"}).substr(0, 600), {{"a.log", "1", true, ""}},
         "Error when trying to seek to the next file in tar archive."},
        {"base-256 size", TarMember(binarySize) + TarMember({"next", "n"}) + end,
         {{"bin.log", "bb", true, ""}, {"next", "n", true, ""}}, ""},
        {"base-256 size of 2^64-1", TarMember({"a.log", "1"}) + TarMember(hugeSize) + end, {{"a.log", "1", true, ""}},
         "Corrupted data in tar archive: \"huge.log\" has a size beyond any archive."},
        {"negative size", TarMember(negativeSize) + end, {}, "Corrupted data in tar archive: \"neg.log\" has a negative size."},
        {"pax size over later headers to the end blocks", TarMember({"a.log", "1"}) + paxOverRun + end,
         {{"a.log", "1", true, ""}},
         "Corrupted data in tar archive: \"swallow.log\" has a size of 2048 bytes in its extended header and of 3 in its own."},
        {"pax size no archive holds", TarMember({"PaxHeaders/x", PaxRecord("size", "18446744073709551615"), 'x'}) +
             TarMember({"big.log", "b"}) + end,
         {}, "Corrupted data in tar archive: \"big.log\" has a size of 18446744073709551615 in its extended header, which no archive can hold."},
        {"pax size over a zero size field", TarMember({"PaxHeaders/x", PaxRecord("size", "3"), 'x'}) +
             TarMember([] { TarEntry e{"zero.log", "abc"}; e.sizeField = 0; return e; }()) + TarMember({"next", "n"}) + end,
         {{"zero.log", "abc", true, ""}, {"next", "n", true, ""}}, ""},
        {"pax records fill their size", TarMember({"a.log", "1"}) + TarMember({"PaxHeaders/b", mtime, 'x'}) +
             TarMember({"b.log", "2"}) + end,
         {{"a.log", "1", true, ""}, {"b.log", "2", true, ""}}, ""},
        {"pax size over the next member's header and data",
         TarMember({"a.log", "1"}) + TarMember(paxOverNext) + TarMember({"b.log", "2"}) + TarMember({"c.log", "3"}) +
             end,
         {{"a.log", "1", true, ""}}, paxAt + "1536 bytes long, but its records fill 22."},
        {"pax size one byte over its records", TarMember({"a.log", "1"}) + TarMember(paxOneOver) +
             TarMember({"b.log", "2"}) + end,
         {{"a.log", "1", true, ""}}, paxAt + "23 bytes long, but its records fill 22."},
        {"pax size cutting its last record", TarMember({"a.log", "1"}) + TarMember(paxShort) +
             TarMember({"b.log", "2"}) + end,
         {{"a.log", "1", true, ""}}, paxAt + "21 bytes long, but its records fill 0."},
        {"pax record whose length is wrong", TarMember({"a.log", "1"}) +
             TarMember({"PaxHeaders/b", mtime + "8 path=x\n", 'x'}) + TarMember({"b.log", "2"}) + end,
         {{"a.log", "1", true, ""}}, paxAt + "31 bytes long, but its records fill 22."},
        {"pax header first", TarMember(paxOverNext) + TarMember({"b.log", "2"}) + end, {},
         paxAt + "1536 bytes long, but its records fill 22."},
        {"pax record and 30 NULs", TarMember({"PaxHeaders/b", mtime + nuls, 'x'}) + threeMembers + end, threeRead, ""},
        {"pax size one NUL over its records", TarMember(paxOneNulOver) + threeMembers + end, threeRead, ""},
        {"pax record and NULs to the block's end",
         TarMember({"PaxHeaders/b", PaxRecord("path", "renamed.log") + std::string(490, '\0'), 'x'}) + threeMembers + end,
         {{"renamed.log", "1", true, ""}, {"b.log", "2", true, ""}, {"c.log", "3", true, ""}}, ""},
        {"pax header of NULs only", TarMember({"PaxHeaders/b", nuls, 'x'}) + threeMembers + end, threeRead, ""},
        {"pax NULs then another byte", TarMember({"a.log", "1"}) + TarMember({"PaxHeaders/b", mtime + nuls + "x", 'x'}) +
             TarMember({"b.log", "2"}) + end,
         {{"a.log", "1", true, ""}}, paxAt + "53 bytes long, but its records fill 22."},
        {"pax NULs then a record", TarMember({"a.log", "1"}) +
             TarMember({"PaxHeaders/b", mtime + nuls + PaxRecord("path", "p"), 'x'}) + TarMember({"b.log", "2"}) + end,
         {{"a.log", "1", true, ""}}, paxAt + "61 bytes long, but its records fill 22."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::istringstream in(c.archive);
        std::vector<Member> members;
        // Opening is inside ErrorOf too, so a failure on the first header lands in `error` with no
        // members.
        const std::string error = ErrorOf([&] {
            std::unique_ptr<TarArchiveReader> tar = TarArchiveReader::OpenStream(in);
            while (tar->GoToNextFile())
            {
                members.push_back({tar->GetFileName(), "", tar->IsRegularFile(), tar->GetRefusal()});
                // Refused and non-regular members are not read; GoToNextFile then has to skip
                // their bytes itself.
                if (members.back().regular && members.back().refusal.empty())
                    ReadMemberInto(*tar, members.back().data);
            }
        });
        EXPECT_EQ(members, c.members);
        EXPECT_EQ(error, c.error);
    }
}

// A member cut short is not taken as whole: its bytes arrive, then the
// damage, which the walk meets again; skipped members are passed over.
TEST(TarArchive, CutMemberEndsTheWalk)
{
    // a.log takes 1024 bytes, then a header at 1024 claims 5 bytes for b.log, and only "22"
    // follow.
    const std::string archive = TarMember({"a.log", "1"}) + TarHeader({"b.log", "22222"}) + "22";
    std::istringstream in(archive);
    std::unique_ptr<TarArchiveReader> tar = TarArchiveReader::OpenStream(in);
    ASSERT_TRUE(tar->GoToNextFile());
    ASSERT_TRUE(tar->GoToNextFile()); // a.log skipped unread
    std::string data;
    // The read delivers the 2 bytes that exist and then throws the cut message.
    EXPECT_EQ(ErrorOf([&] { ReadMemberInto(*tar, data); }), CutText("b.log", 2, 5));
    EXPECT_EQ(data, "22");
    // The reader keeps the failure as damage, with the same text.
    EXPECT_EQ(tar->GetDamage(), CutText("b.log", 2, 5));
    // Moving on does not pass over the broken member; the same error is thrown again.
    EXPECT_EQ(ErrorOf([&] { tar->GoToNextFile(); }), CutText("b.log", 2, 5));
}

// At its end blocks the tar takes the gzip stream beneath to its end, so
// damage there (a check value that fails, data cut after the end blocks) is
// found; the stream's owner says it. Data after the end blocks that is no
// header is the tar's damage, and the stream is still taken to its end.
TEST(TarArchive, StreamUnderneathIsReadToItsEnd)
{
    const std::string text = TextOfSize(5000);
    const std::string tar = TarMember({"a.log", text}) + TarEnd();
    // 8192 zero bytes after the end blocks, inside the gzip data, so the tar must read past its
    // end blocks to reach the stream's end.
    const std::string gz = GzipBytes(tar + std::string(8192, '\0'));
    // The last eight bytes of gzip data are the CRC-32 and then the length; flipping bytes size-8
    // to size-5 breaks only the CRC-32.
    auto failCheck = [](std::string data) {
        for (size_t i = data.size() - 8; i < data.size() - 4; ++i)
            data[i] = static_cast<char>(data[i] ^ 0xFF);
        return data;
    };
    // 512 of header plus 5000 bytes rounded up to 5120, plus the two 1024-byte end blocks, gives
    // 6656, where the log begins.
    const int afterEnd = static_cast<int>(tar.size());
    const std::string log = TextOfSize(100000, 7); // its end lies past the tar's first look at it
    struct Case
    {
        const char* what;
        std::string data;
        bool damaged;
        std::string error; // of the walk
    };
    const Case cases[] = {
        {"whole", gz, false, ""},
        {"check value fails", failCheck(gz), true, ""},
        {"cut after the end blocks", gz.substr(0, gz.size() - 4), true, ""},
        {"a log after the end blocks", GzipBytes(tar + log), false, AfterEndText(afterEnd)},
        {"a log after the end blocks, check value fails", failCheck(GzipBytes(tar + log)), true,
         AfterEndText(afterEnd)},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TarOverGzip over(c.data);
        std::vector<std::string> read;
        EXPECT_EQ(over.Walk(read), c.error);
        EXPECT_EQ(read, std::vector<std::string>{text});
        // Damage in the gzip layer belongs to the device; the tar walk's error stays "" unless the
        // tar's own data after the end blocks is wrong.
        EXPECT_EQ(!over.device.GetDamage().empty(), c.damaged) << over.device.GetDamage();
        // A further GoToNextFile either returns false again or throws the walk's error again.
        EXPECT_EQ(ErrorOf([&] { EXPECT_FALSE(over.tar->GoToNextFile()); }), c.error);
    }
}

// Zeros after the end blocks are read once, front to back, however many there
// are, on the way to a tar joined behind them and to the end.
TEST(TarArchive, ZerosAfterTheEndAreReadOnce)
{
    // 1 MiB of zeros, placed both between the two joined tars and after the second one.
    const std::string zeros(1 << 20, '\0');
    const std::string archive = TarMember({"a.log", "1"}) + TarEnd() + zeros + TarMember({"b.log", "2"}) + TarEnd() + zeros;
    CountingStream in(archive);
    std::unique_ptr<TarArchiveReader> tar = TarArchiveReader::OpenStream(in);
    EXPECT_EQ(Walk(*tar), (std::vector<Member>{{"a.log", "1", true, ""}, {"b.log", "2", true, ""}}));
    // The reader never seeks back, and reads the archive no more than once.
    EXPECT_TRUE(in.Counts().ReadsAreForwardOnly());
    EXPECT_LE(in.Counts().BytesRead(), archive.size());
    // At least both runs of zeros were read, so the trailing run was also read to the end.
    EXPECT_GE(in.Counts().BytesRead(), 2 * zeros.size());
}

// A long run of zero blocks after the end, or of records no member is made
// of, ends at the run's end within a block or two of 64 KiB, the request
// left pending.
TEST(TarArchive, LongRunsOfBlocksEndAtTheRunsEnd)
{
    // 16384 global headers of one block each make 8 MiB of records, the same length as the zero
    // run in the other case.
    std::string records;
    for (int i = 0; i < 16384; ++i)
        records += TarHeader({"settings", "", 'g'});
    struct Case
    {
        const char* name;
        std::string archive;
    };
    const Case cases[] = {
        {"zero blocks after the end", TarMember({"a.log", "1"}) + std::string(8 << 20, '\0')},
        {"global records", TarMember({"a.log", "1"}) + records + TarMember({"b.log", "2"}) + TarEnd()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CountingStream in(c.archive);
        std::unique_ptr<TarArchiveReader> tar = TarArchiveReader::OpenStream(in);
        // The loop calls only GoToNextFile, so each case runs into its long run at once; the
        // outcome reports whether the walk was interrupted and whether a request was still
        // pending.
        const RunEndOutcome outcome = RunAfterRunEnd([&] {
            while (tar->GoToNextFile())
            {
            }
        });
        EXPECT_TRUE(outcome.interrupted) << outcome.failure;
        EXPECT_TRUE(outcome.requestPending);
        // 256 KiB is 1/32 of the 8 MiB run, so the run was not read through.
        EXPECT_LE(in.Counts().BytesRead(), 256u << 10);
    }
}

// Under the tar reader a gzip stream cut short: the members before the cut
// whole, the cut member's bytes up to the cut, then the member breaks off.
TEST(TarArchive, DamageOfTheStreamUnderneath)
{
    std::string members;
    std::vector<std::string> texts;
    for (int i = 0; i < 4; ++i)
    {
        // Four 100000-byte texts with different seeds; each member takes 512 + 196 * 512 = 100864
        // bytes.
        texts.push_back(TextOfSize(100000, static_cast<uint32_t>(i + 1)));
        members += TarMember({"m" + std::to_string(i) + ".log", texts.back()});
    }
    const std::string gz = GzipBytes(members + TarEnd());
    const std::string cut = gz.substr(0, gz.size() * 7 / 8); // inside the fourth member
    TarOverGzip over(cut);
    std::vector<std::string> read;
    const std::string error = over.Walk(read);
    // All four members appear: three whole, and the fourth up to the cut.
    ASSERT_EQ(read.size(), 4u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(read[i], texts[i]) << i;
    // The check needs at least 30000 bytes of the fourth member to arrive before the cut.
    EXPECT_GT(read[3].size(), 30000u);
    EXPECT_EQ(read[3], texts[3].substr(0, read[3].size()));
    // The gzip data ends at the cut; to the tar, its member breaks off there.
    EXPECT_EQ(over.device.GetDamage(), "Unexpected end of file: file data is corrupted");
    // The count in the message is exactly the number of bytes of m3.log that were delivered.
    EXPECT_EQ(error, CutText("m3.log", static_cast<int>(read[3].size()), 100000));
    // The error is thrown again on the next GoToNextFile.
    EXPECT_EQ(ErrorOf([&] { over.tar->GoToNextFile(); }), error);
}

TEST(TarArchive, FirstHeaderAndOpenErrors)
{
    // The text is over 512 bytes, so a whole block is read and only its checksum fails.
    std::istringstream text("this is not a tar archive at all" + std::string(600, '.'));
    EXPECT_EQ(ErrorOf([&] { TarArchiveReader::OpenStream(text); }),
              "Corrupted data in tar archive: header checksum does not match.");
    std::istringstream empty("");
    // With no bytes at all, reading the first header fails.
    EXPECT_EQ(ErrorOf([&] { TarArchiveReader::OpenStream(empty); }), "Failed to read header of next file in tar archive.");

    TempFolder dir("tw-tar");
    const fs::path missing = dir.Path() / "missing.tar";
    // OpenFile's messages name the file and, for an open failure, the system error text.
    EXPECT_EQ(ErrorOf([&] { TarArchiveReader::OpenFile(missing.string()); }),
              "Failed to open \"" + missing.string() + "\" tar archive file. Error: No such file or directory");
    const fs::path bad = dir.Path() / "b.tar";
    WriteFile(bad, std::string(512, 'x'));
    EXPECT_EQ(ErrorOf([&] { TarArchiveReader::OpenFile(bad.string()); }),
              "Corrupted data in \"" + bad.string() + "\" tar archive file: header checksum does not match.");
}

TEST(TarArchive, MemberAccessNeedsACurrentMember)
{
    std::istringstream in(TarMember({"a.log", "1"}) + TarEnd());
    std::unique_ptr<TarArchiveReader> tar = TarArchiveReader::OpenStream(in);
    char c;
    // The six calls that need a current member, each paired with the name its message must
    // contain.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"GetFileName", [&] { tar->GetFileName(); }},
        {"GetFileSize", [&] { tar->GetFileSize(); }},
        {"GetModificationTime", [&] { tar->GetModificationTime(); }},
        {"IsRegularFile", [&] { tar->IsRegularFile(); }},
        {"ReadFromFile", [&] { tar->ReadFromFile(&c, 1); }},
        {"SeekInFile", [&] { tar->SeekInFile(0, std::ios_base::beg); }},
    };
    // Pass 0 runs before any GoToNextFile; pass 1 runs after the walk has returned false. Both
    // must give the same message.
    for (int pass = 0; pass < 2; ++pass)
    {
        for (const auto& call : calls)
            EXPECT_EQ(ErrorOf(call.second), std::string("No file data was loaded. Call GoToNextFile() before calling ") +
                                                call.first + "().");
        if (pass == 0)
        {
            ASSERT_TRUE(tar->GoToNextFile());
            ASSERT_FALSE(tar->GoToNextFile()); // at the end no member is current
        }
    }
}

TEST(TarArchive, HeaderTimes)
{
    struct Case
    {
        uint64_t mtime;
        pt::ptime time;
    };
    // 020000000000 is 2^31, and the time expected for it is 2^31 seconds before 1970.
    const Case cases[] = {
        {0, pt::from_time_t(0)},
        {1, pt::from_time_t(1)},
        {1700000000, pt::from_time_t(1700000000)},
        {020000000000, pt::ptime(boost::gregorian::date(1901, 12, 13), pt::time_duration(20, 45, 52))},
    };
    for (const Case& c : cases)
    {
        TarEntry e{"a", "1"};
        // Only the header's mtime changes between cases.
        e.mtime = c.mtime;
        std::istringstream in(TarMember(e) + TarEnd());
        std::unique_ptr<TarArchiveReader> tar = TarArchiveReader::OpenStream(in);
        ASSERT_TRUE(tar->GoToNextFile());
        EXPECT_EQ(tar->GetModificationTime(), c.time) << c.mtime;
    }
}

TEST(TarArchive, SeekingInsideAMember)
{
    const std::string data = TextOfSize(5000);
    std::istringstream in(TarMember({"a.log", data}) + TarMember({"b.log", "b"}) + TarEnd());
    std::unique_ptr<TarArchiveReader> tar = TarArchiveReader::OpenStream(in);
    ASSERT_TRUE(tar->GoToNextFile());
    // Reading in 333-byte chunks reaches the member's end: 5000 is not a multiple of 333, so the
    // last read is short.
    EXPECT_EQ(ReadMember(*tar, 333), data);
    EXPECT_EQ(tar->SeekInFile(0, std::ios_base::beg), 0);
    EXPECT_EQ(ReadMember(*tar, 1000), data);
    // Seeking 10 before the end puts the position at 4990, and the next read returns the last 10
    // bytes.
    EXPECT_EQ(tar->SeekInFile(-10, std::ios_base::end), static_cast<int64_t>(data.size() - 10));
    EXPECT_EQ(ReadMember(*tar), data.substr(data.size() - 10));
    EXPECT_EQ(tar->SeekInFile(5, std::ios_base::beg), 5);
    // From 5, cur moves another 5 to 10; reading 4 bytes then leaves the position at 14.
    EXPECT_EQ(tar->SeekInFile(5, std::ios_base::cur), 10);
    char buffer[4];
    ASSERT_EQ(tar->ReadFromFile(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), data.substr(10, 4));
    const int64_t size = static_cast<int64_t>(data.size());
    // 5001 is one past the end, so the seek is refused.
    EXPECT_EQ(ErrorOf([&] { tar->SeekInFile(size + 1, std::ios_base::beg); }),
              "Cannot seek to given position: offset " + std::to_string(size + 1) +
                  " relative to std::ios_base::beg. Offset result in outside of file boundaries.");
    // At 14, moving back 15 would give -1, which is outside the member.
    EXPECT_EQ(ErrorOf([&] { tar->SeekInFile(-15, std::ios_base::cur); }),
              "Cannot seek to given position: offset -15 relative to std::ios_base::cur. Offset result in outside of "
              "file boundaries.");
    // Moving on from the middle of a member finds the next one.
    ASSERT_TRUE(tar->GoToNextFile());
    EXPECT_EQ(tar->GetFileName(), "b.log");
    EXPECT_EQ(ReadMember(*tar), "b");

    // Rewind goes back to before the first member, so the next GoToNextFile finds a.log again.
    tar->Rewind();
    ASSERT_TRUE(tar->GoToNextFile());
    EXPECT_EQ(tar->GetFileName(), "a.log");
}
} // namespace TarArchiveReaderTestFile
