// Black-box tests of damage in a compressed layer that holds an archive or
// another compressed layer, through the built program: the layer's data ends
// at its damage, and what lies in front of it is read as though the layer
// ended there (a text, a tar, a zip read whole, a gzip or bzip2 inside), as
// gzip -dc writes it. The damage is said once, by its own layer. Layers that
// each multiply what they are given end within the file's nested allowance;
// sound files give every line whatever lies beside them.
// Every file is made at test time.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ArchiveWork.h"
#include "tests/support/ArchivesInMemory.h"
#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/LogFolder.h"
#include "tests/support/ScriptedCases.h"
#include "tests/support/TempFolder.h"

namespace CompressedLayerDamageCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// Each case in a folder of its own: its source, and in expect.tsv the lines
// ("<file>\t<line>") that must arrive.
const char* const kMakeDamagedLayers = R"PY(
def lines(prefix, n):
    return "".join("%s line %05d %08x\n" % (prefix, i, i * 2654435761 % 2 ** 32) for i in range(n)).encode()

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
// layer's last part; the same tar as a deflated entry of a gzipped zip
// (compressed once inside a compressed file: read whole), and gzipped once
// more in that entry; the self-nesting gzips of the corpus (a bit flipped,
// a failed check, a data error); and three gzip layers over 67 MB of lines
// of 1 to 4 characters. Each sits beside a log that must still arrive.
const char* const kMakeMultiplying = R"PY(import zlib

zeros = tar_of([("big.dat", bytes(128 << 20))])
bomb = gz(gz(gz(zeros)))
zipped = gz(zip_of([("b.tar", zeros)]))
zipped_tgz = gz(zip_of([("b.tar.gz", gz(zeros))]))
del zeros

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

corpus = sys.argv[1]
short_lines = gz(gz(gz(b"a\nbb\nccc\ndddd\n" * 4800000)))
for folder, name, data in (
        ("intact", "b.tar.gz.gz.gz", bomb), ("check-failed", "b.tar.gz.gz.gz", bytes(failed)),
        ("data-error", "b.tar.gz.gz.gz", data_error(bomb)), ("zip-entry", "z.zip.gz", zipped),
        ("zip-entry-gzip", "z.zip.gz", zipped_tgz),
        ("found", "x.log.gz", open(corpus + "/gzip_reader/self-nesting-mutated-bomb.gz", "rb").read()),
        ("self-check-failed", "x.log.gz", open(corpus + "/gzip_reader/self-nesting-crc-fails.gz", "rb").read()),
        ("self-data-error", "x.log.gz",
         open(corpus + "/nested_reader/gzip-self-nesting-multiplies-past-cut", "rb").read()[1:]),
        ("short-lines", "x.log.gz.gz.gz", short_lines)):
    os.makedirs(folder)
    open(folder + "/" + name, "wb").write(data)
    open(folder + "/z.log", "w").write("z line\n")
)PY";

// Sound files beside bombs, beside each other and under other names: each
// folder holds the sound files, the bombs (named to be read first or last)
// and in expect.tsv what must arrive ("<file>\t<count>\t<line>": runs of
// equal lines, in order).
const char* const kMakeSoundBesideOthers = R"PY(
def case(folder, files, expect):
    os.makedirs(folder)
    for name, data in files:
        with open(folder + "/" + name, "wb") as f:
            f.write(data)
    with open(folder + "/expect.tsv", "w") as f:
        for name, text in expect:
            lines = text.decode().split("\n")[:-1]
            at = 0
            while at < len(lines):
                end = at
                while end < len(lines) and lines[end] == lines[at]:
                    end += 1
                f.write("%s\t%d\t%s\n" % (name, end - at, lines[at]))
                at = end

def repeated(line, n):
    return (line + "\n").encode() * n

