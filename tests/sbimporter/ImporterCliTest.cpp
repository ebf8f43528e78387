// Black-box tests of tidewarden-importer runs: they run the built binary and
// look at its console, exit code, log file and what the local ingestion server
// received. Events and tags, the server's verdicts, prompts from standard
// input or a terminal, interrupts and an unreachable server.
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

namespace ImporterCliTestFile
{

using testsupport::ReadLogFolder;
using testsupport::SplitLines;

namespace fs = boost::filesystem;

namespace
{
using Program = testsupport::ImporterProgram;

size_t Count(const std::string& text, const std::string& what)
{
    return testsupport::CountOf(text, what);
}

// A hidden read turns the echo off just after its prompt is out: what is typed
// before that is echoed by the terminal itself. Waits (bounded) for it.
bool WaitForEchoOff(int terminal)
{
    return testsupport::WaitUntil([terminal] {
        struct termios settings;
        return tcgetattr(terminal, &settings) == 0 && !(settings.c_lflag & ECHO);
    });
}

class ImporterCliTest : public ImporterCliFixture
{
};

// Runs three cases one after another against one server and requires exactly one new event per
// run, checking its console lines, the event's fields and the order of records in that run's own
// log folder.
TEST_F(ImporterCliTest, RunsEndToEndWithBundleTagAndTagPrecedence)
{
    // The server is shared by all cases, so its events pile up, and each case compares against the
    // count taken before its run.
    IngestServer server;
    // A folder with non-ASCII names and its own importer.ini; a single log file.
    const std::string bundle = P("b\xc3\xbcndel");
    // The folder and file names hold non-ASCII bytes, and the event's bundle and filepath fields
    // must carry them unchanged.
    Write("b\xc3\xbcndel/na\xc3\xafve.log", "caf\xc3\xa9 line\n");
    // The section name x is the "<x> section" named by the duplicate-tag warnings in the second
    // case, and its team tag is the one that case overrides.
    Write("b\xc3\xbcndel/importer.ini", "[filelog|x]\ndirectory=**\ninclude=*.log\ntags={\"team\":\"core\"}\n");
    // A lone file outside the folder, for the case that points --source at a single file.
    Write("single/one.log", "single line\n");
    struct Case
    {
        const char* name;
        std::vector<std::string> extra;
        std::vector<std::string> console; // lines between the start and the totals
        std::map<std::string, std::string> fields;
        // Either 0 or 1; decides whether the debug-only records "Deleting queue." and "Releasing
        // stats." must appear after the stop records.
        int debugLevel;
        std::vector<std::string> leftOut = {}; // lines between the sent total and the run time
    };
    // Printed in every case between the manifest line and the connect line.
    const std::string fipsLine = "Warning: OpenSSL FIPS provider is not available, FIPS mode is off.";
    // The server listens on its own port, so the expected connect line is built at run time.
    const std::string connecting = "Connecting to server 127.0.0.1:" + std::to_string(server.Port());
    // Case one expects bundle to be the folder name and the team tag from the ini file. Case two
    // expects command-line tags to win over the section's, one warning per overridden key, with
    // "Team" arriving as "team". Case three expects bundle to be the file name and filepath the
    // path as given.
    const Case cases[] = {
        {"folder with importer.ini",
         {"--source", bundle + "/"},
         {"Path to manifest file is not provided. importer.ini file in source directory will be used instead.",
          fipsLine, connecting, "Connection successfully established.",
          "Extracting log entries from \"na\xc3\xafve.log\"", "Total number of processed files: 1"},
         {{"bundle", "b\xc3\xbcndel"}, {"team", "core"}, {"filepath", "na\xc3\xafve.log"}, {"text", "caf\xc3\xa9 line"}},
         0,
         {}}, // importer.ini, the manifest in use, is no file left out
        {"command-line tags first",
         {"--source", bundle, "--tags", "{\"bundle\":\"mine\",\"Team\":\"cli\",\"hostname\":\"h1\"}", "--debug_level",
          "1"},
         {"Path to manifest file is not provided. importer.ini file in source directory will be used instead.",
          "Ignoring duplicated tag: bundle from <x> section tags.", "Ignoring duplicated tag: team from <x> section tags.",
          fipsLine, connecting, "Connection successfully established.",
          "Extracting log entries from \"na\xc3\xafve.log\"", "Total number of processed files: 1"},
         {{"bundle", "mine"}, {"team", "cli"}, {"hostname", "h1"}},
         1,
         {}},
        {"single file with the built-in manifest",
         {"--source", P("single/one.log")},
         {"Path to manifest file is not provided. Default manifest will be used.", fipsLine, connecting,
          "Connection successfully established.", "Extracting log entries from \"" + P("single/one.log") + "\"",
          "Total number of processed files: 1"},
         {{"bundle", "one.log"}, {"filepath", P("single/one.log")}, {"text", "single line"}},
         0},
    };
    // Gives each case its own log folder (run-log-0, run-log-1, run-log-2), so ReadLogFolder sees
    // only that run's records.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = server.Events().size();
        const std::string logdir = P("run-log-" + std::to_string(index++));
        // Case options come first and the loopback connection options after them, with --no_ssl
        // for the plain server.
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
        // Layout is the case lines, two totals, the leftOut lines and the run time, so the count
        // is console + leftOut + 3; case one has 6 console lines and no leftOut, giving 9.
        ASSERT_EQ(lines.size(), c.console.size() + c.leftOut.size() + 3) << run.Output();
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + c.console.size()), c.console);
        // Each input file holds one line, so one message is extracted and one sent in every case.
        EXPECT_EQ(lines[c.console.size()], "Total number of extracted log messages: 1");
        EXPECT_EQ(lines[c.console.size() + 1], "Total number of sent log messages: 1");
        EXPECT_EQ(std::vector<std::string>(lines.begin() + c.console.size() + 2, lines.end() - 1), c.leftOut);
        // A prefix test through rfind at position 0; the run time must begin with 00:00:.
        EXPECT_EQ(lines.back().rfind("Total run time: 00:00:", 0), 0u);

