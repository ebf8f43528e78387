// Black-box table of archives whose records make finding or checking their
// structure costly, read through the built program: what arrives, and the
// work the readers logged (bytes of zip entries delivered, how often a gzip
// or bzip2 layer was decompressed again from its start). Structure work has
// one budget for the whole run, 16 MiB plus 16 bytes per byte read from the
// source, however many archives share it; structure reads behind a layer
// that cannot seek cost a constant number of passes over it plus that
// budget. No zip entry is measured: its data is read to its own end. Every
// archive is made here with Python.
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

namespace StructureBudgetCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
const uint64_t MiB = 1024 * 1024;

const std::string kMakeCases = std::string(kPythonZipOf) + R"PY(import bz2, gzip, io, os, random, struct, tarfile, zlib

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
        for k in range(count):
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

# The same with 2,900 end records and a pad of 32 MiB of random bytes, which
# gzip cannot shrink: the run's source grows by what the layer holds.
pad, count = 32 << 20, 2900
noise = random.Random(9).randbytes(pad)
body = zip_of([(b"pad.bin", 0, noise, noise, pad), (b"app.log", 0, app, app, len(app))], b"\0" * (22 * count))
data = bytearray(body)
start = len(data) - 22 * count
for c in range(count):
    at = start + 22 * c
    struct.pack_into("<IHHHHIIH", data, at, 0x06054b50, 0, 0, 1, 1, at - (pad // count * c + 1000), 0, 0xFFFF)
with open("noise-ends.zip.gz", "wb") as f:
    f.write(gzip.compress(bytes(data), 1, mtime=0))
with open("noise-ends.size", "w") as f:
    f.write(str(len(data)))

# 400 deflated entries of 10 lines of 10 KB (40 MB of text in 110 KB) whose
# records declare each compressed size 60 bytes too large: past the next
# local header, into its data. Beside it a log of 10 MB. Read in the order of
# their data, the entries overlap nothing.
entries, lines = [], []
for k in range(400):
    text = b"".join(b"ws %04d %02d " % (k, i) + b"x" * 10000 + b"\n" for i in range(10))
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    raw = c.compress(text) + c.flush()
    entries.append((b"w%04d.log" % k, 8, text, raw, len(raw) + 60))
    lines += ["w%04d.log\t%s" % (k, line) for line in text.decode().split("\n")[:-1]]
ws = zip_of(entries)
big = b"".join(b"2024-05-06 07:08:09 big line %04d " % i + b"y" * 5000 + b"\n" for i in range(2000))
os.makedirs("ws")
with open("ws/ws.zip", "wb") as f:
    f.write(ws)
with open("ws/ws.zip.gz", "wb") as f:
    f.write(gzip.compress(ws, mtime=0))
def tgz(name, members):
    with tarfile.open("ws/" + name, "w:gz") as t:
        for member, data in members:
            info = tarfile.TarInfo(member)
            info.size, info.mtime = len(data), 1700000000
            t.addfile(info, io.BytesIO(data))
tgz("ws.tgz", [("ws.zip", ws)])
tgz("aa.tgz", [("aa-big.log", big), ("ws.zip", ws)])
tgz("zz.tgz", [("ws.zip", ws), ("zz-big.log", big)])
with open("ws.tsv", "w") as f:
    f.write("\n".join(lines) + "\n")
for name in ("aa", "zz"):
    with open(name + ".tsv", "w") as f:
        f.write("".join("%s-big.log\t%s\n" % (name, line) for line in big.decode().split("\n")[:-1]))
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
    Run Import(const std::string& source) { return Import(source, _server); }
    Run Import(const std::string& source, IngestServer& server)
    {
        const size_t before = server.Events().size();
        const std::string logdir = (Dir() / ("log" + std::to_string(_runs++))).string();
        ImporterProcess run(LoopbackRunArgs((Dir() / source).string(), server.Port(), logdir));
        Run result;
        EXPECT_TRUE(run.Wait(300000));
        result.output = run.Output();
        EXPECT_EQ(run.ExitCode(), 0) << result.output;
        result.log = ReadLogFolder(logdir);
        // A folder is walked in its own order.
        result.arrived = EventsByFileName(server.Events(), before);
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

// Zips that each declare a bzip2 entry of 64 MiB too large, to the next
// local header or into its data, many in one run: every b.log is read
// whatever the entry before it declares, and the entry no section takes is
// looked at, not inflated. (The build before measured the bzip2 entries
// from one budget and, past it, refused every b.log the declared size
// reached.)
TEST_F(StructureBudgetCliTest, ManySmallArchivesShareOneBudget)
{
    struct Case
    {
        const char* source;
        const char* expect; // lines that arrive
        size_t zips;
    };
    const Case cases[] = {
        {"header-bombs", "header-bombs/expect.tsv", 200},
        {"header-bombs.tar", "header-bombs/expect.tsv", 200},
        {"data-bombs", "data-bombs/expect.tsv", 50},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        const Run run = Import(c.source);
        EXPECT_EQ(run.arrived, LinesByName(Dir() / c.expect)) << run.output;
        EXPECT_TRUE(LinesWith(run.output, "Error").empty()) << run.output;

        uint64_t delivered = 0;
        size_t logged = 0;
        const std::string under = fs::is_directory(Dir() / c.source) ? "" : "/header-bombs";
        for (size_t k = 0; k < c.zips; ++k)
        {
            char name[32];
            std::snprintf(name, sizeof name, "/z%04zu.zip", k);
            const ZipWork work = ZipArchiveWork(run.log, (Dir() / c.source).string() + under + name);
            logged += work.found ? 1 : 0;
            delivered += work.delivered;
        }
        EXPECT_EQ(logged, c.zips);
        // a.dat's first bytes and b.log, at most a block of each.
        EXPECT_LE(delivered, c.zips * 2 * 64 * 1024);
        std::printf("%s: %llu bytes of entries delivered\n", c.source, static_cast<unsigned long long>(delivered));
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
        // 2,900 of them, over a pad that does not compress: the budget grows
        // with the source read once, not with the restarts (the build before
        // decompressed 27.5 GB in 2,173 restarts).
        {"noise-ends.zip.gz", "noise-ends.zip", "fake-ends.tsv", "noise-ends.size", true},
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

// A zip whose records declare every compressed size too large, into the next
// entry's data, is read whole wherever it lies and whatever the run read
// before it: where its entries really end is learnt while they are read,
// each entry once.
TEST_F(StructureBudgetCliTest, MisdeclaredSizesGiveTheSameLinesWhereverTheZipLies)
{
    struct Case
    {
        const char* source;
        const char* zip;    // as the log names it, under the folder
        const char* beside; // lines of the file read with it, or ""
    };
    const Case cases[] = {
        {"ws/ws.zip", "ws/ws.zip", ""},
        {"ws/ws.tgz", "ws/ws.tgz/ws.tar/ws.zip", ""},
        {"ws/ws.zip.gz", "ws/ws.zip.gz/ws.zip", ""},
        {"ws/aa.tgz", "ws/aa.tgz/aa.tar/ws.zip", "aa.tsv"},
        {"ws/zz.tgz", "ws/zz.tgz/zz.tar/ws.zip", "zz.tsv"},
    };
    const std::map<std::string, std::vector<std::string>> zipLines = LinesByName(Dir() / "ws.tsv");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        IngestServer server; // the events of one run
        const Run run = Import(c.source, server);
        std::map<std::string, std::vector<std::string>> expected = zipLines;
        if (*c.beside != '\0')
        {
            const auto beside = LinesByName(Dir() / c.beside);
            expected.insert(beside.begin(), beside.end());
        }
        EXPECT_TRUE(run.arrived == expected) << run.arrived.size() << " files arrived";
        EXPECT_TRUE(LinesWith(run.output, "Error").empty()) << run.output;

        const ZipWork work = ZipArchiveWork(run.log, (Dir() / c.zip).string());
        ASSERT_TRUE(work.found);
        // Each entry read once.
        EXPECT_GE(work.delivered, 400u * 10 * 10000);
        EXPECT_LE(work.delivered, 400u * 10 * 10020);
        EXPECT_EQ(work.entryRestarts, 0u);
    }
}
} // namespace
} // namespace StructureBudgetCliTestFile
