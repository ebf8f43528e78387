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
// Each case in a folder of its own: its source, and in expect.tsv the lines
// ("<file>\t<line>") that must arrive.
const char* const kMakeDamagedLayers = R"PY(import bz2, gzip, io, os, tarfile, zipfile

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
    ASSERT_TRUE(MakeCases(kMakeDamagedLayers));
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
