// Black-box tests of damaged archives: each kind cut short at several points,
// as the source and inside a folder, a zip and a tgz bundle; a zip whose
// central directory breaks off; a zip whose entries all share one entry's
// data. What arrives is compared with what the system's own tools recover
// from the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"

namespace DamagedArchivesCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// before.log (3 lines), big.log (4,000 lines of 76 characters that compress
// badly, so every cut point lies inside it or after it) and after.log.
const char* const kMakeSources = R"SH(set -e
mkdir -p src ref
printf "before 1\nbefore 2\nbefore 3\n" > src/before.log
awk "BEGIN { srand(7); for (i = 1; i <= 4000; i++) { s = \"\"; for (j = 0; j < 8; j++) s = s sprintf(\"%08x\", int(rand() * 4294967296)); printf \"line %06d %s\n\", i, s } }" > src/big.log
printf "after\n" > src/after.log
)SH";

std::vector<std::string> FileLines(const fs::path& path)
{
    if (!fs::exists(path))
        return {};
    return SplitLines(ReadFile(path));
}

// The complete lines of the file the tools recovered (none when they
// recovered nothing).
size_t CompleteLines(const fs::path& path)
{
    return fs::exists(path) ? CountOf(ReadFile(path), "\n") : 0;
}

} // namespace

class DamagedArchivesCliTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(ImporterProcess::Binary()));
        WriteFile(_t.Path() / "sources.sh", kMakeSources);
        ASSERT_TRUE(Shell(_t.Path(), "bash sources.sh"));
    }

    std::vector<std::string> Args(const std::string& source, const std::string& logdir) const
    {
        return LoopbackRunArgs(source, _server.Port(), logdir);
    }

    TempFolder _t{"tw-damaged"};
    IngestServer _server;
};