# The bombs: the damaged self-nesting gzip a fuzzer found, and three gzip
# layers over a tar of 128 MiB of zeros (which spends a run's allowance).
selfnesting = open(sys.argv[1], "rb").read()
layers = gz(gz(gz(tar_of([("big.dat", bytes(128 << 20))]))))

# 400 logs of 10 long lines (20 MB) in a gzipped zip of 14 KB, with both
# bombs read before it or after it.
logs = [("app%03d.log" % k, "".join("app%03d line %d %s\n" % (k, i, "x" * 4980) for i in range(10)).encode())
        for k in range(400)]
zipgz = gz(zip_of(logs, zipfile.ZIP_DEFLATED))
for order, prefix in (("bombs-first", "z"), ("bombs-last", "a")):
    case("zipgz-" + order, [(prefix + "-self.log.gz", selfnesting), (prefix + ".tar.gz.gz.gz", layers),
                            ("logs.zip.gz", zipgz)], logs)

# 300,000 equal lines gzipped twice (about 230 bytes): alone and after the
# layers of zeros; eight copies of as many bytes in longer lines.
rtext = repeated("2024-05-06 07:08:10 INFO heartbeat ok", 300000)
rgz = gz(gz(rtext))
case("loggzgz-alone", [("r.log.gz.gz", rgz)], [("r.log", rtext)])
case("loggzgz-bomb-first", [("z.tar.gz.gz.gz", layers), ("r.log.gz.gz", rgz)], [("r.log", rtext)])
ltext = repeated("2024-05-06 07:08:10 INFO heartbeat " + "k" * 334, 30000)
lgz = gz(gz(ltext))
case("loggzgz-eight", [("r%d.log.gz.gz" % k, lgz) for k in range(8)], [("r%d.log" % k, ltext) for k in range(8)])

# A gzipped log of 80 MB (one line of 2,000 bytes repeated) in a tgz and in
# a gzipped zip that stores it: about 1.5 KB each.
btext = repeated("big " + "x" * 1995, 40000)
bgz = gz(btext)
case("loggz-in-tgz", [("big.tgz", gz(tar_of([("big.log.gz", bgz)])))], [("big.log", btext)])
case("loggz-in-zipgz", [("big.zip.gz", gz(zip_of([("big.log.gz", bgz)], zipfile.ZIP_STORED)))], [("big.log", btext)])

# 72 MB of heartbeats gzipped twice (1.3 KB) beside a 10 KB log read
# before or after them.
htext = repeated("2024-05-06 07:08:10 heartbeat " + "h" * 1970, 36000)
hgz = gz(gz(htext))
other = "".join("other line %04d of a log beside heartbeats\n" % i for i in range(240)).encode()
for order, name in (("log-first", "z.log"), ("log-last", "a.log")):
    case("heartbeats-" + order, [("h.log.gz.gz", hgz), (name, other)], [("h.log", htext), (name, other)])
)PY";

// Runs of equal lines, in order.
std::vector<std::pair<std::string, size_t>> Runs(const std::vector<std::string>& lines)
{
    std::vector<std::pair<std::string, size_t>> runs;
    for (const std::string& line : lines)
    {
        if (runs.empty() || runs.back().first != line)
            runs.emplace_back(line, 0);
        ++runs.back().second;
    }
    return runs;
}

// What expect.tsv says must arrive, by file.
std::map<std::string, std::vector<std::pair<std::string, size_t>>> ExpectedRuns(const fs::path& file)
{
    std::map<std::string, std::vector<std::pair<std::string, size_t>>> expected;
    for (const std::string& row : SplitLines(ReadFile(file)))
    {
        const size_t tab = row.find('\t'), second = row.find('\t', tab + 1);
        if (second == std::string::npos)
            continue;
        expected[row.substr(0, tab)].emplace_back(row.substr(second + 1),
                                                  std::stoul(row.substr(tab + 1, second - tab - 1)));
    }
    return expected;
}

