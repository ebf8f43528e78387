// Black-box tests of the tidewarden-importer program: words on the command
// line that belong to no option, a log folder or home folder it cannot use,
// names from a bundle that hold control characters, and Ctrl-C during a run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#include "tests/support/ImporterCliFixture.h"
#include "tests/support/LogFolder.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

namespace ImporterCliCommandLineTestFile
{

namespace fs = boost::filesystem;

namespace
{
using Program = testsupport::ImporterProgram;
using testsupport::ReadLogFolder;
using testsupport::SplitLines;

// Bytes of the text that a terminal would take as control characters: C0
// (line feed aside), DEL, and C1 written as UTF-8.
std::string ControlBytesIn(const std::string& text)
{
    std::string found;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if ((c < 0x20 && c != '\n') || c == 0x7F || c1)
            found += "\\x" + std::to_string(c) + " at " + std::to_string(i) + "; ";
    }
    return found;
}

// Lines of a log file that neither start a record nor continue one after a
// blank: text that could pass for a record of its own.
std::vector<std::string> StrayLogLines(const std::string& logText)
{
    static const boost::regex head(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} 0x[0-9a-f]{16} <[a-z0-9]+> .*)");
    std::vector<std::string> stray;
    for (const std::string& line : SplitLines(logText))
        if (!line.empty() && line[0] != ' ' && !boost::regex_match(line, head))
            stray.push_back(line);
    return stray;
}

class ImporterCliCommandLineTest : public ImporterCliFixture
{
};

// Each exit with its whole console text: usage errors name the word or the
// option; a log folder or home folder that cannot be used ends with one line.
TEST_F(ImporterCliCommandLineTest, WordsAndFoldersTheProgramCannotUse)
{
    const std::string usage = testsupport::ImporterUsage();
    const std::string b = P("b");
    const std::string log = P("log");
    Write("afile", "x");
    // A log folder the other user may not write to, and a home folder that is gone.
    fs::create_directories(_t / "root-log");
    for (const char* path : {"root-log", "b", "b/app.log", "b/notes.txt"})
        chmod(P(path).c_str(), fs::is_directory(P(path)) ? 0755 : 0644);
    // Only root can run as a user without a password-database entry.
    bool strangerRuns = getuid() == 0;
    if (strangerRuns) {
        Program::Options probe = Base({"--help"});
        probe.uid = testsupport::kStrangerUid;
        probe.env["HOME"] = _tmp;
        Program probeRun(probe);
        strangerRuns = probeRun.Wait() && probeRun.ExitCode() == 0;
    }
    const std::string invalid = "Error: Invalid parameters: ";
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        int exit;
        std::string console;
        bool asStranger = false;
        std::string home = std::string();
    };
    const Case cases[] = {
        {"unquoted path with a blank",
         {"--source", b, "my", "logs", "--server", "h", "--logdir", log},
         1,
         invalid + "Unexpected word \"my\" after --source and its value: quote a value that holds blanks.\n\n" + usage},
        {"word after an option without a value",
         {"--source", b, "--server", "h", "--logdir", log, "--no_ssl", "yes"},
         1,
         invalid + "Unexpected word \"yes\" after --no_ssl, which takes no value.\n\n" + usage},
        {"word after the password, which may be part of it",
         {"--source", b, "--server", "h", "--logdir", log, "--username", "u", "--password", "pw", "secret"},
         1,
         invalid + "Unexpected word after --password and its value: quote a value that holds blanks.\n\n" + usage},
        {"repeated option",
         {"--source", b, "--server", "h", "--port", "1", "--logdir", log, "--port", "2"},
         1,
         invalid + "Duplicated parameter. The option --port is given more than once.\n\n" + usage},
        {"log folder below a file",
         {"--source", b, "--server", "h", "--logdir", P("afile/log")},
         2,
         "Error: Failed to create \"" + P("afile/log") + "\" log directory: Not a directory.\n"},
        {"log folder that cannot be written",
         {"--source", b, "--server", "h", "--logdir", P("root-log")},
         2,
         "Error: Cannot write to \"" + P("root-log") + "\" log directory: Permission denied.\n",
         true,
         _tmp},
        {"home folder that is gone",
         {"--source", b, "--server", "h"},
         2,
         "Error: User home directory \"" + P("gone") + "\" does not exist.\n",
         true,
         P("gone")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asStranger && !strangerRuns)
            continue;
        Program::Options options = Base(c.args);
        if (c.asStranger) {
            options.uid = testsupport::kStrangerUid;
            options.env["HOME"] = c.home;
        }
        Program run(options);
        ASSERT_TRUE(run.Wait());
        EXPECT_EQ(run.ExitCode(), c.exit);
        EXPECT_EQ(run.Output(), c.console);
        EXPECT_EQ(run.Errors(), "");
    }
    EXPECT_FALSE(fs::exists(P("gone")));
}

