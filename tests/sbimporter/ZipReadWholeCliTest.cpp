// Black-box table of zips that common readers read whole although their
// records are not as a zipper of today writes them, each read through the
// built program as the source, in a folder, inside a gzip and as a stored
// and a deflated entry of another zip: every line arrives and nothing is
// said to be damaged. Forty records the zip library refuses (a disk number
// of 0xFFFF beside zip64 data that holds only the size); stray bytes in
// front of the central directory (the local headers count from the file's
// start, the directory lies past where its end record says); names stored
// in code page 850 in the directory and as Unicode path fields in the local
// headers. Where neither the file's start nor the zip's own puts a local
// header where the directory says, that is said once, for the zip. Every
// archive is made here with Python.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/ScriptedCases.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ZipFixtures.h"

namespace ZipReadWholeCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// Each zip <case> placed under <case>/ (kPythonPlaceZip), and besides as
// <case>/folder/in/<case>.zip and <case>/deflated/<case>-outer.zip (the zip
// deflated in it). <case>/expect.tsv holds the lines that must arrive, by
// the entries' names as the directory gives them (code page 850 and 437
// agree on those here). Python's zipfile is no reference here: it refuses
// names that differ byte for byte, and looks for the local headers past the
// stray bytes.
const char* const kMakeZips = R"PY(import io, struct, zipfile, zlib

def lines(prefix, n):
    return b"".join(b"%s line %02d\n" % (prefix, i) for i in range(n))

def deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()

def upath(stored, name):
    body = struct.pack("<BI", 1, zlib.crc32(stored)) + name.encode()
    return struct.pack("<HH", 0x7075, len(body)) + body

def zip_of(entries):
    # Each entry a dict: "name" the directory's name, "data", "lname" and
    # "lextra" the local header's name and extra fields, "zip64_disk" a disk
    # number of 0xFFFF beside zip64 data that holds only the size.
    out, records = bytearray(), bytearray()
    for e in entries:
        name, data = e["name"], e["data"]
        raw, crc, size, extra = deflate(data), zlib.crc32(data), len(data), b""
        disk = 0
        if e.get("zip64_disk"):
            extra, size, disk = struct.pack("<HHQ", 1, 8, size), 0xFFFFFFFF, 0xFFFF
        lname, lextra = e.get("lname", name), e.get("lextra", b"")
        records += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 45, 20, 0, 8, 0, 0x58a6, crc, len(raw), size,
                               len(name), len(extra), 0, disk, 0, 0, len(out)) + name + extra
        out += struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, 8, 0, 0x58a6, crc, len(raw), len(data), len(lname),
                           len(lextra)) + lname + lextra + raw
    return bytes(out + records + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries),
                                             len(records), len(out), 0))

def three_logs():
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        for name in ("a", "b", "c"):
            z.writestr(zipfile.ZipInfo(name + ".log", (2024, 5, 6, 7, 8, 10)), lines(name.encode(), 30))
    return b.getvalue(), [(name + ".log", lines(name.encode(), 30)) for name in ("a", "b", "c")]

def stray(made, count):
    # `count` bytes in front of the central directory.
    data, expected = made
    at = data.rfind(b"PK\x05\x06")
    directory = struct.unpack("<I", data[at + 16:at + 20])[0]
    return data[:directory] + b"\x01" * count + data[directory:], expected

def by_hand(entries):
    return zip_of(entries), [(e["shown"], e["data"]) for e in entries]

def cp850(name, local):
    # The directory's name in code page 850, the local header's in ASCII
    # with the name in a Unicode path field.
    return dict(name=name.encode("cp850"), lname=local, lextra=upath(local, name), data=lines(local[:1], 20),
                shown=name)

zips = {
    "refused-40": by_hand([dict(name=b"e%02d.log" % i, data=lines(b"e", 10), zip64_disk=True, shown="e%02d.log" % i)
                           for i in range(40)]),
    "stray-byte": stray(three_logs(), 1),
    "stray-bytes": stray(three_logs(), 7),
    "cp850-names": by_hand([cp850("caf\u00e9.log", b"caf_.log"), cp850("\u00fcber.log", b"_ber.log"),
                            cp850("gr\u00f6\u00dfe.log", b"gr__e.log")]),
}

