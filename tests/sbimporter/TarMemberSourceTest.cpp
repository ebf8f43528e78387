/*
 * Checks how a tar archive is walked as a source of files. Only regular members are handed out,
 * named below the archive. A member with time 0 takes the archive's time. A tar inside a tar is
 * walked depth first. Members the reader refuses are skipped with one warning each. A member's
 * text stream decodes its bytes and seeks from the member's own start. WalkArchive writes the
 * built bytes to b.tar, stamps the file with kArchiveTime and walks it, so every case is checked
 * against the same archive path and time.
 */
#include "sbimporter/TarMemberSource.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/utils/TextUtils.h"
#include "sbimporter/DirectorySourceReader.h"
#include "tests/sbimporter/SourceTestSupport.h"
#include "tests/support/TarBuilder.h"

namespace TarMemberSourceTestFile
{

using namespace sourcetest;
using namespace testsupport;
namespace pt = boost::posix_time;

namespace
{
// Must equal the time SetTime gives b.tar in WalkArchive, since members stored with time 0 are
// expected to carry it.
const pt::ptime kArchiveTime = pt::from_time_t(1500000000);
// Members built without setting mtime, and the file the shell test touches, are expected to carry
// this time.
const pt::ptime kFileTime = pt::from_time_t(1600000000);
} // namespace

class TarMemberSourceTest : public ::testing::Test
{
protected:
    // A tar archive of these members as the source.
    std::vector<WalkedFile> WalkArchive(const std::string& archive)
    {
        // Every call overwrites the same b.tar, which is why the long-name warning below names
        // _dir/b.tar.
        const fs::path path = _dir.Path() / "b.tar";
        WriteFile(path, archive);
        SetTime(path, 1500000000);
        ArchiveSourceReader reader(FormatOf("tar"), path);
        return WalkFiles(reader, path);
    }