// Layers damaged before what they hold can be read whole: cut at several
// points, a data error, a second member cut, both layers of a .log.gz.gz
// damaged, over a zip, a tar and a log, in gzip and bzip2. Each case has its
// source alone in "alone" and beside z.log in "folder", and in expect.tsv
// the lines that the layer's content gives before its damage. cases.txt
// lists the cases.
const char* const kMakeDamagedBeforeContent = R"PY(import zlib

def lines(prefix, n):
    return "".join("%s line %05d %08x\n" % (prefix, i, i * 2654435761 % 2 ** 32) for i in range(n)).encode()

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

// What a damaged layer produced is read whole, whatever lies in it: every
// line arrives, and its one damage is said once, naming the layer's file.
TEST_F(CompressedLayerDamageCliTest, WhatALayerProducedBeforeItsDamageIsReadWhole)
{
    ASSERT_TRUE(MakeCases((std::string(kArchivesInMemory) + kMakeDamagedLayers).c_str()));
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
// read; what the nested layers delivered stays within the file's allowance
// (65,536 bytes per byte on disk) and the run's ceiling, and never makes
// more than 2,048 events per byte of the file. A layer that an allowance
// ends is not called corrupted.
TEST_F(CompressedLayerDamageCliTest, LayersThatMultiplyEndWithinTheAllowance)
{
    ASSERT_TRUE(MakeCases((std::string(kArchivesInMemory) + kMakeMultiplying).c_str(),
                          (fs::path(TW_SOURCE_DIR) / "fuzz/corpus").string()));
    const std::string expands = "Its nested compressed layers expand more than the file allows: ";
    struct Case
    {
        const char* folder;
        const char* file;
        // The layer that says it: the file's own, else one of its nested
        // layers (whichever meets the allowance's end first).
        bool ownLayer;
        std::string said; // "": no damage
    };
    const Case cases[] = {
        {"intact", "b.tar.gz.gz.gz", false, expands},
        {"check-failed", "b.tar.gz.gz.gz", true, "incorrect data check"},
        {"data-error", "b.tar.gz.gz.gz", true, "Zlib error code (-3)"},
        {"zip-entry", "z.zip.gz", false, expands},
        {"zip-entry-gzip", "z.zip.gz", false, expands},
        {"found", "x.log.gz", true, "incorrect data check"},
        {"self-check-failed", "x.log.gz", true, "incorrect data check"},
        {"self-data-error", "x.log.gz", true, "invalid distance too far back"},
        {"short-lines", "x.log.gz.gz.gz", false, expands},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder);
        const fs::path dir = _t.Path() / c.folder;
        const ImporterRun run = Import(dir, c.folder);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(run.arrived.at("z.log"), std::vector<std::string>{"z line"}) << run.output;
        const uint64_t size = fs::file_size(dir / c.file);
        size_t events = 0, text = 0;
        for (const auto& file : run.arrived)
            for (const std::string& line : file.second)
                ++events, text += line.size();
        EXPECT_LE(events, 2048 * size + 1);
        EXPECT_LE(text, 65536 * size);
        const std::vector<std::string> errors = LinesWith(run.output, "Error: ");
        const std::string file = (dir / c.file).string();
        if (c.said.empty())
            EXPECT_TRUE(errors.empty()) << run.output;
        else
        {
            ASSERT_EQ(errors.size(), 1u) << run.output;
            EXPECT_NE(errors[0].find(file + (c.ownLayer ? "\": " : "/")), std::string::npos) << errors[0];
            EXPECT_NE(errors[0].find(c.said), std::string::npos) << errors[0];
            // Damage is called so; an allowance's end is not.
            EXPECT_EQ(errors[0].find("\": Corrupted ") != std::string::npos, c.said != expands) << errors[0];
        }

        const std::string log = ReadLogFolder(LogPath(c.folder));
        const RunWork work = RunAllowanceWork(log);
        ASSERT_TRUE(work.found);
        EXPECT_EQ(work.sourceBytes, fs::file_size(dir / "z.log") + size);
        EXPECT_LE(work.nested, work.nestedAllowance);
        EXPECT_EQ(work.nestedAllowance, (uint64_t(1) << 30) + 1032 * work.sourceBytes);
        const FileNestedWork own = FileNestedAllowanceWork(log, file);
        if (work.nested > 0)
        {
            EXPECT_TRUE(own.found);
            EXPECT_EQ(own.sizeOnDisk, size);
            EXPECT_EQ(own.allowance, 65536 * size);
            EXPECT_LE(own.spent, own.allowance);
            EXPECT_EQ(own.spent, work.nested);
        }
        std::printf("%s: %llu bytes on disk, %llu bytes counted in nested layers of %llu allowed, %zu events\n",
                    c.folder, static_cast<unsigned long long>(size), static_cast<unsigned long long>(own.spent),
                    static_cast<unsigned long long>(own.allowance), events);
    }
}

