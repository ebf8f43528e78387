// Black-box tests of the tidewarden-importer program: they run the built
// binary and look at its console, exit code, log file and what the local
// ingestion server received.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ClosedPort.h"
#include "tests/support/FileLock.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/TestCerts.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/LogFolder.h"
#include "tests/support/TempFolder.h"

using testsupport::ReadLogFolder;
using testsupport::SplitLines;

namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{
using testsupport::kStrangerGid;
using testsupport::kStrangerUid;
using Program = testsupport::ImporterProgram;

std::string Usage(const std::string& home = testsupport::ImporterHome())
{
    return testsupport::ImporterUsage(home);
}

size_t Count(const std::string& text, const std::string& what)
{
    return testsupport::CountOf(text, what);
}

const char* const kBinary = testsupport::kImporterBinary;

// A hidden read turns the echo off just after its prompt is out: what is typed
// before that is echoed by the terminal itself. Waits (bounded) for it.
bool WaitForEchoOff(int terminal)
{
    return testsupport::WaitUntil([terminal] {
        struct termios settings;
        return tcgetattr(terminal, &settings) == 0 && !(settings.c_lflag & ECHO);
    });
}

class ImporterCliTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
        Program::PrepareNoFips(_tmp);
        chmod(_t.c_str(), 0755);
        // A folder bundle.
        Write("b/app.log", "2024-05-06 07:08:09 user=bob status=200\n");
        Write("b/notes.txt", "hello world\n");
        Write("data.bin", std::string("\x00\x01", 2) + "binary");
        fs::create_directories(_t / "log");
    }

    std::string Write(const std::string& relative, const std::string& content)
    {
        const fs::path path = _t / relative;
        testsupport::WriteFile(path, content);
        return path.string();
    }

    std::string P(const std::string& relative) const { return (_t / relative).string(); }

    // Every run: no FIPS provider to be found, times in UTC.
    Program::Options Base(std::vector<std::string> args) const
    {
        return Program::NoFipsOptions(_tmp, std::move(args));
    }

    // A TLS server presenting the given certificate, with login users.
    static IngestServer::Options TlsServer(const TestCerts::Pair& certificate,
                                           std::vector<std::pair<std::string, std::string>> users)
    {
        IngestServer::Options options = IngestServer::Tls(certificate.cert, certificate.key);
        options.users = std::move(users);
        return options;
    }

    testsupport::TempFolder _folder{"cli"};
    const fs::path _t = _folder.Path();
    const std::string _tmp = _t.string();
    // Nothing listens here, and no other test's server can take the port.
    testsupport::ClosedPort _closedPort;
};

TEST_F(ImporterCliTest, UsageTextByteForByte)
{
    // "x" after "--help" is a value of it, not an error.
    const std::vector<std::vector<std::string>> commands = {{}, {"--help"}, {"--help", "--bogus"}, {"--help", "x"}};
    for (const auto& args : commands) {
        Program run(Base(args));
        ASSERT_TRUE(run.Wait());
        EXPECT_EQ(run.ExitCode(), 0);
        EXPECT_EQ(run.Output(), Usage());
        EXPECT_EQ(run.Errors(), "");
    }
}

