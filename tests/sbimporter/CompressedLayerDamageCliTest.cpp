// Black-box tests of damage in a compressed layer that holds an archive or
// another compressed layer, through the built program: the layer's data ends
// at its damage, and what lies in front of it is read as though the layer
// ended there (a text, a tar, a zip read whole, a gzip or bzip2 inside), as
// gzip -dc writes it. The damage is said once, by its own layer. Layers that
// each multiply what they are given end within the run's nested allowance.
// Every file is made at test time.
#include <gtest/gtest.h>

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
// What the scripts below share: lines of text, and a tar, a zip and a gzip
// of them.
const std::string kArchiveHelpers = R"PY(import bz2, gzip, io, os, tarfile, zipfile, zlib

def lines(prefix, n):
    return "".join("%s line %05d %08x\n" % (prefix, i, i * 2654435761 % 2 ** 32) for i in range(n)).encode()

def tar_of(files):
    b = io.BytesIO()
    with tarfile.open(fileobj=b, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data in files:
            info = tarfile.TarInfo(name)
            info.size, info.mtime = len(data), 1600000000
            t.addfile(info, io.BytesIO(data))
    return b.getvalue()

def zip_of(files, method=zipfile.ZIP_DEFLATED):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", method) as z:
        for name, data in files:
            z.writestr(zipfile.ZipInfo(name, (2024, 5, 6, 7, 8, 10)), data, method)
    return b.getvalue()

def gz(data):
    return gzip.compress(data, mtime=0)
)PY";

// Each case in a folder of its own: its source, and in expect.tsv the lines
// ("<file>\t<line>") that must arrive.
const std::string kMakeDamagedLayers = kArchiveHelpers + R"PY(
def flip_gzip_check(data):
    data = bytearray(data)
    data[-8] ^= 1
    try:
        gzip.decompress(bytes(data))
        raise SystemExit("the check still holds")
    except gzip.BadGzipFile:
        pass
    return bytes(data)

def case(name, source, data, files):
    os.makedirs(name)
    with open(name + "/" + source, "wb") as f:
        f.write(data)
    with open(name + "/expect.tsv", "w") as f:
        for inner, text in files:
            for line in text.decode().split("\n")[:-1]:
                f.write("%s\t%s\n" % (inner, line))

