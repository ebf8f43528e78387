// Black-box table of zips whose directory loses nothing without a word, each
// read through the built program as the source, inside a gzip and as a
// stored entry of another zip: a record whose name differs from its local
// header's is read under its directory's name as the sections say, which is
// no damage by itself; one `Error:` line naming the zip and the entry says it
// where that leaves the entry unread although a section takes it under its
// local header's name. A record the zip library
// refuses (method 99 without its AES field) costs its own entry at most, and
// the entries after it arrive. Every archive is made here with Python,
// written by hand.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/LogFolder.h"
#include "tests/support/ScriptedCases.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ZipFixtures.h"

namespace ZipNamesCliTestFile
{

using namespace testsupport;

namespace
{
// Each zip <case> placed under <case>/ (kPythonPlaceZip).
const char* const kMakeZips = R"PY(import struct, zlib

def lines(prefix, n):
    return b"".join(b"%s line %02d\n" % (prefix, i) for i in range(n))

def zip_of(entries):
    # Each entry a dict: name, data, "method" of its local header (0 or 8, or
    # 99 over stored data), "listed" the directory's, "dname" the directory's
    # name, "name_length" the directory's name length (the name's bytes kept).
    out, records = b"", b""
    for e in entries:
        name, data, method = e["name"], e["data"], e.get("method", 8)
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        raw = c.compress(data) + c.flush() if method == 8 else data
        dname = e.get("dname", name)
        records += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 45, 20, 0, e.get("listed", method), 0, 0x58a6,
                               zlib.crc32(data), len(raw), len(data), e.get("name_length", len(dname)), 0, 0, 0, 0,
                               0, len(out)) + dname
        out += struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, method, 0, 0x58a6, zlib.crc32(data), len(raw),
                           len(data), len(name), 0) + name + raw
    return out + records + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, len(entries), len(entries), len(records),
                                       len(out), 0)

def abc(b={}, c={}):
    return [dict(name=b"a.log", data=lines(b"a", 30)), dict(dict(name=b"b.log", data=lines(b"b", 40)), **b),
            dict(dict(name=b"c.log", data=lines(b"c", 50)), **c)]

zips = {
    # The third record's name, the same length, garbled; then another name.
    "name-garbled": abc(c=dict(dname=b"c\t\0\0\x05", method=0)),
    "name-other": abc(c=dict(dname=b"x.log")),
    # The only record's name length zeroed.
    "name-length-zeroed": [dict(name=b"a.log", data=lines(b"a", 60), name_length=0)],
    # The middle record says 99 (AES's number) without the AES field: in
    # both records, and over a deflate local header.
    "method-99": abc(b=dict(method=99, listed=99)),
    "method-99-over-deflate": abc(b=dict(listed=99)),
}

for name, entries in zips.items():
    place(name, zip_of(entries))
with open("zips.txt", "w") as f:
    f.write("".join(name + "\n" for name in zips))
)PY";

class ZipNamesCliTest : public ScriptedCases
{
protected:
    ZipNamesCliTest() : ScriptedCases("tw-zip-names") {}
};

TEST_F(ZipNamesCliTest, NothingOfTheDirectoryIsLostWithoutAWord)
{
    ASSERT_TRUE(MakeCases((std::string(kPythonPlaceZip) + kMakeZips).c_str()));
    // The lines that must arrive, by entry: whose lines (the local header's
    // entry they are written under) and how many.
    using Arrivals = std::map<std::string, std::pair<char, size_t>>;
    struct Case
    {
        const char* zip;
        Arrivals lines;
        const char* said;    // what the one `Error:` line says after the zip's path; "": no such line
        const char* skipped; // what the log says of an entry skipped on purpose; "": none
    };
    const Arrivals beside = {{"a.log", {'a', 30}}, {"b.log", {'b', 40}}};
    const Case cases[] = {
        // Read under the directory's name: no section takes the garbled one,
        // which a section would have taken under its local header's.
        {"name-garbled", beside,
         "/c    \": Corrupted zip archive. Error: File name in zip differs from its local header's. (directory: "
         "\"c    \", local header: \"c.log\")",
         ""},
        // Read under the directory's name, which a section takes: nothing lost.
        {"name-other", {{"a.log", {'a', 30}}, {"b.log", {'b', 40}}, {"x.log", {'c', 50}}}, "", ""},
        {"name-length-zeroed", {},
         "/\": Corrupted zip archive. Error: File name in zip differs from its local header's. (directory: \"\", "
         "local header: \"a.log\")",
         ""},
        // b.log, 99 in both records, is an entry of a method not read: left
        // out with a log record, as any such entry; c.log arrives.
        {"method-99", {{"a.log", {'a', 30}}, {"c.log", {'c', 50}}}, "",
         "b.log\". Error: Cannot open file in zip. (compression method 99 is not supported)"},
        {"method-99-over-deflate", {{"a.log", {'a', 30}}, {"b.log", {'b', 40}}, {"c.log", {'c', 50}}}, "", ""},
    };
    const std::vector<std::string> zips = SplitLines(ReadFile(_t.Path() / "zips.txt"));
    ASSERT_EQ(zips.size(), sizeof cases / sizeof cases[0]);
    for (const Case& c : cases)
    {
        const std::string zip = c.zip;
        for (const char* placement : kZipPlacements)
        {
            SCOPED_TRACE(zip + " " + placement);
            const ImporterRun run = Import(PlacedZip(_t.Path(), zip, placement), zip + "-" + placement);
            EXPECT_EQ(run.exitCode, 0) << run.output;
            std::map<std::string, std::vector<std::string>> expected;
            for (const auto& entry : c.lines)
            {
                for (size_t i = 0; i < entry.second.second; ++i)
                    expected[entry.first].push_back(std::string(1, entry.second.first) + " line " +
                                                    (i < 10 ? "0" : "") + std::to_string(i));
            }
            EXPECT_TRUE(run.arrived == expected) << run.arrived.size() << " files arrived\n" << run.output;
            if (*c.skipped == '\0')
            {
                ExpectDamageSaidOnce(run.output, *c.said == '\0' ? std::string() : zip + ".zip" + c.said);
                continue;
            }
            EXPECT_TRUE(LinesWith(run.output, "Error: ").empty()) << run.output;
            EXPECT_EQ(LinesWith(run.output, "Files skipped"),
                      std::vector<std::string>{"Files skipped: 1 (reasons in the log file)"})
                << run.output;
            EXPECT_NE(ReadLogFolder(LogPath(zip + "-" + placement)).find(c.skipped), std::string::npos);
        }
    }
}
} // namespace
} // namespace ZipNamesCliTestFile
