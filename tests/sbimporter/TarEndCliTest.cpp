// Black-box tests of the end of a tar, through the built program: tars joined
// behind one another (cat of .tar and of .tgz files), a zero block where a
// header stood, bytes after the end blocks that are no tar, a v7 folder and a
// hard link whose size fields say more than their headers carry. Every
// archive is made at test time by GNU tar, gzip and Python's tarfile, or by
// hand, and checked against what tar -i or Python's tarfile lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/ScriptedCases.h"
#include "tests/support/TempFolder.h"

namespace TarEndCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// Writes each case's source under <case>/, in <case>/expect.tsv the lines
// ("<file>\t<line>") that must arrive, and in <case>/offset the offset in the
// tar of the bytes after its end blocks that are no header (none when every
// byte is read).
const char* const kMakeCases = R"PY(import gzip, io, os, subprocess, tarfile

def lines(tag, n):
    return "".join("%s line %05d %s\n" % (tag, i, "%08x" % (i * 2654435761 % 2 ** 32)) for i in range(1, n + 1))

def write(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

def tree(root, files):
    for name, text in files.items():
        write(os.path.join(root, name), text.encode())

def gnu_tar(root, *options):
    # GNU tar's own archive of the folder's content, padded to its 10240-byte records.
    return subprocess.run(["tar", "--format=gnu", "--sort=name", "--mtime=@1600000000", "-cf", "-", *options,
                           "-C", root, "."], capture_output=True, check=True).stdout

def tar_lists(data, *options):
    return subprocess.run(["tar", "-tf", "-", *options], input=data, capture_output=True).stdout.decode().split()

def case(name, source, data, files, offset=None):
    os.makedirs(name)
    with open(name + "/expect.tsv", "w") as f:
        for file, text in files.items():
            for line in text.split("\n")[:-1]:
                f.write("%s\t%s\n" % (os.path.basename(file), line))
    if offset is not None:
        write(name + "/offset", str(offset).encode())
    write(name + "/" + source, data)

def header(name, size, kind, magic=b"ustar\x0000"):
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"0000644\0"
    h[124:136] = b"%011o\0" % size
    h[136:148] = b"%011o\0" % 1600000000
    h[156:157] = kind
    h[257:257 + len(magic)] = magic
    return checksummed(h)

def checksummed(h):
    h[148:156] = b" " * 8
    h[148:155] = b"%06o\0" % sum(h)
    return bytes(h)

def padded(data):
    return data + b"\0" * (-len(data) % 512)

a = {"a1.log": lines("a1", 2400), "a2.log": lines("a2", 800)}
b = {"b.log": lines("b", 564)}
tree("src-a", a)
tree("src-b", b)
a_tar, b_tar = gnu_tar("src-a"), gnu_tar("src-b")
a_tgz, b_tgz = gnu_tar("src-a", "-z"), gnu_tar("src-b", "-z")
both = dict(a, **b)
assert sorted(tar_lists(a_tar + b_tar, "-i")) == sorted(["./", "./a1.log", "./a2.log", "./", "./b.log"])

case("cat-tar", "both.tar", a_tar + b_tar, both)
case("cat-tgz", "both.tgz", a_tgz + b_tgz, both)
# A tgz of GNU tar, then a tar of Python's (pax) through Python's gzip.
c = io.BytesIO()
with tarfile.open(fileobj=c, mode="w", format=tarfile.PAX_FORMAT) as t:
    info = tarfile.TarInfo("logs/c.log")
    info.size, info.mtime = len(lines("c", 300)), 1600000000
    t.addfile(info, io.BytesIO(lines("c", 300).encode()))
case("tgz-then-gzipped-tar", "x.tgz", a_tgz + gzip.compress(c.getvalue(), mtime=0),
     dict(a, **{"c.log": lines("c", 300)}))

# Five members of 20 lines; the third header zeroed (a zeroed sector). Its
# data follows the zero block: the members before it arrive, then the damage.
five = {"m%d.log" % k: lines("m%d" % k, 20) for k in range(1, 6)}
tree("src-five", five)
t = bytearray(gnu_tar("src-five"))
third = [m for m in tarfile.open(fileobj=io.BytesIO(bytes(t))).getmembers() if m.name.endswith("m3.log")][0]
t[third.offset:third.offset + 512] = b"\0" * 512
case("zeroed-header-then-data", "five.tar", bytes(t), {k: five[k] for k in ("m1.log", "m2.log")}, third.offset + 512)

# A folder's header zeroed: a header follows the zero block, and tar -i
# reads the members after it, as the importer does; tar without -i stops.
nested = {"logs/a.log": lines("na", 30), "logs/sub/b.log": lines("nb", 30), "logs/sub/c.log": lines("nc", 30)}
tree("src-nested", nested)
t = bytearray(gnu_tar("src-nested"))
folder = [m for m in tarfile.open(fileobj=io.BytesIO(bytes(t))).getmembers() if m.name == "./logs/sub"][0]
t[folder.offset:folder.offset + 512] = b"\0" * 512
assert "./logs/sub/c.log" in tar_lists(bytes(t), "-i") and "./logs/sub/c.log" not in tar_lists(bytes(t))
case("zeroed-folder-header", "nested.tar", bytes(t), nested)

# A tgz, then a gzipped log: the log's bytes follow the tar's end blocks.
x = {"x.log": lines("x", 30)}
tree("src-x", x)
x_tgz = gnu_tar("src-x", "-z")
case("tgz-then-gzipped-log", "both.tgz", x_tgz + gzip.compress(lines("y", 50).encode(), mtime=0), x,
     len(gzip.decompress(x_tgz)))

# A v7 folder "directory1/" (type NUL, no magic) whose size field says 1,
# the next header right after it.
inner = lines("inner", 25).encode()
v7 = (header(b"directory1/", 1, b"\0", b"") + header(b"directory1/inner.log", len(inner), b"\0", b"") + padded(inner) +
      b"\0" * 1024)
assert [(m.name, m.isdir()) for m in tarfile.open(fileobj=io.BytesIO(v7))] == [("directory1", True),
                                                                               ("directory1/inner.log", False)]
case("v7-folder-with-size", "v7.tar", v7, {"inner.log": inner.decode()})

# A hard link whose header carries its target's size (321 bytes).
target = ("t" * 39 + "\n") * 7 + "u" * 40 + "\n"
assert len(target) == 321
links = {"1-target.log": target, "3-after.log": lines("after", 40)}
tree("src-link", links)
os.link("src-link/1-target.log", "src-link/2-link.log")
t = bytearray(gnu_tar("src-link"))
link = [m for m in tarfile.open(fileobj=io.BytesIO(bytes(t))).getmembers() if m.islnk()][0]
t[link.offset + 124:link.offset + 136] = b"%011o\0" % len(target)
t[link.offset:link.offset + 512] = checksummed(bytearray(t[link.offset:link.offset + 512]))
assert [m.name for m in tarfile.open(fileobj=io.BytesIO(bytes(t)))][1:] == ["./1-target.log", "./2-link.log",
                                                                          "./3-after.log"]
assert subprocess.run(["tar", "-tvf", "-"], input=bytes(t), capture_output=True).returncode == 0
case("hard-link-with-size", "links.tar", bytes(t), links)
)PY";
} // namespace

