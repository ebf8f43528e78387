/*
 * Drives the archive readers over damaged input and checks what each one yields.
 * CorruptedArchivesTable builds one bundle folder per case, holding a damaged archive and ok.log.
 * It walks the folder with DirectorySourceReader through WalkUntilDamage and compares the files,
 * their bytes and their cut flags with the table. It then compares the log's error and warning
 * records and the new console lines, with ${ROOT} resolved by WithRoot. Walked's equality lets a
 * cut file match by prefix and "*" match any bytes. The second test reads a tar directly through
 * ArchiveSourceReader and interrupts the run while the second member is being read.
 */
#include "sbimporter/ArchiveSourceReader.h"

#include <gtest/gtest.h>

#include "common/streams/BufferedRead.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/DirectorySourceReader.h"
#include "tests/sbimporter/SourceTestSupport.h"
#include "tests/support/CompressedData.h"
#include "tests/support/RunEnded.h"
#include "tests/support/TarBuilder.h"

namespace ArchiveSourceReaderTestFile
{

using namespace sourcetest;
using namespace testsupport;

namespace
{
// A file and its bytes; `cut` when reading it failed or its data ended early
// at damage: then the bytes that arrived are a prefix of the expected ones
// (or the expected ones of them).
// Expected bytes "*" stand for any (damaged data decodes to what it may).
struct Walked
{
    // Path relative to the bundle folder; for an archive member it is the archive's name and then
    // the member's path, e.g. "x.tgz/x.tar/m1.log".
    std::string name;
    std::string bytes;
    // Set when a read threw or the file reported EndedAtDamage; both sides must agree on it for a
    // match.
    bool cut = false;
    bool operator==(const Walked& o) const
    {
        // A different name or cut flag never matches, even when the bytes are "*".
        if (name != o.name || cut != o.cut)
            return false;
        // The wildcard is checked on both sides, so the comparison gives the same result whichever
        // operand comes from the table.
        if (bytes == "*" || o.bytes == "*")
            return true;
        if (!cut)
            return bytes == o.bytes;
        // For cut files only the common prefix is compared: the expected 120,000 bytes of text
        // match the 60,000 bytes that arrived if those equal its first 60,000.
        const size_t shorter = std::min(bytes.size(), o.bytes.size());
        return bytes.compare(0, shorter, o.bytes, 0, shorter) == 0;
    }
};

std::ostream& operator<<(std::ostream& out, const Walked& w)
{
    // Prints the size instead of the bytes, so a failure message stays short even for 60,000-byte
    // members.
    return out << "{" << w.name << ", " << w.bytes.size() << " bytes" << (w.cut ? ", cut" : "") << "}";
}

// Every file of the reader with the bytes its stream gives up to its end or
// up to a failure, and whether its data ended early.
std::vector<Walked> WalkUntilDamage(SourceReaderInterface& reader, const fs::path& root)
{
    std::vector<Walked> files;
    while (SourceReaderInterface::FileInterface* file = reader.NextFile())
    {
        // Each name starts with root and a separator; cutting root's length plus one leaves the
        // relative name.
        files.push_back({file->GetName().string().substr(root.string().size() + 1), "", false});
        std::istream* in = file->OpenBinaryStream();
                // A file that gives no stream stays in the list with no bytes and is not cut,
                // because the EndedAtDamage check below is skipped for it.
                if (!in)
            continue;
        char buffer[4096];
        try
        {
            // ReadBuffered returns the count it read; zero ends the loop at the stream's end.
            while (std::streamsize got = misc::ReadBuffered(*in, buffer, sizeof buffer))
                files.back().bytes.append(buffer, static_cast<size_t>(got));
        }
        catch (const std::exception&)
        {
            // A throw means the data broke off; the bytes appended before it stay in the record.
            files.back().cut = true;
        }
        // A stream can also end quietly at damage without throwing; the file reports that through
        // EndedAtDamage.
        files.back().cut = files.back().cut || file->EndedAtDamage();
    }
    return files;
}

// ${ROOT} in the text becomes the bundle's folder.
std::string WithRoot(std::string text, const fs::path& root)
{
    // Only the first "${ROOT}" is replaced, and 7 is its length; each text in the tables holds at
    // most one.
    const size_t at = text.find("${ROOT}");
    if (at != std::string::npos)
        text.replace(at, 7, root.string());
    return text;
}

// Log records are wide strings; they are converted to UTF-8 to compare with the table's narrow
// strings.
std::vector<std::string> Utf8(const std::vector<std::wstring>& texts)
{
    std::vector<std::string> out;
    for (const std::wstring& t : texts)
        out.push_back(misc::WideToUtf8(t));
    return out;
}
} // namespace

class ArchiveSourceReaderTest : public ::testing::Test
{
protected:
    // Each case writes its own subfolder b0, b1, ... here.
    TempFolder _dir{"tw-corrupt"};
    // The log is cleared for each case, but console lines accumulate, so each case counts from a
    // baseline.
    LogCapture _log;
    ConsoleCapture _console;
};

// Every way an archive in a bundle can be broken: what comes out of it (the
// members before the damage, or the members but the refused one), the one
// record that says why, and the rest of the bundle after it.
TEST_F(ArchiveSourceReaderTest, CorruptedArchivesTable)
{
    const std::string text = TextOfSize(120000, 5);
    const std::string gz = GzipBytes(text, "app.log");
    std::string gzBadCrc = gz;
    // A gzip member ends with its CRC-32 and then a 4-byte length, so size-6 falls inside the CRC:
    // the data inflates in full, but the check fails ("incorrect data check").
    gzBadCrc[gzBadCrc.size() - 6] ^= 0x55;
    std::string gzBadBlock = GzipBytes("x\n");
    // With no name in the header, offset 10 is the first deflate byte; 0xFF sets its block type
    // bits to 3, a type deflate reserves, hence "invalid block type".
    gzBadBlock[10] = static_cast<char>(0xFF);
    const std::string bz = Bzip2Bytes(text);
    std::string bzBadBlock = bz;
    // A bit flipped mid-stream corrupts a block; what decodes before the integrity check fails is
    // unpredictable, so the table expects "*".
    bzBadBlock[bz.size() / 2] ^= 0x10;
    // A one-member tar (a.log holding "a\n") used as the intact part before damage.
    const std::string goodMember = TarMember({"a.log", "a\n"});
    // A tar of three members of 60,000 bytes, gzipped, and bzipped in two
    // streams split inside the third member (as parallel compressors write).
    std::string members;
    // The second letter of each name seeds a different text.
    for (const char* name : {"m1.log", "m2.log", "m3.log"})
        members += TarMember({name, TextOfSize(60000, static_cast<uint32_t>(name[1]))});
    const std::string tgz = GzipBytes(members + TarEnd());
    // Each member takes a 512-byte header plus its data padded to 512: 60,000 rounds up to 118
    // blocks, which is 60,416 bytes. Two members then take 2 × 60,928 = 121,856 bytes, so adding
    // m3's header and 20,000 puts the split 20,000 bytes into m3.log's data. The first stream
    // alone therefore holds m3's first 20,000 bytes, which is the prefix the table expects when
    // the second stream is cut.
    const size_t split = 2 * (512 + 60416) + 512 + 20000;
    const std::string tbz = Bzip2Bytes(members.substr(0, split)) + Bzip2Bytes(members.substr(split) + TarEnd());
    // Data of member i after its header; for example, member(1) starts at 60,928 + 512 = 61,440.
    auto member = [&](int i) { return members.substr(static_cast<size_t>(i) * (512 + 60416) + 512, 60000); };
    const std::string eof = "Unexpected end of file: file data is corrupted";
    std::string badHeader = TarHeader({"b.log", "b\n"});
    // Changing the name's first byte (b.log to c.log) leaves the stored header checksum stale.
    badHeader[0] = 'c';
    // A long-name record (type 'L') of 70,000 bytes, over the 65,536 the warning names: the member
    // it names, cut.log, is skipped and next.log is still read.
    const TarEntry longName{"././@LongLink", std::string(70000, 'n'), 'L'};

    struct Case
    {
        const char* what;
        const char* archive; // its name in the bundle
        std::string bytes;
        std::vector<Walked> files; // before ok.log, which always follows
        // Compared after the quoted-name prefix is stripped, or with "Error: " added when a record
        // has no such prefix.
        std::vector<std::string> errors;
        std::vector<std::string> warnings;
        // Console lines other than the per-archive damage lines, which are checked separately
        // against the records.
        std::vector<std::string> console;
    };
    // When the archive's first bytes fail, nothing comes out of it, and the same text is both an
    // error record and a console line.
    const std::string notGzip = "Error: Failed to read data from \"${ROOT}/x.gz\": Error when decompressing data from "
                                "archive file. Zlib error code (-3): unknown compression method";
    const std::string notTar = "Error: Failed to read data from \"${ROOT}/x.tar\": Corrupted data in tar archive: "
                               "header checksum does not match.";
    // The first three cases have bytes that match no format, so they are read as plain files under
    // their own names. A gzip with a second member cut yields one file holding both members' text.
    // In the data-cut tar, 2 of b.log's 5 bytes arrive.
    const Case cases[] = {
        // Named as an archive, read by the bytes.
        {"gzip: not gzip", "x.gz", "not gzip data\n", {{"x.gz", "not gzip data\n"}}, {}, {}, {}},
        {"bzip2: not bzip2", "x.bz2", "not bzip2 data\n", {{"x.bz2", "not bzip2 data\n"}}, {}, {}, {}},
        {"tar: not tar", "x.tar", std::string(1024, 'x'), {{"x.tar", std::string(1024, 'x')}}, {}, {}, {}},
        {"gzip: bad header", "x.gz", std::string("\x1F\x8Bxxxxxxxxxxxx", 14), {}, {notGzip}, {}, {notGzip}},
        {"gzip: truncated", "x.gz", gz.substr(0, gz.size() / 2), {{"x.gz/app.log", text, true}},
         {"Corrupted gzip archive. Error: Unexpected end of file: file data is corrupted"}, {}, {}},
        {"gzip: header only", "x.gz", gz.substr(0, 20), {},
         {"Corrupted gzip archive. Error: Unexpected end of file: file data is corrupted"}, {}, {}},
        {"gzip: bad CRC", "x.gz", gzBadCrc, {{"x.gz/app.log", text, true}},
         {"Corrupted gzip archive. Error: Error when decompressing data from archive file. Zlib error code (-3): "
          "incorrect data check"},
         {}, {}},
        {"gzip: bad block", "x.gz", gzBadBlock, {},
         {"Corrupted gzip archive. Error: Error when decompressing data from archive file. Zlib error code (-3): "
          "invalid block type"},
         {}, {}},
        {"gzip: second member cut", "x.gz", gz + GzipBytes("more\n").substr(0, 14),
         {{"x.gz/app.log", text + "more\n", true}},
         {"Corrupted gzip archive. Error: Unexpected end of file: file data is corrupted"}, {}, {}},
        {"bzip2: bad start", "x.bz2", "BZh9 not bzip2 data\n", {},
         {"Corrupted bzip archive. Error: Error while decompressing data from bzip2 archive file. Bzlib error code "
          "(-4): Data integrity error was detected in the compressed stream."},
         {}, {}},
        {"bzip2: bad block", "x.bz2", bzBadBlock, {{"x.bz2/x", "*", true}},
         {"Corrupted bzip archive. Error: Error while decompressing data from bzip2 archive file. Bzlib error code "
          "(-4): Data integrity error was detected in the compressed stream."},
         {}, {}},
        {"bzip2: truncated", "x.bz2", bz.substr(0, bz.size() - 30), {},
         {"Corrupted bzip archive. Error: Unexpected end of file: file data is corrupted"}, {}, {}},
        {"tar: first header bad", "x.tar", badHeader + TarEnd(), {}, {notTar}, {}, {notTar}},
        {"tar: later header bad", "x.tar", goodMember + badHeader + "b\n" + TarEnd(), {{"x.tar/a.log", "a\n"}},
         {"Corrupted tar archive. Error: Corrupted data in tar archive: header checksum does not match."}, {}, {}},
        {"tar: truncated header", "x.tar", goodMember + TarHeader({"b.log", "b\n"}).substr(0, 100),
         {{"x.tar/a.log", "a\n"}},
         {"Corrupted tar archive. Error: Failed to read header of next file in tar archive."}, {}, {}},
        {"tar: no end block", "x.tar", goodMember, {{"x.tar/a.log", "a\n"}},
         {"Corrupted tar archive. Error: Failed to read header of next file in tar archive."}, {}, {}},
        {"tar: data cut", "x.tar", goodMember + TarHeader({"b.log", "bbbbb"}) + "bb",
         {{"x.tar/a.log", "a\n"}, {"x.tar/b.log", "bb", true}},
         {"Corrupted tar archive. Error: " + eof + ". \"b.log\" in tar archive breaks off "
          "after 2 of its 5 bytes."},
         {}, {}},
        {"tar in gzip: cut in the third member", "x.tgz", tgz.substr(0, tgz.size() * 5 / 6),
         {{"x.tgz/x.tar/m1.log", member(0)}, {"x.tgz/x.tar/m2.log", member(1)}, {"x.tgz/x.tar/m3.log", member(2), true}},
         {"Corrupted gzip archive. Error: " + eof}, {}, {}},
        {"tar in bzip2: second stream cut", "x.tar.bz2", tbz.substr(0, tbz.size() - 40),
         {{"x.tar.bz2/x.tar/m1.log", member(0)},
          {"x.tar.bz2/x.tar/m2.log", member(1)},
          {"x.tar.bz2/x.tar/m3.log", member(2).substr(0, 20000), true}},
         {"Corrupted bzip archive. Error: " + eof}, {}, {}},
        {"tar: long name over 64 KiB", "x.tar",
         TarMember(longName) + TarMember({"cut.log", "c\n"}) + TarMember({"next.log", "n\n"}) + TarEnd(),
         {{"x.tar/next.log", "n\n"}}, {},
         {"Skipping member \"cut.log\" of \"${ROOT}/x.tar\": its long name record of 70000 bytes is over 65536 bytes."},
         {}},
        {"tar in gzip: bad header", "x.tgz", GzipBytes(goodMember + badHeader + TarEnd()), {{"x.tgz/x.tar/a.log", "a\n"}},
         {"Corrupted tar archive. Error: Corrupted data in tar archive: header checksum does not match."}, {}, {}},
        {"tar in bzip2: truncated", "x.tar.bz2", Bzip2Bytes(goodMember), {{"x.tar.bz2/x.tar/a.log", "a\n"}},
         {"Corrupted tar archive. Error: Failed to read header of next file in tar archive."}, {}, {}},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Clearing keeps each case's records apart; the console keeps its lines, hence
        // consoleBefore.
        _log.Clear();
        const fs::path root = _dir.Path() / ("b" + std::to_string(n++));
        WriteFile(root / c.archive, c.bytes);
        // ok.log shows that the reader carries on past the damaged archive; the expected list
        // always ends with it.
        WriteFile(root / "ok.log", "ok\n");
        const size_t consoleBefore = _console.Lines().size();

        DirectorySourceReader reader(root);
        std::vector<Walked> expected = c.files;
        expected.push_back({"ok.log", "ok\n"});
        // One comparison covers names, bytes and cut flags, printed through operator<< on failure.
        EXPECT_EQ(WalkUntilDamage(reader, root), expected);

        auto rooted = [&](const std::vector<std::string>& texts) {
            std::vector<std::string> out;
            for (const std::string& t : texts)
                out.push_back(WithRoot(t, root));
            return out;
        };
        // Each record names what it concerns; what follows the name is the table's.
        std::vector<std::string> errors;
        for (const std::string& error : Utf8(_log.Texts(Logger::error)))
        {
            // A record that opens with a quoted name, e.g. "\"…/x.gz\": Corrupted gzip archive.
            // …", keeps only the text after the "\": " separator.
            const size_t named = error.rfind("\"", 0) == 0 ? error.find("\": ") : std::string::npos;
            // A record without a quoted-name prefix must be a "Failed to read data from" one.
            EXPECT_TRUE(named != std::string::npos || error.rfind("Failed to read data from \"", 0) == 0) << error;
            // Unnamed records get "Error: " in front, as they appear on the console and in notGzip
            // and notTar.
            errors.push_back(named == std::string::npos ? "Error: " + error : error.substr(named + 3));
        }
        EXPECT_EQ(errors, rooted(c.errors));
        EXPECT_EQ(Utf8(_log.Texts(Logger::warng)), rooted(c.warnings));
        // Each damage record also reaches the console once, after the archive's name.
        std::vector<std::string> console, damage;
        const std::vector<std::string> lines = _console.Lines();
        for (size_t i = consoleBefore; i < lines.size(); ++i)
        {
            const std::string& line = lines[i];
            // Damage lines contain "\": Corrupted " but do not start with the failed-read prefix;
            // notTar contains it too, but it counts as an ordinary console line.
            const bool shownDamage =
                line.rfind("Error: Failed to read data from ", 0) != 0 && line.find("\": Corrupted ") != std::string::npos;
            (shownDamage ? damage : console).push_back(line);
        }
        EXPECT_EQ(console, rooted(c.console));
        std::vector<std::string> records;
        for (const std::string& error : Utf8(_log.Texts(Logger::error)))
            if (error.rfind("\"", 0) == 0 && error.find("\": Corrupted ") != std::string::npos)
                records.push_back(error);
        // Unequal counts end the test, so the index loop below never runs past either list.
        ASSERT_EQ(damage.size(), records.size());
        for (size_t i = 0; i < damage.size(); ++i)
        {
            // Each damage line must begin with the archive's full path inside this case's folder.
            EXPECT_EQ(damage[i].rfind("Error: \"" + root.string() + "/" + c.archive, 0), 0u) << damage[i];
            // The console shows the record itself after "Error: ".
            EXPECT_EQ(damage[i], "Error: " + records[i]);
        }
    }
}

// The run ended while an archive was read, and a stream that does not throw
// turned the interruption into a failure of its reads: the archive is not
// blamed (no record, no console line), the interruption leaves the reader,
// still pending.
TEST_F(ArchiveSourceReaderTest, AnInterruptionAStreamSwallowedIsNoDamage)
{
    // Two one-line members and the end blocks; the streambuf serves them normally until it is
    // armed.
    InterruptingStreambuf bytes(TarMember({"a.log", "a\n"}) + TarMember({"b.log", "b\n"}) + TarEnd());
    std::istream in(&bytes); // no exceptions: a failure of its reads is set as badbit
    RunAllowances allowances;
    // The file's allowance is sized to the tar's whole byte count.
    FileNestedAllowance file("x.tar", bytes.Data().size());
    ArchiveSourceReader reader(FormatOf("tar"), "x.tar", boost::posix_time::ptime(), in,
                               ArchiveContext(allowances, nullptr, file));
    // The first member is read before arming, so the interruption falls on the read of the next
    // header.
    ASSERT_NE(reader.NextOwnFile(), nullptr);
    const size_t consoleBefore = _console.Lines().size();
    // Arming makes the streambuf's later reads act on the ended run.
    bytes.armed = true;
    // Runs the read after the run end and reports whether it was interrupted and whether the end
    // request is still pending.
    const RunEndOutcome outcome = RunAfterRunEnd([&] { reader.NextOwnFile(); });
    EXPECT_TRUE(outcome.interrupted) << outcome.failure;
    EXPECT_TRUE(outcome.requestPending);
    // The archive is not blamed: no error record and no new console line.
    EXPECT_TRUE(_log.Texts(Logger::error).empty());
    EXPECT_EQ(_console.Lines().size(), consoleBefore);
}
} // namespace ArchiveSourceReaderTestFile
