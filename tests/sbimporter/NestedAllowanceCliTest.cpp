// Black-box tests of the nested allowance through the built program: a file
// on disk may make its nested compressed layers (those inside another
// compressed layer) deliver 65,536 bytes per byte of its size, each entry
// cut from their text counted as at least 32. So a layer compressed once
// inside a compressed file, of any format, arrives whole, while a file of a
// few hundred bytes never makes more than 2,048 events per byte, whatever
// ends its entries and whatever its outer layer holds besides. Every file is
// made at test time.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ArchivesInMemory.h"
#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/ScriptedCases.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"

namespace NestedAllowanceCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// A log of 6,000 lines of about 9,800 bytes (59 MB) that bzip2 packs about
// 2,200 times, gzip about 360 times: compressed once inside a compressed
// file, in three formats.
const char* const kMakeSound = R"PY(
text = "".join("2024-05-06 07:08:%02d INFO worker %04d %s\n" % (i % 60, i % 1000, "abcdefghij" * 980)
               for i in range(6000)).encode()
put("logbz2-in-tgz", "r.tgz", gz(tar_of([("r.log.bz2", bz2.compress(text, 9))])))
put("bzip2-entry-in-zipgz", "r.zip.gz", gz(zip_of([("r.log", text)], zipfile.ZIP_BZIP2)))
put("loggz-in-tgz", "r.tgz", gz(tar_of([("r.log.gz", gz(text))])))
)PY";

