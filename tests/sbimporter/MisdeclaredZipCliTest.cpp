// Black-box table of zips whose directories declare sizes that their data
// does not have (too large, into the next entry's data, too small, 0), in
// every order, read through the built program wherever they lie: as the
// source, in a folder, beside an archive that spends the run's structure
// budget and is read before or after them, gzipped and in a tgz. An entry's
// data is read to its stream's own end, so every line arrives every time,
// and nothing is said; nor do the sizes change the work: an entry is
// inflated once, as far as it is read. Every archive is made here with
// Python; what `unzip -p` gives is what must arrive where it reads the local
// header.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ArchiveWork.h"
#include "tests/support/ArchivesInMemory.h"
#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/LogFolder.h"
#include "tests/support/ScriptedCases.h"
#include "tests/support/TempFolder.h"

namespace MisdeclaredZipCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// Each zip in six placements, a folder each under <zip>/: "source" (the zip
// is the source), "folder", "after" (beside zzz-spender.zip.gz, which the
// walk reads first), "before" (beside aaa-spender.zip.gz, read last), "gz"
// and "tgz" (the source). <zip>/expect.tsv holds its lines, spender.tsv the
// spender's; zips.txt lists the zips.
const char* const kMakeZips = R"PY(import binascii, bz2, gzip, io, os, random, shutil, struct, subprocess, tarfile, zlib

def zip_of(entries, order=None, comment=b""):
    # Each entry (name, method, data, compressed data, compressed size and
    # uncompressed size the directory declares); the directory in `order`.
    out, records = b"", []
    for name, method, data, raw, csize, usize in entries:
        crc = binascii.crc32(data)
        version = 46 if method == 12 else 20
        records.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, version, version, 0, method, 0, 0x58a6, crc,
                                   csize, usize, len(name), 0, 0, 0, 0, 0, len(out)) + name)
        out += struct.pack("<IHHHHHIIIHH", 0x04034b50, version, 0, method, 0, 0x58a6, crc, len(raw), len(data),
                           len(name), 0) + name + raw
    d = b"".join(records[i] for i in (order if order is not None else range(len(records))))
    return out + d + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries), len(d), len(out),
                                 len(comment)) + comment

def deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()

def lines(prefix, n, width=0):
    return b"".join(b"%s line %05d%s\n" % (prefix, i, b" " + b"x" * width if width else b"") for i in range(n))

def entry(name, method, data, over=0, usize=None):
    raw = deflate(data) if method == 8 else bz2.compress(data) if method == 12 else data
    return (name, method, data, raw, len(raw) + over, len(data) if usize is None else usize)

zips = {}
# 400 deflated entries, each size 60 bytes too large, into the next entry's
# data; the directory in reverse.
e = [entry(b"r%04d.log" % k, 8, lines(b"r%04d" % k, 10, 1000), 60) for k in range(400)]
zips["reversed"] = (zip_of(e, list(range(399, -1, -1))), e)
# bzip2 entries whose sizes run 200 bytes on, the directory shuffled.
e = [entry(b"s%02d.log" % k, 12, lines(b"s%02d" % k, 20), 200, 20 * 20 + 7) for k in range(60)]
order = list(range(60))
random.Random(3).shuffle(order)
zips["shuffled-bzip2"] = (zip_of(e, order), e)
# Megabytes of zeros deflated to a kilobyte, each declared 60 bytes too
# long, that no section takes, before logs that it does.
e = []
for k in range(8):
    e += [entry(b"d%02d.dat" % k, 8, bytes(1 << 20), 60), entry(b"l%02d.log" % k, 8, lines(b"l%02d" % k, 20), 60)]
zips["dat"] = (zip_of(e), [x for x in e if x[0].endswith(b".log")])
# 20 MB in one entry declared 10 bytes too long, into the second entry's
# data; the directory lists it second.
big = entry(b"big.log", 8, lines(b"big", 20000, 1000))
tail = entry(b"tail.log", 8, lines(b"tail", 20))
big = big[:4] + (big[4] + 30 + len(tail[0]) + 10,) + big[5:]
zips["ten-bytes"] = (zip_of([big, tail], [1, 0]), [big, tail])
# Sizes of 0 in the directory, deflated and stored, compressed, uncompressed
# or both: unzip reads them by their local headers.
e = []
for k, (method, csize, usize) in enumerate(((8, 0, None), (8, None, 0), (0, 0, None), (0, None, 0), (8, 0, 0))):
    x = entry(b"z%d.log" % k, method, lines(b"z%d" % k, 20))
    e.append(x[:4] + (x[4] if csize is None else 0, x[5] if usize is None else 0))
