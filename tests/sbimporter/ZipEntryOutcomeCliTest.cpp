// Black-box tests of what becomes of a zip entry through the built program:
// an entry's outcome is decided by reading it and is its own (a damaged
// folder or file entry costs only itself, an entry no section takes is not
// judged), and one damage under several layers is said once, by the layer
// where it is. Every archive is made at test time.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ArchivesInMemory.h"
#include "tests/support/ImporterProcess.h"
#include "tests/support/ScriptedCases.h"
#include "tests/support/TempFolder.h"

namespace ZipEntryOutcomeCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
const char* const kMakeCases = R"PY(import struct, zlib

def lines(prefix, n):
    return "".join("%s line %05d %08x\n" % (prefix, i, i * 2654435761 % 2 ** 32) for i in range(n)).encode()

def entry_data(z, name):
    # Where an entry's data lies in a zip's bytes, and its length.
    with zipfile.ZipFile(io.BytesIO(z)) as f:
        info = f.getinfo(name)
    at = info.header_offset
    n, m = struct.unpack("<HH", z[at + 26:at + 30])
    return at + 30 + n + m, info.compress_size

def flip(data, at, bit=0x10):
    d = bytearray(data)
    d[at] ^= bit
    return bytes(d)

def rename(z, old, new):
    assert len(old) == len(new)
    return z.replace(old.encode(), new.encode())

def set_field(z, name, local, record, value):
    # A 32-bit field of the entry's local header and of its directory record.
    d = bytearray(z)
    with zipfile.ZipFile(io.BytesIO(z)) as f:
        info = f.getinfo(name)
    struct.pack_into("<I", d, info.header_offset + local, value)
    at = 0
    while True:
        at = z.index(b"PK\x01\x02", at)
        n = struct.unpack("<H", z[at + 28:at + 30])[0]
        if z[at + 46:at + 46 + n] == name.encode():
            struct.pack_into("<I", d, at + record, value)
            return bytes(d)
        at += 4

def set_sizes(z, name, size):
    return set_field(z, name, 22, 24, size)

a, b = lines("a", 5), lines("b", 5)
expected = {"a.log": a, "b.log": b}

