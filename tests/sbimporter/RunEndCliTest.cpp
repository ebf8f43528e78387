// Black-box tests of the run's end while the walk reads data it hands to no
// one: a layer decompressed on to learn its end, an untaken tar member's data
// passed over. Ctrl-C or a fatal answer of the server ends the run within
// seconds, though reading that data would take minutes, and nothing said
// after the end blames the archive or its content: what waited on a layer
// whose end was not learnt goes to the log alone. Every bundle is made at
// test time: bzip2 and gzip streams that follow one another in a file are one
// data, so a stream of zeros compressed once and repeated makes gigabytes in
// a few KB.
#include <gtest/gtest.h>

#include <signal.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/LogFolder.h"
#include "tests/support/ScriptedCases.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

namespace RunEndCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
const char* const kMakeBundles = R"PY(
import bz2, os, random, struct, tarfile, zlib

GIB = 1 << 30
BZ_PART = 32 << 20
bz_part = bz2.compress(bytes(BZ_PART), 9)
def bz_zeros(size):
    return bz_part * (size // BZ_PART)

def header(name, size):
    info = tarfile.TarInfo(name)
    info.size = size
    info.mtime = 1700000000
    return info.tobuf(format=tarfile.GNU_FORMAT)

def member(name, data):
    return header(name, len(data)) + data + bytes(-len(data) % 512)

def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

ZEROS = 32 * GIB
log = "".join("2024-05-06 07:08:%02d INFO request %d done\n" % (i % 60, i) for i in range(50)).encode()
untaken = header("zeros.bin", ZEROS - 1024)
not_a_tar = bz2.compress(random.Random(7).randbytes(512)) + bz_zeros(ZEROS)
# A member of zeros no section takes, then the end blocks.
put("untaken/b.tar.bz2", bz2.compress(untaken) + bz_zeros(ZEROS))
# Named as a tar: 512 random bytes, then zeros.
put("not-a-tar/b.tar.bz2", not_a_tar)
# A log whose events are sent while what follows it is read.
put("log-then-untaken/b.tar.bz2", bz2.compress(member("app.log", log) + untaken) + bz_zeros(ZEROS))
put("log-then-not-a-tar/b.tar", member("app.log", log) + member("c.tar.bz2", not_a_tar) + bytes(1024))

# A damaged .tgz: raw deflate parts, each flushed to a byte boundary, hold a
# tar whose first header is broken (a byte of its name changed) and 16 GiB
# of zeros; its check value fails at the end.
def deflated(data):
    d = zlib.compressobj(6, zlib.DEFLATED, -15)
    return d.compress(data) + d.flush(zlib.Z_FULL_FLUSH)
GZ_PART = 64 << 20
GZ_ZEROS = 16 * GIB
broken = bytearray(header("zeros.bin", GZ_ZEROS - 1024))
broken[0] ^= 0x20
raw = deflated(bytes(broken)) + deflated(bytes(GZ_PART)) * (GZ_ZEROS // GZ_PART)
raw += zlib.compressobj(6, zlib.DEFLATED, -15).flush()
trailer = struct.pack("<II", 0x12345678, (512 + GZ_ZEROS) & 0xFFFFFFFF)
put("damaged-tgz/b.tgz", b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff" + raw + trailer)
)PY";

// The processor seconds the process has used, from /proc; -1 when they
// cannot be read.
double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t name = stat.rfind(')');
    if (name == std::string::npos)
        return -1;
    // After the name: the state (field 3) ... utime (14) and stime (15), in ticks.
    std::istringstream fields(stat.substr(name + 1));
    std::string field;
    unsigned long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
    {
        if (i >= 14)
            ticks += std::stoull(field);
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The bound on the run's end after Ctrl-C, or after the fatal answer, which
// the server gives a second after the request: the run ends within about a
// second. ImporterProcess::Wait grows it under a sanitizer.
constexpr int kEndBoundMs = 5000;
constexpr int kAnswerDelayMs = 1000;

class RunEndCliTest : public ScriptedCases
{
protected:
    RunEndCliTest() : ScriptedCases("tw-run-end") {}
};

// Ctrl-C once the long read has begun, or a fatal answer (403) to the first
// batch while it goes on (the data behind the batch's log, read on or passed
// over): the run ends within seconds with the exit code of that end; no
// console line blames the bundle or counts a skipped file; a damage that
// waited on the layer being read is on the log.
TEST_F(RunEndCliTest, TheRunEndsWhileDataIsReadForNoOne)
{
    ASSERT_TRUE(MakeCases(kMakeBundles));
    enum class End
    {
        Interrupt,
        Forbidden
    };
    struct Case
    {
        const char* name;   // the folder the script made
        const char* source; // in it
        End end;
        const char* cue;    // what the log shows just before the long read
        const char* logged; // the damage the log alone holds; "" for none
    };
    const Case cases[] = {
        {"untaken", "b.tar.bz2", End::Interrupt, "No section takes \"b.tar/zeros.bin\"", ""},
        {"not-a-tar", "b.tar.bz2", End::Interrupt, "Checking b.tar",
         "it is named as an archive, but its data is of no kind the importer reads."},
        {"damaged-tgz", "b.tgz", End::Interrupt, "Collector started.",
         "Corrupted data in tar archive: header checksum does not match."},
        {"log-then-untaken", "b.tar.bz2", End::Forbidden, "", ""},
        {"log-then-not-a-tar", "b.tar", End::Forbidden, "", ""},
    };
    const char* const forbidden = R"({"actions":[],"default":{"match":"ingest","action":"reply","status":403,
                                      "body":"forbidden","delay_ms":1000}})";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path folder = _t.Path() / c.name;
        const std::string source = (folder / c.source).string();
        IngestServer::Options options;
        if (c.end == End::Forbidden)
            options.script = forbidden;
        IngestServer server(options);
        const std::string logdir = LogPath(c.name);
        std::vector<std::string> args = LoopbackRunArgs(source, server.Port(), logdir);
        args.insert(args.end(), {"--debug_level", "1"});
        ImporterProcess run(args);
        if (c.end == End::Forbidden)
        {
            ASSERT_TRUE(server.WaitForRequests(1)) << run.Output();
        }
        else
        {
            // The cue, then half a processor second of the long read.
            ASSERT_TRUE(WaitUntil([&] {
                return run.HasExited() || ReadLogFolder(logdir).find(c.cue) != std::string::npos;
            })) << run.Output();
            const double cued = CpuSeconds(run.Pid());
            ASSERT_TRUE(WaitUntil([&] { return run.HasExited() || CpuSeconds(run.Pid()) >= cued + 0.5; }));
            ASSERT_FALSE(run.HasExited()) << "the run ended before the interruption\n" << run.Output();
            run.Signal(SIGINT);
        }
        if (!run.Wait(kEndBoundMs + (c.end == End::Forbidden ? kAnswerDelayMs : 0)))
        {
            ADD_FAILURE() << "the run did not end\n" << run.Output();
            continue;
        }
        const std::string output = run.Output();
        EXPECT_EQ(run.ExitCode(), c.end == End::Interrupt ? 3 : 2) << output;
        if (c.end == End::Interrupt)
        {
            EXPECT_EQ(CountOf(output, "Interrupted.\n"), 1u) << output;
        }
        else
        {
            EXPECT_EQ(CountOf(output, "Error: Unexpected response code: 403 forbidden\n"), 1u) << output;
        }
        for (const std::string& line : LinesWith(output, "Error: "))
            EXPECT_EQ(line.find(folder.string()), std::string::npos) << output;
        EXPECT_TRUE(LinesWith(output, "Files skipped").empty()) << output;
        if (*c.logged)
        {
            EXPECT_NE(ReadLogFolder(logdir).find(c.logged), std::string::npos);
        }
    }
}
} // namespace
} // namespace RunEndCliTestFile