e.append(entry(b"b.log", 8, lines(b"b", 20)))
zips["sizes-0"] = (zip_of(e), e)

# The spender: a 32 MiB stored pad, then app.log; 250 end records in the
# comment, each naming a directory inside the pad. Gzipped, checking the
# records restarts the layer until the structure budget is spent.
pad = 32 << 20
app = lines(b"app", 20)
body = bytearray(zip_of([(b"pad.bin", 0, bytes(pad), bytes(pad), pad, pad), entry(b"app.log", 0, app)],
                        comment=b"\0" * (22 * 250)))
start = len(body) - 22 * 250
for c in range(250):
    at = start + 22 * c
    struct.pack_into("<IHHHHIIH", body, at, 0x06054b50, 0, 0, 1, 1, at - (pad // 250 * c + 1000), 0, 0xFFFF)
spender = gzip.compress(bytes(body), mtime=0)
with open("spender.tsv", "w") as f:
    f.write("".join("app.log\t%s\n" % line for line in app.decode().split("\n")[:-1]))

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

for name, (data, entries) in zips.items():
    zip_name = name + ".zip"
    write("%s/source/%s" % (name, zip_name), data)
    write("%s/folder/%s" % (name, zip_name), data)
    write("%s/after/%s" % (name, zip_name), data)
    write("%s/after/zzz-spender.zip.gz" % name, spender)
    write("%s/before/%s" % (name, zip_name), data)
    write("%s/before/aaa-spender.zip.gz" % name, spender)
    write("%s/gz/%s.gz" % (name, zip_name), gzip.compress(data, mtime=0))
    tgz = io.BytesIO()
    with tarfile.open(fileobj=tgz, mode="w:gz") as t:
        info = tarfile.TarInfo(zip_name)
        info.size, info.mtime = len(data), 1700000000
        t.addfile(info, io.BytesIO(data))
    write("%s/tgz/%s.tgz" % (name, name), tgz.getvalue())
    with open(name + "/expect.tsv", "w") as f:
        for x in entries:
            text = x[2]
            if name == "sizes-0":
                text = subprocess.run(["unzip", "-p", "%s/source/%s" % (name, zip_name), x[0].decode()],
                                      check=True, capture_output=True).stdout
            for line in text.decode().split("\n")[:-1]:
                f.write("%s\t%s\n" % (x[0].decode(), line))
with open("zips.txt", "w") as f:
    f.write("".join(name + "\n" for name in zips))
)PY";

// After kArchivesInMemory: a zip's first entry made to declare other sizes,
// and a zip put in three placements under <case>/: source/<name>, gz/<name>.gz
// and nested/outer.zip (the zip stored in it).
const char* const kDeclareSizes = R"PY(import struct

def lines(prefix, n):
    return b"".join(b"%s line %05d\n" % (prefix, i) for i in range(n))

def declare_first(z, size, compressed=None):
    # The first entry's uncompressed size, and its compressed size where
    # given, in its local header (the zip's first) and its directory record
    # (the directory's first; the zip has no comment).
    d = bytearray(z)
    record = struct.unpack("<I", z[-6:-2])[0]
    for at in (22, record + 24):
        struct.pack_into("<I", d, at, size)
    for at in (18, record + 20) if compressed is not None else ():
        struct.pack_into("<I", d, at, compressed)
    return bytes(d)

def place(case, name, z):
    put(case + "/source", name, z)
    put(case + "/gz", name + ".gz", gz(z))
    put(case + "/nested", "outer.zip", zip_of([(name, z)], zipfile.ZIP_STORED))
)PY";

// x.zip: a.log, 256 MiB of zeros, and b.log, both bzip2; a.log declares its
// sizes ("true"), an uncompressed size of 0 ("declared-0"), or both sizes 0
// ("both-0").
const char* const kMakeUntaken = R"PY(
z = zip_of([("a.log", bytes(256 << 20)), ("b.log", lines(b"b", 20))], zipfile.ZIP_BZIP2)
place("true", "x.zip", z)
place("declared-0", "x.zip", declare_first(z, 0))
place("both-0", "x.zip", declare_first(z, 0, 0))
)PY";

