// Black-box tests of one damage under several layers, through the built
// program: a flipped byte of a gzip or bzip2 layer garbles what it holds (a
// tar header, a zip, a compressed member) before its own check fails. The
// layer is read on to its end before anything above it is blamed, so the
// damage is said once, naming the damaged file, and the lines in front of it
// arrive; a tar damaged inside a sound layer still says the tar's line. And
// a zip entry no section takes is never judged, wherever its damage lies.
// Every file is made at test time.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ArchivesInMemory.h"
#include "tests/support/ImporterProcess.h"
#include "tests/support/ScriptedCases.h"
#include "tests/support/TempFolder.h"

namespace DamageSaidOnceCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// Numbered log lines, each tagged, that the scripts below share.
const char* const kLines = R"PY(
def lines(tag, n):
    return "".join("%s %06d %s\n" % (tag, i, ("%08x" % (i * 2654435761 % 2 ** 32)) * 6) for i in range(1, n + 1)).encode()
)PY";

// Each case in a folder of its own: its source, and in expect.tsv the lines
// ("<file>\t<line>") of each member that lie wholly in front of the first
// byte the damage changed, which must arrive first in that member's events.
const char* const kMakeFlipped = R"PY(import zlib

def gunzip_until_error(data, want):
    # What zlib gives of gzip data up to its first error, at most `want` bytes.
    z, out = zlib.decompressobj(31), b""
    for i in range(0, len(data), 512):
        try:
            out += z.decompress(data[i:i + 512])
        except zlib.error:
            break
        if len(out) >= want:
            break
    return out

def bunzip_until_error(data, want):
    # What libbz2 gives before it meets the first failed check, at most
    # `want` bytes (a block's bytes come out before its check is known).
    d, out = bz2.BZ2Decompressor(), b""
    try:
        for i in range(0, len(data), 4096):
            out += d.decompress(data[i:i + 4096], 65536)
            while not d.needs_input and not d.eof and len(out) < want:
                out += d.decompress(b"", 65536)
            if d.eof or len(out) >= want:
                break
    except OSError:
        pass
    return out

def first_bad_header(tar):
    # The offset of the first header, as a reader walks them, whose checksum fails.
    at = 0
    while at + 512 <= len(tar):
        h = tar[at:at + 512]
        if h == bytes(512):
            return None
        try:
            ok = int(h[148:156].split(b"\0")[0].strip() or b"0", 8) == sum(h[:148]) + 256 + sum(h[156:])
            size = int(h[124:136].split(b"\0")[0].strip() or b"0", 8)
        except ValueError:
            ok = False
        if not ok:
            return at
        at += 512 + (size + 511) // 512 * 512
    return None

def expected_lines(tar, got, files):
    # The whole lines of each member that lie before the first byte that differs.
    diff = next((i for i in range(min(len(tar), len(got))) if tar[i] != got[i]), min(len(tar), len(got)))
    expect = []
    for m in tarfile.open(fileobj=io.BytesIO(tar)):
        if not m.isfile() or m.offset_data >= diff or not m.name.endswith(".log"):
            continue
        data = files[m.name][:diff - m.offset_data]
        text = data[:data.rfind(b"\n") + 1].decode()
        expect += ["%s\t%s" % (os.path.basename(m.name), line) for line in text.splitlines()]
    return expect

def flipped(packed, unpack, tar, start, after_header, member=None):
    # The first one-bit flip from `start` on whose unpacked bytes keep
    # everything before `member` (a name) intact, differ inside it when
    # named, and fail a header after `after_header`; unpacked with the
    # layer's check failing.
    span = None
    if member:
        m = tarfile.open(fileobj=io.BytesIO(tar)).getmember(member)
        span = (m.offset_data, m.offset_data + m.size)
    for pos in range(start, len(packed) - 8, 13):
        d = bytearray(packed)
        d[pos] ^= 0x04
        got = unpack(bytes(d), len(tar))
        if span and (got[:span[0]] != tar[:span[0]] or got[span[0]:span[1]] == tar[span[0]:span[1]]):
            continue
        bad = first_bad_header(got)
        if bad is None or bad <= after_header or len(got) < bad + 512:
            continue
        return bytes(d), got
    raise SystemExit("no flip found")

def case(name, source, data, expect):
    os.makedirs(name)
    with open(os.path.join(name, source), "wb") as f:
        f.write(data)
    with open(os.path.join(name, "expect.tsv"), "w") as f:
        f.write("".join(line + "\n" for line in expect))

