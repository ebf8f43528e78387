// Black-box table of zips whose directory records contradict their local
// headers or send one entry past the archive, each read through the built
// program as the source, inside a gzip and as a stored entry of another zip.
// An entry is read as the common readers read it: by its local header's
// method (as `unzip`), unless only the directory's is one the importer reads
// (then by that, its check value deciding, as Python's zipfile), a stored
// entry by the size its bytes' check value holds for (as Python's zipfile,
// where the local header's size fails it);
// a record whose local header's offset lies past the archive, however large,
// costs its own entry alone, said once. Every archive is made here with
// Python and patched by hand.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/ScriptedCases.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ZipFixtures.h"

namespace ZipRecordsCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// Each zip <case> placed under <case>/ (kPythonPlaceZip).
// <case>/expect.tsv holds the lines that must arrive, as `unzip -p` gives
// them for a contradicting method (where it is installed), as Python's
// zipfile for the rest.
const char* const kMakeZips = R"PY(import shutil, struct, subprocess, zipfile, zlib

def lines(prefix, n=50):
    return b"".join(b"%s line %02d\n" % (prefix, i) for i in range(n))

def deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()

def zip_of(entries, prefix=b""):
    # Each entry a dict: name, data, method (of its local header, and of its
    # data unless "written" says another) and what its records misstate:
    # "listed" the directory's method,
    # "local_size" the local header's sizes, "offset" the local header's
    # offset the directory gives (in zip64 data from 0xFFFFFFFF on). The
    # offsets count from the zip's start, after the prefix.
    out, records = b"", b""
    for e in entries:
        name, data, method = e["name"], e["data"], e.get("method", 8)
        raw = deflate(data) if e.get("written", method) == 8 else data
        crc = zlib.crc32(data)
        local_size = e.get("local_size", len(raw))
        offset, extra = e.get("offset", len(out)), b""
        if offset >= 0xFFFFFFFF:
            offset, extra = 0xFFFFFFFF, struct.pack("<HHQ", 1, 8, offset)
        records += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 45, 20, 0, e.get("listed", method), 0, 0x58a6,
                               crc, len(raw), len(data), len(name), len(extra), 0, 0, 0, 0, offset) + name + extra
        out += struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, method, 0, 0x58a6, crc, local_size,
                           local_size if method == 0 else len(data), len(name), 0) + name + raw
    return prefix + out + records + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries),
                                                len(records), len(out), 0)

def between(misstated, n=50):
    # m.log of n lines, misstated, between two sound logs.
    return [dict(name=b"a.log", data=lines(b"a")), dict(misstated, name=b"m.log", data=lines(b"m", n)),
            dict(name=b"c.log", data=lines(b"c"))]

size = len(lines(b"m"))
by_unzip = {
    "method-1-over-deflate": between(dict(listed=1)),
    "method-0-over-deflate": between(dict(listed=0)),
    "method-8-over-stored": between(dict(method=0, listed=8)),
}
by_zipfile = {
    "stored-local-size-short": between(dict(method=0, local_size=size - 7)),
    "stored-local-size-into-next": between(dict(method=0, local_size=size + 9)),
    "stored-local-size-past-the-archive": between(dict(method=0, local_size=0xFFFF0000)),
    "method-99-over-deflate": between(dict(method=99, listed=8, written=8), 20),
    "method-99-over-deflate-data-stored": between(dict(method=99, listed=8, written=0), 20),
}
stub = b"#!/bin/sh\nexit 0\n" + bytes(83)
for label, offset in (("2p63", 1 << 63), ("2p64-64", (1 << 64) - 64)):
    for suffix, prefix in (("", b""), ("-prefixed", stub)):
        by_zipfile["offset-" + label + suffix] = (
            [dict(name=b"a.log", data=lines(b"a")), dict(name=b"b.log", data=lines(b"b"), offset=offset)], prefix)

def read_by_unzip(path, name):
    if shutil.which("unzip") is None:
        return None
    return subprocess.run(["unzip", "-p", path, name], capture_output=True).stdout

def read_by_zipfile(path, name):
    try:
        return zipfile.ZipFile(path).read(name)
    except Exception:
        return None

