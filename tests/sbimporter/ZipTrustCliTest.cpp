// Black-box table of zips whose end record or directory is damaged the way
// common zip readers read past, and of a chain of nested zips as deep as the
// reader allows: what arrives at the server against what Python's zipfile
// recovers from the same bytes, the console's damage lines, the log, the exit
// code and, for the chain, the program's peak resident memory. Every archive
// is made here with Python's zipfile, gzip and struct.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ArchiveWork.h"
#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/LogFolder.h"
#include "tests/support/Sanitizer.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"

namespace ZipTrustCliTestFile
{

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

// Writes zips whose records would make a reader work far longer than reading
// them takes, into the current folder.
const char* const kMakeHostile = R"PY(import gzip, io, os, struct, subprocess, zipfile, zlib

def lines(name, n=20):
    return "".join("%s line %02d\n" % (name, i) for i in range(1, n + 1)).encode()

def local(name, crc, csize, size, method, extra=b"", flags=0):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21, crc, csize, size, len(name),
                       len(extra)) + name + extra

def central(name, crc, csize, size, method, offset, attributes=0, made_by=20):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, 20, 0, method, 0, 0x21, crc, csize, size,
                       len(name), 0, 0, 0, 0, attributes, offset) + name

def end(records, directory_offset, comment=b""):
    d = b"".join(records)
    return d + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(records), len(records), len(d), directory_offset,
                           len(comment)) + comment

def shared_stream(mib):
    # mib MiB of zeros, one deflate stream, made a MiB at a time.
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    crc, raw = 0, []
    block = bytes(1 << 20)
    for _ in range(mib):
        crc = zlib.crc32(block, crc)
        raw.append(c.compress(block))
    raw.append(c.flush())
    return b"".join(raw), crc, mib << 20

def nested_headers(path, count, mib):
    # Each local header holds the ones after it in an extra field, so all
    # their data starts at one shared deflate stream; the directory lists
    # them last first.
    raw, crc, size = shared_stream(mib)
    names = [b"n%04d.bin" % i for i in range(count)]
    headers = [b""] * count
    rest = b""
    for i in range(count - 1, -1, -1):
        extra = struct.pack("<HH", 0x9999, len(rest)) + rest if rest else b""
        headers[i] = local(names[i], crc, len(raw), size, 8, extra)
        rest = headers[i]
    offsets, at = [], 0
    for i in range(count):
        offsets.append(at)
        at += 30 + len(names[i]) + 4
    body = headers[0] + raw
    records = [central(names[i], crc, len(raw), size, 8, offsets[i]) for i in range(count - 1, -1, -1)]
    open(path, "wb").write(body + end(records, len(body)))

nested_headers("shared-measured-once.zip", 200, 4)
nested_headers("shared-past-the-budget.zip", 200, 256)

# End records in the archive comment, each with a directory that is not
# where it says: 2,978 of them fill the comment.
fake = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, 46, 0, 0xFFFF)
comment = fake * (65535 // len(fake))

# One entry, then 100,000 empty local headers, then the directory.
data = lines("one")
body = local(b"one.log", zlib.crc32(data), len(data), len(data), 0) + data
record = central(b"one.log", zlib.crc32(data), len(data), len(data), 0, 0)
body += local(b"", 0, 0, 0, 0) * 100000
open("empty-headers-fake-ends.zip", "wb").write(body + end([record], len(body), comment))

# 5,000 entries of one line each, and the fake end records in the comment.
out = io.BytesIO()
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(5000):
        z.writestr(zipfile.ZipInfo("e%04d.log" % i, (2024, 5, 6, 7, 8, 10)), b"entry %04d\n" % i)
    z.comment = comment
open("many-entries-fake-ends.zip", "wb").write(out.getvalue())

# A deflated inner zip of 600 entries, a log line and 40 KiB of padding
# each, its directory in data order and last first.
def inner(reverse):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for i in range(300):
            z.writestr(zipfile.ZipInfo("l%04d.log" % i, (2024, 5, 6, 7, 8, 10)), b"inner %04d\n" % i)
            z.writestr(zipfile.ZipInfo("p%04d.pad" % i, (2024, 5, 6, 7, 8, 10)), bytes(40 << 10))
        if reverse:
            z.filelist.reverse()
    return out.getvalue()
for name, reverse in (("inner-in-order.zip", False), ("inner-reversed.zip", True)):
    with zipfile.ZipFile(name, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("inner.zip", (2024, 5, 6, 7, 8, 10)), inner(reverse), zipfile.ZIP_DEFLATED)

# A bzip2 entry whose directory gives one byte more than its data, then an
# intact entry.
out = io.BytesIO()
with zipfile.ZipFile(out, "w", zipfile.ZIP_BZIP2) as z:
    z.writestr(zipfile.ZipInfo("a.log", (2024, 5, 6, 7, 8, 10)), lines("a"), zipfile.ZIP_BZIP2)
    z.writestr(zipfile.ZipInfo("b.log", (2024, 5, 6, 7, 8, 10)), lines("b"), zipfile.ZIP_BZIP2)
data = bytearray(out.getvalue())
at = data.find(b"PK\x01\x02")
struct.pack_into("<I", data, at + 20, struct.unpack_from("<I", data, at + 20)[0] + 1)
open("bzip2-plus-one.zip", "wb").write(bytes(data))

# A symbolic link kept as a link by zip -y, beside a log.
os.makedirs("var/log", exist_ok=True)
open("var/log/app.log", "wb").write(lines("app"))
if not os.path.lexists("var/log/latest.log"):
    os.symlink("/usr/share/doc/README", "var/log/latest.log")
subprocess.check_call(["zip", "-qry", "link.zip", "var"])

# Entries whose mode says symbolic link: a log, and a link's target; the
# same zip in a gzip, which cannot seek back.
def as_link(name, method):
    info = zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10))
    info.create_system, info.external_attr, info.compress_type = 3, 0o120777 << 16, method
    return info
