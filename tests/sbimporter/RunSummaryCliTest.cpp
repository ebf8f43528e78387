// Black-box tests of what a run's end says about the files and the server:
// files skipped, files no section took, sections that took nothing, a run
// that imported nothing, and the reason a server refuses every batch.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/ImporterCliFixture.h"
#include "tests/support/LogFolder.h"
#include "tests/support/Shell.h"

namespace RunSummaryCliTestFile
{

using testsupport::CountOf;
using testsupport::SplitLines;

namespace
{
using Program = testsupport::ImporterProgram;

const char* const kRunTime = "Total run time: ";

// The console from the first total on, the run time's value left out.
std::vector<std::string> Totals(const std::string& console)
{
    std::vector<std::string> lines = SplitLines(console);
    std::vector<std::string> totals;
    bool started = false;
    for (const std::string& line : lines) {
        started = started || line.rfind("Total number of extracted log messages: ", 0) == 0;
        if (started)
            totals.push_back(line.rfind(kRunTime, 0) == 0 ? kRunTime : line);
    }
    return totals;
}

class RunSummaryCliTest : public ImporterCliFixture
{
};

TEST_F(RunSummaryCliTest, SummaryLinesSayWhatWasLeftOut)
{
    struct Case
    {
        const char* name;
        const char* bundle;       // bash script making the bundle in the current folder
        const char* manifest;     // empty: the built-in manifest
        const char* serverScript; // empty: a normal ingestion server
        std::vector<std::string> console; // lines the console holds, each once
        std::vector<std::string> totals;  // the console from the first total on
        int exitCode;
        const char* interruptAt; // interrupted once this shows; null: runs to its end
    };
    const std::string noSection = "Warning: Section [filelog|default_section] took no file.";
    const Case cases[] = {
        {"an encrypted zip entry, a sparse tar member and xz data are skipped",
         "printf \"plain\\n\" > plain.log; printf \"secret\\n\" > secret.log; printf \"open\\n\" > open.log; "
         "zip -q -P pass enc.zip secret.log; zip -q enc.zip open.log; "
         "truncate -s 1M sparse.log; printf \"end\\n\" >> sparse.log; printf \"t\\n\" > t.log; "
         "tar --format=gnu -S -cf s.tar sparse.log t.log; printf \"old\\n\" | xz > old.log.xz; "
         "rm secret.log open.log sparse.log t.log",
         "",
         "",
         {},
         {"Total number of extracted log messages: 3", "Total number of sent log messages: 3",
          "Files skipped: 3 (reasons in the log file)", kRunTime},
         0,
         nullptr},
        {"files no section takes are counted",
         "printf \"one\\n\" > a.log; printf \"x\\n\" > data.bin; mkdir sub; printf \"y\\n\" > sub/core.dump",
         "",
         "",
         {},
         {"Total number of extracted log messages: 1", "Total number of sent log messages: 1",
          "Files taken by no section: 2", kRunTime},
         0,
         nullptr},
        {"a section that takes no file is named",
         "printf \"one\\n\" > a.log",
         "[filelog|logs]\ndirectory=**\ninclude=*.log\n[filelog|audit]\ndirectory=var/log/audit\ninclude=*\n",
         "",
         {"Total number of processed files: 1", "Warning: Section [filelog|audit] took no file."},
         {"Total number of extracted log messages: 1", "Total number of sent log messages: 1", kRunTime},
         0,
         nullptr},
        {"a run that extracts nothing says so",
         "printf \"x\\n\" > data.bin; : > empty.log",
         "",
         "",
         {"Total number of processed files: 0", noSection},
         {"Total number of extracted log messages: 0", "Total number of sent log messages: 0",
          "Files taken by no section: 1", kRunTime, "Warning: Nothing was imported."},
         0,
         nullptr},
        {"a server that is not an ingestion server gives its answer once",
         "printf \"one\\n\" > a.log",
         "",
         R"({"actions":[],"default":{"action":"reply","status":501}})",
         {"Connection successfully established.", "Unexpected response code: 501"},
         {"Total number of extracted log messages: 1", "Total number of sent log messages: 0", kRunTime,
          "Error: 1 events were not delivered (reasons in the log file)."},
         3,
         // Two postponements in a row: the second failure added no line.
         " sec\nPostpone connection by "},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "case" + std::to_string(index++);
        ASSERT_TRUE(testsupport::Shell(P(folder + "/bundle"), c.bundle));
        IngestServer::Options serverOptions;
        serverOptions.script = c.serverScript;
        IngestServer server(serverOptions);
        Program run(Base(BundleRunArgs(folder, server.Port(), c.manifest)));
        if (c.interruptAt) {
            ASSERT_TRUE(run.WaitForOutput(c.interruptAt)) << run.Output();
            run.Signal(SIGINT);
        }
        ASSERT_TRUE(run.Wait()) << run.Output();
        const std::string output = run.Output();
        EXPECT_EQ(run.ExitCode(), c.exitCode) << output;
        for (const std::string& line : c.console)
            EXPECT_EQ(CountOf(output, line + "\n"), 1u) << line << "\n" << output;
        EXPECT_EQ(Totals(output), c.totals) << output;
        // The names of the files left out are in the log.
        if (CountOf(output, "Files taken by no section: ") > 0)
        {
            EXPECT_NE(testsupport::ReadLogFolder(P(folder + "/log")).find("No section takes \"data.bin\"."),
                      std::string::npos);
        }
    }
}
} // namespace
} // namespace RunSummaryCliTestFile