// A name from the bundle (a file or folder, a tar member, a zip entry) shows
// on the console and in the log with its control characters blanked: it can
// neither clear the screen nor forge a line or a log record.
TEST_F(ImporterCliCommandLineTest, ControlCharactersInNamesAreBlanked)
{
    Write("in-folder/d\x1B]0;t\x07/e\r.log", "folder line\n");
    Write("in-folder/empty\x1B[2J.log", "");
    Write("make.py", "import io, tarfile, zipfile\n"
                     "def add(t, name, data):\n"
                     "    info = tarfile.TarInfo(name)\n"
                     "    info.size = len(data)\n"
                     "    info.mtime = 1700000000\n"
                     "    t.addfile(info, io.BytesIO(data))\n"
                     "with tarfile.open(\"in-tar/t.tar\", \"w\", format=tarfile.GNU_FORMAT) as t:\n"
                     "    add(t, \"t\\x1b[2J\\rcr.log\", b\"tar line\\n\")\n"
                     "with zipfile.ZipFile(\"in-zip/z.zip\", \"w\") as z:\n"
                     "    z.writestr(\"z\\n2026-01-01 00:00:00 lf\\u009b.log\", b\"zip line\\n\")\n");
    ASSERT_TRUE(testsupport::Shell(_t, "mkdir -p in-tar in-zip && python3 make.py"));
    IngestServer server;
    struct Case
    {
        const char* folder;
        std::vector<std::string> consoleLines;
        std::string logged; // how the log shows the name
    };
    const Case cases[] = {
        {"in-folder",
         {"Extracting log entries from \"d ]0;t /e .log\"",
          "Skipping zero-length file \"" + P("in-folder") + "/empty [2J.log\"."},
         "Extracting log entries from \"d ]0;t /e .log\""},
        {"in-tar",
         {"Extracting log entries from \"t.tar/t [2J cr.log\""},
         "Extracting log entries from \"t.tar/t [2J cr.log\""},
        {"in-zip",
         {"Extracting log entries from \"z.zip/z 2026-01-01 00:00:00 lf .log\""},
         "Extracting log entries from \"z.zip/z\n 2026-01-01 00:00:00 lf .log\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string logdir = P(std::string("log-") + c.folder);
        Program run(Base(testsupport::LoopbackRunArgs(P(c.folder), server.Port(), logdir)));
        ASSERT_TRUE(run.Wait());
        EXPECT_EQ(run.ExitCode(), 0) << run.Output();
        EXPECT_EQ(ControlBytesIn(run.Output()), "") << run.Output();
        const std::vector<std::string> lines = SplitLines(run.Output());
        for (const std::string& expected : c.consoleLines)
            EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << expected << "\n" << run.Output();
        EXPECT_NE(run.Output().find("Total number of processed files: 1\n"), std::string::npos) << run.Output();
        const std::string logText = ReadLogFolder(logdir);
        EXPECT_EQ(ControlBytesIn(logText), "");
        EXPECT_EQ(StrayLogLines(logText), std::vector<std::string>());
        EXPECT_NE(logText.find(c.logged), std::string::npos) << logText;
    }
}

// Ctrl-C once the server holds a batch: the console and the log say
// "Interrupted." before the totals, and the exit code is 3.
TEST_F(ImporterCliCommandLineTest, InterruptedRunSaysSoBeforeItsTotals)
{
    IngestServer::Options serverOptions;
    serverOptions.script = R"({"actions":[{"match":"ingest","action":"hang","repeat":-1}]})";
    IngestServer server(serverOptions);
    const std::string logdir = P("int-log");
    Program run(Base(testsupport::LoopbackRunArgs(P("b"), server.Port(), logdir)));
    const bool held = testsupport::WaitUntil([&] { return !server.Requests("ingest").empty(); });
    run.Signal(SIGINT);
    ASSERT_TRUE(held) << run.Output();
    ASSERT_TRUE(run.Wait(30000)) << run.Output();
    EXPECT_EQ(run.ExitCode(), 3) << run.Output();
    const std::string& out = run.Output();
    const size_t said = out.find("\nInterrupted.\n");
    ASSERT_NE(said, std::string::npos) << out;
    EXPECT_EQ(out.find("Interrupted.", said + 1 + 12), std::string::npos) << out;
    EXPECT_LT(said, out.find("Total number of extracted log messages: ")) << out;
    const std::string logText = ReadLogFolder(logdir);
    const size_t logged = logText.find("| Interrupted.\n");
    ASSERT_NE(logged, std::string::npos) << logText;
    EXPECT_LT(logged, logText.find("Total number of extracted log messages: ")) << logText;
}
} // namespace
} // namespace ImporterCliCommandLineTestFile