def offsets_on(made, by):
    # Every record's local header offset `by` bytes on: nothing is read.
    data = bytearray(made[0])
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        struct.pack_into("<I", data, at + 42, struct.unpack_from("<I", data, at + 42)[0] + by)
        at = data.find(b"PK\x01\x02", at + 4)
    return bytes(data), []

zips["no-local-header"] = stray(offsets_on(three_logs(), 3), 1)

for name, (data, expected) in zips.items():
    place(name, data)
    write("%s/folder/in/%s.zip" % (name, name), data)
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo(name + ".zip", (2024, 5, 6, 7, 8, 10)), data)
    write("%s/deflated/%s-outer.zip" % (name, name), out.getvalue())
    with open(name + "/expect.tsv", "w", encoding="utf-8") as f:
        for entry, text in expected:
            f.write("".join("%s\t%s\n" % (entry, line) for line in text.decode().splitlines()))
)PY";

class ZipReadWholeCliTest : public ScriptedCases
{
protected:
    ZipReadWholeCliTest() : ScriptedCases("tw-zip-whole") {}

    struct Placement
    {
        std::string name;
        fs::path source;
    };
    // Where the zip <name> is read from: as the source, in a folder, in a
    // gzip, stored and deflated in another zip.
    std::vector<Placement> Placements(const std::string& name) const
    {
        return {{"source", PlacedZip(_t.Path(), name, "source")},
                {"folder", _t.Path() / name / "folder"},
                {"gz", PlacedZip(_t.Path(), name, "gz")},
                {"stored", PlacedZip(_t.Path(), name, "nested")},
                {"deflated", _t.Path() / name / "deflated" / (name + "-outer.zip")}};
    }
};

TEST_F(ZipReadWholeCliTest, EveryLineArrivesAndNothingIsSaidDamaged)
{
    ASSERT_TRUE(MakeCases((std::string(kPythonPlaceZip) + kMakeZips).c_str()));
    struct Case
    {
        const char* zip;
        size_t entries;
    };
    const Case cases[] = {
        {"refused-40", 40},
        {"stray-byte", 3},
        {"stray-bytes", 3},
        {"cp850-names", 3},
    };
    for (const Case& c : cases)
    {
        const std::string zip = c.zip;
        const std::map<std::string, std::vector<std::string>> expected = LinesByName(_t.Path() / zip / "expect.tsv");
        ASSERT_EQ(c.entries, expected.size()) << zip;
        for (const Placement& placement : Placements(zip))
        {
            SCOPED_TRACE(zip + " " + placement.name);
            const ImporterRun run = Import(placement.source, zip + "-" + placement.name);
            EXPECT_EQ(run.exitCode, 0) << run.output;
            EXPECT_TRUE(run.arrived == expected) << run.arrived.size() << " files arrived\n" << run.output;
            ExpectDamageSaidOnce(run.output, std::string());
        }
    }
}

TEST_F(ZipReadWholeCliTest, NoLocalHeaderAtEitherBaseIsSaidOnceForTheZip)
{
    ASSERT_TRUE(MakeCases((std::string(kPythonPlaceZip) + kMakeZips).c_str()));
    const std::string zip = "no-local-header";
    for (const Placement& placement : Placements(zip))
    {
        SCOPED_TRACE(placement.name);
        const ImporterRun run = Import(placement.source, zip + "-" + placement.name);
        EXPECT_TRUE(run.arrived.empty()) << run.output;
        ExpectDamageSaidOnce(run.output, zip + ".zip\": Corrupted zip archive. Error: Cannot seek to first file in "
                                               "zip. The central directory's offsets lead to no local header, counted "
                                               "from the file's start or from the zip's own start.");
    }
}
} // namespace
} // namespace ZipReadWholeCliTestFile