// Files of about 80 bytes to 1 KB whose nested layers hold a million short
// entries, ended by each byte that can end an entry, in UTF-8 and UTF-16,
// and under each kind of layer (gzip, bzip2, a deflated or bzip2 zip entry,
// a gzip in a stored one); one whose outer gzip holds a one-line member, zero
// padding and then the entries (padding that the outer layer delivers for
// nothing); and 64 MiB of one character that the section's event marker
// makes an entry each.
const char* const kMakeShortEntries = R"PY(
many = 1000000
le = codecs.BOM_UTF16_LE
cases = [
    ("lf", "x.log.gz.gz", gz(gz(b"ab\n" * many))),
    ("cr", "x.log.gz.gz", gz(gz(b"ab\r" * many))),
    ("ff", "x.log.gz.gz", gz(gz(b"ab\f" * many))),
    ("crlf", "x.log.gz.gz", gz(gz(b"ab\r\n" * many))),
    ("nel", "x.log.gz.gz", gz(gz("ab\u0085".encode() * many))),
    ("line-separator", "x.log.gz.gz", gz(gz("ab\u2028".encode() * many))),
    ("utf16-lf", "x.log.gz.gz", gz(gz(le + "ab\n".encode("utf-16-le") * many))),
    ("utf16-cr", "x.log.gz.gz", gz(gz(le + "ab\r".encode("utf-16-le") * many))),
    ("utf16-paragraph-separator", "x.log.gz.gz", gz(gz(le + "ab\u2029".encode("utf-16-le") * many))),
    ("in-bzip2", "x.log.gz.bz2", bz2.compress(gz(b"ab\n" * many), 9)),
    ("zip-entry", "x.zip.gz", gz(zip_of([("x.log", b"ab\n" * many)], zipfile.ZIP_DEFLATED))),
    ("bzip2-zip-entry", "x.zip.gz", gz(zip_of([("x.log", b"ab\n" * many)], zipfile.ZIP_BZIP2))),
    ("gzip-in-stored-entry", "x.zip.gz", gz(zip_of([("x.log.gz", gz(b"ab\n" * many))], zipfile.ZIP_STORED))),
    ("padding", "x.log.gz.gz", gz(gz(b"first line\n") + bytes(many // 4) + gz(b"ab\n" * (2 * many)))),
]
mib64 = 64 << 20
marked = [
    ("marker-a", "x.log.gz.gz", gz(gz(b"a" * mib64)), "a"),
    ("marker-bracket", "x.log.gz.gz", gz(gz(b"[" * mib64)), "\\["),
    ("marker-a-zip-entry", "x.zip.gz", gz(zip_of([("x.log", b"a" * mib64)], zipfile.ZIP_DEFLATED)), "a"),
]
with open("cases.txt", "w") as f:
    for name, file, data, marker in [c + ("",) for c in cases] + marked:
        put(name, file, data)
        f.write("%s\t%s\n%s\t%s\n" % (name, file, name, marker))
)PY";

// Takes every file and leaves every entry out, so that a run of a million
// entries costs no sending: the run's end counts them.
const char* const kCountingManifest = R"INI([filelog|all]
directory=**
include=*
parser=auto
blacklist=text != "none"
)INI";
// The same, with entries starting at each match of an event marker.
std::string CountingManifest(const std::string& marker)
{
    return marker.empty() ? kCountingManifest : std::string(kCountingManifest) + "event_marker=" + marker + "\n";
}

class NestedAllowanceCliTest : public ScriptedCases
{
protected:
    NestedAllowanceCliTest() : ScriptedCases("tw-nested-allowance") {}

    // A run of the source with the counting manifest: its console, and
    // the entries it made (all left out by the filter).
    std::pair<std::string, uint64_t> CountEntries(const fs::path& source, const std::string& name,
                                                  const std::string& marker = std::string())
    {
        const std::string manifest = _t.File("counting.ini");
        WriteFile(manifest, CountingManifest(marker));
        std::vector<std::string> args = LoopbackRunArgs(source.string(), _server.Port(), LogPath(name));
        args.push_back("--manifest");
        args.push_back(manifest);
        ImporterProcess process(args);
        EXPECT_TRUE(process.Wait()) << process.Output();
        EXPECT_EQ(process.ExitCode(), 0) << process.Output();
        const std::vector<std::string> left = LinesWith(process.Output(), "Entries left out by filters: ");
        uint64_t entries = 0;
        if (!left.empty())
            entries = std::stoull(left[0].substr(left[0].find(": ") + 2));
        return {process.Output(), entries};
    }
};

// The number that follows `lead` in the line; 0 without one.
uint64_t NumberAfter(const std::string& line, const std::string& lead)
{
    const size_t at = line.find(lead);
    if (at == std::string::npos)
        return 0;
    const std::string rest = line.substr(at + lead.size());
    const size_t digits = rest.find_first_not_of("0123456789");
    return digits == 0 ? 0 : std::stoull(rest.substr(0, digits));
}

std::string RepetitiveLine(int i)
{
    char head[64];
    std::snprintf(head, sizeof(head), "2024-05-06 07:08:%02d INFO worker %04d ", i % 60, i % 1000);
    std::string line = head;
    for (int k = 0; k < 980; ++k)
        line += "abcdefghij";
    return line;
}

// A layer compressed once inside a compressed file is read whole, whatever
// its format and however well it packs (a bzip2 log packs past deflate's
// greatest ratio).
TEST_F(NestedAllowanceCliTest, ALayerCompressedOnceInsideAFileArrivesWhole)
{
    ASSERT_TRUE(MakeCases((std::string(kArchivesInMemory) + kMakeSound).c_str()));
    std::vector<std::string> text;
    for (int i = 0; i < 6000; ++i)
        text.push_back(RepetitiveLine(i));
    struct Case
    {
        const char* folder;
        const char* source;
    };
    const Case cases[] = {
        {"logbz2-in-tgz", "r.tgz"},
        {"bzip2-entry-in-zipgz", "r.zip.gz"},
        {"loggz-in-tgz", "r.tgz"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder);
        const ImporterRun run = Import(_t.Path() / c.folder, c.folder);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        ASSERT_EQ(run.arrived.size(), 1u) << run.output;
        EXPECT_EQ(run.arrived.begin()->first, "r.log");
        const std::vector<std::string>& arrived = run.arrived.begin()->second;
        EXPECT_EQ(arrived.size(), text.size());
        EXPECT_TRUE(arrived == text);
        ExpectDamageSaidOnce(run.output, "");
    }
}

// A million entries of two characters under two layers, or an entry for each
// character where the marker matches any byte, whatever ends them:
// the file makes at most 2,048 entries per byte on disk, and the
// allowance's end is said once, naming the file and a figure past the
// allowance, without calling it corrupted.
TEST_F(NestedAllowanceCliTest, ShortEntriesMakeAtMost2048EntriesPerByteOnDisk)
{
    ASSERT_TRUE(MakeCases((std::string(kArchivesInMemory) + kMakeShortEntries).c_str()));
    const std::map<std::string, std::vector<std::string>> listed = LinesByName(_t.Path() / "cases.txt");
    ASSERT_EQ(listed.size(), 17u);
    for (const auto& c : listed)
    {
        SCOPED_TRACE(c.first);
        const fs::path file = _t.Path() / c.first / c.second.at(0);
        const uint64_t size = fs::file_size(file);
        EXPECT_LE(size, 2048u);
        const std::string marker = c.second.size() > 1 ? c.second[1] : std::string();
        const std::pair<std::string, uint64_t> run = CountEntries(file.parent_path(), c.first, marker);
        const std::string& output = run.first;
        EXPECT_LE(run.second, 2048 * size) << output;
        // Most of the allowance is used: the file is not cut far short of it.
        EXPECT_GE(run.second, 1024 * size) << output;
        ExpectDamageSaidOnce(output, "\"" + file.string());
        const std::vector<std::string> errors = LinesWith(output, "Error: ");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find("Its nested compressed layers expand more than the file allows: "),
                  std::string::npos)
            << errors[0];
        EXPECT_NE(errors[0].find(" for each of its " + std::to_string(size) + " bytes on disk."), std::string::npos)
            << errors[0];
        // The figure said is the one the allowance was passed with, entry
        // charges included: past the allowance it names.
        const uint64_t counted = NumberAfter(errors[0], "more than the file allows: ");
        const uint64_t perByte = NumberAfter(errors[0], ", past ");
        const uint64_t onDisk = NumberAfter(errors[0], " for each of its ");
        EXPECT_EQ(onDisk, size) << errors[0];
        EXPECT_GT(counted, perByte * onDisk) << errors[0];
        EXPECT_EQ(errors[0].find("Corrupted"), std::string::npos) << errors[0];
        std::printf("%s: %llu bytes, %llu entries\n", c.first.c_str(), static_cast<unsigned long long>(size),
                    static_cast<unsigned long long>(run.second));
    }
}
} // namespace
} // namespace NestedAllowanceCliTestFile