// c.zip: c.log, N deflated lines (3,000 or 20), declaring its size
// ("cN-true"), 100 bytes ("cN-declared-100") or 0 ("cN-declared-0").
const char* const kMakeShort = R"PY(
for n in (3000, 20):
    z = zip_of([("c.log", lines(b"c", n))])
    place("c%d-true" % n, "c.zip", z)
    place("c%d-declared-100" % n, "c.zip", declare_first(z, 100))
    place("c%d-declared-0" % n, "c.zip", declare_first(z, 0))
)PY";

class MisdeclaredZipCliTest : public ScriptedCases
{
protected:
    MisdeclaredZipCliTest() : ScriptedCases("tw-misdeclared-zip") {}

    // Where kDeclareSizes places a zip: the folder, the source in it, and
    // the zip's own path as its reader's log record names it.
    struct Placement
    {
        const char* folder;
        const char* source;  // %s the zip's name
        const char* archive; // under the folder
    };
    static constexpr Placement kPlaced[] = {
        {"source", "%s", "%s"}, {"gz", "%s.gz", "%s.gz/%s"}, {"nested", "outer.zip", "outer.zip/%s"}};

    static std::string Named(std::string pattern, const std::string& zip)
    {
        for (size_t at = pattern.find("%s"); at != std::string::npos; at = pattern.find("%s", at + zip.size()))
            pattern.replace(at, 2, zip);
        return pattern;
    }

    // The lines of the script's lines(prefix, n).
    static std::vector<std::string> Lines(const std::string& prefix, int n)
    {
        std::vector<std::string> lines;
        char line[32];
        for (int i = 0; i < n; ++i)
        {
            std::snprintf(line, sizeof line, "%s line %05d", prefix.c_str(), i);
            lines.push_back(line);
        }
        return lines;
    }

    // Runs the zip of the case in the placement; the work its reader logged.
    ZipWork ImportPlaced(const std::string& zipCase, const Placement& p, const std::string& zip,
                         const std::map<std::string, std::vector<std::string>>& expected,
                         const std::vector<std::string>& extra = {})
    {
        const fs::path dir = _t.Path() / zipCase / p.folder;
        const std::string name = zipCase + "-" + p.folder;
        const ImporterRun run = Import(dir / Named(p.source, zip), name, extra);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_TRUE(run.arrived == expected) << run.arrived.size() << " files arrived\n" << run.output;
        ExpectDamageSaidOnce(run.output, "");
        const ZipWork work = ZipArchiveWork(ReadLogFolder(LogPath(name)), (dir / Named(p.archive, zip)).string());
        EXPECT_TRUE(work.found) << ReadLogFolder(LogPath(name));
        std::printf("%s/%s: %llu bytes of entries delivered, %llu entries read again\n", zipCase.c_str(), p.folder,
                    static_cast<unsigned long long>(work.delivered),
                    static_cast<unsigned long long>(work.entryRestarts));
        return work;
    }
};

