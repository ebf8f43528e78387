// Archives written by TarArchiveWriter, read back by the project's own reader
// and by GNU tar.
#include "common/streams/TarArchiveWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/streams/TarArchiveReader.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"

namespace TarArchiveWriterTestFile
{

using namespace testsupport;
namespace pt = boost::posix_time;

namespace
{
// Every member gets this time, so the reader's times and GNU tar's listing can be matched against
// "2021-01-02 03:04:05".
const pt::ptime kTime(boost::gregorian::date(2021, 1, 2), pt::hours(3) + pt::minutes(4) + pt::seconds(5));

struct Member
{
    std::string name;
    std::vector<std::string> pieces; // written one WriteToFile each
    bool folder = false;

    // The member's whole content, and what both readers must return.
    std::string Data() const
    {
        std::string data;
        for (const std::string& piece : pieces)
            data += piece;
        return data;
    }
};

// "a/b/c/..." of `count` folders named by `letter` times `width`.
std::string Folders(size_t count, size_t width)
{
    std::string path;
    for (size_t i = 0; i < count; ++i)
        path += std::string(width, static_cast<char>('a' + i % 26)) + "/";
    return path;
}

// Folders get only AddFolder; files get AddNewFile and then one WriteToFile per piece, including
// empty pieces. Close ends the archive.
void Write(const std::string& path, const std::vector<Member>& members)
{
    TarArchiveWriter writer(path);
    for (const Member& m : members)
    {
        if (m.folder)
        {
            writer.AddFolder(m.name, kTime);
            continue;
        }
        writer.AddNewFile(m.name, kTime);
        for (const std::string& piece : m.pieces)
            writer.WriteToFile(piece.data(), piece.size());
    }
    writer.Close();
}

std::string Header(const std::string& archive, size_t offset)
{
    return archive.substr(offset, 512);
}

// Text fields in a tar header are NUL-padded, so the field is cut at its first NUL.
std::string Field(const std::string& header, size_t offset, size_t width)
{
    const std::string field = header.substr(offset, width);
    return field.substr(0, field.find('\0'));
}
} // namespace

// Every kind of name and size, read back member by member by both readers.
TEST(TarArchiveWriter, ReadBackByOwnReaderAndGnuTar)
{
    const std::string split = Folders(6, 20) + std::string(30, 'f') + ".log";   // 126 + 34: prefix and name
    const std::string longLast = "logs/" + std::string(120, 'x') + ".log";      // last part of 124
    const std::string longFolder = Folders(8, 24) + "app.log";                   // folder part of 200
    const std::string noFolder = std::string(100, 'n');                         // 100 without a "/"
    const std::string exact = std::string(95, 'e') + ".log";                    // 99: the name field
    // The names cover each layout the writer can choose: a short name, the 99-character name-field
    // limit, a prefix-and-name split, long last or folder parts, 100 characters with no "/", a
    // deep folder, and UTF-8.
    const std::vector<Member> members = {
        {"app.log", {"hello\n"}},
        {"logs/", {}, true},
        {"logs/empty.log", {}},
        {"block.bin", {std::string(512, 'b')}},
        {"pieces.txt", {"one ", std::string(700, '2'), "", " three\n"}},
        {"caf\xC3\xA9/\xE6\x97\xA5\xE5\xBF\x97.log", {"utf-8 name\n"}},
        {exact, {"99\n"}},
        {split, {"split\n"}},
        {longLast, {"long last\n"}},
        {longFolder, {"long folder\n"}},
        {noFolder, {"no folder\n"}},
        {Folders(3, 60) + "deep/", {}, true},
    };
    TempFolder temp("tar-writer");
    const std::string path = temp.File("out.tar");
    Write(path, members);

    auto reader = TarArchiveReader::OpenFile(path);
    for (const Member& m : members)
    {
        SCOPED_TRACE(m.name);
        ASSERT_TRUE(reader->GoToNextFile());
        EXPECT_EQ(reader->GetFileName(), m.name);
        EXPECT_EQ(reader->IsRegularFile(), !m.folder);
        EXPECT_EQ(reader->GetModificationTime(), kTime);
        // The size must be the total of the pieces, even when they came in several writes.
        EXPECT_EQ(reader->GetFileSize(), m.Data().size());
        // A read may stop short of the count: read until the member ends.
        std::string data;
        char chunk[256];
        for (std::streamsize got; (got = reader->ReadFromFile(chunk, sizeof chunk)) > 0;)
            data.append(chunk, static_cast<size_t>(got));
        EXPECT_EQ(data, m.Data());
    }
    EXPECT_FALSE(reader->GoToNextFile());

    // Any warning from GNU tar on stderr makes errors.txt non-empty and fails the next check.
    ASSERT_TRUE(Shell(temp.Path(), "tar --list --verbose --full-time --quoting-style=literal -f out.tar > list.txt 2> errors.txt"));
    EXPECT_EQ(ReadFile(temp.Path() / "errors.txt"), "");
    const std::vector<std::string> lines = SplitLines(ReadFile(temp.Path() / "list.txt"));
    // GNU tar lists one line per member, in the order written.
    ASSERT_EQ(lines.size(), members.size());
    for (size_t i = 0; i < members.size(); ++i)
    {
        const Member& m = members[i];
        SCOPED_TRACE(m.name);
        const std::string& line = lines[i];
        // The listing's first character is the mode's type: 'd' for a folder and '-' for a regular
        // file.
        EXPECT_EQ(line[0], m.folder ? 'd' : '-') << line;
        EXPECT_NE(line.find(" " + std::to_string(m.Data().size()) + " 2021-01-02 03:04:05 " + m.name), std::string::npos)
            << line;
        if (m.folder)
            continue;
        // Extracting each file to stdout checks its bytes against the pieces.
        ASSERT_TRUE(Shell(temp.Path(), "tar -xOf out.tar \"" + m.name + "\" > member.out"));
        EXPECT_EQ(ReadFile(temp.Path() / "member.out"), m.Data());
    }
}

// The header of a member finished later holds its size and checksum; a long
// name gets a "././@LongLink" record; the archive ends with two zero blocks.
TEST(TarArchiveWriter, HeadersAndLayout)
{
    TempFolder temp("tar-writer");
    const std::string path = temp.File("out.tar");
    const std::string longName = std::string(150, 'L');
    // a.txt of 5 bytes, then a 150-character name, which needs a long-name record, with 513 bytes
    // of data.
    Write(path, {{"a.txt", {"12345"}}, {longName, {std::string(513, 'z')}}});
    const std::string archive = ReadFile(path);
    // a.txt: header + 1 block; long link: header + 1 block; member: header + 2 blocks; end: 2 blocks.
    ASSERT_EQ(archive.size(), 512u * 9);

    const std::string first = Header(archive, 0);
    EXPECT_EQ(Field(first, 0, 100), "a.txt");
    // The size field holds 11 octal digits and a NUL: 5 bytes.
    EXPECT_EQ(first.substr(124, 12), std::string("00000000005\0", 12));
    EXPECT_EQ(first.substr(136, 12), std::string("13773761245\0", 12)); // 2021-01-02 03:04:05 UTC
    // Type '0' marks a regular file.
    EXPECT_EQ(first[156], '0');
    EXPECT_EQ(first.substr(257, 8), std::string("ustar\0" "00", 8));
    EXPECT_EQ(first.substr(148, 8).find('\0'), 7u); // checksum: 7 octal digits and a NUL
    EXPECT_TRUE(TarArchive::VerifyHeaderChecksum(first.data()));
    // The 5 data bytes are padded with 507 NULs to fill their block.
    EXPECT_EQ(archive.substr(512 + 5, 507), std::string(507, '\0'));

    const std::string link = Header(archive, 1024);
    EXPECT_EQ(Field(link, 0, 100), "././@LongLink");
    EXPECT_EQ(link[156], 'L');
    // 151 is the 150-character name plus its terminating NUL.
    EXPECT_EQ(TarArchive::ParseOctal(link.data() + 124, 12), 151u);
    EXPECT_TRUE(TarArchive::VerifyHeaderChecksum(link.data()));
    EXPECT_EQ(archive.substr(1536, 151), longName + std::string(1, '\0'));

    const std::string member = Header(archive, 2048);
    // The member's own name field keeps the first 99 characters, leaving room for a NUL.
    EXPECT_EQ(Field(member, 0, 100), longName.substr(0, 99));
    EXPECT_EQ(TarArchive::ParseOctal(member.data() + 124, 12), 513u);
    EXPECT_TRUE(TarArchive::VerifyHeaderChecksum(member.data()));
    // The two end blocks start at block 7 and are all zero.
    EXPECT_EQ(archive.substr(512 * 7), std::string(1024, '\0'));

    // A name of 100 whose only "/" leads keeps it through a long-name record.
    const std::string rooted = "/" + std::string(99, 'r');
    Write(path, {{rooted, {"x"}}});
    EXPECT_EQ(Field(Header(ReadFile(path), 0), 0, 100), "././@LongLink");
    auto reader = TarArchiveReader::OpenFile(path);
    ASSERT_TRUE(reader->GoToNextFile());
    EXPECT_EQ(reader->GetFileName(), rooted);
}

TEST(TarArchiveWriter, Failures)
{
    TempFolder temp("tar-writer");
    // A zeroed 512-byte header buffer that the setters below write into.
    char header[512] = {};
    const std::string name100(100, 'n');
    const std::string prefix155(155, 'p');
    struct Case
    {
        const char* what;
        std::function<void()> call;
        std::string error;
    };
    const Case cases[] = {
        {"name field", [&] { TarArchive::SetHeaderName(header, name100); },
         "Filename is too long, must be 99 characters at most: " + name100},
        {"prefix field", [&] { TarArchive::SetHeaderPrefix(header, prefix155); },
         "Filename prefix is too long, must be 154 characters at most: " + prefix155},
        {"size of 8 GiB", [&] { TarArchive::SetOctalField(header + 124, 12, uint64_t(1) << 33); }, "No enough space."},
        {"time before 1970",
         [&] {
             TarArchiveWriter writer(temp.File("old.tar"));
             // A time before 1970 is negative, which the octal field cannot hold, so it fails with
             // the same "No enough space." message.
             writer.AddNewFile("old.log", pt::ptime(boost::gregorian::date(1969, 12, 31)));
         },
         "No enough space."},
        {"missing folder", [&] { TarArchiveWriter writer(temp.File("missing/out.tar")); },
         "Failed to open \"" + temp.File("missing/out.tar") +
             "\" tar archive file. Error: No such file or directory"},
        {"data without a member",
         [&] {
             TarArchiveWriter writer(temp.File("none.tar"));
             writer.WriteToFile("x", 1);
         },
         "No file was added. Call AddNewFile() before calling WriteToFile()."},
        {"data for a folder",
         [&] {
             TarArchiveWriter writer(temp.File("folder.tar"));
             writer.AddFolder("logs/", kTime);
             writer.WriteToFile("x", 1);
         },
         "No file was added. Call AddNewFile() before calling WriteToFile()."},
        {"full disk",
         [&] {
             // /dev/full fails every write with "No space left on device", so the first header
             // write fails.
             TarArchiveWriter writer("/dev/full");
             writer.AddNewFile("a.log", kTime);
         },
         "Error when trying to write file header in \"/dev/full\" tar archive file. Error: No space left on device"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOf(c.call), c.error) << c.what;

    // The largest values that fit.
    TarArchive::SetOctalField(header + 124, 12, (uint64_t(1) << 33) - 1);
    EXPECT_EQ(std::string(header + 124, 12), std::string("77777777777\0", 12));
}
} // namespace TarArchiveWriterTestFile