        const auto events = testsupport::EventFields(server.Events());
        ASSERT_EQ(events.size(), before + 1);
        // A missing field is shown as "<missing>" rather than calling at(), which would throw and
        // hide which key failed.
        for (const auto& kv : c.fields)
            EXPECT_EQ(events.back().count(kv.first) ? events.back().at(kv.first) : "<missing>", kv.second)
                << kv.first;

        // The log: run summary, ordered stop, debug-only records at level 1.
        const std::string logText = ReadLogFolder(logdir);
        // Each entry is searched from where the previous one was found, so startup records must
        // precede the stop records in this order. An entry that is not found leaves pos unchanged,
        // so the entries after it are still checked.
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
        // The value runs from the end of the label to the end of that line.
        const std::string value = logText.substr(start + label.size(), logText.find('\n', start) - start - label.size());
        // Either exactly 19 characters for the date and time, or 26 when seven more follow for the
        // dot and six fraction digits.
        ASSERT_TRUE(value.size() == shape.size() || value.size() == shape.size() + 7) << value;
        for (size_t i = 0; i < value.size(); ++i) {
            // Past the shape, position 19 must be the dot and every later position a digit.
            const char want = i < shape.size() ? shape[i] : (i == shape.size() ? '.' : 'd');
            EXPECT_TRUE(want == 'd' ? std::isdigit(static_cast<unsigned char>(value[i])) != 0 : value[i] == want)
                << value;
        }
        // Searched from the last matched entry onward, so the debug records must come after the
        // closing records, and only at debug level 1.
        EXPECT_EQ(logText.find("Deleting queue.", pos) != std::string::npos, c.debugLevel != 0);
        EXPECT_EQ(logText.find("Releasing stats.", pos) != std::string::npos, c.debugLevel != 0);
    }
}

