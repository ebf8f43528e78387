// The built program's peak memory on bundles whose entries would each carry
// a large copy of their file's values: the kernel's peak resident set of the
// child, read when it is reaped.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"

namespace
{
constexpr long kPeakBoundKb = 128 * 1024;

// Makes a tar (argv[1]) whose one member has a name of 65,000 characters
// and 20,000 lines, compressed as argv[2] says ("" or "gz").
const char kMakeTar[] = R"(import io, sys, tarfile
name = "logs/" + "n" * (65000 - len("logs/") - len(".log")) + ".log"
data = "".join("2024-05-06 07:08:09 line %d of the member\n" % i for i in range(20000)).encode()
info = tarfile.TarInfo(name)
info.size = len(data)
info.mtime = 1700000000
with tarfile.open(sys.argv[1], "w:" + sys.argv[2], format=tarfile.PAX_FORMAT) as tar:
    tar.addfile(info, io.BytesIO(data))
)";

TEST(MemoryBoundCliTest, AMemberWithAHugeNameStaysUnderTheBound)
{
    struct Case
    {
        const char* archive;
        const char* compression;
    };
    const Case cases[] = {
        {"long.tar", ""},
        {"long.tgz", "gz"},
    };
    IngestServer::Options serverOptions;
    serverOptions.store = false;
    serverOptions.extraArgs = {"--count-only"};
    IngestServer server(serverOptions);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        testsupport::TempFolder folder("memory-bound");
        testsupport::WriteFile(folder.Path() / "make_tar.py", kMakeTar);
        ASSERT_TRUE(testsupport::Shell(folder.Path(), std::string("python3 make_tar.py ") + c.archive + " \"" +
                                                          c.compression + "\""));
        testsupport::ImporterProcess run(testsupport::LoopbackRunArgs((folder.Path() / c.archive).string(),
                                                                      server.Port(),
                                                                      (folder.Path() / "log").string()));
        ASSERT_TRUE(run.Wait(600000)) << run.Output();
        EXPECT_EQ(run.ExitCode(), 0) << run.Output() << run.Errors();
        EXPECT_NE(run.Output().find("Total number of sent log messages: 20000"), std::string::npos) << run.Output();
        EXPECT_GT(run.PeakRssKb(), 0);
        EXPECT_LE(run.PeakRssKb(), kPeakBoundKb);
    }
}
} // namespace
