// Black-box table, through the built program, of damage that a section may
// lose something to: it is said once, naming the damaged file, whatever the
// file is called (an archive known only by its bytes), wherever it lies (a
// folder, the source, a tar member, a linked folder, a hard link), and
// whatever the manifest takes; its log record names the file too. A name can
// only add a reason to say a damage: what no section may take or enter under
// any name, damaged before any of it reached a section, stays in the log
// alone. Every file is made here, with Python's standard library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ArchivesInMemory.h"
#include "tests/support/ImporterProcess.h"
#include "tests/support/LogFolder.h"
#include "tests/support/ScriptedCases.h"

namespace JudgedDamageCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
const char* const kMakeCases = R"PY(
import struct, zlib

def lines(tag, n):
    return "".join("%s %06d %s\n" % (tag, i, ("%08x" % (i * 2654435761 % 2 ** 32)) * 6) for i in range(1, n + 1)).encode()

def flipped(packed, check):
    # One bit flipped from the middle on, the first flip that `check` fails on.
    for at in range(len(packed) // 2, len(packed) - 8):
        d = bytearray(packed)
        d[at] ^= 0x10
        try:
            check(bytes(d))
        except Exception:
            return bytes(d)
    raise SystemExit("no flip found")

def gunzip_all(data):
    z = zlib.decompressobj(31)
    z.decompress(data)
    if not z.eof:
        raise ValueError("cut")

four = tar_of([("logs/l%d.log" % k, lines("l%d" % k, 500)) for k in range(4)])
tgz = flipped(gz(four), gunzip_all)
manifests = {
    "logs": "[filelog|logs]\ndirectory=**\ninclude=*.log*\n",
    "log-only": "[filelog|logs]\ndirectory=**\ninclude=*.log\n",
    "elsewhere": "[filelog|logs]\ndirectory=other/**\ninclude=*.log*\n",
}
for name, text in manifests.items():
    with open(name + ".ini", "w") as f:
        f.write(text)

# A flipped tgz under names that say nothing of it, beside a sound log.
for case, name in (("bin", "bundle.bin"), ("bare", "bundle"), ("gz", "bundle.gz"), ("bak", "support.tar.gz.bak"),
                   ("tgz-1", "bundle.tgz.1")):
    put(case, name, tgz)
    put(case, "ok.log", lines("ok", 20))
put("source-bin", "bundle.bin", tgz)
put("member-inner", "outer.tar", tar_of([("inner", tgz), ("ok.log", lines("ok", 20))]))

# A plain tar whose third header fails, and a zip whose directory breaks off.
t = bytearray(tar_of([("l%d.log" % k, lines("l%d" % k, 500)) for k in range(4)]))
third = [m.offset for m in tarfile.open(fileobj=io.BytesIO(bytes(t)))][2]
t[third + 148] ^= 0x01
put("tar-header", "bundle.bin", bytes(t))
put("tar-header", "ok.log", lines("ok", 20))
z = bytearray(zip_of([("l%d.log" % k, lines("l%d" % k, 500)) for k in range(4)]))
third = [m for m in range(len(z)) if z[m:m + 4] == b"PK\x01\x02"][2]
z[third + 1] ^= 0xFF
put("zip-directory", "bundle.bin", bytes(z))
put("zip-directory", "ok.log", lines("ok", 20))

# Gzip data named data.gz whose header stores app.log, its first block damaged.
g = bytearray(gzip.compress(lines("app", 3000), mtime=0))
g[3] |= 0x08
g[10:10] = b"app.log\0"
g[18] |= 0x06  # the first block of the reserved type
put("stored-name", "data.gz", bytes(g))
put("stored-name", "ok.log", lines("ok", 20))

# A stored zip of a.log and b.log whose b.log record gained 8 bytes in its
# offset field: its offset and name garbled, its local header intact.
z = bytearray(zip_of([("a.log", lines("a", 30)), ("b.log", lines("b", 30))], zipfile.ZIP_STORED))
second = [m for m in range(len(z)) if z[m:m + 4] == b"PK\x01\x02"][1]
z[second + 42:second + 42] = b"\x07" * 8
end = z.rindex(b"PK\x05\x06")
struct.pack_into("<I", z, end + 12, struct.unpack_from("<I", z, end + 12)[0] + 8)
put("zip-garbled-record", "z.zip", bytes(z))

# A damaged tgz as the source, the only section reading elsewhere.
put("source-elsewhere", "b.tgz", tgz)

# Plain text under compressed tar names, and under .tgz.
for suffix in ("tgz", "tbz2", "tbz", "tb2", "taz"):
    put("text-" + suffix, "x." + suffix, lines("x", 20))
    put("text-" + suffix, "ok.log", lines("ok", 20))

# A damaged tgz no section takes a member of, reached by two paths.
dats = flipped(gz(tar_of([("x.dat", lines("x", 3000)), ("y.dat", lines("y", 3000))])), gunzip_all)
put("linked-folder/real", "b.tgz", dats)
os.symlink("real", "linked-folder/other")
put("hard-link/real", "b.tgz", dats)
os.makedirs("hard-link/also")
os.link("hard-link/real/b.tgz", "hard-link/also/b.tgz")

# What stays in the log: core.dat.gz damaged before its first byte, and a
# zip entry data.bin whose local header is damaged but names it.
core = bytearray(gz(lines("core", 3000)))
core[10] |= 0x06
put("core", "core.dat.gz", bytes(core))
put("core", "ok.log", lines("ok", 20))
z = bytearray(zip_of([("a.log", lines("a", 30)), ("data.bin", lines("d", 30)), ("c.log", lines("c", 30))]))
at = z.find(b"PK\x03\x04", 4)
z[at + 2] ^= 0xFF
put("local-header", "z.zip", bytes(z))
)PY";