// A tag too big for a field is left out with the warning every value too
// big for a field gets; the other tags and every event arrive.
TEST_F(ImporterCliTest, ATagTooBigForAFieldIsLeftOutAndTheRestArrives)
{
    IngestServer server;
    Write("bigtag/app.log", "first line\nsecond line\nthird line\n");
    const std::string logdir = P("log-bigtag");
    std::vector<std::string> args = testsupport::LoopbackRunArgs(P("bigtag"), server.Port(), logdir);
    // The bigtag value is 70000 bytes, which is the size the expected warning reports; env is a
    // small tag that must still arrive.
    args.insert(args.end(), {"--tags", "{\"bigtag\":\"" + std::string(70000, 'x') + "\",\"env\":\"prod\"}"});
    Program run(Base(args));
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.ExitCode(), 0) << run.Output();
    // All three lines must be sent even though one tag is dropped.
    EXPECT_EQ(Count(run.Output(), "Total number of sent log messages: 3"), 1u) << run.Output();
    const auto events = testsupport::EventFields(server.Events());
    std::vector<std::string> texts;
    for (const auto& fields : events) {
        texts.push_back(fields.at("text"));
        EXPECT_EQ(fields.count("bigtag"), 0u);
        EXPECT_EQ(fields.count("env") ? fields.at("env") : "<missing>", "prod");
    }
    // The events must keep the order of the lines in the file.
    EXPECT_EQ(texts, (std::vector<std::string>{"first line", "second line", "third line"}));
    // Required at least once rather than exactly once, so a warning repeated per event still
    // passes.
    EXPECT_GE(Count(ReadLogFolder(logdir), "Field 'bigtag' value size is too big: 70000 bytes. Ignoring the field."),
              1u);
}