TEST_F(MisdeclaredZipCliTest, EveryLineArrivesWhereverTheZipLies)
{
    ASSERT_TRUE(MakeCases(kMakeZips));
    const std::map<std::string, std::vector<std::string>> spender = LinesByName(_t.Path() / "spender.tsv");
    const std::vector<std::string> zips = SplitLines(ReadFile(_t.Path() / "zips.txt"));
    ASSERT_EQ(zips.size(), 5u);
    struct Placement
    {
        const char* folder;
        const char* source; // under the folder ("" the folder itself); %s the zip's name
        bool spender;
    };
    const Placement placements[] = {
        {"source", "%s.zip", false}, {"folder", "", false}, {"after", "", true},
        {"before", "", true},        {"gz", "%s.zip.gz", false}, {"tgz", "%s.tgz", false},
    };
    for (const std::string& zip : zips)
    {
        const std::map<std::string, std::vector<std::string>> lines = LinesByName(_t.Path() / zip / "expect.tsv");
        ASSERT_FALSE(lines.empty()) << zip;
        for (const Placement& p : placements)
        {
            SCOPED_TRACE(zip + "/" + p.folder);
            std::string source = p.source;
            if (!source.empty())
                source.replace(source.find("%s"), 2, zip);
            const fs::path dir = _t.Path() / zip / p.folder;
            const std::string name = zip + "-" + p.folder;
            const ImporterRun run = Import(source.empty() ? dir : dir / source, name);
            EXPECT_EQ(run.exitCode, 0) << run.output;
            std::map<std::string, std::vector<std::string>> expected = lines;
            if (p.spender)
                expected.insert(spender.begin(), spender.end());
            EXPECT_TRUE(run.arrived == expected) << run.arrived.size() << " files arrived\n" << run.output;
            ExpectDamageSaidOnce(run.output, "");
            if (p.spender)
            {
                // The spender did spend the budget.
                const RunWork work = RunAllowanceWork(ReadLogFolder(LogPath(name)));
                ASSERT_TRUE(work.found);
                EXPECT_GE(work.structure, 16u << 20) << work.structure << " of " << work.structureAllowance;
            }
        }
    }
}

// An entry no section takes costs its first bytes, whatever sizes it
// declares: a.log, 256 MiB of zeros in bzip2 that the manifest leaves out,
// is inflated as far as its first bytes are read, declaring its size or 0,
// wherever the zip lies. The reader's own count of bytes it inflated tells,
// not the time it took: within twice that of the zip with true sizes, and
// under a mebibyte, no entry read again from its start (the build before
// inflated all 256 MiB when a.log declared 0, to learn its length, and b.log
// twice).
TEST_F(MisdeclaredZipCliTest, AnEntryNoSectionTakesCostsItsFirstBytesWhateverItDeclares)
{
    ASSERT_TRUE(MakeCases((std::string(kArchivesInMemory) + kDeclareSizes + kMakeUntaken).c_str()));
    const std::string manifest = _t.File("b-only.ini");
    WriteFile(manifest, "[filelog|b]\ndirectory=**\ninclude=b.log\n");
    const std::map<std::string, std::vector<std::string>> expected = {{"b.log", Lines("b", 20)}};
    for (const Placement& p : kPlaced)
    {
        SCOPED_TRACE(p.folder);
        const ZipWork truth = ImportPlaced("true", p, "x.zip", expected, {"--manifest", manifest});
        EXPECT_LT(truth.delivered, 1u << 20);
        EXPECT_EQ(truth.entryRestarts, 0u);
        for (const char* declared : {"declared-0", "both-0"})
        {
            SCOPED_TRACE(declared);
            const ZipWork work = ImportPlaced(declared, p, "x.zip", expected, {"--manifest", manifest});
            EXPECT_LE(work.delivered, 2 * truth.delivered);
            EXPECT_EQ(work.entryRestarts, 0u);
        }
    }
}

// A taken entry declared smaller than its data gives all its lines and is
// inflated once, wherever the zip lies: c.log, 39,000 bytes or 260 (read to
// its end by the look at its first bytes), declaring 100 or 0, is never read
// again from its start, and its reader inflates exactly its data. The build
// before inflated the larger to its end to learn its length, and either
// again from its start for the text.
TEST_F(MisdeclaredZipCliTest, ATakenEntryDeclaredSmallerIsInflatedOnce)
{
    ASSERT_TRUE(MakeCases((std::string(kArchivesInMemory) + kDeclareSizes + kMakeShort).c_str()));
    for (const int n : {3000, 20})
    {
        const std::vector<std::string> lines = Lines("c", n);
        uint64_t size = 0;
        for (const std::string& line : lines)
            size += line.size() + 1;
        for (const Placement& p : kPlaced)
        {
            for (const char* declared : {"true", "declared-100", "declared-0"})
            {
                const std::string zipCase = "c" + std::to_string(n) + "-" + declared;
                SCOPED_TRACE(zipCase + " " + p.folder);
                const ZipWork work = ImportPlaced(zipCase, p, "c.zip", {{"c.log", lines}});
                EXPECT_EQ(work.entryRestarts, 0u);
                EXPECT_EQ(work.delivered, size);
            }
        }
    }
}
} // namespace
} // namespace MisdeclaredZipCliTestFile