// The exits of the option stage and of the start-up before the run, each with
// its whole console text. The exits that need a server, a FIPS provider, a
// certificate prompt or another user have their own tests below. A log folder
// whose creation reports nothing created (without an error) comes only from a
// race with another process and is not reproduced.
TEST_F(ImporterCliTest, ExitsBeforeTheRunWithTheirConsoleText)
{
    Write("m-off.ini", "[filelog|a]\nenabled=no\ndirectory=**\n");
    // Parsing this one takes a while: time enough for a SIGINT.
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "[filelog|s" + std::to_string(i) + "]\ndirectory=**\ninclude=*.log\n";
    const std::string bigManifest = Write("big.ini", big);
    // The log file's name is taken by a folder: the logger cannot open it.
    char today[16];
    const std::time_t now = std::time(nullptr);
    std::tm utc;
    gmtime_r(&now, &utc);
    std::strftime(today, sizeof(today), "%Y-%m-%d", &utc);
    const std::string blockedLog = P("blocked-log/tidewarden-importer_" + std::string(today) + "_00.log");
    fs::create_directories(blockedLog);
    Write("b-ini/importer.ini", "[filelog|a]\ndirectory=**\n");
    Write("afile", "x");
    fs::create_directories(_t / "adir");
    const std::string usage = Usage();
    const std::string fips = "Warning: OpenSSL FIPS provider is not available, FIPS mode is off.\n";
    const std::string b = P("b");
    const std::string log = P("log");
    const std::string closed = std::to_string(_closedPort.Port());
    const std::string notSet = "Error: Invalid parameters: Value not found for the specified option: ";
    // A named pipe and a socket with log-file names.
    const std::string fifo = P("pipe.log");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string socketPath = P("socket.log");
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
        std::strcpy(address.sun_path, socketPath.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
    }
    const std::vector<std::string> run = {"--source", b, "--server", "h", "--logdir", log};
    auto with = [&run](std::vector<std::string> more) {
        more.insert(more.begin(), run.begin(), run.end());
        return more;
    };
    struct Case
    {
        std::vector<std::string> args;
        int exit;
        std::string console;              // the whole console output
        std::string interruptWhenLogHas = std::string(); // SIGINT once the log folder holds this text
    };
    const Case cases[] = {
        {{"x", "--help"}, 1, "Error: Invalid parameters: -- expected before \"x\".\n\n" + usage},
        {{"x", "--source", b}, 1, "Error: Invalid parameters: -- expected before \"x\".\n\n" + usage},
        {{"--source", b, "--source", b}, 1, "Error: Invalid parameters: Duplicated parameter.\n\n" + usage},
        {{"--source", b, "--server", "h", "--zeta", "--alpha"}, 1, "Error: Unknown option --alpha\n\n" + usage},
        {{"--server", "h"}, 1, "Error: Invalid parameters: The specified option is not set: source\n\n" + usage},
        {{"--source", "--server", "h"}, 1,
         "Error: Invalid parameters: Value not found for the specified option: source\n\n" + usage},
        {{"--source", P("nope"), "--port", "1"}, 2, "Error: Source \"" + P("nope") + "\" does not exist.\n"},
        {{"--source", P("nope") + "//", "--server", "h"}, 2, "Error: Source \"" + P("nope") + "\" does not exist.\n"},
        {{"--source", P("n\xc3\xb6pe"), "--server", "h"}, 2,
         "Error: Source \"" + P("n\xc3\xb6pe") + "\" does not exist.\n"},
        {{"--source", P("data.bin"), "--server", "h"}, 2,
         "Error: \"" + P("data.bin") + "\" is not a directory, a zip/gzip/tar archive or a log/txt file.\n"},
        {{"--source", b, "--server", "h", "--manifest", P("nope.ini")}, 2,
         "Error: Manifest file \"" + P("nope.ini") + "\" does not exist.\n"},
        {{"--source", b, "--server", "h", "--manifest", P("adir")}, 2,
         "Error: \"" + P("adir") + "\" is not a manifest file.\n"},
        {{"--source", b, "--server", "h", "--logdir", P("afile")}, 2,
         "Error: \"" + P("afile") + "\" is not a log directory.\n"},
        {{"--source", b, "--logdir", log}, 1,
         "Error: Invalid parameters: The specified option is not set: server\n\n" + usage},
        {{"--source", b, "--server", "--logdir", log}, 1,
         "Error: Invalid parameters: Value not found for the specified option: server\n\n" + usage},
        {{"--source", b, "--server", "h", "--logdir", log, "--no_ssl", "--username", "u"}, 1,
         "Error: Authentication is supported for SSL connections only.\n"},
        {{"--source", b, "--server", "h", "--logdir", log, "--no_ssl", "--honor_timestamp"}, 1,
         "Error: --honor_timestamp option requires authentication which is supported for SSL connections only.\n"},
        // Option values that cannot be used name the option and the value.
        {with({"--debug_level", "x"}), 1,
         "Error: Invalid parameters: Invalid value \"x\" of --debug_level: 0, 1 or 2 is expected.\n\n" + usage},
        {with({"--debug_level", "x2"}), 1,
         "Error: Invalid parameters: Invalid value \"x2\" of --debug_level: 0, 1 or 2 is expected.\n\n" + usage},
        {with({"--debug_level", "1x"}), 1,
         "Error: Invalid parameters: Invalid value \"1x\" of --debug_level: 0, 1 or 2 is expected.\n\n" + usage},
        {with({"--debug_level", "3"}), 1,
         "Error: Invalid parameters: Invalid value \"3\" of --debug_level: 0, 1 or 2 is expected.\n\n" + usage},
        {with({"--debug_level", "99999999999"}), 1,
         "Error: Invalid parameters: Invalid value \"99999999999\" of --debug_level: 0, 1 or 2 is expected.\n\n" +
             usage},
        {with({"--port", "abc"}), 1,
         "Error: Invalid parameters: Invalid value \"abc\" of --port: a port number from 1 to 65535 is expected.\n\n" +
             usage},
        {with({"--port", "0"}), 1,
         "Error: Invalid parameters: Invalid value \"0\" of --port: a port number from 1 to 65535 is expected.\n\n" +
             usage},
        {with({"--port", "70000"}), 1,
         "Error: Invalid parameters: Invalid value \"70000\" of --port: a port number from 1 to 65535 is expected.\n\n" +
             usage},
        {with({"--port", "65536"}), 1,
         "Error: Invalid parameters: Invalid value \"65536\" of --port: a port number from 1 to 65535 is expected.\n\n" +
             usage},
        // A source that is neither a file nor a folder is refused before any connection.
        {{"--source", fifo, "--server", "127.0.0.1", "--port", closed, "--no_ssl", "--logdir", log}, 2,
         "Error: Cannot read source \"" + fifo + "\": it is a named pipe (FIFO), not a file or a folder.\n"},
        {{"--source", socketPath, "--server", "127.0.0.1", "--port", closed, "--no_ssl", "--logdir", log}, 2,
         "Error: Cannot read source \"" + socketPath + "\": it is a socket, not a file or a folder.\n"},
        {{"--source", b, "--server", "h", "--logdir", log, "--tags", "[1]"}, 1,
         "Error: Invalid parameters: Tags must be defined as JSON object\n\n" + usage},
        {{"--source", b, "--server", "h", "--logdir", log, "--tags", "{\"a\":1} x"}, 1,
         "Error: Invalid parameters: JSON parsing error: The document root must not be followed by other "
         "values.\n\n" + usage},
        {{"--source", b, "--server", "h", "--logdir", log, "--tags", "{\"a\":{}}"}, 1,
         "Error: Invalid parameters: Tag value cannot be object or array type\n\n" + usage},
        // Source checked before the missing server; importer.ini of a source folder is taken.
        {{"--source", P("b-ini"), "--logdir", log}, 1,
         "Path to manifest file is not provided. importer.ini file in source directory will be used instead.\n"
         "Error: Invalid parameters: The specified option is not set: server\n\n" + usage},
        // "/" is the root folder, not the current one (which holds an importer.ini here).
        {{"--source", "/", "--logdir", log}, 1,
         "Error: Invalid parameters: The specified option is not set: server\n\n" + usage},
        {{"--source", "///", "--logdir", log}, 1,
         "Error: Invalid parameters: The specified option is not set: server\n\n" + usage},
        // Options read without a value.
        {with({"--port"}), 1, notSet + "port\n\n" + usage},
        {{"--source", b, "--server", "h", "--logdir"}, 1, notSet + "logdir\n\n" + usage},
        {{"--source", b, "--server", "h", "--manifest"}, 1, notSet + "manifest\n\n" + usage},
        {with({"--ssl_ca_path"}), 1, notSet + "ssl_ca_path\n\n" + usage},
        {with({"--username"}), 1, notSet + "username\n\n" + usage},
        {with({"--username", "u", "--password"}), 1, notSet + "password\n\n" + usage},
        {with({"--debug_level"}), 1, notSet + "debug_level\n\n" + usage},
        {with({"--tags"}), 1, notSet + "tags\n\n" + usage},
        // A file-system error while the log folder is created.
        {{"--source", b, "--server", "h", "--logdir", ""}, 1,
         "Error: Invalid parameters: boost::filesystem::create_directories: Invalid argument\n\n" + usage},
        // The logger fails after the option stage: the error text alone.
        {{"--source", b, "--server", "127.0.0.1", "--port", closed, "--no_ssl", "--logdir", P("blocked-log"),
          "--manifest", P("b-ini/importer.ini")},
         2,
         "Error: Failed to open file for writing: Input/output error: \"" + blockedLog + "\"\n"},
        // SIGINT while the manifest is read: nothing on the console, and no run.
        {{"--source", b, "--server", "127.0.0.1", "--port", closed, "--no_ssl", "--logdir", P("int-log"),
          "--manifest", bigManifest},
         3, "",
         "Reading configuration from: " + bigManifest},
        // No usable filelog section: the importer is never built, no totals.
        {{"--source", b, "--server", "127.0.0.1", "--logdir", log, "--no_ssl", "--manifest", P("m-off.ini")}, 2,
         fips + "Error: Cannot find any [filelog] section in the manifest file. Exiting importer.\n"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        Program::Options options = Base(c.args);
        Program program(options);
        if (!c.interruptWhenLogHas.empty()) {
            const std::string logdir = c.args[std::find(c.args.begin(), c.args.end(), "--logdir") - c.args.begin() + 1];
            ASSERT_TRUE(testsupport::WaitUntil(
                [&] { return ReadLogFolder(logdir).find(c.interruptWhenLogHas) != std::string::npos; }));
            program.Signal(SIGINT);
            ASSERT_TRUE(program.Wait());
            const std::string logText = ReadLogFolder(logdir);
            EXPECT_EQ(logText.find("OpenSSL version: "), std::string::npos) << "interrupted too late";
            EXPECT_EQ(logText.find("Starting SupportBundleImporter."), std::string::npos);
        }
        ASSERT_TRUE(program.Wait());
        EXPECT_EQ(program.ExitCode(), c.exit);
        EXPECT_EQ(program.Output(), c.console);
        EXPECT_EQ(program.Errors(), "");
    }

    // The root folder is told apart from the current folder: run from a
    // folder holding importer.ini, "/" must not pick it up.
    const std::string cwd = fs::current_path().string();
    fs::current_path(P("b-ini"));
    Program fromIni(Base({"--source", "/", "--logdir", log}));
    const bool done = fromIni.Wait();
    fs::current_path(cwd);
    ASSERT_TRUE(done);
    EXPECT_EQ(fromIni.Output(), "Error: Invalid parameters: The specified option is not set: server\n\n" + usage);
}

TEST_F(ImporterCliTest, ExitPathsOfAnotherUser)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run as a user without a password-database entry";
    // The stranger may read the bundle and write its own log folder, nothing else.
    const std::string usage = Usage(_tmp);
    fs::create_directories(_t / "slog");
    chown(P("slog").c_str(), kStrangerUid, kStrangerGid);
    fs::create_directories(_t / "locked/b");
    chmod(P("locked").c_str(), 0700);
    const std::string manifest = Write("secret.ini", "[filelog|a]\ndirectory=**\n");
    chmod(manifest.c_str(), 0000);
    // A log file and a folder (with its own importer.ini) the stranger may not read.
    const std::string secretLog = Write("secret.log", "secret line\n");
    chmod(secretLog.c_str(), 0600);
    Write("closed-b/importer.ini", "[filelog|a]\ndirectory=**\n");
    chmod(P("closed-b").c_str(), 0700);
    const std::string closed = std::to_string(_closedPort.Port());
    for (const char* folder : {"b", "log"})
        chmod(P(folder).c_str(), 0755);
    chmod(P("b/app.log").c_str(), 0644);

    Program::Options probe = Base({"--help"});
    probe.uid = kStrangerUid;
    probe.env["HOME"] = _tmp;
    Program probeRun(probe);
    ASSERT_TRUE(probeRun.Wait());
    if (probeRun.ExitCode() != 0)
        GTEST_SKIP() << "the program is not executable by another user here";

    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        bool home;
        int exit;
        std::string consoleStart;
        bool usageFollows;
    };
    const Case cases[] = {
        {"no home folder", {"--source", P("b"), "--server", "h"}, false, 2,
         "Error: Failed to determine user home directory", false},
        {"file-system error while checking the source", {"--source", P("locked/b"), "--server", "h"}, true, 1,
         "Error: Invalid parameters: ", true},
        {"log folder that cannot be created", {"--source", P("b"), "--server", "h", "--logdir", P("log/sub")}, true,
         1, "Error: Invalid parameters: ", true},
        {"unreadable single-file source",
         {"--source", secretLog, "--server", "127.0.0.1", "--port", closed, "--no_ssl", "--logdir", P("slog")}, true,
         2, "Error: Cannot read source \"" + secretLog + "\": Permission denied.\n", false},
        {"unreadable source folder",
         {"--source", P("closed-b"), "--server", "127.0.0.1", "--port", closed, "--no_ssl", "--logdir", P("slog")},
         true, 2, "Error: Cannot read source \"" + P("closed-b") + "\": Permission denied.\n", false},
        {"manifest that cannot be opened",
         {"--source", P("b"), "--server", "h", "--logdir", P("slog"), "--manifest", manifest}, true, 2,
         "Cannot open manifest file: \"" + manifest + "\". Permission denied\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Program::Options options = Base(c.args);
        options.uid = kStrangerUid;
        if (c.home)
            options.env["HOME"] = _tmp;
        else
            options.unsetEnv.push_back("HOME");
        Program run(options);
        ASSERT_TRUE(run.Wait());
        EXPECT_EQ(run.ExitCode(), c.exit);
        EXPECT_EQ(run.Output().rfind(c.consoleStart, 0), 0u) << run.Output();
        const std::string tail = "\n\n" + usage;
        const bool usageFollows = run.Output().size() > tail.size() &&
                                  run.Output().compare(run.Output().size() - tail.size(), tail.size(), tail) == 0;
        EXPECT_EQ(usageFollows, c.usageFollows) << run.Output();
        EXPECT_EQ(Count(run.Output(), "\n"), c.usageFollows ? Count(tail, "\n") : 1u) << run.Output();
    }
    // The manifest error is logged too, with the same text.
    EXPECT_NE(ReadLogFolder(P("slog")).find("Cannot open manifest file: \"" + manifest + "\". Permission denied"),
              std::string::npos);
}