out = io.BytesIO()
with zipfile.ZipFile(out, "w") as z:
    z.writestr(as_link("hidden.log", zipfile.ZIP_DEFLATED), lines("hidden"))
    z.writestr(as_link("current.log", zipfile.ZIP_STORED), b"hidden.log")
open("link-mode.zip", "wb").write(out.getvalue())
open("link-mode.zip.gz", "wb").write(gzip.compress(out.getvalue()))
)PY";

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

// Zips whose records declare far more than they hold, or hide end records in
// their comment, or list a deflated inner zip's entries last first: every
// run ends in the time reading the archive takes, which the work counted by
// the reader shows (the build before spent minutes to hours on most). An
// entry whose data runs on into the next local header ends there, said on
// the console by name.
TEST(ZipTrustCliTest, HostileRecordsCostNoMoreThanReadingTheArchive)
{
    const uint64_t MiB = 1024 * 1024;
    const std::string runsOn = "\": Corrupted zip archive. Error: Cannot read from file in zip. Error: its data runs "
                               "on past offset ";
    struct Case
    {
        const char* source;
        const char* archive;                 // whose work is checked: the source or an entry of it
        std::map<std::string, size_t> lines; // lines that arrive, by file name
        size_t said;                         // entries named on the console as running on
        uint64_t mostHeaders;                // local headers read, at most
        uint64_t mostDelivered;              // bytes of entries delivered, at most
        const char* logged = "";             // a record the log must hold ("%F" the folder); "": none
    };
    std::map<std::string, size_t> innerLogs, manyLogs;
    for (int i = 0; i < 300; ++i)
    {
        char name[16];
        std::snprintf(name, sizeof name, "l%04d.log", i);
        innerLogs[name] = 1;
    }
    for (int i = 0; i < 5000; ++i)
    {
        char name[16];
        std::snprintf(name, sizeof name, "e%04d.log", i);
        manyLogs[name] = 1;
    }
    // 600 entries of at most 41 KiB each, read about once.
    const uint64_t innerOnce = 2 * 600 * 41 * 1024;
    const Case cases[] = {
        // One shared 4 MiB stream: each entry but the last ends at the next
        // local header, in front of its data; the last is looked at, not
        // read. No section takes a .bin entry: none is judged by its first
        // bytes.
        {"shared-measured-once.zip", "shared-measured-once.zip", {}, 0, 2 * 200, 64 * 1024,
         "No section takes \"%F/shared-measured-once.zip/n0000.bin\"."},
        // One shared 256 MiB stream: the same.
        {"shared-past-the-budget.zip", "shared-past-the-budget.zip", {}, 0, 2 * 200, 64 * 1024,
         "No section takes \"%F/shared-past-the-budget.zip/n0198.bin\"."},
        // 2,978 candidate end records: the 100,001 local headers walked once.
        {"empty-headers-fake-ends.zip", "empty-headers-fake-ends.zip", {{"one.log", 20}}, 0, 100001 + 2, MiB},
        {"many-entries-fake-ends.zip", "many-entries-fake-ends.zip", manyLogs, 0, 2 * 5000, MiB},
        {"inner-in-order.zip", "inner-in-order.zip", innerLogs, 0, 1, innerOnce},
        {"inner-reversed.zip", "inner-reversed.zip", innerLogs, 0, 1, innerOnce},
        {"inner-reversed.zip", "inner-reversed.zip/inner.zip", innerLogs, 0, 2 * 600, innerOnce},
        // The bzip2 entry's size one byte too large changes nothing.
        {"bzip2-plus-one.zip", "bzip2-plus-one.zip", {{"a.log", 20}, {"b.log", 20}}, 0, 2, MiB},
        // The symbolic link is passed over, said in the log; its target's path is never sent.
        {"link.zip", "link.zip", {{"app.log", 20}}, 0, 4, MiB,
         "Skipping zip entry \"%F/link.zip/var/log/latest.log\": it is a symbolic link to \"/usr/share/doc/README\"."},
        // A log whose mode says symbolic link is read.
        {"link-mode.zip", "link-mode.zip", {{"hidden.log", 20}}, 0, 4, MiB,
         "Skipping zip entry \"%F/link-mode.zip/current.log\": it is a symbolic link to \"hidden.log\"."},
        {"link-mode.zip.gz", "link-mode.zip.gz/link-mode.zip", {{"hidden.log", 20}}, 0, 4, MiB,
         "Skipping zip entry \"%F/link-mode.zip.gz/link-mode.zip/current.log\": it is a symbolic link to "
         "\"hidden.log\"."},
    };
    TempFolder folder("tw-ziphostile");
    const fs::path dir = folder.Path();
    WriteFile(dir / "make.py", kMakeHostile);
    ASSERT_TRUE(Shell(dir, "python3 make.py"));
    IngestServer server;
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.source) + " " + c.archive);
        const size_t before = server.Events().size();
        const std::string logdir = (dir / ("log" + std::to_string(n++))).string();
        ImporterProcess run(LoopbackRunArgs((dir / c.source).string(), server.Port(), logdir));
        // A bound far from the second or so these take.
        ASSERT_TRUE(run.Wait(120000));
        const std::string output = run.Output();
        EXPECT_EQ(run.ExitCode(), 0) << output;

        std::map<std::string, size_t> arrived;
        for (const auto& file : EventsByFileName(server.Events(), before))
            arrived[file.first] = file.second.size();
        EXPECT_EQ(arrived, c.lines) << output;

        // Each entry that runs on on a line of its own; the last one's data
        // runs to the directory.
        const std::vector<std::string> errors = LinesWith(output, "Error");
        std::set<std::string> named;
        const std::string prefix = "Error: \"" + (dir / c.source).string() + "/";
        for (const std::string& line : errors)
        {
            const size_t end = line.find(runsOn);
            ASSERT_TRUE(line.rfind(prefix, 0) == 0 && end != std::string::npos) << line;
            named.insert(line.substr(prefix.size(), end - prefix.size()));
        }
        EXPECT_EQ(errors.size(), c.said) << output;
        EXPECT_EQ(named.size(), c.said) << output;
        EXPECT_EQ(named.count("n0199.bin"), 0u);
        EXPECT_TRUE(LinesWith(output, "zero-length").empty()) << output;
        EXPECT_EQ(LinesWith(output, "Files skipped: "),
                  c.said == 0 ? std::vector<std::string>{}
                              : std::vector<std::string>{"Files skipped: " + std::to_string(c.said) +
                                                         " (reasons in the log file)"})
            << output;

        const std::string log = ReadLogFolder(logdir);
        if (*c.logged != '\0')
        {
            std::string logged = c.logged;
            if (logged.find("%F") != std::string::npos)
                logged.replace(logged.find("%F"), 2, dir.string());
            EXPECT_NE(log.find(logged), std::string::npos) << logged;
        }
        const ZipWork work = ZipArchiveWork(log, (dir / c.archive).string());
        ASSERT_TRUE(work.found);
        EXPECT_LE(work.localHeaders, c.mostHeaders);
        EXPECT_LE(work.delivered, c.mostDelivered);
        std::printf("%s (%s): %llu local headers, %llu bytes delivered\n", c.source, c.archive,
                    static_cast<unsigned long long>(work.localHeaders), static_cast<unsigned long long>(work.delivered));
    }
}
} // namespace ZipTrustCliTestFile
