// Black-box tests of what follows a gzip member or a bzip2 stream, through the
// built program: zero bytes between and after members are padding; any other
// bytes where a member would start end the file there, said with their offset
// and counted, as a plain file, inside a tar and inside a zip alike. And data
// of the compressed and archive kinds the importer does not read is skipped,
// named and counted, never sent as text. Every file is made at test time.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/ScriptedCases.h"
#include "tests/support/TempFolder.h"

namespace CompressedTailCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// Writes each case's source under <case>/, in <case>/expect.tsv the lines
// ("<file>\t<line>") that must arrive, and in <case>/offset the offset of the
// bytes that end the data (none when nothing ends it early).
const char* const kMakeTails = R"PY(import bz2, gzip, io, os, tarfile, zipfile

def lines(first, n):
    return "".join("x line %04d %s\n" % (i, "%08x" % (i * 2654435761 % 2 ** 32)) for i in range(first, first + n)).encode()

def tar_of(members):
    b = io.BytesIO()
    with tarfile.open(fileobj=b, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1600000000
            t.addfile(info, io.BytesIO(data))
    return b.getvalue()

def write(path, data):
    with open(path, "wb") as f:
        f.write(data)

def case(name, source, data, inner, text, offset):
    case_of_files(name, source, data, [(inner, text)], offset)

def case_of_files(name, source, data, files, offset):
    os.makedirs(name)
    with open(name + "/expect.tsv", "w") as f:
        for inner, text in files:
            for line in text.decode().split("\n")[:-1]:
                f.write("%s\t%s\n" % (inner, line))
    if offset is not None:
        write(name + "/offset", str(offset).encode())
    write(name + "/" + source, data)

def layers(name, file, data, inner, text, offset=None):
    # The same bytes as the source itself, inside a tar and inside a zip.
    case(name + "-file", file, data, inner, text, offset)
    case(name + "-tar", "b.tar", tar_of([("logs/" + file, data)]), inner, text, offset)
    z = io.BytesIO()
    with zipfile.ZipFile(z, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr(zipfile.ZipInfo("logs/" + file, (2024, 5, 6, 7, 8, 10)), data, zipfile.ZIP_DEFLATED)
    case(name + "-zip", "z.zip", z.getvalue(), inner, text, offset)

# Two gzip members with 512 zero bytes between them: Python's gzip reads all.
padded = gzip.compress(lines(1, 20), mtime=0) + b"\0" * 512 + gzip.compress(lines(21, 20), mtime=0)
assert gzip.decompress(padded) == lines(1, 40)
layers("gzip-padded", "x.log.gz", padded, "x.log", lines(1, 40))

# 100 members of 10 lines; the 2nd magic byte of member 50 flipped.
members = [gzip.compress(lines(10 * i + 1, 10), mtime=0) for i in range(100)]
at = sum(len(m) for m in members[:49])
flipped = bytearray(b"".join(members))
flipped[at + 1] ^= 0xFF
try:
    gzip.decompress(bytes(flipped))
    raise SystemExit("the flipped gzip still reads")
except gzip.BadGzipFile:
    pass
layers("gzip-flipped", "x.log.gz", bytes(flipped), "x.log", lines(1, 490), at)

# 100 bzip2 streams of 10 lines; "BZh" of stream 50 turned to "BZi".
streams = [bz2.compress(lines(10 * i + 1, 10)) for i in range(100)]
at = sum(len(s) for s in streams[:49])
turned = bytearray(b"".join(streams))
assert turned[at:at + 3] == b"BZh"
turned[at + 2] = ord("i")
layers("bzip2-turned", "x.log.bz2", bytes(turned), "x.log", lines(1, 490), at)

# bzip2 streams with zero bytes between and after them.
padded = bz2.compress(lines(1, 20)) + b"\0" * 100 + bz2.compress(lines(21, 20)) + b"\0" * 3000
layers("bzip2-padded", "x.log.bz2", padded, "x.log", lines(1, 40))

# A gzipped zip, a tgz and a .log.gz, each followed by one line end (a bad
# transfer, echo >> file) or by a line of text: the bytes after the gzip
# data never cost what lies in front of them.
z = io.BytesIO()
with zipfile.ZipFile(z, "w", zipfile.ZIP_DEFLATED) as zf:
    for k in range(3):
        zf.writestr(zipfile.ZipInfo("logs/app%d.log" % k, (2024, 5, 6, 7, 8, 10)), lines(200 * k + 1, 200),
                    zipfile.ZIP_DEFLATED)
zip_gz = gzip.compress(z.getvalue(), mtime=0)
zip_files = [("app%d.log" % k, lines(200 * k + 1, 200)) for k in range(3)]
tgz = gzip.compress(tar_of([("a.log", lines(1, 30))]), mtime=0)
log_gz = gzip.compress(lines(1, 50), mtime=0)
for tail_name, tail in (("newline", b"\n"), ("text", b"not gzip\n")):
    case_of_files("zipgz-trailing-" + tail_name, "logs.zip.gz", zip_gz + tail, zip_files, len(zip_gz))
    case("tgz-trailing-" + tail_name, "b.tgz", tgz + tail, "a.log", lines(1, 30), len(tgz))
    case("loggz-trailing-" + tail_name, "x.log.gz", log_gz + tail, "x.log", lines(1, 50), len(log_gz))
)PY";

// Each test writes its cases with a Python script given to MakeCases, then runs the importer on
// them through Import; the work folder _t comes from the ScriptedCases base, built here with the
// name tw-tail.
class CompressedTailCliTest : public ScriptedCases
{
protected:
    CompressedTailCliTest() : ScriptedCases("tw-tail") {}
};

// Eighteen cases, one row per case folder the script writes: padded data must arrive whole with no
// damage line, while flipped, turned and trailing data must deliver every line in front of the
// damage and name the offset the script stored.
TEST_F(CompressedTailCliTest, WhatFollowsAMemberAtEveryLayer)
{
    // The script checks its own data with assert and SystemExit (a flipped or turned source that
    // Python still reads stops it), so a false result here means the cases were not made as this
    // test describes them.
    ASSERT_TRUE(MakeCases(kMakeTails));
    struct Case
    {
        const char* name;
        const char* source;  // in the case's folder
        // Relative to the case folder; inside a tar or a zip it runs on through the member's path,
        // as in b.tar/logs/x.log.gz.
        const char* damaged; // the file the damage line names, "" for none
        // Joined after "Corrupted " in the expected line; gz or bz below, or "" when damaged is
        // "".
        const char* what;    // the damage line's kind and member word
    };
    // For gzip-flipped-file the full expected line becomes x.log.gz": Corrupted gzip archive.
    // Error: trailing data that is not a gzip member at offset N., where N is the byte length of
    // the first 49 members.
    const char* const gz = "gzip archive. Error: trailing data that is not a gzip member";
    // Same shape for bzip2; the offset is where the 50th stream starts, the stream whose third
    // header byte the script changed.
    const char* const bz = "bzip archive. Error: trailing data that is not a bzip2 stream";
    // The names match the folders written by layers() and the trailing loop in kMakeTails; the
    // -file, -tar and -zip rows of one kind share the same bytes and so the same offset.
    const Case cases[] = {
        {"gzip-padded-file", "x.log.gz", "", ""},
        {"gzip-padded-tar", "b.tar", "", ""},
        {"gzip-padded-zip", "z.zip", "", ""},
        {"gzip-flipped-file", "x.log.gz", "x.log.gz", gz},
        {"gzip-flipped-tar", "b.tar", "b.tar/logs/x.log.gz", gz},
        {"gzip-flipped-zip", "z.zip", "z.zip/logs/x.log.gz", gz},
        {"bzip2-turned-file", "x.log.bz2", "x.log.bz2", bz},
        {"bzip2-turned-tar", "b.tar", "b.tar/logs/x.log.bz2", bz},
        {"bzip2-turned-zip", "z.zip", "z.zip/logs/x.log.bz2", bz},
        {"bzip2-padded-file", "x.log.bz2", "", ""},
        {"bzip2-padded-tar", "b.tar", "", ""},
        {"bzip2-padded-zip", "z.zip", "", ""},
        {"zipgz-trailing-newline", "logs.zip.gz", "logs.zip.gz", gz},
        {"zipgz-trailing-text", "logs.zip.gz", "logs.zip.gz", gz},
        {"tgz-trailing-newline", "b.tgz", "b.tgz", gz},
        {"tgz-trailing-text", "b.tgz", "b.tgz", gz},
        {"loggz-trailing-newline", "x.log.gz", "x.log.gz", gz},
        {"loggz-trailing-text", "x.log.gz", "x.log.gz", gz},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path dir = _t.Path() / c.name;
        // The case name is passed along with the source; the run reports whether the process
        // ended, its exit code, its output and the lines that arrived per file name.
        const ImporterRun run = Import(dir / c.source, c.name);
        // Stops before reading output or exit code that a run which never ended would leave
        // incomplete.
        ASSERT_TRUE(run.ended);
        const std::string& output = run.output;
        // Damage is reported but does not fail the run, so even the damaged cases must exit with
        // 0.
        EXPECT_EQ(run.exitCode, 0) << output;

        // Every line before the damage, once and in order, and none after it.
        const std::map<std::string, std::vector<std::string>> expected = LinesByName(dir / "expect.tsv");
        // Without this, an empty expect.tsv would let the next check pass on a run that sent
        // nothing; every case the script writes holds text.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(run.arrived, expected) << output;

        // The offset file is written only for damaged cases, so the conditional keeps ReadFile
        // from being called for padded cases, which pass an empty expectation instead.
        ExpectDamageSaidOnce(output, *c.damaged == '\0' ? std::string()
                                                         : std::string(c.damaged) + "\": Corrupted " + c.what +
                                                               " at offset " + ReadFile(dir / "offset") + ".");
    }
}

// Data of a kind the importer does not read, whatever its name, in a folder
// and inside a tar: skipped with its kind named, counted, never sent. Text
// that merely begins like one of their magics is read.
TEST_F(CompressedTailCliTest, KindsThatAreNotReadAreSkipped)
{
    // The script writes eight files of kinds the importer does not read into b/, plus a.log and
    // m.log, then tars the whole folder into b.tar; y-lc0.log carries no compressed-kind
    // extension, and m.log's lines begin with text that also starts two of the hand-made
    // signatures.
    ASSERT_TRUE(MakeCases(R"PY(import io, lzma, os, subprocess, tarfile

secret = b"secret line one\nsecret line two\n"

def lzw(data):
    # compress(1) output of 9-bit codes: short data never widens them.
    table = {bytes([i]): i for i in range(256)}
    codes, w, free = [], b"", 257
    for byte in data:
        wc = w + bytes([byte])
        if wc in table:
            w = wc
            continue
        codes.append(table[w])
        table[wc], free, w = free, free + 1, bytes([byte])
    codes.append(table[w])
    assert free < 512
    bits = sum(code << (9 * i) for i, code in enumerate(codes))
    return b"\x1f\x9d\x90" + bits.to_bytes((9 * len(codes) + 7) // 8, "little")

def lzma_alone(option, filters):
    # As xz writes it, else as Python's lzma does with the same options.
    try:
        made = subprocess.run(["xz", "--format=lzma", "--lzma1=" + option, "-c"], input=secret,
                              capture_output=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        made = lzma.compress(secret, format=lzma.FORMAT_ALONE, filters=[dict(filters, id=lzma.FILTER_LZMA1)])
    assert lzma.decompress(made) == secret
    return made

kinds = {
    "x.log.Z": lzw(secret),
    "y.log.lzma": lzma.compress(secret, format=lzma.FORMAT_ALONE),
    # Headers other than the usual 5D 00 00: a 4 KiB dictionary, and lc=0.
    "y4k.log.lzma": lzma_alone("dict=4KiB", {"dict_size": 4096}),
    "y-lc0.log": lzma_alone("preset=6,lc=0", {"preset": 6, "lc": 0}),
    # Signatures by hand, then the text as a stored member would hold it.
    "e.log.rar": b"Rar!\x1a\x07\x01\x00" + secret,
    "l.log.lz": b"LZIP\x01\x0c" + secret,
    "o.log.lzo": b"\x89LZO\x00\r\n\x1a\n" + secret,
    "c.log.cab": b"MSCF\0\0\0\0" + secret,
}
assert subprocess.run(["gzip", "-dc"], input=kinds["x.log.Z"], capture_output=True).stdout == secret
assert lzma.decompress(kinds["y.log.lzma"]) == secret
os.makedirs("b")
for name, data in kinds.items():
    open("b/" + name, "wb").write(data)
open("b/a.log", "w").write("a one\na two\n")
open("b/m.log", "w").write("MSCF opened\nLZIP started\n")

t = io.BytesIO()
with tarfile.open(fileobj=t, mode="w", format=tarfile.GNU_FORMAT) as tf:
    for name in sorted(os.listdir("b")):
        tf.add("b/" + name, name)
open("b.tar", "wb").write(t.getvalue())
)PY"));
    // Only the two text files may arrive; the secret lines held by every other file must never
    // appear.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"a.log", {"a one", "a two"}}, {"m.log", {"MSCF opened", "LZIP started"}}};
    // The kind word each file's skip line must name, keyed by file name; y-lc0.log must be named
    // lzma by its content alone.
    const std::map<std::string, const char*> skippedKinds = {
        {"x.log.Z", "compress"},  {"y.log.lzma", "lzma"}, {"y4k.log.lzma", "lzma"}, {"y-lc0.log", "lzma"},
        {"e.log.rar", "RAR"},     {"l.log.lz", "lzip"},   {"o.log.lzo", "lzop"},     {"c.log.cab", "cab"},
    };
    struct Case
    {
        const char* source;
        // For b.tar the member names follow the tar's own path, so skip lines read
        // <work>/b.tar/x.log.Z and so on.
        const char* prefix; // of the skipped files' names, after the work folder
    };
    // Runs the same check on the plain folder and on the tar holding it.
    const Case cases[] = {{"b", "b/"}, {"b.tar", "b.tar/"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        const ImporterRun run = Import(_t.Path() / c.source, std::string("kinds-") + c.source);
        ASSERT_TRUE(run.ended);
        const std::string& output = run.output;
        EXPECT_EQ(run.exitCode, 0) << output;
        EXPECT_EQ(run.arrived, expected) << output;
        // Each skipped file must be named exactly once, with its kind.
        for (const auto& kind : skippedKinds)
        {
            // For example, for the folder case: Skipping file "<work>/b/x.log.Z": it holds
            // compress data, which the importer cannot read.
            const std::string line = "Skipping file \"" + (_t.Path() / c.prefix).string() + kind.first +
                                     "\": it holds " + kind.second + " data, which the importer cannot read.";
            EXPECT_EQ(LinesWith(output, line).size(), 1u) << line << "\n" << output;
        }
        // Eight files are skipped in each case, so the summary must read Files skipped: 8 (reasons
        // in the log file).
        const std::string counted =
            "Files skipped: " + std::to_string(skippedKinds.size()) + " (reasons in the log file)";
        EXPECT_EQ(LinesWith(output, counted).size(), 1u) << output;
        // Skipping a kind that is not read is not damage, so no line may mention Error.
        EXPECT_TRUE(LinesWith(output, "Error").empty()) << output;
    }
}

// A gzip file that holds itself, made at test time, and the same with one
// byte changed so that its member's data is no gzip and its CRC fails. Each
// run ends by itself with one Error: line: the changed one once the text in
// front of the damage arrived (what the same bytes send as a plain file),
// the unchanged one at the nesting bound.
TEST_F(CompressedTailCliTest, SelfNestingGzipEndsByItself)
{
    // The script builds a gzip file that decompresses to itself, a copy with one byte flipped so
    // its CRC check fails, and in plain/x.log the bytes that raw inflate yields from the changed
    // copy after its 12-byte header, which is the text expected in front of the damage.
    ASSERT_TRUE(MakeCases(R"PY(import gzip, os, struct, zlib

# A gzip file that decompresses to itself (Russ Cox's Lempel-Ziv quine):
# literal and copy operations of K bytes each, literals as stored blocks,
# copies as fixed-Huffman blocks, around the gzip header and trailer.
K = 5

class Bits:
    def __init__(self):
        self.value, self.count = 0, 0

    def put(self, value, count):  # least significant bit first
        self.value |= value << self.count
        self.count += count

    def code(self, value, count):  # Huffman codes go most significant bit first
        self.put(int(format(value, "0%db" % count)[::-1], 2), count)

LENGTHS = [3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227]
DISTANCES = [1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193]

def fixed_block(bits, copies, final):
    bits.put(final, 1)
    bits.put(1, 2)
    for length, distance in copies:
        i = max(j for j, b in enumerate(LENGTHS) if b <= length)
        if i < 23:
            bits.code(1 + i, 7)
        else:
            bits.code(0xC0 + i - 23, 8)
        bits.put(length - LENGTHS[i], max(0, (i - 4) // 4))
        i = max(j for j, b in enumerate(DISTANCES) if b <= distance)
        bits.code(i, 5)
        bits.put(distance - DISTANCES[i], max(0, (i - 2) // 2))
    bits.code(0, 7)

def copy(n, final=0):
    # The last n bytes again, in K bytes: the copy cut in two and empty
    # blocks in front make the bit count fit; the final one may end short.
    for pieces in [[n]] + [[a, n - a] for a in range(3, n - 2)]:
        for empty in range(4):
            bits = Bits()
            for _ in range(empty):
                fixed_block(bits, [], 0)
            fixed_block(bits, [(p, n) for p in pieces], final)
            if bits.count == 8 * K or (final and 8 * K - 8 < bits.count < 8 * K):
                return bits.value.to_bytes(K, "little")
    raise SystemExit("no copy of %d bytes fits in %d" % (n, K))

def literal(n):
    # A stored block's header; the n bytes follow it.
    return b"\0" + struct.pack("<HH", n, n ^ 0xFFFF)

def quine(header):
    L, R, p, s = literal, copy, len(header), 8
    body = (L(p + K) + header + L(p + K) + R(p + K) + L(K) + R(p + K) + L(K) + L(K) +
            L(4 * K) + R(p + K) + L(K) + L(K) + L(4 * K) + R(4 * K) +
            L(4 * K) + R(4 * K) + L(4 * K) + R(4 * K) + L(4 * K) + R(4 * K) +
            L(4 * K) + R(4 * K) + L(0) + L(0) + L(s + K) + R(4 * K) + L(0) + L(0) + L(s + K))
    last = R(s + K, 1)
    size = p + len(body) + 2 * (K + s)
    build = lambda crc: header + body + 2 * (last + struct.pack("<II", crc, size))
    # The CRC is affine in the bits of its own field: solve crc32(build(c)) == c.
    base = zlib.crc32(build(0))
    cols = [zlib.crc32(build(1 << i)) ^ base for i in range(32)]
    pivots = {}
    for r in range(32):
        mask = sum((cols[i] >> r & 1) << i for i in range(32)) ^ (1 << r)
        value = base >> r & 1
        for col, (m, v) in pivots.items():
            if mask >> col & 1:
                mask, value = mask ^ m, value ^ v
        if not mask:
            if value:
                return None
            continue
        col = mask.bit_length() - 1
        for c, (m, v) in list(pivots.items()):
            if m >> col & 1:
                pivots[c] = (m ^ mask, v ^ value)
        pivots[col] = (mask, value)
    data = build(sum(v << c for c, (m, v) in pivots.items()))
    return data if zlib.crc32(data) == struct.unpack("<I", data[-8:-4])[0] else None

# The extra-field flag with no extra bytes: a 12-byte header, whose copies fit.
data = next(q for q in (quine(b"\x1f\x8b\x08\x04" + struct.pack("<I", t) + b"\0\3\0\0") for t in range(99)) if q)
assert gzip.decompress(data) == data

# One byte changed: the first byte of the header that the first literal
# copies. The member's data is then no gzip, and its CRC fails.
changed = bytearray(data)
changed[12 + K] ^= 1
changed = bytes(changed)
try:
    gzip.decompress(changed)
    raise SystemExit("the changed quine still reads")
except gzip.BadGzipFile:
    pass
held = zlib.decompressobj(-15).decompress(changed[12:])

for folder, name, content in [("quine", "x.log.gz", data), ("changed", "x.log.gz", changed), ("plain", "x.log", held)]:
    os.makedirs(folder)
    open(folder + "/" + name, "wb").write(content)
)PY"));
    using Events = std::map<std::string, std::vector<std::string>>;
    // Imports one folder, hands back its output through the reference for use in failure messages,
    // checks the exit code is 0 and returns what arrived.
    const auto runOf = [this](const std::string& folder, std::string& output) -> Events {
        const ImporterRun run = Import(_t.Path() / folder, folder);
        output = run.output;
        EXPECT_EQ(run.exitCode, 0) << output;
        return run.arrived;
    };
    std::string plainOutput;
    // The plain file fixes what the changed gzip must send: the same bytes imported as an
    // uncompressed log.
    const Events held = runOf("plain", plainOutput);
    // Exactly one file must arrive from plain, or the comparison below would prove nothing.
    ASSERT_EQ(held.size(), 1u) << plainOutput;

    struct Case
    {
        const char* folder;
        // For the quine case only the text from the closing quote onward is given.
        std::string error; // in the one Error: line
        // True: the changed run must send exactly what plain sent; false: the quine must send
        // nothing at all.
        bool sendsHeldText;
    };
    const Case cases[] = {
        {"changed", "x.log.gz\": Corrupted gzip archive. Error: Error when decompressing data from archive file. "
                    "Zlib error code (-3): incorrect data check",
         true},
        {"quine", "\": Archives are nested more than 16 levels deep.", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder);
        std::string output;
        // Events() is the empty map, so the quine passes only when no line arrives before the
        // nesting bound stops it.
        EXPECT_EQ(runOf(c.folder, output), c.sendsHeldText ? held : Events()) << output;
        ExpectDamageSaidOnce(output, c.error);
    }
}

// A compressed member whose text fails before its first entry (blanks, then
// a CRC that fails or a tar that breaks off): its damage is said once, by its
// archive, and counted once; the run goes on with the next file.
TEST_F(CompressedTailCliTest, TextFailingBeforeItsFirstEntryIsSaidOnce)
{
    // Blanks are 40000 lines of one space each; flipping byte -8 changes the first byte of the
    // gzip trailer's CRC field, so inflation succeeds and only the check fails. The cut tar keeps
    // the 512-byte header and 50000 of the 80000 data bytes. Each folder also gets z.log, the file
    // that must still arrive.
    ASSERT_TRUE(MakeCases(R"PY(import gzip, io, os, tarfile

def tar_of(name, data, cut=None):
    b = io.BytesIO()
    with tarfile.open(fileobj=b, mode="w", format=tarfile.GNU_FORMAT) as t:
        info = tarfile.TarInfo(name)
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    return b.getvalue()[:cut]

blanks = b" \n" * 40000
failing = bytearray(gzip.compress(blanks, mtime=0))
failing[-8] ^= 1
for folder, name, data in [("folder", "x.log.gz", bytes(failing)),
                           ("tar", "b.tar", tar_of("x.log.gz", bytes(failing))),
                           ("cut", "b.tar", tar_of("x.log", blanks, 512 + 50000))]:
    os.makedirs(folder)
    open(folder + "/" + name, "wb").write(data)
    open(folder + "/z.log", "w").write("z line\n")
)PY"));
    struct Case
    {
        const char* folder;
        // The member the damage line names, relative to the case folder; for the cut case it is
        // the tar itself.
        const char* damaged; // below the folder
        const char* what;
    };
    const Case cases[] = {
        {"folder", "x.log.gz", "Corrupted gzip archive. Error: Error when decompressing data from archive file. "
                               "Zlib error code (-3): incorrect data check"},
        {"tar", "b.tar/x.log.gz", "Corrupted gzip archive. Error: Error when decompressing data from archive file. "
                                  "Zlib error code (-3): incorrect data check"},
        {"cut", "b.tar", "Corrupted tar archive. Error: Unexpected end of file"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder);
        const ImporterRun run = Import(_t.Path() / c.folder, c.folder);
        ASSERT_TRUE(run.ended);
        const std::string& output = run.output;
        EXPECT_EQ(run.exitCode, 0) << output;
        // Only z.log arrives in every case; none of the blank lines shows up, whether they sat in
        // front of a failing CRC or a cut tar.
        const std::map<std::string, std::vector<std::string>> expected = {{"z.log", {"z line"}}};
        EXPECT_EQ(run.arrived, expected) << output;
        // The full path of the damaged file, then its archive's message, must appear in exactly
        // one damage line.
        ExpectDamageSaidOnce(output, (_t.Path() / c.folder / c.damaged).string() + "\": " + c.what);
        // No second report of the same damage may appear in the form of an extraction failure.
        EXPECT_TRUE(LinesWith(output, "Failed to extract").empty()) << output;
    }
}
} // namespace
} // namespace CompressedTailCliTestFile