// Each case gets its own scripted server; the run must end with the given exit code, the given
// last console lines and a matching record in its log.
TEST_F(ImporterCliTest, ServerVerdictsAtTheEndOfTheRun)
{
    struct Case
    {
        const char* name;
        // Script for IngestServer: which requests to match and how to answer them.
        const char* script;
        int exit;
        std::vector<std::string> tail; // the last console lines after the run time
        const char* logText;
    };
    // The 404 case expects exit 2 with both events of the "b" source undelivered; the
    // deprecated-API case expects exit 0 with only a warning line.
    const Case cases[] = {
        {"404 from the ingestion API",
         R"({"actions":[{"match":"ingest","action":"reply","status":404,"body":"gone","repeat":-1}]})", 2,
         {"ERROR: Importer version is not supported by the specified server. Please move to a version of the "
          "importer the server supports.",
          "Error: 2 events were not delivered (reasons in the log file).",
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
        // The folder is named after the expected exit code, so two cases with the same exit code
        // would share a log folder.
        const std::string logdir = P(std::string("verdict-") + std::to_string(c.exit));
        // The fixture's "b" source, which the other tests show yields two log messages.
        Program run(Base({"--source", P("b"), "--server", "127.0.0.1", "--port", std::to_string(server.Port()),
                          "--no_ssl", "--logdir", logdir}));
        ASSERT_TRUE(run.Wait(30000));
        EXPECT_EQ(run.ExitCode(), c.exit) << run.Output();
        const std::vector<std::string> lines = SplitLines(run.Output());
        ASSERT_GE(lines.size(), c.tail.size() + 1);
        EXPECT_EQ(std::vector<std::string>(lines.end() - c.tail.size(), lines.end()), c.tail) << run.Output();
        // The line just before the tail must be the run time, so nothing else may come between
        // them.
        EXPECT_EQ(lines[lines.size() - c.tail.size() - 1].rfind("Total run time: ", 0), 0u) << run.Output();
        EXPECT_NE(ReadLogFolder(logdir).find(c.logText), std::string::npos);
    }
}

// Without --no_ssl and against a port nobody listens on, the run never connects; this test
// requires that it never reads a file and never shows the password anywhere.
TEST_F(ImporterCliTest, InterruptBeforeTheServerIsReachedReadsNoFileAndHidesThePassword)
{
    // SSL and login against a closed port: the run keeps trying until SIGINT.
    const std::string password = "pw-in-argv-42";
    Program run(Base({"--source", P("b"), "--server", "127.0.0.1", "--port", std::to_string(_closedPort.Port()),
                      "--username", "u", "--password", password, "--logdir", P("log")}));
    // Waiting for the connect line makes sure argument handling is over before the argument vector
    // is read.
    ASSERT_TRUE(run.WaitForOutput("Connecting to server 127.0.0.1:")) << run.Output();

    // The password is gone from the process's argument vector.
    std::ifstream cmdline("/proc/" + std::to_string(run.Pid()) + "/cmdline", std::ios::binary);
    // /proc/<pid>/cmdline holds the arguments separated by NUL bytes; the option name must still
    // be there and its value must not.
    const std::string arguments((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_NE(arguments.find("--password"), std::string::npos);
    EXPECT_EQ(arguments.find(password), std::string::npos);

    // Interrupted while it waits to try again.
    ASSERT_TRUE(run.WaitForOutput("Postpone connection by ")) << run.Output();
    run.Signal(SIGINT);
    ASSERT_TRUE(run.Wait(15000));
    // The interrupted run must exit with code 3.
    EXPECT_EQ(run.ExitCode(), 3);
    const std::string& out = run.Output();
    EXPECT_EQ(out.find("Extracting log entries"), std::string::npos);
    const std::vector<std::string> lines = SplitLines(out);
    // The last four lines are both totals at zero, the run time and the nothing-imported warning.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 4], "Total number of extracted log messages: 0");
    EXPECT_EQ(lines[lines.size() - 3], "Total number of sent log messages: 0");
    EXPECT_EQ(lines[lines.size() - 2].rfind("Total run time: ", 0), 0u);
    EXPECT_EQ(lines.back(), "Warning: Nothing was imported.");
    EXPECT_EQ(out.find(password), std::string::npos);
    const std::string logText = ReadLogFolder(P("log"));
    EXPECT_EQ(logText.find(password), std::string::npos);
    // No file was read: the collector never started.
    EXPECT_NE(logText.find("Stopping SupportBundleImporter."), std::string::npos);
    EXPECT_EQ(logText.find("Starting collector."), std::string::npos);
    EXPECT_EQ(logText.find("Collector started."), std::string::npos);
}

// Three login variants against a TLS server, with answers fed through standard input; the login
// bodies must match exactly and no secret may reach the console or the log.
TEST_F(ImporterCliTest, PromptsReadFromStandardInputAndSecretsStayHidden)
{
    // Holds the shared certificate-pin lock for the whole test, and the pin is removed before the
    // cases and after each run, so no run starts with a pin left by another.
    testsupport::FileLock pins(testsupport::kCertificatePinLock);
    TestCerts certs;
    IngestServer::Options serverOptions = TlsServer(certs.LeafA(), {{"alice", "s3"}, {"bob", "right-pw-77"}});
    // A fixed API key is known in advance, so it can be searched for below.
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
    // Case one expects the single quotes around the password to be stripped in the login body.
    // Case two expects a failed login and then a re-prompt answered from the third input line.
    // Case three expects the double quotes around both values to be stripped with no input at all.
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
        // Fed to the program's standard input; the empty string in case three means nothing is
        // typed.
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
        // Every login request is compared in order, so an extra or missing attempt fails.
        EXPECT_EQ(bodies, c.loginBodies);

        // No password, session id or API key in the console or the log.
        std::vector<std::string> secrets = c.secrets;
        // The secrets are the case's own list, the API key and every session id the server saw on
        // ingest requests.
        secrets.push_back(serverOptions.apiKey);
        for (const auto& request : server.Requests("ingest"))
            if (!request.Header("X-tw-session-id").empty())
                secrets.push_back(request.Header("X-tw-session-id"));
        // In case one, whose own list is empty, this needs at least one session id to have been
        // collected.
        ASSERT_GT(secrets.size(), 1u);
        const std::string logText = ReadLogFolder(logdir);
        // Proves the log holds a connected run, so the absence checks below are not passed by an
        // empty log.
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
    // Every ingest request is left unanswered, so the first batch stays in flight.
    serverOptions.script = R"({"actions":[{"match":"ingest","action":"hang","repeat":-1}]})";
    IngestServer server(serverOptions);
    const std::string logdir = P("hold-log");
    Program run(Base({"--source", P("b"), "--server", "127.0.0.1", "--port", std::to_string(server.Port()),
                      "--no_ssl", "--logdir", logdir}));
    // Waits until the server has a batch and the log reports the count of checked files, that is,
    // every file has been read.
    const bool held = testsupport::WaitUntil(
        [&] {
            return !server.Requests("ingest").empty() &&
                   ReadLogFolder(logdir).find("Total number of checked files: ") != std::string::npos;
        });
    // SIGINT reaches only the main thread: every other thread blocks it.
    std::map<std::string, bool> sigintBlocked; // thread id -> blocked
    if (held) {
        // Each entry under /proc/<pid>/task is one thread; the SigBlk line of its status is the
        // blocked-signal mask in hex, and bit SIGINT-1 is SIGINT.
        const fs::path tasks = fs::path("/proc") / std::to_string(run.Pid()) / "task";
        for (const auto& task : fs::directory_iterator(tasks)) {
            std::ifstream status((task.path() / "status").string());
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("SigBlk:", 0) == 0)
                    sigintBlocked[task.path().filename().string()] =
                        (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))) != 0;
        }
        // The signal is sent only after the masks are read, while every thread still exists.
        run.Signal(SIGINT);
    }
    // Asserted after the signal block, so a failed wait stops here with the output shown.
    ASSERT_TRUE(held) << run.Output();
    ASSERT_TRUE(run.Wait(30000)) << run.Output();
    ASSERT_GE(sigintBlocked.size(), 2u); // main and the transport thread (the collector has ended)
    for (const auto& thread : sigintBlocked)
        EXPECT_EQ(thread.second, thread.first != std::to_string(run.Pid())) << "thread " << thread.first;
    EXPECT_EQ(run.ExitCode(), 3) << run.Output();
    const std::vector<std::string> lines = SplitLines(run.Output());
    ASSERT_GE(lines.size(), 4u);
    // Two messages were read but none were acknowledged, so the sent total stays at zero.
    EXPECT_EQ(lines[lines.size() - 4], "Total number of extracted log messages: 2") << run.Output();
    EXPECT_EQ(lines[lines.size() - 3], "Total number of sent log messages: 0");
    EXPECT_EQ(lines[lines.size() - 2].rfind("Total run time: ", 0), 0u);
    // The batch the server held was never acknowledged.
    EXPECT_EQ(lines.back(), "Error: 2 events were not delivered (reasons in the log file).");
    EXPECT_EQ(run.Errors(), "");
}

// Ctrl-C while the transport thread waits at the password re-prompt: the
// stop does not wait for a line that never comes.
TEST_F(ImporterCliTest, InterruptAtThePasswordRePromptEndsTheRun)
{
    // The certificate-pin lock is held and the pin removed before the run, as in the prompt test
    // above.
    testsupport::FileLock pins(testsupport::kCertificatePinLock);
    TestCerts certs;
    testsupport::RemoveLocalServerPin();
    IngestServer server(TlsServer(certs.LeafA(), {{"bob", "right-pw-77"}}));
    Program::Options options = Base({"--source", P("b"), "--server", "127.0.0.1", "--port",
                                     std::to_string(server.Port()), "--ssl_ca_path", certs.CaA().cert,
                                     "--username", "bob", "--logdir", P("log")});
    options.input = "wrong-pw-1\n";
    // Standard input stays open after the wrong password, so the re-prompt read blocks instead of
    // seeing end of input.
    options.keepInputOpen = true; // the second answer never comes
    Program run(options);
    const bool prompted = run.WaitForOutput("Re-enter password for the connection:");
    // Signalled only if the re-prompt appeared; the asserts come after the pin removal so that
    // cleanup happens even when one fails.
    if (prompted)
        run.Signal(SIGINT);
    const bool ended = run.Wait(15000);
    testsupport::RemoveLocalServerPin();
    ASSERT_TRUE(prompted) << run.Output();
    ASSERT_TRUE(ended) << run.Output();
    EXPECT_EQ(run.ExitCode(), 3) << run.Output();
    EXPECT_NE(run.Output().find("Total number of sent log messages: 0"), std::string::npos) << run.Output();
    // The wrong password must not be echoed or logged even though the run was cut short.
    EXPECT_EQ(run.Output().find("wrong-pw-1"), std::string::npos);
}

TEST_F(ImporterCliTest, CertificatePromptAnsweredFromStandardInput)
{
    testsupport::FileLock pins(testsupport::kCertificatePinLock);
    TestCerts certs;
    // The self-signed certificate is not covered by any --ssl_ca_path, so the run has to ask
    // whether to accept it.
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
        // Standard input closes after the given answers, so a prompt beyond them sees end of input
        // instead of blocking.
        options.keepInputOpen = false;
        Program run(options);
        ASSERT_TRUE(run.Wait(30000));
        testsupport::RemoveLocalServerPin();
        const std::string& out = run.Output();
        EXPECT_EQ(run.ExitCode(), c.exit) << out;
        EXPECT_NE(out.find("\nWarning: Received self signed certificate."), std::string::npos) << out;
        EXPECT_NE(out.find("The following certificate was received:\n\n"), std::string::npos);
        // The fingerprint is computed by TestCerts from the same certificate, so the printed one
        // must match it exactly.
        EXPECT_NE(out.find("SHA-256 Fingerprint: " + TestCerts::Fingerprint(certs.SelfSigned().cert, "sha256")),
                  std::string::npos);
        EXPECT_NE(out.find("Accept the certificate ? [Y/N]:"), std::string::npos);
        // The terminate prompt must appear only when the certificate is refused.
        EXPECT_EQ(out.find("Terminate program ? [Y/N]:") != std::string::npos, !c.totals);
        EXPECT_EQ(out.find("Total number of sent log messages: 2") != std::string::npos, c.totals) << out;
    }
}