// Every line before the damage arrives, once, in order (all the tools
// recover); the line the damage cuts may arrive cut; a member the tools
// cannot reach does not arrive; the console names each damaged archive once;
// the walk goes on with the rest of the bundle.
TEST_F(DamagedArchivesCliTest, TruncatedArchivesOfEveryKindAndNesting)
{
    struct Kind
    {
        const char* name;    // of the damaged archive
        const char* make;    // writes "full" from src/
        const char* recover; // the tools' recovery of "cut" into ref/
        // The console's damage lines, by the archive they name, for a cut
        // inside the data and for a cut of the last 4 bytes (the compressed
        // data under a tar is read on past its end blocks to its end). A
        // tar whose compressed layer is cut is read as though it ended there:
        // the layer says the damage, the tar nothing more.
        std::vector<std::string> damageInside;
        std::vector<std::string> damageAtEnd;
        bool opens; // when cut, the archive still opens
    };
    const std::string gz = "Corrupted gzip archive. Error: ";
    const std::string bz = "Corrupted bzip archive. Error: ";
    const std::string tar = "Corrupted tar archive. Error: ";
    const Kind kinds[] = {
        {"cut.tgz", "tar -czf full -C src before.log big.log after.log",
         "gzip -dc cut 2>/dev/null | tar -xf - -C ref 2>/dev/null || true",
         {"cut.tgz\": " + gz}, {"cut.tgz\": " + gz}, true},
        {"cut.tar.bz2", "tar -I \"bzip2 -1\" -cf full -C src before.log big.log after.log",
         "bzip2 -dc cut 2>/dev/null | tar -xf - -C ref 2>/dev/null || true",
         {"cut.tar.bz2\": " + bz}, {"cut.tar.bz2\": " + bz}, true},
        {"cut.tar", "tar -cf full -C src before.log big.log after.log", "tar -xf cut -C ref 2>/dev/null || true",
         {"cut.tar\": " + tar}, {}, true},
        {"cut.zip", "(cd src && zip -q ../full.zip before.log big.log after.log) && mv full.zip full", "true", {}, {}, false},
        {"big.log.gz", "gzip -c src/big.log > full", "gzip -dc cut > ref/big.log 2>/dev/null || true",
         {"big.log.gz\": " + gz}, {"big.log.gz\": " + gz}, true},
    };
    struct Cut
    {
        const char* name;
        const char* command; // makes "cut" from "full"
        bool atEnd;
    };
    const Cut cuts[] = {
        {"a third in", "head -c $(( $(stat -c %s full) / 3 )) full > cut", false},
        {"two thirds in", "head -c $(( $(stat -c %s full) * 2 / 3 )) full > cut", false},
        {"the last 4 bytes lost", "head -c -4 full > cut", true},
    };
    struct Container
    {
        const char* name;
        const char* wrap;   // puts the archive "$A" (and ok.log) into the source
        const char* source; // empty: the damaged archive itself
    };
    const Container containers[] = {
        {"the source", "true", ""},
        {"in a folder", "mkdir b && mv \"$A\" b/ && printf \"ok\\n\" > b/ok.log", "b"},
        {"in a zip", "mkdir z && mv \"$A\" z/ && printf \"ok\\n\" > z/ok.log && (cd z && zip -q -0 ../outer.zip \"$A\" ok.log)",
         "outer.zip"},
        {"in a tgz", "mkdir z && mv \"$A\" z/ && printf \"ok\\n\" > z/ok.log && tar -czf outer.tgz -C z \"$A\" ok.log",
         "outer.tgz"},
    };
    const char* const members[] = {"before.log", "big.log", "after.log"};
    int n = 0;
    for (const Kind& kind : kinds)
        for (const Cut& cut : cuts)
            for (const Container& container : containers)
            {
                SCOPED_TRACE(std::string(kind.name) + ", " + cut.name + ", " + container.name);
                const fs::path dir = _t.Path() / ("c" + std::to_string(n++));
                const std::string script = std::string("set -e\ncp -r ../src ../ref .\n") + kind.make + "\n" +
                                           cut.command + "\n" + kind.recover + "\nA=" + kind.name + "\nmv cut \"$A\"\n" +
                                           container.wrap + "\n";
                WriteFile(dir / "make.sh", script);
                ASSERT_TRUE(Shell(dir, "bash make.sh"));
                const fs::path source = dir / (*container.source ? container.source : kind.name);

                const size_t before = _server.Events().size();
                ImporterProcess run(Args(source.string(), (dir / "log").string()));
                ASSERT_TRUE(run.Wait());
                const std::string output = run.Output();
                std::map<std::string, std::vector<std::string>> arrived = EventsByFileName(_server.Events(), before);

                for (const char* member : members)
                {
                    SCOPED_TRACE(member);
                    const std::vector<std::string> whole = FileLines(dir / "src" / member);
                    const std::vector<std::string>& got = arrived[member];
                    const size_t recovered = CompleteLines(dir / "ref" / member);
                    // A member the tools do not reach does not arrive.
                    if (!fs::exists(dir / "ref" / member))
                    {
                        EXPECT_TRUE(got.empty()) << output;
                    }
                    // Every line the tools recover arrives (a few more may: the
                    // tools drop a tar's last partial record), each once and in
                    // order; the last, the line the damage cuts, may be cut.
                    EXPECT_GE(got.size(), recovered) << output;
                    for (size_t i = 0; i < got.size() && i < whole.size(); ++i)
                    {
                        if (i + 1 == got.size() && i >= recovered)
                        {
                            EXPECT_EQ(whole[i].compare(0, got[i].size(), got[i]), 0) << got[i];
                        }
                        else
                        {
                            EXPECT_EQ(got[i], whole[i]) << i;
                        }
                    }
                }
                if (*container.source)
                {
                    EXPECT_EQ(arrived["ok.log"], std::vector<std::string>{"ok"}) << output;
                }

                std::vector<std::string> damage = cut.atEnd ? kind.damageAtEnd : kind.damageInside;
                std::vector<std::string> shown = LinesWith(output, " archive. Error: ");
                EXPECT_EQ(shown.size(), damage.size()) << output;
                for (size_t i = 0; i < damage.size() && i < shown.size(); ++i)
                {
                    EXPECT_EQ(shown[i].rfind("Error: \"" + dir.string() + "/", 0), 0u) << shown[i];
                    EXPECT_NE(shown[i].find("/" + damage[i]), std::string::npos) << shown[i] << " " << damage[i];
                }
                if (!kind.opens)
                {
                    EXPECT_EQ(LinesWith(output, "Error: Failed to read data from \"").size(), 1u) << output;
                }
                // The member the damage cuts short, if any, is big.log.
                const std::vector<std::string> cutShort = LinesWith(output, "Failed to extract logs from \"");
                EXPECT_LE(cutShort.size(), 1u) << output;
                for (const std::string& line : cutShort)
                    EXPECT_NE(line.find("big.log\", skipping it."), std::string::npos) << line;
                // A source that cannot be read ends the run before its summary.
                const bool summary = kind.opens || *container.source;
                const size_t skipped = damage.size() + cutShort.size() + (kind.opens ? 0 : 1);
                EXPECT_EQ(LinesWith(output, "Files skipped: " + std::to_string(skipped) + " ").size(),
                          summary && skipped > 0 ? 1u : 0u)
                    << output;
                // An archive that does not open as the source is a source that cannot be read.
                EXPECT_EQ(run.ExitCode(), !kind.opens && !*container.source ? 2 : 0) << output;
            }
}

