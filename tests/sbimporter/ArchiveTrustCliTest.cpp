// Black-box tests of input that would make a reader trust a field it should
// not: a gzip header whose name runs on (alone, in a bundle, and at the bottom
// of four gzip layers that expand to 10^12 bytes), a pax header whose size
// runs over the next member, and folder entries that are no files. Every case
// is made at test time; what arrives is compared with what Python's gzip and
// tarfile modules recover from the same bytes, and each run has a deadline,
// so a reader that scans without a bound fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/LogFolder.h"
#include "tests/support/ScriptedCases.h"
#include "tests/support/TempFolder.h"

namespace ArchiveTrustCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// Writes each case's source under <case>/, the lines ("<file>\t<line>")
// Python's readers recover from it in <case>/python.tsv and the lines that
// must arrive in <case>/expect.tsv.
const char* const kMakeCases = R"PY(import gzip, io, math, os, struct, tarfile, zlib

def lines(tag, n):
    return "".join("%s %06d %s\n" % (tag, i, ("%08x" % (i * 2654435761 % 2 ** 32)) * 6) for i in range(1, n + 1))

def case(name, python, arrive):
    # python: the lines Python's readers recover; arrive: the lines that must
    # arrive, by file name ("<file>\t<line>" each).
    os.makedirs(name, exist_ok=True)
    for file_name, pairs in (("python.tsv", python), ("expect.tsv", arrive)):
        with open(os.path.join(name, file_name), "w", encoding="utf-8") as f:
            for file, text in pairs:
                for line in text.split("\n")[:-1]:
                    f.write("%s\t%s\n" % (file, line))
    return name

def write(path, data):
    with open(path, "wb") as f:
        f.write(data)

def raw_deflate(data):
    z = zlib.compressobj(6, zlib.DEFLATED, -15)
    return z.compress(data) + z.flush()

def gzip_named(data, name, ends=True):
    # A gzip member whose header name is `name`; without its zero byte (and
    # nothing after it) when not `ends`.
    head = b"\x1f\x8b\x08\x08\0\0\0\0\x00\x03" + name
    if not ends:
        return head
    return head + b"\0" + raw_deflate(data) + struct.pack("<II", zlib.crc32(data), len(data))

def tar_of(members, fmt=tarfile.GNU_FORMAT):
    b = io.BytesIO()
    with tarfile.open(fileobj=b, mode="w", format=fmt) as t:
        for name, data, pax in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1600000000
            info.pax_headers = pax
            t.addfile(info, io.BytesIO(data))
    return b.getvalue()

def python_gzip(data):
    try:
        return gzip.decompress(data).decode()
    except (EOFError, OSError):
        return ""

# Data written as prefix + unit * count + suffix, never held whole.
class Run:
    def __init__(self, prefix, unit, count, suffix):
        self.prefix, self.unit, self.count, self.suffix = prefix, unit, count, suffix
    def size(self):
        return len(self.prefix) + len(self.unit) * self.count + len(self.suffix)
    def bytes(self):
        return self.prefix + self.unit * self.count + self.suffix

def gf2_times(mat, vec):
    s, i = 0, 0
    while vec:
        if vec & 1:
            s ^= mat[i]
        vec >>= 1
        i += 1
    return s

def gf2_square(mat):
    return [gf2_times(mat, mat[n]) for n in range(32)]

def crc_combine(crc1, crc2, len2):
    # The CRC-32 of two texts from theirs and the second's length.
    if len2 <= 0:
        return crc1
    odd = [0xEDB88320] + [1 << n for n in range(31)]
    even = gf2_square(odd)
    odd = gf2_square(even)
    while True:
        even = gf2_square(odd)
        if len2 & 1:
            crc1 = gf2_times(even, crc1)
        len2 >>= 1
        if not len2:
            break
        odd = gf2_square(even)
        if len2 & 1:
            crc1 = gf2_times(odd, crc1)
        len2 >>= 1
        if not len2:
            break
    return crc1 ^ crc2

def crc_of(run):
    crc, n = zlib.crc32(run.prefix), run.count
    block, block_len = zlib.crc32(run.unit), len(run.unit)
    while n:
        if n & 1:
            crc = crc_combine(crc, block, block_len)
        n >>= 1
        if n:
            block = crc_combine(block, block, block_len)
            block_len *= 2
    return crc_combine(crc, zlib.crc32(run.suffix), len(run.suffix))

class Bits:
    def __init__(self):
        self.out, self.acc, self.n = bytearray(), 0, 0
    def put(self, value, count):
        self.acc |= value << self.n
        self.n += count
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8
    def code(self, code, length):  # Huffman codes go most significant bit first
        self.put(int(format(code, "0%db" % length)[::-1], 2), length)
    def flush(self):
        if self.n:
            self.out.append(self.acc & 0xFF)
        data, self.out, self.acc, self.n = bytes(self.out), bytearray(), 0, 0
        return data

