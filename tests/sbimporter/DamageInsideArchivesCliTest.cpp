// Black-box tests of damage below the top of a bundle, and of compressed or
// zip data found by a name that does not say so: every archive is made at
// test time (cut, bit-flipped, size-edited) and what arrives is compared with
// what Python's tarfile, zipfile, gzip/zlib and bz2 read from the same bytes;
// the console's lines and the exit code are checked too.
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ArchivesInMemory.h"
#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/ScriptedCases.h"
#include "tests/support/TempFolder.h"

namespace DamageInsideArchivesCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// Writes each case's source under <case>/ and, in <case>/expect.tsv, the
// lines ("<file>\t<line>") Python's own readers recover from it.
const char* const kMakeCases = R"PY(import bz2, gzip, io, os, struct, tarfile, zipfile, zlib

def lines(tag, n):
    return "".join("%s %06d %s\n" % (tag, i, ("%08x" % (i * 2654435761 % 2 ** 32)) * 6) for i in range(1, n + 1))

def case(name, expect):
    os.makedirs(name, exist_ok=True)
    with open(os.path.join(name, "expect.tsv"), "w", encoding="utf-8") as f:
        for file, text in expect:
            for line in text.split("\n")[:-1]:
                f.write("%s\t%s\n" % (file, line))
    return name

def recover(data):
    # What zlib decodes of gzip data cut or damaged, up to the damage.
    out = b""
    z = zlib.decompressobj(31)
    for i in range(len(data)):
        try:
            out += z.decompress(data[i:i + 1])
        except zlib.error:
            break
    return out

def complete(data):
    text = recover(data).decode()
    return text[:text.rfind("\n") + 1]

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

def zip_of(members, comment=b""):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(zipfile.ZipInfo(name, (2021, 3, 4, 5, 6, 8)), data, zipfile.ZIP_DEFLATED)
        z.comment = comment
    return b.getvalue()

def write(path, data):
    with open(path, "wb") as f:
        f.write(data)

ok = "ok\n"