for name, entries in list(by_unzip.items()) + list(by_zipfile.items()):
    entries, prefix = entries if isinstance(entries, tuple) else (entries, b"")
    data = zip_of(entries, prefix)
    place(name, data)
    source = "%s/source/%s.zip" % (name, name)
    read = read_by_unzip if name in by_unzip else read_by_zipfile
    with open(name + "/expect.tsv", "w") as f:
        for e in entries:
            text = read(source, e["name"].decode())
            if text is None and name in by_unzip:
                text = e["data"]
            if text is not None:
                f.write("".join("%s\t%s\n" % (e["name"].decode(), line) for line in text.decode().splitlines()))
with open("zips.txt", "w") as f:
    f.write("".join(name + "\n" for name in list(by_unzip) + list(by_zipfile)))
)PY";

class ZipRecordsCliTest : public ScriptedCases
{
protected:
    ZipRecordsCliTest() : ScriptedCases("tw-zip-records") {}
};

TEST_F(ZipRecordsCliTest, EachEntryIsReadAsCommonReadersReadItWhereverTheZipLies)
{
    ASSERT_TRUE(MakeCases((std::string(kPythonPlaceZip) + kMakeZips).c_str()));
    struct Case
    {
        const char* zip;
        std::map<std::string, size_t> lines; // that must arrive, by entry
        const char* spoiled;                 // the entry said on the console; "": none
    };
    const std::map<std::string, size_t> three = {{"a.log", 50}, {"c.log", 50}, {"m.log", 50}};
    const std::map<std::string, size_t> first = {{"a.log", 50}};
    const std::map<std::string, size_t> twenty = {{"a.log", 50}, {"c.log", 50}, {"m.log", 20}};
    const std::map<std::string, size_t> beside = {{"a.log", 50}, {"c.log", 50}};
    const Case cases[] = {
        // The directory's method contradicts an intact local header.
        {"method-1-over-deflate", three, ""},
        {"method-0-over-deflate", three, ""},
        {"method-8-over-stored", three, ""},
        // A stored entry whose local header's size fails its check value,
        // while the directory's holds: short, into the next local header,
        // past the archive.
        {"stored-local-size-short", three, ""},
        {"stored-local-size-into-next", three, ""},
        {"stored-local-size-past-the-archive", three, ""},
        // The local header's method is 99 (AES's number, not encrypted), one
        // the importer does not read; the directory's is deflate. The data
        // deflated: all its lines. Stored: it fails as deflate, said once.
        {"method-99-over-deflate", twenty, ""},
        {"method-99-over-deflate-data-stored", beside, "m.log"},
        // The second record's local header offset, in zip64 data, is 2^63 or
        // 2^64-64, with and without bytes in front of the zip.
        {"offset-2p63", first, "b.log"},
        {"offset-2p63-prefixed", first, "b.log"},
        {"offset-2p64-64", first, "b.log"},
        {"offset-2p64-64-prefixed", first, "b.log"},
    };
    const std::vector<std::string> zips = SplitLines(ReadFile(_t.Path() / "zips.txt"));
    ASSERT_EQ(zips.size(), sizeof cases / sizeof cases[0]);
    for (const Case& c : cases)
    {
        const std::map<std::string, std::vector<std::string>> expected =
            LinesByName(_t.Path() / c.zip / "expect.tsv");
        // What the common reader gives is what the case says.
        std::map<std::string, size_t> counted;
        for (const auto& entry : expected)
            counted[entry.first] = entry.second.size();
        ASSERT_EQ(counted, c.lines) << c.zip;
        const std::string zip = c.zip;
        for (const char* placement : kZipPlacements)
        {
            SCOPED_TRACE(zip + " " + placement);
            const ImporterRun run = Import(PlacedZip(_t.Path(), zip, placement), zip + "-" + placement);
            EXPECT_EQ(run.exitCode, 0) << run.output;
            EXPECT_TRUE(run.arrived == expected) << run.arrived.size() << " files arrived\n" << run.output;
            ExpectDamageSaidOnce(run.output, *c.spoiled == '\0' ? std::string()
                                                                : zip + ".zip/" + c.spoiled +
                                                                      "\": Corrupted zip archive. Error: ");
        }
    }
}
} // namespace
} // namespace ZipRecordsCliTestFile