def literal(w, b):
    if b < 144:
        w.code(0x30 + b, 8)
    else:
        w.code(0x190 + b - 144, 9)

LENGTHS = [(3, 0), (4, 0), (5, 0), (6, 0), (7, 0), (8, 0), (9, 0), (10, 0), (11, 1), (13, 1), (15, 1), (17, 1),
           (19, 2), (23, 2), (27, 2), (31, 2), (35, 3), (43, 3), (51, 3), (59, 3), (67, 4), (83, 4), (99, 4),
           (115, 4), (131, 5), (163, 5), (195, 5), (227, 5), (258, 0)]
DISTANCES = [(1, 0), (2, 0), (3, 0), (4, 0), (5, 1), (7, 1), (9, 2), (13, 2), (17, 3), (25, 3), (33, 4), (49, 4),
             (65, 5), (97, 5), (129, 6), (193, 6), (257, 7), (385, 7), (513, 8), (769, 8), (1025, 9), (1537, 9),
             (2049, 10), (3073, 10), (4097, 11), (6145, 11), (8193, 12), (12289, 12), (16385, 13), (24577, 13)]

def match(w, length, distance):
    i = 28 if length == 258 else max(k for k in range(28) if LENGTHS[k][0] <= length)
    symbol = 257 + i
    if symbol < 280:
        w.code(symbol - 256, 7)
    else:
        w.code(0xC0 + symbol - 280, 8)
    w.put(length - LENGTHS[i][0], LENGTHS[i][1])
    j = max(k for k in range(len(DISTANCES)) if DISTANCES[k][0] <= distance)
    w.code(j, 5)
    w.put(distance - DISTANCES[j][0], DISTANCES[j][1])

def gzip_of(run):
    # A gzip member of the run: one fixed-Huffman block, literals for the
    # prefix and the first unit, 258-byte matches one unit back for the
    # rest, whose codes repeat in whole bytes; the suffix as literals.
    if run.count == 0 or not run.unit:
        run = Run(run.bytes(), b"", 0, b"")
    w = Bits()
    w.put(1, 1)
    w.put(1, 2)
    for b in run.prefix + run.unit:
        literal(w, b)
    step = len(run.unit)
    left = step * max(run.count - 1, 0)
    while left >= 258 and w.n:
        match(w, 258, step)
        left -= 258
    head, chunk, repeats = b"", b"", 0
    if w.n == 0 and left >= 258:
        head = w.flush()
        one = Bits()
        match(one, 258, step)
        per = 8 // math.gcd(len(one.out) * 8 + one.n, 8)
        many = Bits()
        for _ in range(per):
            match(many, 258, step)
        chunk = many.flush()
        repeats = left // (258 * per)
        left -= repeats * 258 * per
    while left >= 258:
        match(w, 258, step)
        left -= 258
    if left >= 3:
        match(w, left, step)
    else:
        done = step * run.count - left
        for k in range(left):
            literal(w, run.unit[(done + k) % step])
    for b in run.suffix:
        literal(w, b)
    w.code(0, 7)
    tail = w.flush() + struct.pack("<II", crc_of(run), run.size() & 0xFFFFFFFF)
    return Run(b"\x1f\x8b\x08\x00\0\0\0\0\x00\x03" + head, chunk, repeats, tail)

for p, u, c, s in ((b"ab", b"x", 1000, b"yz"), (b"", b"hello", 77, b""), (b"q", b"0123456789abc", 9999, b"end")):
    r = Run(p, u, c, s)
    assert gzip.decompress(gzip.decompress(gzip_of(gzip_of(r)).bytes())) == r.bytes()

ok = "ok\n"
app = lines("app", 100)
long_name = b"n" * 2 ** 20

# A gzip whose header name runs 1 MiB before it ends, as the source and in a folder.
g = gzip_named(app.encode(), long_name)
d = case("gzip-name-1mib-as-source", [("app.log", python_gzip(g))], [])
write(d + "/app.log.gz", g)
d = case("gzip-name-1mib-in-folder", [("app.log", python_gzip(g)), ("ok.log", ok)], [("ok.log", ok)])
os.makedirs(d + "/b")
write(d + "/b/app.log.gz", g)
write(d + "/b/ok.log", ok.encode())

# A gzip whose header name runs 1 MiB and never ends, in a tar.
g = gzip_named(app.encode(), long_name, ends=False)
d = case("gzip-name-without-end-in-tar", [("app.log", python_gzip(g)), ("ok.log", ok)], [("ok.log", ok)])
write(d + "/bundle.tar", tar_of([("logs/app.log.gz", g, {}), ("logs/ok.log", ok.encode(), {})]))