logs = {"logs/l%d.log" % k: lines("l%d" % k, 3000) for k in range(6)}
tar = tar_of(sorted(logs.items()))
g = gzip.compress(tar, mtime=0)
d, got = flipped(g, gunzip_until_error, tar, len(g) // 3, 0)
case("tgz-later-header", "flip.tgz", d, expected_lines(tar, got, logs))
b = bz2.compress(tar, 9)
d, got = flipped(b, bunzip_until_error, tar, len(b) * 3 // 10, -1)
case("tbz-first-block", "flip.tar.bz2", d, expected_lines(tar, got, logs))
d, got = flipped(b, bunzip_until_error, tar, len(b) * 8 // 10, 0)
case("tbz-second-block", "flip.tar.bz2", d, expected_lines(tar, got, logs))

before = {"logs/before.log": lines("before", 500)}
inner = lines("inner", 4000)
members = {
    "tgz-zip": ("logs/inner.zip", zip_of([("x.log", inner), ("y.log", lines("y", 2000))])),
    "tgz-log-gz": ("logs/inner.log.gz", gzip.compress(inner, mtime=0)),
    "tgz-log-bz2": ("logs/inner.log.bz2", bz2.compress(inner)),
    "tgz-tgz": ("logs/inner.tgz", gzip.compress(tar_of([("x.log", inner)]), mtime=0)),
}
after = {"logs/a%d.log" % k: lines("a%d" % k, 500) for k in range(3)}
for name, (member, data) in members.items():
    files = dict(before, **after)
    tar = tar_of(list(before.items()) + [(member, data)] + sorted(after.items()))
    g = gzip.compress(tar, mtime=0)
    d, got = flipped(g, gunzip_until_error, tar, 30, 512, member)
    case(name, "flip.tgz", d, expected_lines(tar, got, files))

# A sound gzip over a tar whose third header's checksum was broken first.
t = bytearray(tar_of(sorted(logs.items())))
third = [m.offset for m in tarfile.open(fileobj=io.BytesIO(bytes(t)))][2]
t[third + 148] ^= 0x01
expect = ["l%d.log\t%s" % (k, line) for k in range(2) for line in lines("l%d" % k, 3000).decode().splitlines()]
case("sound-gzip-damaged-tar", "bad.tgz", gzip.compress(bytes(t), mtime=0), expect)
case("sound-bzip2-damaged-tar", "bad.tar.bz2", bz2.compress(bytes(t), 9), expect)
)PY";

// A zip holding b.log and an entry no section takes, z.dat, whose deflated
// data fails in its first bytes or 20,000 bytes in, as the source and inside
// a tgz; and a folder holding b.log and gzip data whose content no section
// takes (z.dat.gz), or one a section takes or may enter as an archive,
// damaged before its first byte, after a few or in its check value.
const char* const kMakeUntakenDamage = R"PY(
import struct

for name, at in (("first-bytes", 0), ("later", 20000)):
    z = bytearray(zip_of([("b.log", lines("b", 20)), ("z.dat", lines("z", 3000))]))
    local = z.find(b"PK\x03\x04", 4)
    n, e = struct.unpack_from("<HH", z, local + 26)
    data = local + 30 + n + e
    if at == 0:
        z[data] |= 0x06  # a block of the reserved type
    else:
        z[data + at // 8] ^= 0xFF
    put(name, "z.zip", bytes(z))
    put(name + "-in-tgz", "b.tgz", gz(tar_of([("z.zip", bytes(z))])))

def damaged(data, how):
    g = bytearray(gz(data))
    if how == "first-byte":
        g[10] |= 0x06
    elif how == "cut":
        g = g[:40]
    else:
        g[-8] ^= 0xFF
    return bytes(g)

for how in ("first-byte", "cut", "check-value"):
    put("gz-" + how, "b.log", lines("b", 20))
    put("gz-" + how, "z.dat.gz", damaged(lines("z", 3000), how))
put("taken-gz", "b.log", lines("b", 20))
put("taken-gz", "x.log.gz", damaged(lines("x", 3000), "first-byte"))
put("tgz", "b.log", lines("b", 20))
put("tgz", "x.tgz", damaged(tar_of([("x.log", lines("x", 3000))]), "first-byte"))
)PY";

// Damage that makes a name, and entries no section takes whose damage lies
// in their local header or in their check value, each case a folder:
//   - a gzip whose flag byte gained the bit that says a name is stored, so
//     that its header reads compressed bytes up to a zero byte as the name
//     and the data after them fails at once: a .tgz and a .log.gz, each as
//     the source and in a folder; gzip data named data.bin in a folder,
//     whose made name is all it has;
//   - gzip data named data.bin whose stored name app.log was read whole
//     before its check value failed;
//   - a zip of a.log, data.bin (its local header's signature damaged) and
//     c.log;
//   - core.dat.gz, whose check value fails, in a folder, in a tgz, as a
//     stored zip entry and as a deflated one whose own check fails too.
const char* const kMakeForgedNames = R"PY(
import struct, zlib

def name_bit(data):
    # The first of these logs whose gzip, with the name bit set, reads a name
    # ending within its data and then fails before giving a byte.
    for n in range(30, 400):
        g = bytearray(gz(data(n)))
        g[3] |= 0x08
        end = g.index(0, 10)
        d = zlib.decompressobj(-15)
        try:
            out = d.decompress(bytes(g[end + 1:]))
        except zlib.error:
            return bytes(g)
    raise SystemExit("no name-bit case")

logs = lambda n: tar_of([("logs/a.log", lines("a", n)), ("logs/b.log", lines("b", n)), ("logs/c.log", lines("c", n))])
for placement in ("source", "folder"):
    put("tgz-" + placement, "bundle.tgz", name_bit(logs))
    put("log-gz-" + placement, "app.log.gz", name_bit(lambda n: lines("app", n)))
put("bin-folder", "data.bin", name_bit(lambda n: lines("app", n)))
for folder in ("tgz-folder", "log-gz-folder", "bin-folder"):
    put(folder, "ok.log", lines("ok", 20))

stored = bytearray(gzip.compress(lines("app", 3000), mtime=0))
stored[3] |= 0x08
stored[10:10] = b"app.log\0"
stored[-8] ^= 0xFF
put("stored-name", "ok.log", lines("ok", 20))
put("stored-name", "data.bin", bytes(stored))

z = bytearray(zip_of([("a.log", lines("a", 30)), ("data.bin", lines("d", 30)), ("c.log", lines("c", 30))]))
at = z.find(b"PK\x03\x04", 4)
z[at + 2] ^= 0xFF
put("local-header", "z.zip", bytes(z))

core = bytearray(gz(lines("core", 3000)))
core[-8] ^= 0xFF
core = bytes(core)
for folder in ("core-folder", "core-tgz", "core-stored", "core-deflated"):
    put(folder, "b.log", lines("b", 20))
put("core-folder", "core.dat.gz", core)
put("core-tgz", "x.tgz", gz(tar_of([("core.dat.gz", core)])))
put("core-stored", "x.zip", zip_of([("core.dat.gz", core)], zipfile.ZIP_STORED))
z = bytearray(zip_of([("core.dat.gz", core)]))
crc = z.find(b"PK\x01\x02") + 16
z[crc] ^= 0xFF
z[14] ^= 0xFF
put("core-deflated", "x.zip", bytes(z))
)PY";

class DamageSaidOnceCliTest : public ScriptedCases
{
protected:
    DamageSaidOnceCliTest() : ScriptedCases("tw-said-once") {}
};

// One flipped byte, one Error: line naming the file whose compressed data it
// damaged (never the sound tar, zip or member it garbled), one skip, and
// every line in front of the damage.
TEST_F(DamageSaidOnceCliTest, AGarbledArchiveIsSaidAsItsLayersDamage)
{
    ASSERT_TRUE(MakeCases((std::string(kArchivesInMemory) + kLines + kMakeFlipped).c_str()));
    struct Case
    {
        const char* name;
        const char* source;
        const char* said; // after "Error: \"<source>"
    };
    const std::string gzip = "\": Corrupted gzip archive. Error: ";
    const std::string bzip = "\": Corrupted bzip archive. Error: ";
    const std::string tar = "/bad.tar\": Corrupted tar archive. Error: Corrupted data in tar archive: header checksum";
    const Case cases[] = {
        // A later tar header garbled.
        {"tgz-later-header", "flip.tgz", gzip.c_str()},
        // The first block scrambled: no tar at all in front of its check.
        {"tbz-first-block", "flip.tar.bz2", bzip.c_str()},
        {"tbz-second-block", "flip.tar.bz2", bzip.c_str()},
        // The member fails, then the tar.
        {"tgz-zip", "flip.tgz", gzip.c_str()},
        {"tgz-log-gz", "flip.tgz", gzip.c_str()},
        {"tgz-log-bz2", "flip.tgz", gzip.c_str()},
        {"tgz-tgz", "flip.tgz", gzip.c_str()},
        // A sound layer over a tar damaged before it was compressed.
        {"sound-gzip-damaged-tar", "bad.tgz", tar.c_str()},
        {"sound-bzip2-damaged-tar", "bad.tar.bz2", tar.c_str()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path source = _t.Path() / c.name / c.source;
        const ImporterRun run = Import(source, c.name);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        const std::string said = "Error: \"" + source.string() + c.said;
        ExpectDamageSaidOnce(run.output, said);
        const std::vector<std::string> errors = LinesWith(run.output, "Error: ");
        if (!errors.empty()) {
            EXPECT_EQ(errors[0].rfind(said, 0), 0u) << errors[0];
        }

        const std::map<std::string, std::vector<std::string>> expected =
            LinesByName(_t.Path() / c.name / "expect.tsv");
        for (const auto& file : expected)
        {
            SCOPED_TRACE(file.first);
            const auto arrived = run.arrived.find(file.first);
            ASSERT_NE(arrived, run.arrived.end()) << run.output;
            ASSERT_GE(arrived->second.size(), file.second.size());
            EXPECT_TRUE(std::equal(file.second.begin(), file.second.end(), arrived->second.begin()));
        }
    }
}

// An entry or a compressed file's content that no section takes is not
// judged: damaged in its first bytes (read to learn whether it is an
// archive) or further in, it is logged and counted as taken by no section,
// and the console says the same either way. Where a section takes it, or may
// enter it as the archive its name says, its damage is said once.
TEST_F(DamageSaidOnceCliTest, AnUntakenEntryIsNotJudgedWhereverItsDamageLies)
{
    ASSERT_TRUE(MakeCases((std::string(kArchivesInMemory) + kLines + kMakeUntakenDamage).c_str()));
    struct Case
    {
        const char* name;
        const char* source; // below the case's folder; "" for the folder
        const char* said;   // the file the one Error: line names; "" for none
    };
    const Case cases[] = {
        {"first-bytes", "z.zip", ""},        {"later", "z.zip", ""},
        {"first-bytes-in-tgz", "b.tgz", ""}, {"later-in-tgz", "b.tgz", ""},
        {"gz-first-byte", "", ""},           {"gz-cut", "", ""},
        {"gz-check-value", "", ""},          {"taken-gz", "", "x.log.gz\": Corrupted gzip archive."},
        {"tgz", "", "x.tgz\": Corrupted gzip archive."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ImporterRun run = Import(_t.Path() / c.name / c.source, c.name);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        ExpectDamageSaidOnce(run.output, c.said);
        EXPECT_EQ(LinesWith(run.output, "Files taken by no section: "),
                  *c.said ? std::vector<std::string>{}
                          : std::vector<std::string>{"Files taken by no section: 1"})
            << run.output;
        EXPECT_EQ(run.arrived.at("b.log").size(), 20u) << run.output;
        EXPECT_EQ(run.arrived.size(), 1u + (run.arrived.count("x.log") ? 1u : 0u)) << run.output;
    }
}

// Whether damage is said is decided by names the damage cannot have made. A
// gzip whose damage made its stored name is judged by its own name: said
// once, naming the file, for a .tgz and a .log.gz wherever they lie; not for
// gzip data named data.bin, which no section takes by any name it has, but
// for one whose stored name app.log was read whole before the damage. An
// entry no section takes is not judged wherever its damage lies, in its
// local header or in a check value: the same console in every placement,
// the entry taken by no section once, and everything else arrives.
TEST_F(DamageSaidOnceCliTest, DamageIsJudgedByNamesItCannotHaveMade)
{
    ASSERT_TRUE(MakeCases((std::string(kArchivesInMemory) + kLines + kMakeForgedNames).c_str()));
    struct Case
    {
        const char* name;
        const char* source; // below the case's folder; "" for the folder
        const char* said;   // the file the one Error: line names; "" for none
        std::vector<const char*> arrived; // files of which lines arrive
    };
    const Case cases[] = {
        {"tgz-source", "bundle.tgz", "bundle.tgz\": Corrupted gzip archive. Error: ", {}},
        {"tgz-folder", "", "bundle.tgz\": Corrupted gzip archive. Error: ", {"ok.log"}},
        {"log-gz-source", "app.log.gz", "app.log.gz\": Corrupted gzip archive. Error: ", {}},
        {"log-gz-folder", "", "app.log.gz\": Corrupted gzip archive. Error: ", {"ok.log"}},
        {"bin-folder", "", "", {"ok.log"}},
        {"stored-name", "", "data.bin\": Corrupted gzip archive. Error: ", {"app.log", "ok.log"}},
        {"local-header", "z.zip", "", {"a.log", "c.log"}},
        {"core-folder", "", "", {"b.log"}},
        {"core-tgz", "", "", {"b.log"}},
        {"core-stored", "", "", {"b.log"}},
        {"core-deflated", "", "", {"b.log"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ImporterRun run = Import(_t.Path() / c.name / c.source, c.name);
        ExpectDamageSaidOnce(run.output, c.said);
        EXPECT_EQ(LinesWith(run.output, "Files taken by no section: "),
                  *c.said ? std::vector<std::string>{}
                          : std::vector<std::string>{"Files taken by no section: 1"})
            << run.output;
        std::vector<std::string> arrived;
        for (const auto& file : run.arrived)
            arrived.push_back(file.first);
        EXPECT_EQ(arrived, std::vector<std::string>(c.arrived.begin(), c.arrived.end())) << run.output;
        for (const char* file : c.arrived)
        {
            if (std::string(file) != "app.log") {
                EXPECT_GE(run.arrived.at(file).size(), 20u) << file;
            }
        }
    }
}
} // namespace
} // namespace DamageSaidOnceCliTestFile
