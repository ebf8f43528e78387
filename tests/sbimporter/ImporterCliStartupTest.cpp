// Black-box tests of the tidewarden-importer program before its run: the
// usage text, the exits of the option stage and of the start-up, runs as
// another user and a refusing FIPS provider, each with its console, exit code
// and log file.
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

#include "tests/support/FileLock.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/LogFolder.h"
#include "tests/support/ImporterCliFixture.h"
#include "tests/support/TempFolder.h"

namespace ImporterCliStartupTestFile
{

using testsupport::ReadLogFolder;

namespace fs = boost::filesystem;

namespace
{
using testsupport::kStrangerGid;
using testsupport::kStrangerUid;
using Program = testsupport::ImporterProgram;

// The home folder is a parameter because the usage text depends on it; runs as another user use
// `_tmp` as HOME.
std::string Usage(const std::string& home = testsupport::ImporterHome())
{
    return testsupport::ImporterUsage(home);
}

size_t Count(const std::string& text, const std::string& what)
{
    return testsupport::CountOf(text, what);
}

// The fixture supplies the helpers used below (`Base`, `Write`, `P`, `_t`, `_tmp`, `_closedPort`);
// this class adds nothing to it.
class ImporterCliStartupTest : public ImporterCliFixture
{
};

TEST_F(ImporterCliStartupTest, UsageTextByteForByte)
{
    // "x" after "--help" is a value of it, not an error.
    const std::vector<std::vector<std::string>> commands = {{}, {"--help"}, {"--help", "--bogus"}, {"--help", "x"}};
    // No arguments, --help alone, or --help followed by anything all print the usage text to
    // standard output, with nothing on standard error and exit 0.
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
TEST_F(ImporterCliStartupTest, ExitsBeforeTheRunWithTheirConsoleText)
{
    // Its only section is disabled, which leads to the last case's "Cannot find any [filelog]
    // section".
    Write("m-off.ini", "[filelog|a]\nenabled=no\ndirectory=**\n");
    // Parsing this one takes a while: time enough for a SIGINT.
    std::string big;
    // 20000 sections of three lines each keep the importer in manifest reading long enough to
    // interrupt it.
    for (int i = 0; i < 20000; ++i)
        big += "[filelog|s" + std::to_string(i) + "]\ndirectory=**\ninclude=*.log\n";
    const std::string bigManifest = Write("big.ini", big);
    // A log folder so deep that no log file's path fits in PATH_MAX: the
    // logger cannot create its file.
    char today[16];
    // The log file name holds today's UTC date, so the expected name is built from the same date.
    const std::time_t now = std::time(nullptr);
    std::tm utc;
    gmtime_r(&now, &utc);
    std::strftime(today, sizeof(today), "%Y-%m-%d", &utc);
    std::string blockedFolder = P("blocked-log");
    // The path grows by components of at most 200 characters until it reaches 4070. The last step
    // adds "/" plus the remainder, so the folder ends at 4071 characters. That folder can still be
    // created, but adding the 38 characters of "/tidewarden-importer_YYYY-MM-DD_00.log" makes the
    // file's path too long.
    while (blockedFolder.size() < 4070)
        blockedFolder += "/" + std::string(std::min<size_t>(200, 4070 - blockedFolder.size()), 'd');
    fs::create_directories(blockedFolder);
    const std::string blockedLog = blockedFolder + "/tidewarden-importer_" + std::string(today) + "_00.log";
    Write("b-ini/importer.ini", "[filelog|a]\ndirectory=**\n");
    Write("afile", "x");
    fs::create_directories(_t / "adir");
    const std::string usage = Usage();
    // This warning is printed only after the option stage, so only the last case's console holds
    // it.
    const std::string fips = "Warning: OpenSSL FIPS provider is not available, FIPS mode is off.\n";
    const std::string b = P("b");
    const std::string log = P("log");
    const std::string closed = std::to_string(_closedPort.Port());
    const std::string notSet = "Error: Invalid parameters: Value not found for the specified option: ";
    // A named pipe and a socket with log-file names.
    const std::string fifo = P("pipe.log");
    // A named pipe and a socket with ".log" names check that the source's type is tested, not its
    // name.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const std::string socketPath = P("socket.log");
    {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // `sun_path` is a fixed array, so the length is checked before `strcpy`.
        ASSERT_LT(socketPath.size(), sizeof(address.sun_path));
        std::strcpy(address.sun_path, socketPath.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Closing the descriptor leaves the socket file that `bind` created on disk, which is all
        // the case below needs.
        close(fd);
    }
    const std::vector<std::string> run = {"--source", b, "--server", "h", "--logdir", log};
    // `with` puts the common arguments first and the tested options after them.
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
    // Option errors exit 1, and nearly all of them add a blank line and the usage text; the two
    // SSL-only authentication errors do not. Start-up failures exit 2 without the usage text, and
    // the interrupted run exits 3 with an empty console. A trailing "//" on a missing source is
    // not echoed back, and a non-ASCII name is echoed as given.
    const Case cases[] = {
        {{"x", "--help"}, 1, "Error: Invalid parameters: -- expected before \"x\".\n\n" + usage},
        {{"x", "--source", b}, 1, "Error: Invalid parameters: -- expected before \"x\".\n\n" + usage},
        {{"--source", b, "--source", b}, 1,
         "Error: Invalid parameters: Duplicated parameter. The option --source is given more than once.\n\n" + usage},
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
         "Error: Invalid parameters: Invalid value \"[1]\" of --tags: Tags must be defined as JSON object. The value "
         "is an array.\n\n" + usage},
        {{"--source", b, "--server", "h", "--logdir", log, "--tags", "{\"a\":1} x"}, 1,
         "Error: Invalid parameters: Invalid value \"{\"a\":1} x\" of --tags: JSON parsing error: The document root "
         "must not be followed by other values. At character 9: \"x\".\n\n" + usage},
        {{"--source", b, "--server", "h", "--logdir", log, "--tags", "{\"a\":{}}"}, 1,
         "Error: Invalid parameters: Invalid value \"{\"a\":{}}\" of --tags: Tag value cannot be object or array "
         "type. Member \"a\" is an object.\n\n" + usage},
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
        {{"--source", b, "--server", "h", "--logdir", ""}, 2,
         "Error: Failed to create \"\" log directory: Invalid argument.\n"},
        // The logger fails after the option stage: the error text alone.
        {{"--source", b, "--server", "127.0.0.1", "--port", closed, "--no_ssl", "--logdir", blockedFolder,
          "--manifest", P("b-ini/importer.ini")},
         2,
         "Error: Failed to open file for writing: File name too long: \"" + blockedLog + "\"\n"},
        // SIGINT while the manifest is read: nothing on the console, and no run.
        {{"--source", b, "--server", "127.0.0.1", "--port", closed, "--no_ssl", "--logdir", P("int-log"),
          "--manifest", bigManifest},
         3, "",
         "Reading configuration from: " + bigManifest},
        // No usable filelog section: the importer is never built, no totals.
        {{"--source", b, "--server", "127.0.0.1", "--logdir", log, "--no_ssl", "--manifest", P("m-off.ini")}, 2,
         fips + "Error: Cannot find any [filelog] section in the manifest file. Exiting importer.\n"},
    };
    // The arguments are joined into the trace, so a failing case shows its command line.
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        SCOPED_TRACE(shown);
        Program::Options options = Base(c.args);
        Program program(options);
        if (!c.interruptWhenLogHas.empty()) {
            // The log folder is the argument after "--logdir"; only the interrupt case reaches
            // this lookup.
            const std::string logdir = c.args[std::find(c.args.begin(), c.args.end(), "--logdir") - c.args.begin() + 1];
            // The signal is sent only once the log shows manifest reading has begun, so the
            // interrupt falls in that stage.
            ASSERT_TRUE(testsupport::WaitUntil(
                [&] { return ReadLogFolder(logdir).find(c.interruptWhenLogHas) != std::string::npos; }));
            program.Signal(SIGINT);
            ASSERT_TRUE(program.Wait());
            const std::string logText = ReadLogFolder(logdir);
            // If the OpenSSL version is in the log, start-up got past the manifest before the
            // signal arrived.
            EXPECT_EQ(logText.find("OpenSSL version: "), std::string::npos) << "interrupted too late";
            EXPECT_EQ(logText.find("Starting SupportBundleImporter."), std::string::npos);
        }
        ASSERT_TRUE(program.Wait());
        EXPECT_EQ(program.ExitCode(), c.exit);
        // The whole console is compared, so any extra or missing line fails the case.
        EXPECT_EQ(program.Output(), c.console);
        EXPECT_EQ(program.Errors(), "");
    }

    // The root folder is told apart from the current folder: run from a
    // folder holding importer.ini, "/" must not pick it up.
    const std::string cwd = fs::current_path().string();
    // The cwd is restored before `ASSERT_TRUE(done)` can return, so a failed wait cannot leave the
    // test in b-ini.
    fs::current_path(P("b-ini"));
    Program fromIni(Base({"--source", "/", "--logdir", log}));
    const bool done = fromIni.Wait();
    fs::current_path(cwd);
    ASSERT_TRUE(done);
    EXPECT_EQ(fromIni.Output(), "Error: Invalid parameters: The specified option is not set: server\n\n" + usage);
}

TEST_F(ImporterCliStartupTest, ExitPathsOfAnotherUser)
{
    // Only root can start the program under a uid that the password database does not know.
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run as a user without a password-database entry";
    // The stranger may read the bundle and write its own log folder, nothing else.
    const std::string usage = Usage(_tmp);
    fs::create_directories(_t / "slog");
    // Only slog belongs to the stranger; it is the log folder the cases that get that far can
    // write.
    chown(P("slog").c_str(), kStrangerUid, kStrangerGid);
    fs::create_directories(_t / "locked/b");
    // locked is mode 0700 and not the stranger's, so locked/b cannot be reached by path.
    chmod(P("locked").c_str(), 0700);
    const std::string manifest = Write("secret.ini", "[filelog|a]\ndirectory=**\n");
    // A manifest with no permissions at all, to be read by a user who is not its owner.
    chmod(manifest.c_str(), 0000);
    // A log file and a folder (with its own importer.ini) the stranger may not read.
    const std::string secretLog = Write("secret.log", "secret line\n");
    chmod(secretLog.c_str(), 0600);
    Write("closed-b/importer.ini", "[filelog|a]\ndirectory=**\n");
    chmod(P("closed-b").c_str(), 0700);
    const std::string closed = std::to_string(_closedPort.Port());
    // The bundle and log folders are opened to others, so the refusals come only from the paths
    // made unreadable above.
    for (const char* folder : {"b", "log"})
        chmod(P(folder).c_str(), 0755);
    chmod(P("b/app.log").c_str(), 0644);

    // A --help run as the stranger checks that it can start the program at all; if not, the whole
    // test is skipped instead of failing each case.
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
    // Every case exits 2 with a single line and no usage text. The home case checks only the start
    // of its line, so the text after it may vary.
    const Case cases[] = {
        {"no home folder", {"--source", P("b"), "--server", "h"}, false, 2,
         "Error: Failed to determine user home directory", false},
        {"source below a folder the user cannot search", {"--source", P("locked/b"), "--server", "h"}, true, 2,
         "Error: Cannot read source \"" + P("locked/b") + "\": Permission denied.\n", false},
        {"log folder that cannot be created", {"--source", P("b"), "--server", "h", "--logdir", P("log/sub")}, true,
         2, "Error: Failed to create \"" + P("log/sub") + "\" log directory: Permission denied.\n", false},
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
        // `rfind(text, 0) == 0` checks that the console starts with the expected text.
        EXPECT_EQ(run.Output().rfind(c.consoleStart, 0), 0u) << run.Output();
        const std::string tail = "\n\n" + usage;
        // Usage follows only if the console ends with a blank line and the usage text for `_tmp`.
        const bool usageFollows = run.Output().size() > tail.size() &&
                                  run.Output().compare(run.Output().size() - tail.size(), tail.size(), tail) == 0;
        EXPECT_EQ(usageFollows, c.usageFollows) << run.Output();
        // Without usage, the console must be exactly one line: the single newline counted is the
        // one ending the error.
        EXPECT_EQ(Count(run.Output(), "\n"), c.usageFollows ? Count(tail, "\n") : 1u) << run.Output();
    }
    // The manifest error is logged too, with the same text.
    EXPECT_NE(ReadLogFolder(P("slog")).find("Cannot open manifest file: \"" + manifest + "\". Permission denied"),
              std::string::npos);
}

TEST_F(ImporterCliStartupTest, FipsProviderThatRefusesEndsTheRunWithExitTwo)
{
    // A file that is not a shared library, placed where a FIPS module is looked for.
    Write("broken/fips.so", "not a shared library\n");
    const std::string emptyConf = Write("empty.cnf", "# no providers\n");
    // The configuration activates the default provider and names the broken file as the FIPS
    // module.
    const std::string namedConf = Write("named.cnf", "openssl_conf = init\n[init]\nproviders = prov\n[prov]\n"
                                                     "default = def\nfips = fips_sect\n[def]\nactivate = 1\n"
                                                     "[fips_sect]\nmodule = " + P("broken/fips.so") + "\n");
    struct Case
    {
        const char* name;
        std::map<std::string, std::string> env;
    };
    // The two cases reach the broken module differently: through OPENSSL_MODULES with an empty
    // configuration, or through a configuration naming the module.
    const Case cases[] = {
        {"OPENSSL_MODULES", {{"OPENSSL_MODULES", P("broken")}, {"OPENSSL_CONF", emptyConf}}},
        {"OPENSSL_CONF", {{"OPENSSL_CONF", namedConf}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string logdir = P(std::string("fips-log-") + c.name);
        Program::Options options = Base({"--source", P("b"), "--server", "127.0.0.1", "--port",
                                         std::to_string(_closedPort.Port()), "--no_ssl", "--logdir", logdir});
        // These are assigned after `Base`, so they replace any value it set under the same names.
        for (const auto& kv : c.env)
            options.env[kv.first] = kv.second;
        Program run(options);
        ASSERT_TRUE(run.Wait());
        EXPECT_EQ(run.ExitCode(), 2);
        // The console holds only the manifest notice and the FIPS failure, with exit 2.
        EXPECT_EQ(run.Output(),
                  "Path to manifest file is not provided. Default manifest will be used.\n"
                  "Failed to enable openssl FIPS mode, libeay32.dll and/or ssleay32.dll were altered or missed. "
                  "Please reinstall application.\n");
        const std::string logText = ReadLogFolder(logdir);
        // The log keeps the details the console leaves out: an error entry, the OpenSSL reason,
        // the console text after "| ", and the OpenSSL version. It must not hold the start of an
        // import.
        EXPECT_NE(logText.find("<error>"), std::string::npos);
        EXPECT_NE(logText.find("Cannot enable openssl FIPS mode. FIPS_mode_set(1) failed, error:"), std::string::npos)
            << logText;
        EXPECT_NE(logText.find("| Failed to enable openssl FIPS mode, libeay32.dll"), std::string::npos);
        EXPECT_NE(logText.find("OpenSSL version: OpenSSL 3."), std::string::npos);
        EXPECT_EQ(logText.find("Starting SupportBundleImporter."), std::string::npos);
    }
}
} // namespace
} // namespace ImporterCliStartupTestFile