# Four gzip layers, each the gzip data of the next; the innermost data is a
# gzip header whose name runs 10^12 bytes without its end. A reader without
# a bound on the name inflates all four layers to look for its end.
layer = Run(b"\x1f\x8b\x08\x08\0\0\0\0\x00\x03", b"n", 10 ** 12, b"")
for _ in range(4):
    layer = gzip_of(layer)
deep = layer.bytes()
inner = gzip.decompress(gzip.decompress(deep))
assert inner[:3] == b"\x1f\x8b\x08" and len(inner) > 40 * 10 ** 6
d = case("gzip-layers-name-without-end", [], [])
write(d + "/deep.gz", deep)

# A pax header whose size runs over the next member's header and data.
a, b, c = lines("a", 100), lines("b", 100), lines("c", 100)
t = bytearray(tar_of([("a.log", a.encode(), {}), ("b.log", b.encode(), {"comment": "b"}),
                      ("c.log", c.encode(), {})], tarfile.PAX_FORMAT))
x = 512 + ((len(a) + 511) // 512) * 512  # the extended header of b.log
assert t[x + 156:x + 157] == b"x"
b_at = x + 1024
size = (b_at + 512 + ((len(b) + 511) // 512) * 512) - (x + 512)
t[x + 124:x + 136] = b"%011o\0" % size
t[x + 148:x + 156] = b" " * 8
t[x + 148:x + 155] = b"%06o\0" % sum(t[x:x + 512])
got = []
try:
    with tarfile.open(fileobj=io.BytesIO(bytes(t))) as f:
        for m in f:
            got.append((m.name, f.extractfile(m).read().decode()))
except tarfile.TarError:
    pass
d = case("pax-size-over-next-member", got, [("a.log", a)])
write(d + "/bundle.tar", bytes(t))

# A FIFO and a link to nothing beside a log file.
d = case("fifo-and-dangling-link-in-folder", [("ok.log", ok)], [("ok.log", ok)])
os.makedirs(d + "/b")
write(d + "/b/ok.log", ok.encode())
os.mkfifo(d + "/b/pipe.log")
os.symlink("missing.log", d + "/b/dangling.log")
)PY";

// A run that takes longer has lost its bound: it fails instead of hanging.
const int kDeadlineMs = 60000;

// Total lines across all files, e.g. a.log and c.log with 100 lines each give 200.
size_t Count(const std::map<std::string, std::vector<std::string>>& files)
{
    size_t n = 0;
    for (const auto& file : files)
        n += file.second.size();
    return n;
}
} // namespace

// Inherits the temp folder _t, the server _server and MakeCases, and passes "tw-trust" to
// ScriptedCases.
class ArchiveTrustCliTest : public ScriptedCases
{
protected:
    ArchiveTrustCliTest() : ScriptedCases("tw-trust") {}
};

// Per case: the lines Python's readers recover and the lines that arrive
// (exactly those of expect.tsv), the console's lines in order, the log's
// records and the exit code.
TEST_F(ArchiveTrustCliTest, WhatArrivesAndWhatIsSaid)
{
    // Runs the script; each case folder then holds its source, python.tsv and expect.tsv.
    ASSERT_TRUE(MakeCases(kMakeCases));
    struct Case
    {
        // The case's folder name as the script created it.
        const char* name;
        const char* source;              // below the case's folder
        size_t pythonLines;              // what Python's gzip and tarfile modules recover
        size_t arrivedLines;             // what reaches the server
        std::vector<std::string> said;   // console lines holding each of these, in this order
        std::vector<std::string> unsaid; // no console line holds any of these
        std::vector<std::string> logged; // log records holding each of these
        // 2 when nothing at all was imported from the source (the first case); 0 otherwise.
        int exitCode;
    };
    // The longest header name the importer accepts; every name in the script is longer: 1 MiB, or
    // 10^12 bytes in the layered case.
    const std::string bound = "Corrupted gzip header: its file name does not end within 65536 bytes.";
    // A failed-read line comes before its path fragment, which may be in the same line because the
    // search stays on a line that matched.
    const std::string failed = "Error: Failed to read data from \"";
    // Each damaged file the run passes over counts as one skip in the summary.
    const std::string skipped = "Files skipped: 1 (reasons in the log file)";
    // In the pax case, each b line is 58 bytes ("b ", six digits, a space, 48 hex characters,
    // "\n"), so b.log is 5,800 bytes, or 12 blocks (6,144 bytes). The forged size is 1,024 + 6,144
    // = 7,168, while its record "13 comment=b\n" fills 13 bytes. In the layered case, each gzip
    // layer's name loses ".gz", giving deep.gz/deep/deep/deep/deep.
    const Case cases[] = {
        // Python reads a name of any length; the importer refuses it as damage.
        {"gzip-name-1mib-as-source", "app.log.gz", 100, 0, {"Warning: Nothing was imported.", failed, "app.log.gz\": " + bound}, {}, {}, 2},
        {"gzip-name-1mib-in-folder", "b", 101, 1,
         {"Extracting log entries from \"ok.log\"", failed, "b/app.log.gz\": " + bound, skipped}, {}, {}, 0},
        {"gzip-name-without-end-in-tar", "bundle.tar", 1, 1,
         {failed, "bundle.tar/logs/app.log.gz\": " + bound, "Extracting log entries from \"logs/ok.log\"", skipped}, {},
         {}, 0},
        // Python's reader would inflate all four layers looking for the name's
        // end. No section may read anything of the layers under the names they
        // have ("deep"), but the layers are the data of the file named as the
        // source: its damage is said.
        {"gzip-layers-name-without-end", "deep.gz", 0, 0,
         {failed + (_t.Path() / "gzip-layers-name-without-end/deep.gz/deep/deep/deep/deep").string() + "\": " + bound,
          "Files skipped: 1 (reasons in the log file)"},
         {"Files taken by no section"}, {"deep.gz/deep/deep/deep/deep\": " + bound}, 0},
        // Python's tarfile passes over b.log without a word and reads c.log.
        {"pax-size-over-next-member", "bundle.tar", 200, 100,
         {"Extracting log entries from \"a.log\"",
          "bundle.tar\": Corrupted tar archive. Error: Corrupted data in \"",
          "tar archive file: the extended header \"././@PaxHeader\" is 7168 bytes long, but its records fill 13.",
          skipped},
         {"c.log"}, {}, 0},
        {"fifo-and-dangling-link-in-folder", "b", 1, 1, {"Files skipped: 2 (reasons in the log file)"},
         {"pipe.log", "dangling.log", "Error"},
         {"b/pipe.log\": it is a named pipe (FIFO), not a file or a folder.",
          "b/dangling.log\": its target \"missing.log\" does not exist."},
         0},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path dir = _t.Path() / c.name;
        // A separate log folder per case, read back after the run.
        const std::string log = _t.File("log" + std::to_string(n++));
        // Events before this index came from earlier cases.
        const size_t before = _server.Events().size();
        ImporterProcess run(LoopbackRunArgs((dir / c.source).string(), _server.Port(), log));
        // A run past the deadline has scanned without a bound and fails here instead of hanging.
        ASSERT_TRUE(run.Wait(kDeadlineMs)) << "no end within the deadline\n" << run.Output();
        const std::string output = run.Output();

        // Checks the script's Python results against the table, so that pythonLines states what
        // Python's readers actually recovered.
        const std::map<std::string, std::vector<std::string>> python = LinesByName(dir / "python.tsv");
        EXPECT_EQ(Count(python), c.pythonLines);
        // Not const: looking up an expected file that sent nothing inserts an empty entry.
        std::map<std::string, std::vector<std::string>> arrived = EventsByFileName(_server.Events(), before);
        const std::map<std::string, std::vector<std::string>> expected = LinesByName(dir / "expect.tsv");
        EXPECT_EQ(Count(expected), c.arrivedLines);
        // Each expected file must have sent exactly its lines, in order.
        for (const auto& file : expected)
            EXPECT_EQ(arrived[file.first], file.second) << file.first << "\n" << output;
        // Any other file must have sent nothing; empty entries inserted by the lookup above pass.
        for (const auto& file : arrived)
            EXPECT_TRUE(file.second.empty() || expected.count(file.first)) << file.first << "\n" << output;

        const std::vector<std::string> console = SplitLines(output);
        // The search moves forward through the console lines, so the "said" fragments must appear
        // in order.
        size_t at = 0;
        for (const std::string& fragment : c.said)
        {
            // A match leaves `at` on that line, so the next fragment may be found in the same
            // line.
            while (at < console.size() && console[at].find(fragment) == std::string::npos)
                ++at;
            // Running past the last line means the fragment is missing or out of order.
            EXPECT_LT(at, console.size()) << fragment << "\n" << output;
        }
        // "unsaid" fragments are searched in the whole output, not line by line.
        for (const std::string& fragment : c.unsaid)
            EXPECT_EQ(output.find(fragment), std::string::npos) << fragment << "\n" << output;
        const std::string records = ReadLogFolder(log);
        // Records are matched anywhere in the log folder's text, in any order.
        for (const std::string& fragment : c.logged)
            EXPECT_NE(records.find(fragment), std::string::npos) << fragment << "\n" << records;
        EXPECT_EQ(run.ExitCode(), c.exitCode) << output;
    }
}
} // namespace ArchiveTrustCliTestFile
