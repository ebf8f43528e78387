// Black-box tests of bundles where symbolic links (made with ln -s) give a
// file, an archive or a folder a second path: whichever path the walk meets
// first, every line arrives once, under the file's own path wherever a
// section takes it, and under the path through the link where only that
// path is taken.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/LinkChain.h"
#include "tests/support/LogFolder.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// `lines <tag> <n>` writes "<tag> line 1" to "<tag> line <n>": every line of
// a case is its own.
const std::string kLines = "lines() { for i in $(seq 1 $2); do echo \"$1 line $i\"; done; }; ";

const char* const kVarLog = "[filelog|logs]\ndirectory=var/log/**\n";
} // namespace

TEST(OwnPathWinsCliTest, EveryLineArrivesOnceUnderItsOwnPathWhereASectionTakesIt)
{
    struct Case
    {
        const char* what;
        std::string script;    // bash, in the case's folder; the bundle is b
        const char* manifest;  // null: the built-in one
        std::map<std::string, size_t> lines; // filepath: lines it arrives with
        std::vector<std::string> log;        // records the log holds
        std::vector<std::string> console;    // lines the console holds
        size_t untaken;                      // "Files taken by no section: N", 0: no such line
        int folders;                         // > 0: at most twice as many listings (debug records)
    };
    const std::string chainLog = "Skipping file \"L24/y/a.log\": the same file was already read as \"L25/a.log\".";
    const Case cases[] = {
        {"a link to a folder met before the folder, a section naming the folder",
         "mkdir -p b/var/log/app && lines app 50 > b/var/log/app/app.log && ln -s var/log/app b/zz-shortcut",
         kVarLog,
         {{"var/log/app/app.log", 50}},
         {"No section takes \"zz-shortcut/app.log\"; the same file was read as \"var/log/app/app.log\"."},
         {},
         0,
         0},
        {"a current link beside the dated folders, a section naming the dated ones",
         "mkdir -p b/var/log/2026-12-14 b/var/log/2026-12-15 && lines d14 30 > b/var/log/2026-12-14/app.log && "
         "lines d15 30 > b/var/log/2026-12-15/app.log && ln -s 2026-12-15 b/var/log/current",
         "[filelog|dated]\ndirectory=var/log/2026-*\n",
         {{"var/log/2026-12-14/app.log", 30}, {"var/log/2026-12-15/app.log", 30}},
         {},
         {},
         0,
         0},
        {"a link to an archive met before the archive",
         "mkdir -p b/var/log t && lines old 50 > t/app.log && lines err 20 > t/err.log && "
         "tar czf b/var/log/old.tgz -C t app.log err.log && ln -s var/log/old.tgz b/zz-old.tgz",
         kVarLog,
         {{"var/log/old.tgz/old.tar/app.log", 50}, {"var/log/old.tgz/old.tar/err.log", 20}},
         {"Skipping archive \"zz-old.tgz\": the same archive was already read as \"var/log/old.tgz\"."},
         {},
         0,
         0},
        {"links to a folder and to a file, the built-in manifest",
         "mkdir -p b/real && lines real 10 > b/real/app.log && ln -s real b/zz-alias && lines a 5 > b/a.log && "
         "ln -s a.log b/latest.log",
         nullptr,
         {{"real/app.log", 10}, {"a.log", 5}},
         {"Skipping file \"latest.log\": the same file was already read as \"a.log\".",
          "Skipping file \"zz-alias/app.log\": the same file was already read as \"real/app.log\"."},
         {"Total number of processed files: 2"},
         0,
         0},
        {"a current link that the only section names",
         "mkdir -p b/releases/42 b/releases/41 t && lines r42 20 > b/releases/42/app.log && lines x 5 > t/x.log && "
         "tar czf b/releases/42/app.tgz -C t x.log && lines r41 3 > b/releases/41/app.log && "
         "ln -s releases/42 b/current",
         "[filelog|current]\ndirectory=current/**\n",
         {{"current/app.log", 20}, {"current/app.tgz/app.tar/x.log", 5}},
         {},
         {"Total number of processed files: 2"},
         1, // releases/41/app.log, which no link reaches
         0},
        {"an archive whose own path a section takes in part",
         "mkdir -p b/releases/42 t && lines app 10 > t/app.log && lines err 4 > t/err.log && "
         "tar czf b/releases/42/app.tgz -C t app.log err.log && ln -s releases/42 b/current",
         "[filelog|app]\ndirectory=releases/**\ninclude=app.log\n[filelog|err]\ndirectory=current/**\n"
         "include=err.log\n",
         {{"releases/42/app.tgz/app.tar/app.log", 10}, {"current/app.tgz/app.tar/err.log", 4}},
         {"No section takes \"current/app.tgz/app.tar/app.log\"; the same file was read from "
          "\"releases/42/app.tgz\"."},
         {"Total number of processed files: 2"},
         0,
         0},
        {"a chain of 26 folders, each holding two links to the next", kLinkChainScript, nullptr,
         {{"L25/a.log", 2}, {"L25/logs.tar/t.log", 1}},
         {chainLog, "Skipping archive \"L24/y/logs.tar\": the same archive was already read as \"L25/logs.tar\"."},
         {"Total number of processed files: 2"},
         0,
         kLinkChainFolders},
    };
    TempFolder folder("tw-own-path");
    IngestServer server;
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const fs::path work = folder.Path() / ("c" + std::to_string(n++));
        ASSERT_TRUE(Shell(work, kLines + c.script));
        const size_t before = server.Events().size();
        const std::string logdir = (work / "log").string();
        std::vector<std::string> args = LoopbackRunArgs((work / "b").string(), server.Port(), logdir);
        if (c.manifest)
        {
            WriteFile(work / "m.ini", c.manifest);
            args.insert(args.end(), {"--manifest", (work / "m.ini").string()});
        }
        if (c.folders > 0)
            args.insert(args.end(), {"--debug_level", "1"});
        ImporterProcess run(args);
        ASSERT_TRUE(run.Wait()) << run.Output();
        EXPECT_EQ(run.ExitCode(), 0) << run.Output();

        std::map<std::string, size_t> lines;
        std::set<std::string> texts;
        size_t events = 0;
        for (const auto& event : FileEvents(server.Events(), before))
        {
            ++lines[event.first];
            texts.insert(event.second);
            ++events;
        }
        EXPECT_EQ(lines, c.lines) << run.Output();
        EXPECT_EQ(texts.size(), events) << "a line arrived twice";

        const std::string output = run.Output();
        for (const std::string& line : c.console)
            EXPECT_EQ(LinesWith(output, line).size(), 1u) << line << "\n" << output;
        for (const char* absent : {"took no file", "Nothing was imported", "Error"})
            EXPECT_TRUE(LinesWith(output, absent).empty()) << absent << "\n" << output;
        const std::vector<std::string> untaken = LinesWith(output, "Files taken by no section: ");
        if (c.untaken == 0)
            EXPECT_TRUE(untaken.empty()) << output;
        else
            EXPECT_EQ(untaken, std::vector<std::string>{"Files taken by no section: " + std::to_string(c.untaken)});

        const std::string log = ReadLogFolder(logdir);
        for (const std::string& record : c.log)
            EXPECT_EQ(CountOf(log, record), 1u) << record << "\n" << log;
        if (c.folders > 0)
        {
            const size_t listed = CountOf(log, "Checking for files in folder: ");
            EXPECT_GE(listed, static_cast<size_t>(c.folders));
            EXPECT_LE(listed, 2u * c.folders);
        }
    }
}
