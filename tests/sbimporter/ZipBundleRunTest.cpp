// Black-box runs of the importer over zip bundles: an interrupt while a very
// large nested member is skipped or read, and a run that leaves no temporary
// file behind. The bundles' large members are holes of sparse files, so they
// use no disk.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/ZipFixtures.h"

namespace ZipBundleRunTestFile
{

namespace fs = boost::filesystem;
using testsupport::ImporterProcess;
using testsupport::RunPython;
using testsupport::TempFolder;
using testsupport::WaitUntil;

namespace
{
// Bytes the process has read so far (its "rchar"); 0 once it ended.
unsigned long long BytesRead(pid_t pid)
{
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    unsigned long long value = 0;
    while (io >> key >> value)
    {
        if (key == "rchar:")
            return value;
    }
    return 0;
}

// Both console streams of the run.
std::string Console(const ImporterProcess& run)
{
    return run.Output() + run.Errors();
}

// Writes a zip64 archive with one stored entry whose content is a hole of
// `hole` bytes followed by `tail` (the bytes of a file, given as a path).
const char* const kSparseZip = R"(
import struct, sys
out_path, name, hole, tail_path = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3]), sys.argv[4]
tail = open(tail_path, "rb").read() if tail_path != "-" else b""
size = hole + len(tail)
when = (0x6000, 0x58A6)
out = open(out_path, "wb")
out.write(struct.pack("<IHHHHHIIIHH", 0x04034b50, 45, 0, 0, *when, 0, 0xFFFFFFFF, 0xFFFFFFFF, len(name), 20)
          + name + struct.pack("<HHQQ", 1, 16, size, size))
# A zip member starts as a zip does, so it is known as one by its bytes.
prefix = b"PK\x03\x04" if name.endswith(b".zip") else b""
out.write(prefix)
out.seek(out.tell() + hole - len(prefix))
out.write(tail)
cd = out.tell()
out.write(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 45, 45, 0, 0, *when, 0, 0xFFFFFFFF, 0xFFFFFFFF,
                      len(name), 20, 0, 0, 0, 0, 0) + name + struct.pack("<HHQQ", 1, 16, size, size))
cdsize = out.tell() - cd
z64 = out.tell()
out.write(struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, 1, 1, cdsize, cd))
out.write(struct.pack("<IIQI", 0x07064b50, 0, z64, 1))
out.write(struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 1, 1, cdsize, 0xFFFFFFFF, 0))
out.close()
)";
} // namespace

class ZipBundleRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::create_directories(_bundle);
        fs::create_directories(_tmp);
        testsupport::WriteFile(_dir.Path() / "m.ini", "[filelog|all]\ndirectory=**\ninclude=*.log*;*.txt*\n");
    }

    std::unique_ptr<ImporterProcess> Start()
    {
        std::vector<std::string> args =
            testsupport::LoopbackRunArgs(_bundle.string(), _server.Port(), (_dir.Path() / "log").string());
        args.insert(args.end(), {"--manifest", (_dir.Path() / "m.ini").string(), "--tags", "{\"hostname\":\"h\"}"});
        return std::unique_ptr<ImporterProcess>(new ImporterProcess(args, {{"TMPDIR", _tmp.string()}}));
    }

    TempFolder _dir{"tw-ziprun"};
    fs::path _bundle = _dir.Path() / "b";
    fs::path _tmp = _dir.Path() / "tmp";
    IngestServer _server;
};

// SIGINT while the importer works through a 16 GiB member: skipping it to
// reach the end of a nested zip, or reading it as text. The run ends as an
// interrupted run does, long before the member could be finished.
TEST_F(ZipBundleRunTest, InterruptDuringALargeNestedMember)
{
    const unsigned long long hole = 16ull << 30;
    struct Case
    {
        const char* name;
        const char* member;
        bool nestedZip; // the member is a zip whose entries lie behind the hole
    };
    const Case cases[] = {
        {"skipped to reach a nested zip's end", "inner.zip", true},
        {"read as text", "huge.log", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string tail = "-";
        if (c.nestedZip)
        {
            tail = (_dir.Path() / "inner-tail.zip").string();
            RunPython("import zipfile, sys\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                      "    z.writestr('x.log', 'behind the hole\\n')\n",
                      {tail});
        }
        const fs::path big = _bundle / "big.zip";
        RunPython(kSparseZip, {big.string(), c.member, std::to_string(hole), tail});
        std::unique_ptr<ImporterProcess> run = Start();
        // Interrupt once the importer is well into the member.
        ASSERT_TRUE(WaitUntil([&] { return BytesRead(run->Pid()) > (256ull << 20); }, 120000)) << Console(*run);
        run->Signal(SIGINT);
        ASSERT_TRUE(run->Wait(120000)) << Console(*run);
        EXPECT_EQ(3, run->ExitCode()) << Console(*run);
        EXPECT_EQ(std::string::npos, Console(*run).find("x.log")) << Console(*run);
        fs::remove(big);
    }
}

// Archives nested three deep are read in place: nothing is written to the
// temporary folder, and every file arrives once.
TEST_F(ZipBundleRunTest, NestedArchivesNeedNoTemporaryFiles)
{
    RunPython(R"(
import io, sys, zipfile
def nest(entries):
    raw = io.BytesIO()
    with zipfile.ZipFile(raw, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return raw.getvalue()
deep = nest([("app/z.log", "z line\n" * 1000)])
inner = nest([("deep.zip", deep), ("i.log", "i line\n")])
open(sys.argv[1], "wb").write(nest([("inner.zip", inner), ("o.log", "o line\n")]))
)",
              {(_bundle / "bundle.zip").string()});
    std::unique_ptr<ImporterProcess> run = Start();
    ASSERT_TRUE(run->Wait(60000));
    EXPECT_EQ(0, run->ExitCode()) << Console(*run);
    EXPECT_EQ(fs::directory_iterator(_tmp), fs::directory_iterator());
    const std::string console = Console(*run);
    for (const char* file : {"bundle.zip/inner.zip/deep.zip/app/z.log", "bundle.zip/inner.zip/i.log",
                             "bundle.zip/o.log"})
        EXPECT_NE(std::string::npos, console.find("Extracting log entries from \"" + std::string(file) + "\""))
            << console;
    EXPECT_NE(std::string::npos, console.find("Total number of sent log messages: 1002")) << console;
}
} // namespace ZipBundleRunTestFile