// Damage a cut does not make (a broken zip directory, overlapping zip
// entries, a gzip check value that does not match its data): what arrives,
// the console's damage lines and skip count, and the exit code.
TEST_F(DamagedArchivesCliTest, BrokenDirectoryAndOverlappingEntries)
{
    WriteFile(_t.Path() / "make.py", R"PY(import struct, zlib, subprocess
# Four entries; the second central record's signature is damaged.
for i in range(1, 5):
    open("e%d.log" % i, "w").write("entry %d\n" % i)
subprocess.check_call(["zip", "-q", "dir.zip", "e1.log", "e2.log", "e3.log", "e4.log"])
data = bytearray(open("dir.zip", "rb").read())
first = data.find(b"PK\x01\x02")
second = data.find(b"PK\x01\x02", first + 4)
data[second + 2] = 9
open("dir.zip", "wb").write(bytes(data))
# One stored entry of 2,000 lines, and 3,000 central records that all point at it.
body = b"".join(b"bomb %06d\n" % i for i in range(1, 2001))
crc = zlib.crc32(body)
local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, crc, len(body), len(body), 5, 0) + b"a.log" + body
central = b""
for i in range(3000):
    name = b"e%04d.log" % i
    central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0x21, crc, len(body), len(body),
                           len(name), 0, 0, 0, 0, 0, 0) + name
end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 3000, 3000, len(central), len(local), 0)
open("bomb.zip", "wb").write(local + central + end)
# Gzip files whose check value at the end is wrong: a short one and one of 4,000 lines.
open("small.log", "w").write("small 1\nsmall 2\nsmall 3\n")
open("crc.log", "w").write("".join("crc %06d %s\n" % (i, ("%08x" % (i * 2654435761 % 2 ** 32)) * 8)
                                   for i in range(1, 4001)))
for name in ("small.log", "crc.log"):
    data = bytearray(subprocess.check_output(["gzip", "-c", name]))
    for i in range(len(data) - 8, len(data) - 4):
        data[i] ^= 0xFF
    open(name + ".gz", "wb").write(bytes(data))
)PY");
    ASSERT_TRUE(Shell(_t.Path() / "d", "python3 ../make.py"));
    std::vector<std::string> bomb;
    for (int i = 1; i <= 2000; ++i)
    {
        char line[16];
        std::snprintf(line, sizeof line, "bomb %06d", i);
        bomb.push_back(line);
    }
    std::vector<std::string> crc;
    for (uint64_t i = 1; i <= 4000; ++i)
    {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08llx", static_cast<unsigned long long>(i * 2654435761u % 4294967296u));
        char number[8];
        std::snprintf(number, sizeof number, "%06llu", static_cast<unsigned long long>(i));
        std::string line = std::string("crc ") + number + " ";
        for (int k = 0; k < 8; ++k)
            line += hex;
        crc.push_back(line);
    }
    struct Case
    {
        const char* source;
        std::map<std::string, std::vector<std::string>> events; // by file name
        std::vector<std::string> damage; // the console's damage lines, after the archive's path
        std::string skipped;             // the skip line; empty: none
        int exitCode;
    };
    const Case cases[] = {
        {"dir.zip",
         {{"e1.log", {"entry 1"}}},
         {"dir.zip\": Corrupted zip archive. Error: The central directory breaks off after 1 of its 4 entries."},
         "Files skipped: 1 (reasons in the log file)",
         0},
        // The first entry read is read whole under its directory's name
        // (its local header says a.log, which loses nothing: it is read);
        // the others, listed again, are skipped.
        {"bomb.zip",
         {{"e0000.log", bomb}},
         {},
         "Files skipped: 2999 (reasons in the log file)",
         0},
        {"small.log.gz",
         {{"small.log", {"small 1", "small 2", "small 3"}}},
         {"small.log.gz\": Corrupted gzip archive. Error: "},
         "Files skipped: 1 (reasons in the log file)",
         0},
        {"crc.log.gz",
         {{"crc.log", crc}},
         {"crc.log.gz\": Corrupted gzip archive. Error: "},
         "Files skipped: 1 (reasons in the log file)",
         0},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        const size_t before = _server.Events().size();
        ImporterProcess run(Args((_t.Path() / "d" / c.source).string(), _t.File("log" + std::to_string(n++))));
        ASSERT_TRUE(run.Wait());
        const std::string output = run.Output();
        EXPECT_EQ(EventsByFileName(_server.Events(), before), c.events) << output;
        std::vector<std::string> shown = LinesWith(output, " archive. Error: ");
        ASSERT_EQ(shown.size(), c.damage.size()) << output;
        for (size_t i = 0; i < c.damage.size(); ++i)
            EXPECT_EQ(shown[i].rfind("Error: \"" + (_t.Path() / "d" / c.damage[i]).string(), 0), 0u) << shown[i];
        EXPECT_EQ(LinesWith(output, "Files skipped: "),
                  c.skipped.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.skipped})
            << output;
        EXPECT_EQ(run.ExitCode(), c.exitCode) << output;
    }
}
} // namespace DamagedArchivesCliTestFile
