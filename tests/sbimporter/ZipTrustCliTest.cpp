// Black-box table of zips whose end record or directory is damaged the way
// common zip readers read past, and of a chain of nested zips as deep as the
// reader allows: what arrives at the server against what Python's zipfile
// recovers from the same bytes, the console's damage lines, the log, the exit
// code and, for the chain, the program's peak resident memory. Every archive
// is made here with Python's zipfile, gzip and struct.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/LogFolder.h"
#include "tests/support/Sanitizer.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
constexpr long kPeakBoundKb = 128 * 1024;

// Writes the cases into the current folder.
const char* const kMakeCases = R"PY(import gzip, io, struct, zipfile

def lines(name, n=20):
    return "".join("%s line %02d\n" % (name, i) for i in range(1, n + 1)).encode()

def zip_bytes(entries, method=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10)), data, compress_type=method)
    return out.getvalue()

def cut_comment(data, length=1717, held=364):
    at = data.rfind(b"PK\x05\x06")
    return data[:at + 20] + struct.pack("<H", length) + b"c" * held

two = [("a.log", lines("a")), ("b.log", lines("b"))]
open("cut-comment.zip", "wb").write(cut_comment(zip_bytes(two)))
inner = zip_bytes([("a.log", lines("a"))], zipfile.ZIP_STORED)
open("cut-comment-nested.zip", "wb").write(
    cut_comment(zip_bytes([("inner.zip", inner), ("b.log", lines("b"))], zipfile.ZIP_STORED)))
data = bytearray(zip_bytes(two))
at = data.rfind(b"PK\x05\x06")
struct.pack_into("<HH", data, at + 8, 1, 1)
open("count-low.zip", "wb").write(bytes(data))
data = bytearray(zip_bytes(two))
at = data.find(b"PK\x01\x02")
struct.pack_into("<I", data, at + 20, struct.unpack_from("<I", data, at + 20)[0] + 1)
open("size-plus-one.zip", "wb").write(bytes(data))
# 15 stored zips nested in each other, each about 10 MiB (the innermost holds
# 10 MiB of zeros), each with a log of its own, in a gzip: 16 archive levels.
level = zip_bytes([("level15.log", lines("level15")), ("pad.bin", bytes(10 << 20))], zipfile.ZIP_STORED)
for k in range(14, 0, -1):
    level = zip_bytes([("level%d.log" % k, lines("level%d" % k)), ("level%d.zip" % (k + 1), level)],
                      zipfile.ZIP_STORED)
open("deep.zip.gz", "wb").write(gzip.compress(level, 9))
)PY";

// Prints what Python's zipfile recovers from the source (argv[1]): one
// "<path inside the source>\t<line>" per line of each *.log entry, nested
// zips opened, a gzip's content named after it without ".gz".
const char* const kRecover = R"PY(import fnmatch, gzip, io, os, sys, zipfile

def walk(prefix, data):
    z = zipfile.ZipFile(io.BytesIO(data))
    for info in z.infolist():
        body = z.read(info)
        if info.filename.endswith(".zip"):
            walk(prefix + info.filename + "/", body)
        elif fnmatch.fnmatch(info.filename, "*.log*"):
            for line in body.decode().splitlines():
                print("%s%s\t%s" % (prefix, info.filename, line))

name = os.path.basename(sys.argv[1])
data = open(sys.argv[1], "rb").read()
if name.endswith(".gz"):
    walk(name[:-3] + "/", gzip.decompress(data))
else:
    walk("", data)
)PY";

using Event = std::pair<std::string, std::string>; // path inside the source, text

std::vector<Event> Recovered(const fs::path& folder, const std::string& source)
{
    WriteFile(folder / "recover.py", kRecover);
    const fs::path out = folder / (source + ".recovered");
    if (!Shell(folder, "python3 recover.py " + source + " > " + out.filename().string()))
        return {};
    std::vector<Event> events;
    for (const std::string& line : SplitLines(ReadFile(out)))
    {
        const size_t tab = line.find('\t');
        events.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    std::sort(events.begin(), events.end());
    return events;
}

} // namespace

TEST(ZipTrustCliTest, DamagedEndRecordsAndADeepChainAgainstPython)
{
    struct Case
    {
        const char* source;
        size_t lines;                     // that Python recovers, and that must arrive
        std::vector<std::string> console; // "Error:" lines, after `Error: "<folder>/`
        std::string skipped;              // the summary's skip line; empty: none
        std::string logged;               // a text the log must hold; empty: none
        bool boundedMemory;               // the peak resident set is checked
    };
    const Case cases[] = {
        {"cut-comment.zip", 40, {}, "",
         "Zip archive \"%F/cut-comment.zip\": The archive comment is cut: its end record gives 1717 bytes, 364 are there.",
         false},
        {"cut-comment-nested.zip", 40, {}, "",
         "Zip archive \"%F/cut-comment-nested.zip\": The archive comment is cut: its end record gives 1717 bytes, 364 "
         "are there.",
         false},
        {"count-low.zip", 40,
         {"count-low.zip\": Corrupted zip archive. Error: The central directory holds 2 entries, more than the 1 its "
          "end record announces."},
         "Files skipped: 1 (reasons in the log file)", "", false},
        {"size-plus-one.zip", 40, {}, "", "", false},
        {"deep.zip.gz", 300, {}, "", "", true},
    };
    TempFolder folder("tw-ziptrust");
    const fs::path dir = folder.Path();
    WriteFile(dir / "make.py", kMakeCases);
    ASSERT_TRUE(Shell(dir, "python3 make.py"));
    IngestServer server;
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        const std::vector<Event> recovered = Recovered(dir, c.source);
        ASSERT_EQ(c.lines, recovered.size());

        const size_t before = server.Events().size();
        const std::string logdir = (dir / ("log" + std::to_string(n++))).string();
        ImporterProcess run(LoopbackRunArgs((dir / c.source).string(), server.Port(), logdir));
        ASSERT_TRUE(run.Wait(600000));
        const std::string output = run.Output();
        EXPECT_EQ(FileEvents(server.Events(), before), recovered) << output;

        std::vector<std::string> console;
        for (const std::string& line : c.console)
            console.push_back("Error: \"" + dir.string() + "/" + line);
        EXPECT_EQ(LinesWith(output, "Error"), console) << output;
        EXPECT_EQ(LinesWith(output, "Files skipped: "),
                  c.skipped.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.skipped})
            << output;
        if (!c.logged.empty())
        {
            std::string logged = c.logged;
            logged.replace(logged.find("%F"), 2, dir.string());
            EXPECT_NE(ReadLogFolder(logdir).find(logged), std::string::npos) << logged;
        }
        EXPECT_EQ(run.ExitCode(), 0) << output;
        if (c.boundedMemory)
        {
            EXPECT_GT(run.PeakRssKb(), 0);
            if (BoundChecked("peak resident set within 128 MiB"))
            {
                EXPECT_LE(run.PeakRssKb(), kPeakBoundKb);
            }
        }
        std::printf("%s: exit %d, peak RSS %ld KiB, %zu of %zu lines\n", c.source, run.ExitCode(), run.PeakRssKb(),
                    FileEvents(server.Events(), before).size(), recovered.size());
    }
}