TEST_F(ImporterCliTest, FipsProviderThatRefusesEndsTheRunWithExitTwo)
{
    Write("broken/fips.so", "not a shared library\n");
    const std::string emptyConf = Write("empty.cnf", "# no providers\n");
    const std::string namedConf = Write("named.cnf", "openssl_conf = init\n[init]\nproviders = prov\n[prov]\n"
                                                     "default = def\nfips = fips_sect\n[def]\nactivate = 1\n"
                                                     "[fips_sect]\nmodule = " + P("broken/fips.so") + "\n");
    struct Case
    {
        const char* name;
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {
        {"OPENSSL_MODULES", {{"OPENSSL_MODULES", P("broken")}, {"OPENSSL_CONF", emptyConf}}},
        {"OPENSSL_CONF", {{"OPENSSL_CONF", namedConf}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logdir = P(std::string("fips-log-") + c.name);
        Program::Options options = Base({"--source", P("b"), "--server", "127.0.0.1", "--port",
                                         std::to_string(_closedPort.Port()), "--no_ssl", "--logdir", logdir});
        for (const auto& kv : c.env)
            options.env[kv.first] = kv.second;
        Program run(options);
        ASSERT_TRUE(run.Wait());
        EXPECT_EQ(run.ExitCode(), 2);
        EXPECT_EQ(run.Output(),
                  "Path to manifest file is not provided. Default manifest will be used.\n"
                  "Failed to enable openssl FIPS mode, libeay32.dll and/or ssleay32.dll were altered or missed. "
                  "Please reinstall application.\n");
        const std::string logText = ReadLogFolder(logdir);
        EXPECT_NE(logText.find("<error>"), std::string::npos);
        EXPECT_NE(logText.find("Cannot enable openssl FIPS mode. FIPS_mode_set(1) failed, error:"), std::string::npos)
            << logText;
        EXPECT_NE(logText.find("| Failed to enable openssl FIPS mode, libeay32.dll"), std::string::npos);
        EXPECT_NE(logText.find("OpenSSL version: OpenSSL 3."), std::string::npos);
        EXPECT_EQ(logText.find("Starting SupportBundleImporter."), std::string::npos);
    }
}

TEST_F(ImporterCliTest, RunsEndToEndWithBundleTagAndTagPrecedence)
{
    IngestServer server;
    // A folder with non-ASCII names and its own importer.ini; a single log file.
    const std::string bundle = P("b\xc3\xbcndel");
    Write("b\xc3\xbcndel/na\xc3\xafve.log", "caf\xc3\xa9 line\n");
    Write("b\xc3\xbcndel/importer.ini", "[filelog|x]\ndirectory=**\ninclude=*.log\ntags={\"team\":\"core\"}\n");
    Write("single/one.log", "single line\n");
    struct Case
    {
        const char* name;
        std::vector<std::string> extra;
        std::vector<std::string> console; // lines between the start and the totals
        std::map<std::string, std::string> fields;
        int debugLevel;
    };
    const std::string fipsLine = "Warning: OpenSSL FIPS provider is not available, FIPS mode is off.";
    const std::string connecting = "Connecting to server 127.0.0.1:" + std::to_string(server.Port());
    const Case cases[] = {
        {"folder with importer.ini",
         {"--source", bundle + "/"},
         {"Path to manifest file is not provided. importer.ini file in source directory will be used instead.",
          fipsLine, connecting, "Connection successfully established.",
          "Extracting log entries from \"na\xc3\xafve.log\"", "Total number of processed files: 1"},
         {{"bundle", "b\xc3\xbcndel"}, {"team", "core"}, {"filepath", "na\xc3\xafve.log"}, {"text", "caf\xc3\xa9 line"}},
         0},
        {"command-line tags first",
         {"--source", bundle, "--tags", "{\"bundle\":\"mine\",\"Team\":\"cli\",\"hostname\":\"h1\"}", "--debug_level",
          "1"},
         {"Path to manifest file is not provided. importer.ini file in source directory will be used instead.",
          "Ignoring duplicated tag: bundle from <x> section tags.", "Ignoring duplicated tag: team from <x> section tags.",
          fipsLine, connecting, "Connection successfully established.",
          "Extracting log entries from \"na\xc3\xafve.log\"", "Total number of processed files: 1"},
         {{"bundle", "mine"}, {"team", "cli"}, {"hostname", "h1"}},
         1},
        {"single file with the built-in manifest",
         {"--source", P("single/one.log")},
         {"Path to manifest file is not provided. Default manifest will be used.", fipsLine, connecting,
          "Connection successfully established.", "Extracting log entries from \"" + P("single/one.log") + "\"",
          "Total number of processed files: 1"},
         {{"bundle", "one.log"}, {"filepath", P("single/one.log")}, {"text", "single line"}},
         0},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = server.Events().size();
        const std::string logdir = P("run-log-" + std::to_string(index++));
        std::vector<std::string> args = c.extra;
        for (const std::string& a : {std::string("--server"), std::string("127.0.0.1"), std::string("--port"),
                                     std::to_string(server.Port()), std::string("--no_ssl"), std::string("--logdir"),
                                     logdir})
            args.push_back(a);
        Program run(Base(args));
        ASSERT_TRUE(run.Wait());
        EXPECT_EQ(run.ExitCode(), 0) << run.Output();
        EXPECT_EQ(run.Errors(), "");
        std::vector<std::string> lines = SplitLines(run.Output());
        ASSERT_EQ(lines.size(), c.console.size() + 3) << run.Output();
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.console.size()), c.console);
        EXPECT_EQ(lines[c.console.size()], "Total number of extracted log messages: 1");
        EXPECT_EQ(lines[c.console.size() + 1], "Total number of sent log messages: 1");
        EXPECT_EQ(lines[c.console.size() + 2].rfind("Total run time: 00:00:", 0), 0u);

        const auto events = testsupport::EventFields(server.Events());
        ASSERT_EQ(events.size(), before + 1);
        for (const auto& kv : c.fields)
            EXPECT_EQ(events.back().count(kv.first) ? events.back().at(kv.first) : "<missing>", kv.second)
                << kv.first;

        // The log: run summary, ordered stop, debug-only records at level 1.
        const std::string logText = ReadLogFolder(logdir);
        const std::vector<std::string> order = {"Starting SupportBundleImporter.", "    Importer Build  : ",
                                                "    Operating System: ", "Configure transport.",
                                                "Starting transport.", "Starting collector.",
                                                "Stopping SupportBundleImporter.", "Collector stopped.",
                                                "Transport stopped.", "SupportBundleImporter stopped.",
                                                "SupportBundleImporter stop time: ", "Total run time: ",
                                                "Finishing work with SupportBundleImporter."};
        size_t pos = 0;
        for (const std::string& text : order) {
            const size_t found = logText.find(text, pos);
            EXPECT_NE(found, std::string::npos) << text;
            if (found != std::string::npos)
                pos = found;
        }
        // "Start Time" as YYYY-MM-DD HH:MM:SS[.ffffff].
        const std::string label = "    Start Time      : ";
        const size_t start = logText.find(label);
        ASSERT_NE(start, std::string::npos);
        const std::string shape = "dddd-dd-dd dd:dd:dd";
        const std::string value = logText.substr(start + label.size(), logText.find('\n', start) - start - label.size());
        ASSERT_TRUE(value.size() == shape.size() || value.size() == shape.size() + 7) << value;
        for (size_t i = 0; i < value.size(); ++i) {
            const char want = i < shape.size() ? shape[i] : (i == shape.size() ? '.' : 'd');
            EXPECT_TRUE(want == 'd' ? std::isdigit(static_cast<unsigned char>(value[i])) != 0 : value[i] == want)
                << value;
        }
        EXPECT_EQ(logText.find("Deleting queue.", pos) != std::string::npos, c.debugLevel != 0);
        EXPECT_EQ(logText.find("Releasing stats.", pos) != std::string::npos, c.debugLevel != 0);
    }
}

TEST_F(ImporterCliTest, ServerVerdictsAtTheEndOfTheRun)
{
    struct Case
    {
        const char* name;
        const char* script;
        int exit;
        std::vector<std::string> tail; // the last console lines after the run time
        const char* logText;
    };
    const Case cases[] = {
        {"404 from the ingestion API",
         R"({"actions":[{"match":"ingest","action":"reply","status":404,"body":"gone","repeat":-1}]})", 2,
         {"ERROR: Importer version is not supported by the specified server. Please move to a version of the "
          "importer the server supports.",
          "Error: Unexpected response code: 404 gone"},
         "Error: Unexpected response code: 404 gone"},
        {"deprecated API",
         R"({"actions":[{"match":"ingest","deprecated":true,"warning":"use v2","repeat":-1}]})", 0,
         {"WARNING: Importer uses deprecated API calls. Please consider moving to a newer version of importer."},
         "Use of deprecated API call was detected: use v2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IngestServer::Options serverOptions;
        serverOptions.script = c.script;
        IngestServer server(serverOptions);
        const std::string logdir = P(std::string("verdict-") + std::to_string(c.exit));
        Program run(Base({"--source", P("b"), "--server", "127.0.0.1", "--port", std::to_string(server.Port()),
                          "--no_ssl", "--logdir", logdir}));
        ASSERT_TRUE(run.Wait(30000));
        EXPECT_EQ(run.ExitCode(), c.exit) << run.Output();
        const std::vector<std::string> lines = SplitLines(run.Output());
        ASSERT_GE(lines.size(), c.tail.size() + 1);
        EXPECT_EQ(std::vector<std::string>(lines.end() - c.tail.size(), lines.end()), c.tail) << run.Output();
        EXPECT_EQ(lines[lines.size() - c.tail.size() - 1].rfind("Total run time: ", 0), 0u) << run.Output();
        EXPECT_NE(ReadLogFolder(logdir).find(c.logText), std::string::npos);
    }
}

TEST_F(ImporterCliTest, InterruptBeforeTheServerIsReachedReadsNoFileAndHidesThePassword)
{
    // SSL and login against a closed port: the run keeps trying until SIGINT.
    const std::string password = "pw-in-argv-42";
    Program run(Base({"--source", P("b"), "--server", "127.0.0.1", "--port", std::to_string(_closedPort.Port()),
                      "--username", "u", "--password", password, "--logdir", P("log")}));
    ASSERT_TRUE(run.WaitForOutput("Connecting to server 127.0.0.1:")) << run.Output();

    // The password is gone from the process's argument vector.
    std::ifstream cmdline("/proc/" + std::to_string(run.Pid()) + "/cmdline", std::ios::binary);
    const std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_NE(arguments.find("--password"), std::string::npos);
    EXPECT_EQ(arguments.find(password), std::string::npos);

    // Interrupted while it waits to try again.
    ASSERT_TRUE(run.WaitForOutput("Postpone connection by ")) << run.Output();
    run.Signal(SIGINT);
    ASSERT_TRUE(run.Wait(15000));
    EXPECT_EQ(run.ExitCode(), 3);
    const std::string& out = run.Output();
    EXPECT_EQ(out.find("Extracting log entries"), std::string::npos);
    const std::vector<std::string> lines = SplitLines(out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "Total number of extracted log messages: 0");
    EXPECT_EQ(lines[lines.size() - 2], "Total number of sent log messages: 0");
    EXPECT_EQ(lines.back().rfind("Total run time: ", 0), 0u);
    EXPECT_EQ(out.find(password), std::string::npos);
    const std::string logText = ReadLogFolder(P("log"));
    EXPECT_EQ(logText.find(password), std::string::npos);
    // No file was read: the collector never started.
    EXPECT_NE(logText.find("Stopping SupportBundleImporter."), std::string::npos);
    EXPECT_EQ(logText.find("Starting collector."), std::string::npos);
    EXPECT_EQ(logText.find("Collector started."), std::string::npos);
}

TEST_F(ImporterCliTest, PromptsReadFromStandardInputAndSecretsStayHidden)
{
    testsupport::FileLock pins(testsupport::kCertificatePinLock);
    TestCerts certs;
    IngestServer::Options serverOptions = TlsServer(certs.LeafA(), {{"alice", "s3"}, {"bob", "right-pw-77"}});
    serverOptions.fixedApiKey = true;
    serverOptions.apiKey = "api-key-secret-99";
    testsupport::RemoveLocalServerPin();
    struct Case
    {
        const char* name;
        std::vector<std::string> extra;
        std::string input;
        std::vector<std::string> loginBodies;
        std::vector<std::string> consoleHas;
        std::vector<std::string> secrets;
    };
    const Case cases[] = {
        {"user name prompted, quoted password",
         {"--password", "'s3'"},
         "alice\n",
         {R"({"username":"alice","password":"s3","provider":"LocalOrActiveDirectory"})"},
         {"Enter username for the connection:\n"},
         {}},
        {"both prompted, wrong password asked again",
         {"--honor_timestamp"},
         "bob\nwrong-pw-1\nright-pw-77\n",
         {R"({"username":"bob","password":"wrong-pw-1","provider":"LocalOrActiveDirectory"})",
          R"({"username":"bob","password":"right-pw-77","provider":"LocalOrActiveDirectory"})"},
         {"Enter username for the connection:\nEnter password for the connection:\n",
          "Failed to connect. Error message: ", "Re-enter password for the connection:\n"},
         {"wrong-pw-1", "right-pw-77"}},
        {"both on the command line",
         {"--username", "\"bob\"", "--password", "\"right-pw-77\""},
         "",
         {R"({"username":"bob","password":"right-pw-77","provider":"LocalOrActiveDirectory"})"},
         {},
         {"right-pw-77"}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IngestServer server(serverOptions);
        const std::string logdir = P("prompt-log-" + std::to_string(index++));
        std::vector<std::string> args = {"--source", P("b"), "--server", "127.0.0.1", "--port",
                                         std::to_string(server.Port()), "--ssl_ca_path", certs.CaA().cert,
                                         "--logdir", logdir, "--debug_level", "2"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Program::Options options = Base(args);
        options.input = c.input;
        Program run(options);
        ASSERT_TRUE(run.Wait(30000));
        testsupport::RemoveLocalServerPin();
        EXPECT_EQ(run.ExitCode(), 0) << run.Output();
        EXPECT_EQ(run.Errors(), "");
        for (const std::string& text : c.consoleHas)
            EXPECT_NE(run.Output().find(text), std::string::npos) << text << "\n" << run.Output();
        std::vector<std::string> bodies;
        for (const auto& request : server.Requests("login"))
            bodies.push_back(request.body);
        EXPECT_EQ(bodies, c.loginBodies);

        // No password, session id or API key in the console or the log.
        std::vector<std::string> secrets = c.secrets;
        secrets.push_back(serverOptions.apiKey);
        for (const auto& request : server.Requests("ingest"))
            if (!request.Header("X-tw-session-id").empty())
                secrets.push_back(request.Header("X-tw-session-id"));
        ASSERT_GT(secrets.size(), 1u);
        const std::string logText = ReadLogFolder(logdir);
        EXPECT_NE(logText.find("Connection successfully"), std::string::npos);
        for (const std::string& secret : secrets) {
            EXPECT_EQ(run.Output().find(secret), std::string::npos) << secret;
            EXPECT_EQ(logText.find(secret), std::string::npos) << secret;
        }
    }
}

// Ctrl-C once every file is read while the server holds the first batch
// unanswered: exit 3 with the totals, nothing counted as sent. A batch on its
// way is given 10 s to finish before the stop goes on.
TEST_F(ImporterCliTest, InterruptWhileTheServerHoldsABatchEndsWithTheTotals)
{
    IngestServer::Options serverOptions;
    serverOptions.script = R"({"actions":[{"match":"ingest","action":"hang","repeat":-1}]})";
    IngestServer server(serverOptions);
    const std::string logdir = P("hold-log");
    Program run(Base({"--source", P("b"), "--server", "127.0.0.1", "--port", std::to_string(server.Port()),
                      "--no_ssl", "--logdir", logdir}));
    const bool held = testsupport::WaitUntil(
        [&] {
            return !server.Requests("ingest").empty() &&
                   ReadLogFolder(logdir).find("Total number of checked files: ") != std::string::npos;
        });
    // SIGINT reaches only the main thread: every other thread blocks it.
    std::map<std::string, bool> sigintBlocked; // thread id -> blocked
    if (held) {
        const fs::path tasks = fs::path("/proc") / std::to_string(run.Pid()) / "task";
        for (const auto& task : fs::directory_iterator(tasks)) {
            std::ifstream status((task.path() / "status").string());
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("SigBlk:", 0) == 0)
                    sigintBlocked[task.path().filename().string()] =
                        (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
        }
        run.Signal(SIGINT);
    }
    ASSERT_TRUE(held) << run.Output();
    ASSERT_TRUE(run.Wait(30000)) << run.Output();
    ASSERT_GE(sigintBlocked.size(), 2u); // main and the transport thread (the collector has ended)
    for (const auto& thread : sigintBlocked)
        EXPECT_EQ(thread.second, thread.first != std::to_string(run.Pid())) << "thread " << thread.first;
    EXPECT_EQ(run.ExitCode(), 3) << run.Output();
    const std::vector<std::string> lines = SplitLines(run.Output());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "Total number of extracted log messages: 2") << run.Output();
    EXPECT_EQ(lines[lines.size() - 2], "Total number of sent log messages: 0");
    EXPECT_EQ(lines.back().rfind("Total run time: ", 0), 0u);
    EXPECT_EQ(run.Errors(), "");
}

// Ctrl-C while the transport thread waits at the password re-prompt: the
// stop does not wait for a line that never comes.
TEST_F(ImporterCliTest, InterruptAtThePasswordRePromptEndsTheRun)
{
    testsupport::FileLock pins(testsupport::kCertificatePinLock);
    TestCerts certs;
    testsupport::RemoveLocalServerPin();
    IngestServer server(TlsServer(certs.LeafA(), {{"bob", "right-pw-77"}}));
    Program::Options options = Base({"--source", P("b"), "--server", "127.0.0.1", "--port",
                                     std::to_string(server.Port()), "--ssl_ca_path", certs.CaA().cert,
                                     "--username", "bob", "--logdir", P("log")});
    options.input = "wrong-pw-1\n";
    options.keepInputOpen = true; // the second answer never comes
    Program run(options);
    const bool prompted = run.WaitForOutput("Re-enter password for the connection:");
    if (prompted)
        run.Signal(SIGINT);
    const bool ended = run.Wait(15000);
    testsupport::RemoveLocalServerPin();
    ASSERT_TRUE(prompted) << run.Output();
    ASSERT_TRUE(ended) << run.Output();
    EXPECT_EQ(run.ExitCode(), 3) << run.Output();
    EXPECT_NE(run.Output().find("Total number of sent log messages: 0"), std::string::npos) << run.Output();
    EXPECT_EQ(run.Output().find("wrong-pw-1"), std::string::npos);
}

TEST_F(ImporterCliTest, CertificatePromptAnsweredFromStandardInput)
{
    testsupport::FileLock pins(testsupport::kCertificatePinLock);
    TestCerts certs;
    IngestServer server(TlsServer(certs.SelfSigned(), {{"u", "p"}}));
    struct Case
    {
        const char* input;
        int exit;
        bool totals;
    };
    // Refused and terminated; accepted (the run then goes on to its end).
    const Case cases[] = {{"N\nY\n", 0, false}, {"Y\nY\nY\nY\n", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        testsupport::RemoveLocalServerPin();
        Program::Options options = Base({"--source", P("b"), "--server", "127.0.0.1", "--port",
                                         std::to_string(server.Port()), "--logdir", P("log"), "--username", "u",
                                         "--password", "p"});
        options.input = c.input;
        options.keepInputOpen = false;
        Program run(options);
        ASSERT_TRUE(run.Wait(30000));
        testsupport::RemoveLocalServerPin();
        const std::string& out = run.Output();
        EXPECT_EQ(run.ExitCode(), c.exit) << out;
        EXPECT_NE(out.find("\nWarning: Received self signed certificate."), std::string::npos) << out;
        EXPECT_NE(out.find("The following certificate was received:\n\n"), std::string::npos);
        EXPECT_NE(out.find("SHA-256 Fingerprint: " + TestCerts::Fingerprint(certs.SelfSigned().cert, "sha256")),
                  std::string::npos);
        EXPECT_NE(out.find("Accept the certificate ? [Y/N]:"), std::string::npos);
        EXPECT_EQ(out.find("Terminate program ? [Y/N]:") != std::string::npos, !c.totals);
        EXPECT_EQ(out.find("Total number of sent log messages: 2") != std::string::npos, c.totals) << out;
    }
}

TEST_F(ImporterCliTest, HiddenPromptsOnATerminalDoNotEcho)
{
    // Prompts on a pseudo-terminal: what is typed never shows, echo comes back.
    {
        Program::Options options = Base({"--source", P("b"), "--server", "127.0.0.1", "--port",
                                         std::to_string(_closedPort.Port()), "--logdir", P("log"), "--honor_timestamp"});
        options.pty = true;
        Program run(options);
        ASSERT_TRUE(run.WaitForOutput("Enter username for the connection:")) << run.Output();
        ASSERT_TRUE(WaitForEchoOff(run.Master()));
        run.WriteInput("tty-user\r");
        ASSERT_TRUE(run.WaitForOutput("Enter password for the connection:")) << run.Output();
        ASSERT_TRUE(WaitForEchoOff(run.Master()));
        run.WriteInput("tty-secret\r");
        ASSERT_TRUE(run.WaitForOutput("Connecting to server")) << run.Output();
        struct termios settings;
        ASSERT_EQ(tcgetattr(run.Master(), &settings), 0);
        EXPECT_TRUE(settings.c_lflag & ECHO);
        run.Signal(SIGINT);
        ASSERT_TRUE(run.Wait(15000));
        EXPECT_EQ(run.ExitCode(), 3);
        EXPECT_EQ(run.Output().find("tty-user"), std::string::npos) << run.Output();
        EXPECT_EQ(run.Output().find("tty-secret"), std::string::npos) << run.Output();
    }
    // SIGINT at the password prompt ends the program and gives the echo back.
    {
        Program::Options options = Base({"--source", P("b"), "--server", "127.0.0.1", "--logdir", P("log"),
                                         "--username", "u"});
        options.pty = true;
        Program run(options);
        ASSERT_TRUE(run.WaitForOutput("Enter password for the connection:")) << run.Output();
        WaitForEchoOff(run.Master());
        struct termios settings;
        ASSERT_EQ(tcgetattr(run.Master(), &settings), 0);
        EXPECT_FALSE(settings.c_lflag & ECHO);
        run.Signal(SIGINT);
        ASSERT_TRUE(run.Wait(10000));
        EXPECT_EQ(run.ExitCode(), 128 + SIGINT);
        ASSERT_EQ(tcgetattr(run.Master(), &settings), 0);
        EXPECT_TRUE(settings.c_lflag & ECHO);
    }
}

TEST_F(ImporterCliTest, UnreachableServerEndsAfterTheBackOff)
{
    // Nothing in the options shortens the back-off: 45 to 86 seconds.
    Program run(Base({"--source", P("b"), "--server", "127.0.0.1", "--port", std::to_string(_closedPort.Port()),
                      "--no_ssl", "--logdir", P("log")}));
    ASSERT_TRUE(run.Wait(120000)) << run.Output();
    EXPECT_EQ(run.ExitCode(), 2);
    const std::string& out = run.Output();
    EXPECT_EQ(Count(out, "Failed to connect."), 8u) << out;
    EXPECT_EQ(Count(out, "Postpone connection by "), 7u) << out;
    EXPECT_EQ(out.find("Extracting log entries"), std::string::npos);
    const std::vector<std::string> lines = SplitLines(out);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 4], "Total number of extracted log messages: 0");
    EXPECT_EQ(lines[lines.size() - 3], "Total number of sent log messages: 0");
    EXPECT_EQ(lines[lines.size() - 2].rfind("Total run time: 00:0", 0), 0u);
    EXPECT_EQ(lines.back(), "Error: Could not reconnect to server.");
    const std::string logText = ReadLogFolder(P("log"));
    EXPECT_NE(logText.find("<error> "), std::string::npos);
    // No file was read: the collector never started.
    EXPECT_EQ(logText.find("Starting collector."), std::string::npos);
    EXPECT_EQ(logText.find("Collector started."), std::string::npos);
}
} // namespace