    TempFolder _dir{"tw-tar"};
    LogCapture _log;
    ConsoleCapture _console;
};

// Only regular members are handed out, named below the archive as stored.
TEST_F(TarMemberSourceTest, MembersOfGnuTar)
{
    const fs::path src = _dir.Path() / "src";
    // The shell adds a hard link, a symlink, an empty file and a fifo beside logs/a.log, yet only
    // a.log arrives from b.tar; the empty file is reported on the console instead. dot.tar checks
    // that a stored "./" prefix is kept in the name.
    ASSERT_TRUE(Shell(src, "mkdir logs ../b && printf \"a\\n\" > logs/a.log && ln logs/a.log logs/h.log && "
                           "ln -s logs/a.log latest.log && : > empty.log && mkfifo pipe && "
                           "touch -d @1600000000 logs/a.log && "
                           "tar --no-recursion -cf ../b/b.tar logs logs/a.log logs/h.log latest.log empty.log pipe && "
                           "tar -cf ../b/dot.tar ./logs/a.log"));
    const fs::path root = _dir.Path() / "b";
    DirectorySourceReader reader(root);
    // The last field grows by one per archive layer: 2 for members of b.tar, 3 for members of
    // inner.tar inside it.
    EXPECT_EQ(WalkFiles(reader, root), (std::vector<WalkedFile>{{"dot.tar/./logs/a.log", "a\n", kFileTime, 2},
                                                                {"b.tar/logs/a.log", "a\n", kFileTime, 2}}));
    EXPECT_EQ(_console.Lines(),
              std::vector<std::string>{"Skipping zero-length file \"" + (root / "b.tar/empty.log").string() + "\"."});
    EXPECT_TRUE(_log.Texts(Logger::warng).empty());
}

TEST_F(TarMemberSourceTest, MembersTable)
{
    TarEntry epoch{"epoch.log", "e\n"};
    epoch.mtime = 0;
    TarEntry one{"one.log", "o\n"};
    one.mtime = 1;
    const std::string inner = TarMember({"in1.log", "i1\n"}) + TarMember({"in2.log", "i2\n"}) + TarEnd();
    TarEntry innerTar{"inner.tar", inner};
    innerTar.mtime = 0; // the nested archive's members get b.tar's time through it

    struct Case
    {
        const char* what;
        std::string archive;
        std::vector<WalkedFile> files;
    };
    const Case cases[] = {
        {"times", TarMember(epoch) + TarMember(one) + TarEnd(),
         {{"epoch.log", "e\n", kArchiveTime, 2}, {"one.log", "o\n", pt::from_time_t(1), 2}}},
        {"tar in tar, depth first", TarMember({"first.log", "f\n"}) + TarMember(innerTar) + TarMember({"after.log", "a\n"}) + TarEnd(),
         {{"first.log", "f\n", kFileTime, 2},
          {"inner.tar/in1.log", "i1\n", kFileTime, 3},
          {"inner.tar/in2.log", "i2\n", kFileTime, 3},
          {"after.log", "a\n", kFileTime, 2}}},
        {"empty archive", TarEnd(), {}},
        {"absolute member", TarMember({"/var/log/x.log", "x\n"}) + TarEnd(), {{"var/log/x.log", "x\n", kFileTime, 2}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WalkArchive(c.archive), c.files) << c.what;
}

// Members the archive refuses are skipped with a record naming them; the
// walk goes on with the next member.
TEST_F(TarMemberSourceTest, RefusedMembersAreLogged)
{
    const fs::path src = _dir.Path() / "src";
    // truncate leaves a 1 MiB hole before "x\n", and --sparse stores sparse.log as a sparse member
    // in both GNU and POSIX formats; a.log must still arrive alone.
    ASSERT_TRUE(Shell(src, "truncate -s 1M sparse.log && printf \"x\\n\" >> sparse.log && printf \"a\\n\" > a.log && "
                           "tar --format=gnu --sparse -cf ../gnu.tar sparse.log a.log && "
                           "tar --format=posix --sparse -cf ../posix.tar sparse.log a.log"));
    for (const char* name : {"gnu.tar", "posix.tar"})
    {
        // Cleared per archive so each format is held to exactly one sparse warning.
        _log.Clear();
        const fs::path path = _dir.Path() / name;
        ArchiveSourceReader reader(FormatOf("tar"), path);
        std::vector<WalkedFile> files = WalkFiles(reader, path);
        ASSERT_EQ(files.size(), 1u) << name;
        EXPECT_EQ(files[0].name, "a.log");
        const std::vector<std::wstring> warnings = _log.Texts(Logger::warng);
        ASSERT_EQ(warnings.size(), 1u) << name;
        EXPECT_NE(warnings[0].find(L"\" of \"" + path.wstring() + L"\": it is a sparse file."), std::wstring::npos)
            << misc::WideToUtf8(warnings[0]);
    }

    // An 'L' long-name record of 70000 bytes exceeds the 65536 limit; the member it names
    // (cut.log) is skipped, and the walk resumes at next.log.
    TarEntry huge{"././@LongLink", std::string(70000, 'n'), 'L'};
    EXPECT_EQ(WalkArchive(TarMember(huge) + TarMember({"cut.log", "c\n"}) + TarMember({"next.log", "n\n"}) + TarEnd()),
              (std::vector<WalkedFile>{{"next.log", "n\n", kFileTime, 2}}));
    EXPECT_TRUE(_log.Has(Logger::warng, L"Skipping member \"cut.log\" of \"" + (_dir.Path() / "b.tar").wstring() +
                                            L"\": its long name record of 70000 bytes is over 65536 bytes."));
}

// A member's text: decoded, answering position queries, from the member's
// start even after a byte stream read part of it (streams share the
// member's position).
TEST_F(TarMemberSourceTest, TextOfAMember)
{
    const fs::path path = _dir.Path() / "t.tar";
    WriteFile(path, TarMember({"a.log", "caf\xC3\xA9\nline 2\n"}) + TarEnd());
    ArchiveSourceReader reader(FormatOf("tar"), path);
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(file, nullptr);
    std::istream* bytes = file->OpenBinaryStream();
    ASSERT_NE(bytes, nullptr);
    char head[3];
    // Three bytes are read through the byte stream first to show that the text stream opened next
    // still starts at the member's start.
    ASSERT_TRUE(bytes->read(head, 3));
    EXPECT_EQ(std::string(head, 3), "caf");

    std::wistream* text = file->OpenTextStream(L"UTF-8");
    ASSERT_NE(text, nullptr);
    std::wstring line;
    std::getline(*text, line);
    EXPECT_EQ(line, L"caf\u00e9");
    // "caf\xC3\xA9\n" is 6 bytes (3, then 2 for the accented letter, then the newline), so the
    // position counts bytes, not the 5 characters read.
    EXPECT_EQ(text->rdbuf()->pubseekoff(0, std::ios_base::cur, std::ios_base::in), std::streampos(6));
    EXPECT_EQ(text->rdbuf()->pubseekpos(0, std::ios_base::in), std::streampos(0));
    std::getline(*text, line);
    EXPECT_EQ(line, L"caf\u00e9");
    std::getline(*text, line);
    EXPECT_EQ(line, L"line 2");
    // Asked twice, the reader stays at its end and keeps returning null.
    EXPECT_EQ(reader.NextFile(), nullptr);
    EXPECT_EQ(reader.NextFile(), nullptr);
}
} // namespace TarMemberSourceTestFile
