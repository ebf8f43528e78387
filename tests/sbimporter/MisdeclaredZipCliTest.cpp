// Black-box table of zips whose directories declare sizes that their data
// does not have (too large, into the next entry's data, too small, 0), in
// every order, read through the built program wherever they lie: as the
// source, in a folder, beside an archive that spends the run's structure
// budget and is read before or after them, gzipped and in a tgz. An entry's
// data is read to its stream's own end, so every line arrives every time,
// and nothing is said. Every archive is made here with Python; what `unzip
// -p` gives is what must arrive where it reads the local header.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ArchiveWork.h"
#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/LogFolder.h"
#include "tests/support/ScriptedCases.h"
#include "tests/support/TempFolder.h"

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

class MisdeclaredZipCliTest : public ScriptedCases
{
protected:
    MisdeclaredZipCliTest() : ScriptedCases("tw-misdeclared-zip") {}
};
} // namespace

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