// Drives prompts through a pseudo-terminal and reads the echo flag from the master side, where
// tcgetattr reports the settings the program set on its end.
TEST_F(ImporterCliTest, HiddenPromptsOnATerminalDoNotEcho)
{
    // Prompts on a pseudo-terminal: what is typed never shows, echo comes back.
    {
        // No username or password is given, so both are prompted; the closed port keeps the run
        // waiting afterwards.
        Program::Options options = Base({"--source", P("b"), "--server", "127.0.0.1", "--port",
                                         std::to_string(_closedPort.Port()), "--logdir", P("log"), "--honor_timestamp"});
        options.pty = true;
        Program run(options);
        ASSERT_TRUE(run.WaitForOutput("Enter username for the connection:")) << run.Output();
        // Typing before echo is off would make the terminal itself echo the text, so the input
        // waits for the flag.
        ASSERT_TRUE(WaitForEchoOff(run.Master()));
        run.WriteInput("tty-user\r");
        ASSERT_TRUE(run.WaitForOutput("Enter password for the connection:")) << run.Output();
        ASSERT_TRUE(WaitForEchoOff(run.Master()));
        run.WriteInput("tty-secret\r");
        // Once the connect line is out, both hidden reads are over and echo must be back on.
        ASSERT_TRUE(run.WaitForOutput("Connecting to server")) << run.Output();
        struct termios settings;
        ASSERT_EQ(tcgetattr(run.Master(), &settings), 0);
        EXPECT_TRUE(settings.c_lflag & ECHO);
        run.Signal(SIGINT);
        ASSERT_TRUE(run.Wait(15000));
        // Interrupted while it connects, the run must exit with code 3, as in the other interrupt
        // tests.
        EXPECT_EQ(run.ExitCode(), 3);
        EXPECT_EQ(run.Output().find("tty-user"), std::string::npos) << run.Output();
        EXPECT_EQ(run.Output().find("tty-secret"), std::string::npos) << run.Output();
    }
    // SIGINT at the password prompt ends the program and gives the echo back.
    {
        // No --port is given and the username is, so only the password is prompted.
        Program::Options options = Base({"--source", P("b"), "--server", "127.0.0.1", "--logdir", P("log"),
                                         "--username", "u"});
        options.pty = true;
        Program run(options);
        ASSERT_TRUE(run.WaitForOutput("Enter password for the connection:")) << run.Output();
        // The result is not asserted here; the ECHO check just below fails if echo never went off.
        WaitForEchoOff(run.Master());
        struct termios settings;
        ASSERT_EQ(tcgetattr(run.Master(), &settings), 0);
        EXPECT_FALSE(settings.c_lflag & ECHO);
        run.Signal(SIGINT);
        ASSERT_TRUE(run.Wait(10000));
        // Interrupted at the prompt itself, the run must exit with 128 + SIGINT, which is 130, and
        // not with 3.
        EXPECT_EQ(run.ExitCode(), 128 + SIGINT);
        ASSERT_EQ(tcgetattr(run.Master(), &settings), 0);
        // Echo must be restored even though the prompt was never answered.
        EXPECT_TRUE(settings.c_lflag & ECHO);
    }
}