# An outer gzip whose check value fails, over a log, a tar, a bzip2 and a
# zip; small, and larger than many read blocks.
for size, n in (("small", 200), ("large", 20000)):
    text = lines("p", n)
    case("loggzgz-" + size, "p.log.gz.gz", flip_gzip_check(gz(gz(text))), [("p.log", text)])
    case("targzgz-" + size, "o.tar.gz.gz", flip_gzip_check(gz(gz(tar_of([("o.log", text)])))), [("o.log", text)])
    case("logbz2gz-" + size, "p.log.bz2.gz", flip_gzip_check(gz(bz2.compress(text))), [("p.log", text)])
    logs = [("app%d.log" % k, lines("app%d" % k, n // 3)) for k in range(3)]
    case("zipgz-" + size, "logs.zip.gz", flip_gzip_check(gz(zip_of(logs))), logs)
logs = [("app%d.log" % k, lines("app%d" % k, 200)) for k in range(3)]
case("zipgz-stored", "logs.zip.gz", flip_gzip_check(gz(zip_of(logs, zipfile.ZIP_STORED))), logs)

# A zip, a tar and a log in a layer followed by a member cut short or broken.
cut_gzip = gz(b"y" * 1000)[:10]
broken_gzip = b"\x1f\x8b\x08\x00" + b"\xff" * 40
cut_bzip2 = bz2.compress(b"y" * 1000)[:30]
zipped = zip_of(logs)
text = lines("t", 300)
case("zipgz-cut-member", "logs.zip.gz", gz(zipped) + cut_gzip, logs)
case("zipgz-broken-member", "logs.zip.gz", gz(zipped) + broken_gzip, logs)
case("zipbz2-cut-stream", "logs.zip.bz2", bz2.compress(zipped) + cut_bzip2, logs)
case("tgz-cut-member", "b.tgz", gz(tar_of([("t.log", text)])) + cut_gzip, [("t.log", text)])
case("loggz-cut-member", "t.log.gz", gz(text) + cut_gzip, [("t.log", text)])
)PY";

// Layers that multiply: a tar of 128 MiB of zeros under three gzip layers,
// its checks intact, its outer check failed, and a data error in the outer
// layer's last part; the same tar as a deflated entry of a gzipped zip; and
// the self-nesting gzip a fuzzer found, whose first layer fails its check.
// Each sits beside a log that must still arrive.
const char* const kMakeMultiplying = R"PY(import gzip, io, os, shutil, sys, tarfile, zipfile, zlib

def gz(data):
    return gzip.compress(data, 9, mtime=0)

zeros = 128 << 20
b = io.BytesIO()
with tarfile.open(fileobj=b, mode="w", format=tarfile.GNU_FORMAT) as t:
    info = tarfile.TarInfo("big.dat")
    info.size = zeros
    t.addfile(info, io.BytesIO(bytes(zeros)))
bomb = gz(gz(gz(b.getvalue())))
z = io.BytesIO()
with zipfile.ZipFile(z, "w", zipfile.ZIP_DEFLATED) as zf:
    zf.writestr(zipfile.ZipInfo("b.tar", (2024, 5, 6, 7, 8, 10)), b.getvalue(), zipfile.ZIP_DEFLATED, 9)
zipped = gz(z.getvalue())
del b, z

failed = bytearray(bomb)
failed[-8] ^= 1

def data_error(data):
    # A byte of the last part of the outer layer's data changed so that
    # inflating it fails there, before its check.
    for at in range(len(data) - 9, 10, -1):
        changed = bytearray(data)
        changed[at] ^= 0x80
        try:
            zlib.decompressobj(31).decompress(bytes(changed))
        except zlib.error as e:
            if "check" not in str(e):
                return bytes(changed)
    raise SystemExit("no data error found")

for folder, name, data in (("intact", "b.tar.gz.gz.gz", bomb), ("check-failed", "b.tar.gz.gz.gz", bytes(failed)),
                           ("data-error", "b.tar.gz.gz.gz", data_error(bomb)), ("zip-entry", "z.zip.gz", zipped)):
    os.makedirs(folder)
    open(folder + "/" + name, "wb").write(data)
    open(folder + "/z.log", "w").write("z line\n")
os.makedirs("found")
shutil.copy(sys.argv[1], "found/x.log.gz")
open("found/z.log", "w").write("z line\n")
)PY";

// Layers damaged before what they hold can be read whole: cut at several
// points, a data error, a second member cut, both layers of a .log.gz.gz
// damaged, over a zip, a tar and a log, in gzip and bzip2. Each case has its
// source alone in "alone" and beside z.log in "folder", and in expect.tsv
// the lines that the layer's content gives before its damage. cases.txt
// lists the cases.
const std::string kMakeDamagedBeforeContent = kArchiveHelpers + R"PY(
def produced(data, kind):
    # What the layer's members produce before its damage: fed a byte at a
    # time, so that nothing decoded before the damage is lost with it.
    out = []
    while data:
        d = zlib.decompressobj(31) if kind == "gz" else bz2.BZ2Decompressor()
        try:
            for i in range(len(data)):
                out.append(d.decompress(data[i:i + 1]))
                if d.eof:
                    break
        except (zlib.error, OSError):
            return b"".join(out)
        if not d.eof:
            return b"".join(out)
        data = data[i + 1:].lstrip(b"\0")
    return b"".join(out)

def readable(content, kind, files, whole):
    # What a reader gets out of the content: a log's text, a tar's members
    # up to the cut, a zip only whole.
    if kind == "log":
        return {files[0][0]: content}
    if kind == "zip":
        return dict(files) if content == whole else {}
    got, at = {}, 0
    while at + 512 <= len(content) and content[at:at + 512] != bytes(512):
        header = content[at:at + 512]
        size = int(header[124:136].strip(b"\0 "), 8)
        got[header[:100].rstrip(b"\0").decode()] = content[at + 512:at + 512 + size]
        at += 512 + (size + 511) // 512 * 512
    return got

def gz_data_error(data):
    # The first half flushed to a byte boundary, then a block of the invalid
    # type 3: inflating fails right behind the first half.
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = c.compress(data[:len(data) // 2]) + c.flush(zlib.Z_FULL_FLUSH) + b"\xff" * 64
    return b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + body

def bz2_data_error(data):
    # Blocks of 100 kB, the second block's magic broken (the first's when
    # there is one block).
    packed = bz2.compress(data, 1)
    bits = "".join(format(b, "08b") for b in packed)
    magic = format(0x314159265359, "048b")
    second = bits.find(magic, bits.index(magic) + 48)
    second = (second if second >= 0 else bits.index(magic)) + 20
    bits = bits[:second] + ("1" if bits[second] == "0" else "0") + bits[second + 1:]
    return int(bits, 2).to_bytes(len(packed), "big")

cases = []
def case(name, source, data, texts):
    for where in ("alone", "folder"):
        os.makedirs(name + "/" + where)
        with open("%s/%s/%s" % (name, where, source), "wb") as f:
            f.write(data)
    with open(name + "/folder/z.log", "w") as f:
        f.write("z line\n")
    with open(name + "/expect.tsv", "w") as f:
        for inner, text in texts.items():
            for line in text.decode().split("\n"):
                if line.rstrip():
                    f.write("%s\t%s\n" % (inner, line.rstrip()))
    cases.append(name + "\t" + source)

files = [("a.log", lines("a", 3000)), ("b.log", lines("b", 3000))]
text = lines("t", 6000)
inners = (("zip", "x.zip", files, zip_of(files)), ("tar", "x.tar", files, tar_of(files)),
          ("log", "t.log", [("t.log", text)], text))
for outer, pack, broken in (("gz", gz, gz_data_error), ("bz2", bz2.compress, bz2_data_error)):
    for kind, name, inner, whole in inners:
        def add(damage, data):
            case("%s-%s-%s" % (kind, outer, damage), name + "." + outer, data,
                 readable(produced(data, outer), kind, inner, whole))
        packed = pack(whole)
        for share in (10, 50, 90):
            add("cut%d" % share, packed[:len(packed) * share // 100])
        add("cut-tail", packed[:-9])
        add("data-error", broken(whole))
        half = len(whole) // 2
        second = pack(whole[half:])
        add("second-cut", pack(whole[:half]) + second[:len(second) // 2])
# A .log.gz.gz cut where its content holds part of the inner gzip header,
# one whose intact outer layer holds a cut inner header, and one cut in both
# layers.
twice = gz(gz(text))
cut = next(k for k in range(11, len(twice)) if 0 < len(produced(twice[:k], "gz")) < 10)
case("loggzgz-inner-header-cut", "t.log.gz.gz", twice[:cut], {})
case("loggzgz-outer-intact", "t.log.gz.gz", gz(gz(text)[:6]), {})
inner_cut = gz(text)[:len(gz(text)) // 2]
case("loggzgz-both-cut", "t.log.gz.gz", gz(inner_cut)[:-5], {"t.log": produced(inner_cut, "gz")})
with open("cases.txt", "w") as f:
    f.write("".join(c + "\n" for c in cases))
)PY";

class CompressedLayerDamageCliTest : public ScriptedCases
{
protected:
    CompressedLayerDamageCliTest() : ScriptedCases("tw-layer-damage") {}
};
} // namespace

// What a damaged layer produced is read whole, whatever lies in it: every
// line arrives, and its one damage is said once, naming the layer's file.
TEST_F(CompressedLayerDamageCliTest, WhatALayerProducedBeforeItsDamageIsReadWhole)
{
    ASSERT_TRUE(MakeCases(kMakeDamagedLayers.c_str()));
    const std::string check = "Corrupted gzip archive. Error: Error when decompressing data from archive file. Zlib "
                              "error code (-3): incorrect data check";
    const std::string cut = "archive. Error: Unexpected end of file: file data is corrupted";
    struct Case
    {
        const char* name;
        const char* source;
        std::string said; // after the source's path
    };
    const Case cases[] = {
        {"loggzgz-small", "p.log.gz.gz", check},
        {"loggzgz-large", "p.log.gz.gz", check},
        {"targzgz-small", "o.tar.gz.gz", check},
        {"targzgz-large", "o.tar.gz.gz", check},
        {"logbz2gz-small", "p.log.bz2.gz", check},
        {"logbz2gz-large", "p.log.bz2.gz", check},
        {"zipgz-small", "logs.zip.gz", check},
        {"zipgz-large", "logs.zip.gz", check},
        {"zipgz-stored", "logs.zip.gz", check},
        {"zipgz-cut-member", "logs.zip.gz", "Corrupted gzip " + cut},
        {"zipgz-broken-member", "logs.zip.gz",
         "Corrupted gzip archive. Error: Error when decompressing data from archive file. Zlib error code (-3): "
         "invalid block type"},
        {"zipbz2-cut-stream", "logs.zip.bz2", "Corrupted bzip " + cut},
        {"tgz-cut-member", "b.tgz", "Corrupted gzip " + cut},
        {"loggz-cut-member", "t.log.gz", "Corrupted gzip " + cut},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path dir = _t.Path() / c.name;
        const ImporterRun run = Import(dir / c.source, c.name);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        const std::map<std::string, std::vector<std::string>> expected = LinesByName(dir / "expect.tsv");
        ASSERT_FALSE(expected.empty());
        EXPECT_TRUE(run.arrived == expected) << run.output;
        ExpectDamageSaidOnce(run.output, (dir / c.source).string() + "\": " + c.said);
    }
}

// Each run ends by itself, with one Error: line and the log beside the bomb
// read; what the nested layers decompressed stays within the allowance.
TEST_F(CompressedLayerDamageCliTest, LayersThatMultiplyEndWithinTheAllowance)
{
    const fs::path found = fs::path(TW_SOURCE_DIR) / "fuzz/corpus/gzip_reader/self-nesting-mutated-bomb.gz";
    ASSERT_TRUE(MakeCases(kMakeMultiplying, found.string()));
    const std::string expands = "Its nested compressed layers expand more than the source allows";
    struct Case
    {
        const char* folder;
        const char* file;
        // The layer that says it: the file's own, else one of its nested
        // layers (whichever meets the allowance's end first).
        bool ownLayer;
        std::string said;
    };
    const Case cases[] = {
        {"intact", "b.tar.gz.gz.gz", false, expands},
        {"check-failed", "b.tar.gz.gz.gz", true, "incorrect data check"},
        {"data-error", "b.tar.gz.gz.gz", true, "Zlib error code (-3)"},
        {"zip-entry", "z.zip.gz", false, expands},
        {"found", "x.log.gz", true, "incorrect data check"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder);
        const fs::path dir = _t.Path() / c.folder;
        const ImporterRun run = Import(dir, c.folder);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.arrived.at("z.log"), std::vector<std::string>{"z line"}) << run.output;
        const std::vector<std::string> errors = LinesWith(run.output, "Error: ");
        ASSERT_EQ(errors.size(), 1u) << run.output;
        const std::string file = (dir / c.file).string();
        EXPECT_NE(errors[0].find(file + (c.ownLayer ? "\": " : "/")), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find("\": Corrupted "), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find(c.said), std::string::npos) << errors[0];

        const RunWork work = RunAllowanceWork(ReadLogFolder(LogPath(c.folder)));
        ASSERT_TRUE(work.found);
        EXPECT_EQ(work.sourceBytes, fs::file_size(dir / "z.log") + fs::file_size(dir / c.file));
        EXPECT_LE(work.nested, work.nestedAllowance);
        EXPECT_EQ(work.nestedAllowance, 64u * 1024 * 1024 + 1032 * work.sourceBytes);
        std::printf("%s: %llu bytes decompressed in nested layers of %llu allowed\n", c.folder,
                    static_cast<unsigned long long>(work.nested), static_cast<unsigned long long>(work.nestedAllowance));
    }
}

// A layer damaged before what it holds can be read whole is said, once,
// naming its file, whether anything in it can be opened or not: alone and
// beside a log, with every line in front of the damage.
TEST_F(CompressedLayerDamageCliTest, ALayerDamagedBeforeItsContentIsSaidOnce)
{
    ASSERT_TRUE(MakeCases(kMakeDamagedBeforeContent.c_str()));
    const std::map<std::string, std::vector<std::string>> listed = LinesByName(_t.Path() / "cases.txt");
    ASSERT_EQ(listed.size(), 39u);
    for (const auto& c : listed)
    {
        for (const char* where : {"alone", "folder"})
        {
            SCOPED_TRACE(c.first + "/" + where);
            const fs::path dir = _t.Path() / c.first / where;
            const fs::path file = dir / c.second.at(0);
            const bool alone = std::string(where) == "alone";
            const ImporterRun run = Import(alone ? file : dir, c.first + "-" + where);
            EXPECT_EQ(run.exitCode, 0) << run.output;
            std::map<std::string, std::vector<std::string>> expected = LinesByName(_t.Path() / c.first / "expect.tsv");
            if (!alone)
                expected["z.log"] = {"z line"};
            EXPECT_TRUE(run.arrived == expected) << run.output;
            ExpectDamageSaidOnce(run.output, "\"" + file.string());
        }
    }
}