class JudgedDamageCliTest : public ScriptedCases
{
protected:
    JudgedDamageCliTest() : ScriptedCases("tw-judged") {}
};

// Each case: one Error: line naming the damaged file (its path below the
// case's folder, then what it says), one skip, and the same text as an
// "error" record in the log; or, where nothing a section may read is lost,
// no Error: line and the damage in the log alone, naming the file.
TEST_F(JudgedDamageCliTest, DamageIsSaidWhereASectionMayLoseAnything)
{
    ASSERT_TRUE(MakeCases((std::string(kArchivesInMemory) + kMakeCases).c_str()));
    struct Case
    {
        const char* name;
        const char* source;   // below the case's folder; "" for the folder
        const char* manifest; // "" for the built-in one
        const char* said;     // the path the Error: line names, then its text; "" for none
        const char* logged;   // with `said` empty: the path a log record names, then its text
    };
    const Case cases[] = {
        {"bin", "", "logs", "bundle.bin\": Corrupted gzip archive. Error: ", ""},
        {"bare", "", "logs", "bundle\": Corrupted gzip archive. Error: ", ""},
        {"gz", "", "logs", "bundle.gz\": Corrupted gzip archive. Error: ", ""},
        {"bak", "", "logs", "support.tar.gz.bak\": Corrupted gzip archive. Error: ", ""},
        {"tgz-1", "", "logs", "bundle.tgz.1\": Corrupted gzip archive. Error: ", ""},
        {"source-bin", "bundle.bin", "logs", "bundle.bin\": Corrupted gzip archive. Error: ", ""},
        {"member-inner", "", "logs", "outer.tar/inner\": Corrupted gzip archive. Error: ", ""},
        {"tar-header", "", "logs", "bundle.bin\": Corrupted tar archive. Error: Corrupted data in tar archive", ""},
        {"zip-directory", "", "logs", "bundle.bin\": Corrupted zip archive. Error: The central directory breaks off", ""},
        {"stored-name", "", "log-only", "data.gz\": Corrupted gzip archive. Error: ", ""},
        {"zip-garbled-record", "z.zip", "logs", "z.zip/", ""},
        {"source-elsewhere", "b.tgz", "elsewhere", "b.tgz\": Corrupted gzip archive. Error: ", ""},
        {"text-tgz", "", "logs", "x.tgz\": it is named as an archive, but its data is of no kind", ""},
        {"text-tbz2", "", "logs", "x.tbz2\": it is named as an archive, but its data is of no kind", ""},
        {"text-tbz", "", "logs", "x.tbz\": it is named as an archive, but its data is of no kind", ""},
        {"text-tb2", "", "logs", "x.tb2\": it is named as an archive, but its data is of no kind", ""},
        {"text-taz", "", "logs", "x.taz\": it is named as an archive, but its data is of no kind", ""},
        {"linked-folder", "", "logs", "real/b.tgz\": Corrupted gzip archive. Error: ", ""},
        {"hard-link", "", "logs", "/b.tgz\": Corrupted gzip archive. Error: ", ""},
        {"core", "", "logs", "", "core.dat.gz\": Corrupted gzip archive. Error: "},
        {"local-header", "z.zip", "logs", "", "z.zip/data.bin\": Corrupted zip archive. Error: Cannot open file in zip."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path folder = _t.Path() / c.name;
        std::vector<std::string> extra;
        if (*c.manifest)
            extra = {"--manifest", (_t.Path() / (std::string(c.manifest) + ".ini")).string()};
        const ImporterRun run = Import(*c.source ? folder / c.source : folder, c.name, extra);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        const std::string log = ReadLogFolder(LogPath(c.name));
        if (*c.said)
        {
            // The hard link's two names are met in either order: the first says it.
            const std::string named = std::string(c.name) == "hard-link" ? "" : "\"" + folder.string() + "/";
            ExpectDamageSaidOnce(run.output, named + c.said);
            // The log's record names the file as the console line does.
            bool recorded = false;
            for (const std::string& line : LinesWith(log, "<error>"))
                recorded = recorded || line.find(named + c.said) != std::string::npos;
            EXPECT_TRUE(recorded) << log;
        }
        else
        {
            ExpectDamageSaidOnce(run.output, "");
            EXPECT_EQ(LinesWith(run.output, "Files taken by no section: "),
                      std::vector<std::string>{"Files taken by no section: 1"})
                << run.output;
            EXPECT_NE(log.find("\"" + folder.string() + "/" + c.logged), std::string::npos) << log;
        }
        // The sound log beside the damage arrives whole.
        if (run.arrived.count("ok.log"))
        {
            EXPECT_EQ(run.arrived.at("ok.log").size(), 20u);
        }
    }
}
} // namespace
} // namespace JudgedDamageCliTestFile