# A tar holding a gzip file, the tar cut in the middle of the gzip's data.
app = lines("app", 2000).encode()
gz = gzip.compress(app, mtime=0)
tar = tar_of([("logs/app.log.gz", gz, {})])
start = tar.find(gz[:16])
d = case("tar-cut-in-gzip", [("app.log", complete(gz[:len(gz) // 2])), ("ok.log", ok)])
os.makedirs(d + "/b")
write(d + "/b/bundle.tar", tar[:start + len(gz) // 2])
write(d + "/b/ok.log", ok.encode())

# The gzip inside an intact tar lacks its last 16 bytes.
app3 = lines("app", 3000).encode()
gz3 = gzip.compress(app3, mtime=0)[:-16]
d = case("gzip-in-tar-16-bytes-short", [("app.log", complete(gz3))])
write(d + "/bundle.tar", tar_of([("logs/app.log.gz", gz3, {})]))

# A tgz whose deflate data decode but whose check value fails.
tgz = bytearray(gzip.compress(tar_of([("app.log", app, {})]), mtime=0))
for i in range(len(tgz) - 8, len(tgz) - 4):
    tgz[i] ^= 0xFF
try:
    gzip.decompress(bytes(tgz))
    raise SystemExit("the check value still holds")
except gzip.BadGzipFile:
    pass
inner = recover(bytes(tgz))
d = case("tgz-check-value", [("app.log", tarfile.open(fileobj=io.BytesIO(inner)).extractfile("app.log").read().decode())])
write(d + "/bundle.tgz", bytes(tgz))

# A deflated zip entry declared smaller than its data (local and central
# size halved): read to its stream's end, its CRC holds.
a400 = lines("a", 400).encode()
z = bytearray(zip_of([("a.log", a400), ("b.log", b"b\n")]))
half = len(a400) // 2
struct.pack_into("<I", z, z.find(b"PK\x03\x04") + 22, half)
struct.pack_into("<I", z, z.find(b"PK\x01\x02") + 24, half)
with zipfile.ZipFile(io.BytesIO(bytes(z))) as zf:
    try:
        zf.read("a.log")
        raise SystemExit("Python's reader now reads it whole")
    except zipfile.BadZipFile:
        pass
    b_text = zf.read("b.log").decode()
d = case("zip-entry-smaller-than-data", [("a.log", a400.decode()), ("b.log", b_text)])
write(d + "/z.zip", bytes(z))

# A central record whose size is 0xFFFFFFFF without zip64 data.
texts = [lines("e%d" % k, 100).encode() for k in range(4)]
z = bytearray(zip_of([("e%d.log" % k, t) for k, t in enumerate(texts)]))
second = z.find(b"PK\x01\x02", z.find(b"PK\x01\x02") + 4)
struct.pack_into("<I", z, second + 24, 0xFFFFFFFF)
got = []
with zipfile.ZipFile(io.BytesIO(bytes(z))) as zf:
    for info in zf.infolist():
        got.append((info.filename, zf.read(info).decode()))
d = case("zip-size-without-zip64", got)
write(d + "/z.zip", bytes(z))

# A pax size that runs over the later members to the end blocks.
small = lines("a", 20).encode()
members = [("a.log", small, {}), ("b.log", b"b\n", {}), ("c.log", b"c\n", {}), ("d.log", b"d\n", {})]
plain = tar_of(members, tarfile.PAX_FORMAT)
b_at = plain.find(b"b.log")
reach = plain.rfind(b"d\n") + 512 - b_at  # from b.log's header on, past d.log's data
pax = tar_of(members[:1] + [("b.log", b"b\n", {"size": str(reach).rjust(5, "0")})] + members[2:], tarfile.PAX_FORMAT)
with tarfile.open(fileobj=io.BytesIO(pax)) as t:
    names = [m.name for m in t.getmembers()]
if "c.log" in names:
    raise SystemExit("the pax size does not run over the later members")
d = case("pax-size-over-later-members", [("a.log", small.decode())])
write(d + "/bundle.tar", pax)

# A base-256 size of 2^64-1.
t = bytearray(tar_of([("a.log", small, {}), ("b.log", b"b\n", {})]))
h = t.find(b"b.log")
t[h + 124:h + 136] = b"\x80\x00\x00\x00" + b"\xff" * 8
t[h + 148:h + 156] = b" " * 8
t[h + 148:h + 155] = ("%06o\0" % sum(t[h:h + 512])).encode()
d = case("tar-size-2-64", [("a.log", small.decode())])
write(d + "/bundle.tar", bytes(t))

# A UTF-16LE text that ends on an odd byte.
u = "\ufeffone\ntwo\n".encode("utf-16-le") + b"x"
d = case("utf16-odd-end", [("u.log", u.decode("utf-16", errors="replace") + "\n")])
write(d + "/bundle.tar", tar_of([("u.log", u, {})]))

# A zip whose 364-byte comment ends exactly at the file's end.
z = zip_of([("a.log", small)], comment=b"c" * 364)
with zipfile.ZipFile(io.BytesIO(z)) as zf:
    d = case("zip-comment-at-end", [("a.log", zf.read("a.log").decode())])
write(d + "/z.zip", z)

# A zip cut inside its central directory, inside a folder and as the source.
z = zip_of([("a.log", small), ("b.log", b"b\n")])
d = case("zip-cut-in-folder", [("ok.log", ok)])
os.makedirs(d + "/b")
write(d + "/b/z.zip", z[:z.find(b"PK\x01\x02") + 10])
write(d + "/b/ok.log", ok.encode())
d = case("zip-cut-as-source", [])
write(d + "/z.zip", z[:z.find(b"PK\x01\x02") + 10])

# Compressed data whose name ends otherwise keeps its whole name.
d = case("gzip-named-app-log", [("app.log", gzip.decompress(gzip.compress(small, mtime=0)).decode())])
os.makedirs(d + "/b")
g = bytearray(gzip.compress(small, mtime=0))
write(d + "/b/app.log", bytes(g))
d = case("bzip2-named-app-log", [("app.log", bz2.decompress(bz2.compress(small)).decode())])
os.makedirs(d + "/b")
write(d + "/b/app.log", bz2.compress(small))

# A zip after a 300-byte stub, its offsets counted from the file's start.
d = case("zip-after-stub", [])
write(d + "/sfx.zip", b"#!stub\n" + b"s" * 293)
with zipfile.ZipFile(d + "/sfx.zip", "a") as zf:
    zf.writestr("a.log", small)
with zipfile.ZipFile(d + "/sfx.zip") as zf:
    case(d, [("a.log", zf.read("a.log").decode())])
assert zipfile.ZipFile(d + "/sfx.zip").infolist()[0].header_offset == 300

# A zip after 89 bytes of padding, its offsets counted from its own start.
d = case("zip-after-padding", [])
write(d + "/padded.zip", b"\0" * 89 + zip_of([("a.log", small)]))
with zipfile.ZipFile(d + "/padded.zip") as zf:
    case(d, [("a.log", zf.read("a.log").decode())])
)PY";

// Writes, for each damage of a tar, <damage>/ with the damaged tar in every
// placement (below), each placement's tar holding its own "<tag>.log" before
// the damage, and in <damage>/expect.tsv the lines that must arrive.
const char* const kMakeTarPlacements = R"PY(
def lines(tag, n):
    return "".join("%s line %05d\n" % (tag, i) for i in range(1, n + 1))

def trimmed(members):
    # No padding to GNU tar's 10240-byte records: a layer reaches its end at its first read.
    t = tar_of(members)
    end = max(m.offset_data + (m.size + 511) // 512 * 512 for m in tarfile.open(fileobj=io.BytesIO(t)))
    return t[:end + 1024]

def header(name, size, kind):
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"0000644\0"
    h[136:148] = b"%011o\0" % 1600000000
    h[156:157] = kind
    h[257:265] = b"ustar\x0000"
    return resized(h, 0, size)

def resized(t, at, size):
    t[at + 124:at + 136] = b"%011o\0" % size
    t[at + 148:at + 156] = b" " * 8
    t[at + 148:at + 155] = b"%06o\0" % sum(t[at:at + 512])
    return t

GIB4 = 4 * 1024 ** 3
dat = lines("dat", 30).encode()  # a member no section reads: skipped by a seek
small_zip = zip_of([("in.log", lines("in", 20).encode())])

def past(log, trim, extra):
    # The header after "b.dat" lies `extra` bytes past the tar's end.
    t = bytearray((trimmed if trim else tar_of)([(log, lines(log, 40).encode()), ("b.dat", dat), ("c.log", b"c\n")]))
    at = t.find(b"b.dat")
    return bytes(resized(t, at, len(t) - at - 512 + extra))

def cut_after_data(log):
    t = tar_of([(log, lines(log, 40).encode()), ("b.dat", dat)])
    return t[:t.find(b"b.dat") + 512 + 512]

def global_header_past(log):
    t = trimmed([(log, lines(log, 40).encode()), ("c.log", b"c\n")])
    at = t.find(b"c.log")
    return t[:at] + bytes(header(b"pax_global_header", GIB4, b"g")) + t[at:]

def zip_member_past(log):
    t = bytearray(trimmed([(log, lines(log, 40).encode()), ("z.zip", small_zip)]))
    return bytes(resized(t, t.find(b"z.zip"), GIB4))

damages = {
    "next-header-1-byte-past": lambda log: past(log, False, 1),
    "next-header-a-block-past": lambda log: past(log, False, 512),
    "next-header-4-gib-past": lambda log: past(log, False, GIB4),
    "short-tar-1-byte-past": lambda log: past(log, True, 1),
    "short-tar-4-gib-past": lambda log: past(log, True, GIB4),
    "cut-after-member-data": cut_after_data,
    "global-header-4-gib-past": global_header_past,
    "zip-member-4-gib-past": zip_member_past,
}

def write(path, data):
    with open(path, "wb") as f:
        f.write(data)

placements = {
    "disk": ("disk.tar", lambda t: t),
    "tgz": ("in.tgz", gz),
    "tbz": ("in.tar.bz2", bz2.compress),
    "stored": ("stored.zip", lambda t: zip_of([("inner.tar", t)], zipfile.ZIP_STORED)),
    "deflated": ("deflated.zip", lambda t: zip_of([("inner.tar", t)])),
    "zipgz": ("zip.zip.gz", lambda t: gz(zip_of([("inner.tar", t)]))),
    "tar": ("outer.tar", lambda t: tar_of([("inner.tar", t), ("after.log", b"after\n")])),
}
for name, damaged in damages.items():
    os.makedirs(name)
    expect = ["after.log\tafter"]
    for tag, (file, place) in placements.items():
        write(name + "/" + file, place(damaged(tag + ".log")))
        expect += ["%s.log\t%s" % (tag, line) for line in lines(tag + ".log", 40).splitlines()]
    with open(name + "/expect.tsv", "w") as f:
        f.write("\n".join(expect) + "\n")
)PY";
} // namespace

// The fixture's base supplies MakeCases, Import, LinesByName and the temp folder _t used below;
// this class only passes the label "tw-inside" to it.
class DamageInsideArchivesCliTest : public ScriptedCases
{
protected:
    DamageInsideArchivesCliTest() : ScriptedCases("tw-inside") {}
};

// Each case's lines arrive as Python recovers them (the line a damage cuts
// may arrive cut as well), the console says each damage, and nothing says
// what would be wrong.
TEST_F(DamageInsideArchivesCliTest, WhatArrivesAndWhatIsSaid)
{
    // Runs kMakeCases to write every case folder with its expect.tsv; the script exits with an
    // error when a damage no longer has the effect a case relies on, and the ASSERT stops the test
    // if MakeCases reports failure.
    ASSERT_TRUE(MakeCases(kMakeCases));
    struct Case
    {
        const char* name;
        const char* source;              // below the case's folder
        std::vector<std::string> said;   // console lines holding each of these, in this order
        std::vector<std::string> unsaid; // no console line holds any of these
        bool cutLine;                    // one more line, cut by the damage, may arrive
        int exitCode;
    };
    // The quote closes the file's path, so each fragment ties the damage message to a particular
    // file path.
    const std::string gz = "\": Corrupted gzip archive. Error: ";
    const std::string tar = "\": Corrupted tar archive. Error: ";
    // tar-cut-in-gzip expects the damage to be reported once, by the tar, and not again by the
    // gzip inside it; the same cut zip gives exit code 0 inside a folder but 2 when it is the
    // source itself.
    const Case cases[] = {
        // The tar's cut ends the gzip member's input: said once, by the tar.
        {"tar-cut-in-gzip", "b", {"bundle.tar" + tar + "Unexpected end of file"},
         {"zero-length", "Failed to extract", "bundle.tar/logs/app.log.gz" + gz}, true, 0},
        {"gzip-in-tar-16-bytes-short", "bundle.tar",
         {"bundle.tar/logs/app.log.gz" + gz + "Unexpected end of file"},
         {tar, "Failed to extract"}, true, 0},
        {"tgz-check-value", "bundle.tgz", {"bundle.tgz" + gz}, {tar, "Failed to extract"}, false, 0},
        {"zip-entry-smaller-than-data", "z.zip", {}, {"Error"}, false, 0},
        {"zip-size-without-zip64", "z.zip", {}, {"archive. Error: ", "Skipping"}, false, 0},
        {"pax-size-over-later-members", "bundle.tar",
         {"bundle.tar" + tar + "Corrupted data in \"", "tar archive file: \"b.log\" has a size of"}, {"zero-length"}, false,
         0},
        {"tar-size-2-64", "bundle.tar", {"bundle.tar" + tar + "Corrupted data in"}, {"zero-length"}, false, 0},
        {"utf16-odd-end", "bundle.tar", {}, {"Error"}, false, 0},
        {"zip-comment-at-end", "z.zip", {}, {"Error"}, false, 0},
        {"zip-cut-in-folder", "b",
         {"Error: Failed to read data from \"", "z.zip\": Cannot open zip file on given stream. Error: no end of central "
                                                  "directory record in its last 65,557 bytes."},
         {}, false, 0},
        {"zip-cut-as-source", "z.zip", {"Error: no end of central directory record in its last 65,557 bytes."}, {}, false,
         2},
        {"gzip-named-app-log", "b", {"Extracting log entries from \"app.log/app.log\""}, {"Error", "taken by no section"},
         false, 0},
        {"bzip2-named-app-log", "b", {"Extracting log entries from \"app.log/app.log\""},
         {"Error", "taken by no section"}, false, 0},
        {"zip-after-stub", "sfx.zip", {"a.log\""}, {"Error"}, false, 0},
        {"zip-after-padding", "padded.zip", {"a.log\""}, {"Error"}, false, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path dir = _t.Path() / c.name;
        // The source is a file or folder below the case's folder; run.arrived maps each file name
        // to the lines that arrived for it.
        const ImporterRun run = Import(dir / c.source, c.name);
        ASSERT_TRUE(run.ended);
        const std::string& output = run.output;
        // A non-const copy, because operator[] below inserts an empty vector for a name that never
        // arrived, so a missing file fails ASSERT_GE with size 0 instead of throwing.
        std::map<std::string, std::vector<std::string>> arrived = run.arrived;
        const std::map<std::string, std::vector<std::string>> expected = LinesByName(dir / "expect.tsv");
        for (const auto& file : expected)
        {
            SCOPED_TRACE(file.first);
            const std::vector<std::string>& got = arrived[file.first];
            // Every expected line must arrive and match in order; with cutLine, one extra partial
            // line is allowed, so for 1000 expected lines either 1000 or 1001 pass.
            ASSERT_GE(got.size(), file.second.size()) << output;
            EXPECT_LE(got.size(), file.second.size() + (c.cutLine ? 1 : 0)) << output;
            for (size_t i = 0; i < file.second.size(); ++i)
                EXPECT_EQ(got[i], file.second[i]) << i;
        }
        // Any file with lines must be named in expect.tsv; empty entries are allowed, since
        // operator[] above may have created them.
        for (const auto& file : arrived)
            EXPECT_TRUE(file.second.empty() || expected.count(file.first)) << file.first << "\n" << output;

        const std::vector<std::string> console = SplitLines(output);
        // at is carried from one fragment to the next, so the said fragments must appear in order;
        // it does not advance past a match, so two fragments may match the same line.
        size_t at = 0;
        for (const std::string& fragment : c.said)
        {
            while (at < console.size() && console[at].find(fragment) == std::string::npos)
                ++at;
            EXPECT_LT(at, console.size()) << fragment << "\n" << output;
        }
        // Unsaid fragments are searched in the whole output, not line by line.
        for (const std::string& fragment : c.unsaid)
            EXPECT_EQ(output.find(fragment), std::string::npos) << fragment << "\n" << output;
        EXPECT_EQ(run.exitCode, c.exitCode) << output;
    }
}

// A tar whose header or record points past its data says the same reason
// wherever it lies, in the reader's own words, never a stream's: the lines in
// front of the damage arrive, and each placement gives one Error: line. The
// folder holds every placement; its tar on disk is also read as the source.
TEST_F(DamageInsideArchivesCliTest, TarDamageSaysTheSameInEveryLayer)
{
    // kMakeTarPlacements calls tar_of, zip_of and gz without defining them, so it runs after
    // kArchivesInMemory as a single script.
    ASSERT_TRUE(MakeCases((std::string(kArchivesInMemory) + kMakeTarPlacements).c_str()));
    // The damaged tar in each placement, below the damage's folder.
    const char* const placements[] = {
        "disk.tar",
        "in.tgz/in.tar",
        "in.tar.bz2/in.tar",
        "stored.zip/inner.tar",
        "deflated.zip/inner.tar",
        "zip.zip.gz/zip.zip/inner.tar",
        "outer.tar/inner.tar",
    };
    struct Case
    {
        const char* name;
        const char* reason; // its start; <label> stands for the tar's label
    };
    const char* const noHeader = "Failed to read header of next file in <label>.";
    // Seven damages expect the failure to read the next header; zip-member-4-gib-past, whose z.zip
    // member claims 4 GiB, expects the message that names z.zip and where it breaks off.
    const Case cases[] = {
        {"next-header-1-byte-past", noHeader},
        {"next-header-a-block-past", noHeader},
        {"next-header-4-gib-past", noHeader},
        {"short-tar-1-byte-past", noHeader},
        {"short-tar-4-gib-past", noHeader},
        {"cut-after-member-data", noHeader},
        {"global-header-4-gib-past", noHeader},
        {"zip-member-4-gib-past", "Unexpected end of file: file data is corrupted. \"z.zip\" in <label> breaks off after "},
    };
    // The reason of the one Error: line that names the tar, its label as <label>.
    auto reasonFor = [](const std::string& output, const std::string& tar, const std::string& label) {
        // Requires exactly one line that names the tar and starts with the tar lead; otherwise it
        // returns "not said once:" followed by the output, so the mismatch shows in the failure.
        // The first occurrence of the label is replaced with <label>, so reasons from layers that
        // name the tar differently compare equal.
        const std::vector<std::string> said = LinesWith(output, "Error: \"" + tar + "\": ");
        const std::string lead = "Error: \"" + tar + "\": Corrupted tar archive. Error: ";
        if (said.size() != 1 || said[0].rfind(lead, 0) != 0)
            return "not said once: " + output;
        std::string reason = said[0].substr(lead.size());
        const size_t at = reason.find(label);
        if (at != std::string::npos)
            reason.replace(at, label.size(), "<label>");
        return reason;
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path dir = _t.Path() / c.name;
        const std::map<std::string, std::vector<std::string>> expected = LinesByName(dir / "expect.tsv");
        // Reading the whole folder must deliver exactly what expect.tsv lists, with no cut line
        // allowed; this includes after.log from outer.tar, which is read after the damaged inner
        // tar.
        const ImporterRun all = Import(dir, c.name);
        ASSERT_TRUE(all.ended);
        EXPECT_EQ(all.exitCode, 0) << all.output;
        EXPECT_EQ(all.arrived, expected) << all.output;
        // Seven placements give seven Error: lines and a single "Files skipped: 7" line.
        EXPECT_EQ(LinesWith(all.output, "Error: ").size(), std::size(placements)) << all.output;
        EXPECT_EQ(LinesWith(all.output, "Files skipped"),
                  std::vector<std::string>{"Files skipped: " + std::to_string(std::size(placements)) +
                                           " (reasons in the log file)"})
            << all.output;

        const std::string disk = (dir / "disk.tar").string();
        // disk.tar read alone as the source must deliver only its own disk.log lines, still with
        // exit code 0.
        const ImporterRun source = Import(disk, std::string(c.name) + "-source");
        ASSERT_TRUE(source.ended);
        EXPECT_EQ(source.exitCode, 0) << source.output;
        EXPECT_EQ(source.arrived, (std::map<std::string, std::vector<std::string>>{{"disk.log", expected.at("disk.log")}}))
            << source.output;
        ExpectDamageSaidOnce(source.output, "Corrupted tar archive. Error: ");
        // As the source, the tar is labelled by its quoted path followed by "tar archive file";
        // inside a layer, the label is just "tar archive".
        const std::string reason = reasonFor(source.output, disk, "\"" + disk + "\" tar archive file");
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;

        // Neither run may show a standard stream exception's text in place of the reader's own
        // message.
        for (const std::string& output : {all.output, source.output})
            EXPECT_EQ(output.find("std::ios_base"), std::string::npos) << output;
        // Each layer's reason, after the label swap, must equal the source's reason, so the damage
        // is described the same way wherever the tar lies.
        for (const char* tar : placements)
            EXPECT_EQ(reasonFor(all.output, (dir / tar).string(), "tar archive"), reason) << tar;
    }
}
} // namespace DamageInsideArchivesCliTestFile