TEST_F(ImporterCliTest, UnreachableServerEndsAfterTheBackOff)
{
    // Nothing in the options shortens the back-off: 45 to 86 seconds.
    Program run(Base({"--source", P("b"), "--server", "127.0.0.1", "--port", std::to_string(_closedPort.Port()),
                      "--no_ssl", "--logdir", P("log")}));
    // The 120-second bound leaves room above the 86-second upper end of the back-off.
    ASSERT_TRUE(run.Wait(120000)) << run.Output();
    EXPECT_EQ(run.ExitCode(), 2);
    const std::string& out = run.Output();
    // Eight failed attempts with a postponed wait between each pair give seven postpones, with
    // none after the last failure.
    EXPECT_EQ(Count(out, "Failed to connect."), 8u) << out;
    EXPECT_EQ(Count(out, "Postpone connection by "), 7u) << out;
    EXPECT_EQ(out.find("Extracting log entries"), std::string::npos);
    const std::vector<std::string> lines = SplitLines(out);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[lines.size() - 5], "Total number of extracted log messages: 0");
    EXPECT_EQ(lines[lines.size() - 4], "Total number of sent log messages: 0");
    // The "00:0" prefix requires the run time to stay under ten minutes.
    EXPECT_EQ(lines[lines.size() - 3].rfind("Total run time: 00:0", 0), 0u);
    EXPECT_EQ(lines[lines.size() - 2], "Warning: Nothing was imported.");
    // The last two lines are the nothing-imported warning and then the reconnect error.
    EXPECT_EQ(lines.back(), "Error: Could not reconnect to server.");
    const std::string logText = ReadLogFolder(P("log"));
    // At least one record in the log must be marked "<error> ".
    EXPECT_NE(logText.find("<error> "), std::string::npos);
    // No file was read: the collector never started.
    EXPECT_EQ(logText.find("Starting collector."), std::string::npos);
    EXPECT_EQ(logText.find("Collector started."), std::string::npos);
}
} // namespace
} // namespace ImporterCliTestFile