class TarEndCliTest : public ScriptedCases
{
protected:
    TarEndCliTest() : ScriptedCases("tw-tar-end") {}
};

// Every line the tar holds up to its real end arrives, once and in order;
// bytes after end blocks that are no tar header are said in one Error: line
// naming the archive and counted once; nothing else is said.
TEST_F(TarEndCliTest, WhatFollowsZeroBlocks)
{
    ASSERT_TRUE(MakeCases(kMakeCases));
    struct Case
    {
        const char* name;
        const char* source;  // in the case's folder
        const char* damaged; // the archive the damage line names, "" for none
        bool byPath;         // the tar is a file the reader opens by its path
    };
    const Case cases[] = {
        {"cat-tar", "both.tar", "", true},
        {"cat-tgz", "both.tgz", "", false},
        {"tgz-then-gzipped-tar", "x.tgz", "", false},
        {"zeroed-header-then-data", "five.tar", "five.tar", true},
        {"zeroed-folder-header", "nested.tar", "", true},
        {"tgz-then-gzipped-log", "both.tgz", "both.tgz/both.tar", false},
        {"v7-folder-with-size", "v7.tar", "", true},
        {"hard-link-with-size", "links.tar", "", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path dir = _t.Path() / c.name;
        const ImporterRun run = Import(dir / c.source, c.name);
        const std::string& output = run.output;
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.exitCode, 0) << output;
        EXPECT_EQ(run.arrived, LinesByName(dir / "expect.tsv")) << output;

        if (*c.damaged == '\0')
        {
            ExpectDamageSaidOnce(output, "");
            continue;
        }
        const std::string archive = (dir / c.damaged).string();
        const std::string label = c.byPath ? "\"" + archive + "\" tar archive file" : "tar archive";
        const std::string said = "Error: \"" + archive + "\": Corrupted tar archive. Error: Corrupted data in " + label +
                                 ": data after the end blocks at offset " + ReadFile(dir / "offset") +
                                 " is not a tar header.";
        ExpectDamageSaidOnce(output, said);
        EXPECT_EQ(LinesWith(output, "Error: "), std::vector<std::string>{said}) << output;
    }
}
} // namespace TarEndCliTestFile
