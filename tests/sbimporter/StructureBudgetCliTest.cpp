// Black-box table of archives whose records make finding or checking their
// structure costly, read through the built program: what arrives, and the
// work the readers logged (bytes inflated to measure where zip entries end,
// how often a gzip or bzip2 layer was decompressed again from its start).
// That work has one budget for the whole run, 16 MiB plus 16 bytes per byte
// read from the source, however many archives share it; structure reads
// behind a layer that cannot seek cost a constant number of passes over it
// plus that budget. Every archive is made here with Python.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ArchiveWork.h"
#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/LogFolder.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ZipFixtures.h"

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
const uint64_t MiB = 1024 * 1024;

const std::string kMakeCases = std::string(kPythonZipOf) + R"PY(import bz2, gzip, os, random, tarfile

# A bzip2 entry of 64 MiB of zeros in 79 bytes whose declared size runs
# `over` bytes past its data, then a stored b.log: one byte reaches only the
# next local header; 64 bytes reach its data.
zeros = b"\0" * (64 << 20)
packed = bz2.compress(zeros)
def measure_bomb(k, over):
    line = b"b line %04d\n" % k
    return zip_of([(b"a.dat", 12, zeros, packed, len(packed) + over), (b"b.log", 0, line, line, len(line))])

def folder_of_bombs(name, count, over):
    os.makedirs(name)
    for k in range(count):
        with open("%s/z%04d.zip" % (name, k), "wb") as f:
            f.write(measure_bomb(k, over))
    with open("%s/expect.tsv" % name, "w") as f:
        for k in range(count if over == 1 else 0):
            f.write("b.log\tb line %04d\n" % k)

folder_of_bombs("header-bombs", 200, 1)
with tarfile.open("header-bombs.tar", "w") as t:
    t.add("header-bombs")
folder_of_bombs("data-bombs", 50, 64)

# Eight bzip2 entries of 1.3 MiB each whose declared sizes are one byte too
# large, the whole zip in bzip2 and in gzip.
rnd = random.Random(5)
entries, lines = [], []
for k in range(8):
    text = b"".join(b"e%d %05d %0100x\n" % (k, i, rnd.getrandbits(400)) for i in range(22000))
    raw = bz2.compress(text)
    entries.append((b"e%d.log" % k, 12, text, raw, len(raw) + 1))
    lines += ["e%d.log\t%s" % (k, line) for line in text.decode().split("\n")[:-1]]
over = zip_of(entries)
with open("over.zip.bz2", "wb") as f:
    f.write(bz2.compress(over))
with open("over.zip.gz", "wb") as f:
    f.write(gzip.compress(over, mtime=0))
with open("over.tsv", "w") as f:
    f.write("\n".join(lines) + "\n")
with open("over.size", "w") as f:
    f.write(str(len(over)))

# A 64 MiB stored pad, then app.log; the comment holds 250 end records whose
# comments run past the file's end, each naming a directory far inside the
# pad. Gzipped.
pad = 64 << 20
app = b"".join(b"app line %02d\n" % i for i in range(20))
body = zip_of([(b"pad.bin", 0, b"\0" * pad, b"\0" * pad, pad), (b"app.log", 0, app, app, len(app))],
              b"\0" * (22 * 250))
data = bytearray(body)
start = len(data) - 22 * 250
for c in range(250):
    at = start + 22 * c
    struct.pack_into("<IHHHHIIH", data, at, 0x06054b50, 0, 0, 1, 1, at - (pad // 250 * c + 1000), 0, 0xFFFF)
with open("fake-ends.zip.gz", "wb") as f:
    f.write(gzip.compress(bytes(data), mtime=0))
with open("fake-ends.size", "w") as f:
    f.write(str(len(data)))
with open("fake-ends.tsv", "w") as f:
    f.write("".join("app.log\t%s\n" % line for line in app.decode().split("\n")[:-1]))
)PY";

// The bytes of every regular file below the path (or of the file).
uint64_t SourceBytes(const fs::path& path)
{
    if (fs::is_regular_file(path))
        return fs::file_size(path);
    uint64_t bytes = 0;
    for (fs::recursive_directory_iterator it(path), end; it != end; ++it)
        if (fs::is_regular_file(it->status()))
            bytes += fs::file_size(it->path());
    return bytes;
}

uint64_t RunBudget(uint64_t sourceBytes)
{
    return 16 * MiB + 16 * sourceBytes;
}

// The archives, made once for all cases; one run of the program per case.
class StructureBudgetCliTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        _folder = new TempFolder("tw-budget");
        WriteFile(_folder->Path() / "make.py", kMakeCases);
        _made = Shell(_folder->Path(), "python3 make.py");
    }
    static void TearDownTestSuite()
    {
        delete _folder;
        _folder = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(_made); }

    struct Run
    {
        std::string output;
        std::string log;
        std::map<std::string, std::vector<std::string>> arrived; // lines by file name, sorted
    };

    // Imports the source (under the folder of archives); the run must end
    // within a bound far from the seconds these take.
    Run Import(const std::string& source)
    {
        const size_t before = _server.Events().size();
        const std::string logdir = (Dir() / ("log" + std::to_string(_runs++))).string();
        ImporterProcess run(LoopbackRunArgs((Dir() / source).string(), _server.Port(), logdir));
        Run result;
        EXPECT_TRUE(run.Wait(300000));
        result.output = run.Output();
        EXPECT_EQ(run.ExitCode(), 0) << result.output;
        result.log = ReadLogFolder(logdir);
        // A folder is walked in its own order.
        result.arrived = EventsByFileName(_server.Events(), before);
        for (auto& file : result.arrived)
            std::sort(file.second.begin(), file.second.end());
        return result;
    }

    static const fs::path& Dir() { return _folder->Path(); }

    IngestServer _server;
    int _runs = 0;
    static TempFolder* _folder;
    static bool _made;
};