# A folder entry whose deflated data is damaged, between two logs; declared
# 100 bytes, and 0 as folder entries usually are.
z = zip_of([("a.log", a), ("dX", b"d" * 100), ("b.log", b)])
at, n = entry_data(z, "dX")
z = rename(z[:at] + b"\xff" * n + z[at + n:], "dX", "d/")
put("folder-entry-100", "x.zip", z)
put("folder-entry-0", "x.zip", set_sizes(z, "d/", 0))
# A file entry whose deflated data is damaged.
z = zip_of([("a.log", a), ("c.log", lines("c", 400)), ("b.log", b)])
at, n = entry_data(z, "c.log")
put("file-entry", "x.zip", z[:at + n // 2] + b"\xff" * 8 + z[at + n // 2 + 8:])

# Entries no section takes whose check value fails: a bzip2 a.bin declared
# 0 bytes; bzip2 a.dat of 64 MiB of zeros declared one byte past its data.
z = zip_of([("a.bin", lines("n", 50)), ("b.log", b)], zipfile.ZIP_BZIP2)
z = set_sizes(set_field(z, "a.bin", 14, 16, 7), "a.bin", 0)
put("untaken-alone", "x.zip", z)
zeros = zip_of([("a.dat", bytes(64 << 20)), ("b.log", b)], zipfile.ZIP_BZIP2)
zeros = set_sizes(set_field(zeros, "a.dat", 14, 16, 7), "a.dat", (64 << 20) + 1)
for k in range(3):
    put("untaken-beside", "x%d.zip" % k, zeros)
put("untaken-beside", "y.zip", z)

def inflate_raw(data):
    # A gzip member's data inflated without its check: None on a data error.
    d = zlib.decompressobj(-15)
    try:
        out = d.decompress(data[10:])
        return out + d.flush() if d.eof else None
    except zlib.error:
        return None

def members(t):
    got = {}
    try:
        with tarfile.open(fileobj=io.BytesIO(t)) as f:
            for m in f:
                got[m.name] = f.extractfile(m).read()
    except (tarfile.TarError, EOFError):
        pass
    return got

def zip_state(data):
    # "cannot-open" where no end record can be found; "opens" where every
    # entry is listed but one fails to read; None otherwise.
    try:
        f = zipfile.ZipFile(io.BytesIO(data))
    except zipfile.BadZipFile as e:
        return "cannot-open" if "not a zip file" in str(e) else None
    try:
        if f.namelist() != [name for name, _ in logs]:
            return None
        for name, text in logs:
            if f.read(name) != text:
                return "opens"
    except Exception:
        return "opens"
    return None

logs = [("app%d.log" % k, lines("app%d" % k, 300)) for k in range(3)]
# One damage under several layers.
for method, name in ((zipfile.ZIP_STORED, "gzip-in-stored-entry"), (zipfile.ZIP_DEFLATED, "gzip-in-deflated-entry")):
    z = zip_of([("a.log", a), ("x.log.gz", gz(lines("x", 3000))), ("b.log", b)], method)
    at, n = entry_data(z, "x.log.gz")
    put(name, "x.zip", flip(z, at + n // 2))
zgz = gz(zip_of(logs))
put("zip-gz-one-bit", "logs.zip.gz", flip(zgz, len(zgz) // 2, 0x01))
tgz = gz(tar_of([("a.log", a), ("x.zip", zip_of(logs)), ("b.log", b)]))
found = {}
for at in range(len(tgz) - 9, 10, -1):
    for bit in (0x01, 0x08, 0x40):
        raw = inflate_raw(flip(tgz, at, bit))
        if raw is None:
            continue
        got = members(raw)
        if set(got) != {"a.log", "x.zip", "b.log"} or got["a.log"] != a or got["b.log"] != b:
            continue
        state = zip_state(got["x.zip"])
        if state and "tgz-zip-" + state not in found:
            found["tgz-zip-" + state] = flip(tgz, at, bit)
    if len(found) == 2:
        break
for kind, data in found.items():
    put(kind, "x.tgz", data)
assert sorted(found) == ["tgz-zip-cannot-open", "tgz-zip-opens"], sorted(found)
)PY";

class ZipEntryOutcomeCliTest : public ScriptedCases
{
protected:
    ZipEntryOutcomeCliTest() : ScriptedCases("tw-zip-outcome") {}

    void SetUp() override
    {
        ScriptedCases::SetUp();
        ASSERT_TRUE(MakeCases((std::string(kArchivesInMemory) + kMakeCases).c_str()));
    }

    // The lines of a log of the script's lines(prefix, n).
    static std::vector<std::string> Lines(const std::string& prefix, int n)
    {
        std::vector<std::string> lines;
        char line[64];
        for (int i = 0; i < n; ++i)
        {
            std::snprintf(line, sizeof(line), "%s line %05d %08x", prefix.c_str(), i,
                          static_cast<unsigned>((i * 2654435761ull) % (1ull << 32)));
            lines.push_back(line);
        }
        return lines;
    }

    // Every arrived file's lines whose name ends in `name`.
    static std::vector<std::string> ArrivedAs(const ImporterRun& run, const std::string& name)
    {
        std::vector<std::string> lines;
        for (const auto& file : run.arrived)
            if (file.first.size() >= name.size() &&
                file.first.compare(file.first.size() - name.size(), name.size(), name) == 0)
                lines.insert(lines.end(), file.second.begin(), file.second.end());
        return lines;
    }
};

// A folder entry whose data is damaged (declared 100 bytes, or 0) is never
// read: both logs beside it arrive whole and nothing is said. A damaged file
// entry costs only itself: the logs beside it arrive, and its damage is said
// once, naming it.
TEST_F(ZipEntryOutcomeCliTest, AnEntrysDamageCostsOnlyThatEntry)
{
    struct Case
    {
        const char* folder;
        std::string damaged; // the entry said, "" for none
    };
    const Case cases[] = {
        {"folder-entry-100", ""},
        {"folder-entry-0", ""},
        {"file-entry", "x.zip/c.log\": Corrupted zip archive. Error: "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder);
        const ImporterRun run = Import(_t.Path() / c.folder, c.folder);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(ArrivedAs(run, "a.log"), Lines("a", 5)) << run.output;
        EXPECT_EQ(ArrivedAs(run, "b.log"), Lines("b", 5)) << run.output;
        ExpectDamageSaidOnce(run.output, c.damaged);
    }
}

// An entry no section takes is neither read nor judged, whatever its first
// bytes showed: a bzip2 entry declared 0 bytes whose check value fails, and
// 64 MiB of zeros in bzip2 declared one byte past their data, alone and in
// four zips beside each other. Only the logs arrive; nothing is said.
TEST_F(ZipEntryOutcomeCliTest, AnEntryNoSectionTakesIsNotJudged)
{
    struct Case
    {
        const char* folder;
        size_t zips;
    };
    const Case cases[] = {{"untaken-alone", 1}, {"untaken-beside", 4}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder);
        const ImporterRun run = Import(_t.Path() / c.folder, c.folder);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        EXPECT_EQ(ArrivedAs(run, "b.log").size(), 5 * c.zips) << run.output;
        ExpectDamageSaidOnce(run.output, "");
        EXPECT_EQ(LinesWith(run.output, "Files taken by no section"),
                  std::vector<std::string>{"Files taken by no section: " + std::to_string(c.zips)})
            << run.output;
    }
}

// One damage that makes several layers fail is said once, by the layer where
// it is, and no line blames a sound layer: a flipped byte in a gzip stored
// or deflated in a zip entry (the gzip and the entry's check both fail), a
// flipped bit in a gzipped zip, and a flipped byte in a .tgz after which the
// zip in it cannot be opened, or opens with damaged entries. What lies
// beside the damage arrives.
TEST_F(ZipEntryOutcomeCliTest, OneDamageUnderSeveralLayersIsSaidOnce)
{
    struct Case
    {
        const char* folder;
        std::string layer; // the layer the line names
        bool logsBeside;   // a.log and b.log lie beside the damage
    };
    const Case cases[] = {
        {"gzip-in-stored-entry", "x.zip/x.log.gz", true},
        {"gzip-in-deflated-entry", "x.zip/x.log.gz", true},
        {"zip-gz-one-bit", "logs.zip.gz\": Corrupted gzip archive. Error: ", false},
        {"tgz-zip-cannot-open", "x.tgz\": Corrupted gzip archive. Error: ", true},
        {"tgz-zip-opens", "x.tgz\": Corrupted gzip archive. Error: ", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.folder);
        const ImporterRun run = Import(_t.Path() / c.folder, c.folder);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        ExpectDamageSaidOnce(run.output, c.layer);
        if (c.logsBeside)
        {
            EXPECT_EQ(ArrivedAs(run, "a.log"), Lines("a", 5)) << run.output;
            EXPECT_EQ(ArrivedAs(run, "b.log"), Lines("b", 5)) << run.output;
        }
    }
}
} // namespace
} // namespace ZipEntryOutcomeCliTestFile