// A sound file gives every line wherever it lies, whatever its name and
// whatever was read before it: bombs beside it, copies of itself, a log read
// before or after it. A layer compressed once inside a compressed file is
// never cut; only the bombs say damage, once each.
TEST_F(CompressedLayerDamageCliTest, ASoundFileGivesEveryLineWhateverLiesBesideIt)
{
    const fs::path found = fs::path(TW_SOURCE_DIR) / "fuzz/corpus/gzip_reader/self-nesting-mutated-bomb.gz";
    ASSERT_TRUE(MakeCases((std::string(kArchivesInMemory) + kMakeSoundBesideOthers).c_str(), found.string()));
    struct Case
    {
        const char* folder;
        std::vector<std::string> bombs; // the files that say damage
    };
    const Case cases[] = {
        {"zipgz-bombs-first", {"z-self.log.gz", "z.tar.gz.gz.gz"}},
        {"zipgz-bombs-last", {"a-self.log.gz", "a.tar.gz.gz.gz"}},
        {"loggzgz-alone", {}},
        {"loggzgz-bomb-first", {"z.tar.gz.gz.gz"}},
        {"loggz-in-tgz", {}},
        {"loggz-in-zipgz", {}},
        {"heartbeats-log-first", {}},
        {"heartbeats-log-last", {}},
        {"loggzgz-eight", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder);
        const fs::path dir = _t.Path() / c.folder;
        const ImporterRun run = Import(dir, c.folder);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        const auto expected = ExpectedRuns(dir / "expect.tsv");
        ASSERT_FALSE(expected.empty());
        for (const auto& file : expected)
        {
            const auto arrived = run.arrived.find(file.first);
            if (arrived == run.arrived.end())
            {
                ADD_FAILURE() << file.first << ": no line arrived\n" << run.output;
                continue;
            }
            const auto runs = Runs(arrived->second);
            EXPECT_TRUE(runs == file.second) << file.first << ": " << arrived->second.size() << " lines arrived\n"
                                             << run.output;
        }
        const std::vector<std::string> errors = LinesWith(run.output, "Error: ");
        EXPECT_EQ(errors.size(), c.bombs.size()) << run.output;
        for (const std::string& bomb : c.bombs)
        {
            const std::string named = "\"" + (dir / bomb).string();
            size_t naming = 0;
            for (const std::string& error : errors)
                naming += error.find(named) != std::string::npos;
            EXPECT_EQ(naming, 1u) << bomb << "\n" << run.output;
        }
    }
}

// A layer damaged before what it holds can be read whole is said, once,
// naming its file, whether anything in it can be opened or not: alone and
// beside a log, with every line in front of the damage.
TEST_F(CompressedLayerDamageCliTest, ALayerDamagedBeforeItsContentIsSaidOnce)
{
    ASSERT_TRUE(MakeCases((std::string(kArchivesInMemory) + kMakeDamagedBeforeContent).c_str()));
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
} // namespace
} // namespace CompressedLayerDamageCliTestFile