TempFolder* StructureBudgetCliTest::_folder = nullptr;
bool StructureBudgetCliTest::_made = false;
} // namespace

// Zips that each declare an entry too large, many in one run: measuring where
// their entries end costs one budget for the run, and an entry whose data the
// declaration does not reach is read whatever the budget says.
TEST_F(StructureBudgetCliTest, ManySmallArchivesShareOneBudget)
{
    struct Case
    {
        const char* source;
        const char* expect;  // lines that arrive
        size_t zips;
        size_t refused;      // b.log entries refused as overlapping
    };
    const Case cases[] = {
        {"header-bombs", "header-bombs/expect.tsv", 200, 0},
        {"header-bombs.tar", "header-bombs/expect.tsv", 200, 0},
        // Past the budget the declared end holds: it reaches b.log's data.
        // (The build before spent about 16 MiB of bzip2 on each zip.)
        {"data-bombs", "data-bombs/expect.tsv", 50, 50},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        const Run run = Import(c.source);
        EXPECT_EQ(run.arrived, LinesByName(Dir() / c.expect)) << run.output;
        EXPECT_EQ(LinesWith(run.output, "(its data overlaps an entry read before)").size(), c.refused) << run.output;

        uint64_t inflated = 0;
        size_t logged = 0;
        const std::string under = fs::is_directory(Dir() / c.source) ? "" : "/header-bombs";
        for (size_t k = 0; k < c.zips; ++k)
        {
            char name[32];
            std::snprintf(name, sizeof name, "/z%04zu.zip", k);
            const ZipWork work = ZipArchiveWork(run.log, (Dir() / c.source).string() + under + name);
            logged += work.found ? 1 : 0;
            inflated += work.inflatedToMeasure;
        }
        EXPECT_EQ(logged, c.zips);
        // One measuring step may pass the budget by its 64 KiB of output.
        EXPECT_LE(inflated, RunBudget(SourceBytes(Dir() / c.source)) + c.zips * 64 * 1024);
        std::printf("%s: %llu bytes inflated to measure\n", c.source, static_cast<unsigned long long>(inflated));
    }
}

// A zip read through a gzip or bzip2 layer, which cannot seek: records that
// declare sizes too large or name far-away directories cost a constant
// number of passes over the layer, plus the budget.
TEST_F(StructureBudgetCliTest, LayersThatCannotSeekAreDecompressedAConstantNumberOfTimes)
{
    struct Case
    {
        const char* source;
        const char* content; // the layer's content, as the log names it
        const char* expect;  // lines that arrive
        const char* size;    // the content's size
        // Records name places far behind what the layer holds: structure
        // reads there restart it, paid from the budget.
        bool farRecords;
    };
    const Case cases[] = {
        // Each entry's size runs into the next local header only: no
        // entry is measured, none read twice (the build before measured
        // each, restarting the layer once per entry).
        {"over.zip.bz2", "over.zip", "over.tsv", "over.size", false},
        {"over.zip.gz", "over.zip", "over.tsv", "over.size", false},
        // 250 candidate end records (the build before restarted the layer
        // for each of them).
        {"fake-ends.zip.gz", "fake-ends.zip", "fake-ends.tsv", "fake-ends.size", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        const Run run = Import(c.source);
        EXPECT_EQ(run.arrived, LinesByName(Dir() / c.expect)) << run.output;
        EXPECT_TRUE(LinesWith(run.output, "Error").empty()) << run.output;

        const LayerWork work = CompressedLayerWork(run.log, (Dir() / c.source / c.content).string());
        ASSERT_TRUE(work.found);
        // The passes: to learn the length, for the tail, for the entries.
        // A structure read that restarts the layer reaches past its head
        // block (1 MiB) and is paid from the budget.
        const uint64_t content = std::stoull(ReadFile(Dir() / c.size));
        const uint64_t budget = c.farRecords ? RunBudget(SourceBytes(Dir() / c.source)) : 0;
        EXPECT_LE(work.decompressed, 3 * content + budget);
        EXPECT_LE(work.restarts, 3 + budget / (MiB - 32 * 1024));
        std::printf("%s: %llu bytes decompressed, %llu restarts\n", c.source,
                    static_cast<unsigned long long>(work.decompressed), static_cast<unsigned long long>(work.restarts));
    }
}
