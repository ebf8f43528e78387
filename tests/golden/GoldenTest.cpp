// Plays every folder of tests/golden that holds an "options.txt": runs the
// built importer with those options against the local ingestion server and
// compares the events the server received (the union over all batches,
// ordered by id) with the case's expected.jsonl.
//
// A case folder holds:
//   options.txt           command-line arguments, one per line ("#" comments)
//   expected.jsonl        the events the server must receive, one per line
//   setup.sh              optional; run with bash in the case's work folder to
//                         make bundle files that git cannot hold as such
//                         (TW_SOURCE_DIR names the source tree)
//   expected_console.txt  optional; the exact console lines
//   exit_code             optional; the expected exit code (default 0)
//   tz                    optional; the TZ the importer runs with (default
//                         UTC), for times read without a zone
//   server.txt            optional; how the server runs, one word a line:
//                         "tls" (a certificate of a run-time test CA; ${CA}
//                         is that CA's file) and "user NAME:PASSWORD"
//   anything else         the bundle, the manifest, ...
// The case folder is copied to a fresh work folder first. In every file,
// ${WORK} stands for that folder and ${PORT} for the server's port. In
// expected.jsonl, "timestamp":"${RUN_TIME}" stands for a time taken during
// the run (an event without a parsed time). In expected_console.txt a line
// ending in ${ANY} matches any line that begins with what comes before it.

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/FileLock.h"
#include "tests/support/IngestServer.h"
#include "tests/support/TestCerts.h"
#include "tests/support/TempFolder.h"

extern char** environ;

namespace GoldenTestFile
{

using testsupport::ReadFile;
using testsupport::SplitLines;
using testsupport::TempFolder;

namespace
{
namespace fs = boost::filesystem;

const char* const kRunTime = "\"${RUN_TIME}\"";
const char* const kAny = "${ANY}";

std::string CasesFolder()
{
    return std::string(TW_SOURCE_DIR) + "/tests/golden";
}

// The case folders of a folder, sorted; error tells why the folder could not
// be listed (empty when it could).
std::vector<std::string> ListCases(const std::string& folder, std::string& error)
{
    std::vector<std::string> cases;
    boost::system::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (fs::is_regular_file(it->path() / "options.txt"))
            cases.push_back(it->path().filename().string());
    }
    if (ec)
        error = folder + ": " + ec.message();
    std::sort(cases.begin(), cases.end());
    return cases;
}

std::vector<std::string> ListCases()
{
    std::string error;
    return ListCases(CasesFolder(), error);
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

void CopyTree(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to);
    for (fs::directory_iterator it(from), end; it != end; ++it) {
        const fs::path target = to / it->path().filename();
        if (fs::is_directory(it->path()))
            CopyTree(it->path(), target);
        else
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
    }
}

struct RunResult
{
    int exitCode = -1;
    bool timedOut = false;
    std::string console;
};

// Runs a program with standard input from /dev/null and both output streams
// into files, the variables of env set on top of ours; killed after the timeout.
RunResult RunProgram(const std::vector<std::string>& args, const fs::path& folder, int timeoutSec,
                     const std::map<std::string, std::string>& env = {})
{
    const std::string outFile = (folder / "console.out").string();
    const std::string errFile = (folder / "console.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) {
        const std::string variable(*e);
        if (!env.count(variable.substr(0, variable.find('='))))
            variables.push_back(variable);
    }
    for (const auto& kv : env)
        variables.push_back(kv.first + "=" + kv.second);
    std::vector<char*> envp;
    for (std::string& v : variables)
        envp.push_back(&v[0]);
    envp.push_back(nullptr);

    RunResult result;
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + args[0]);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    int status = 0;
    while (true) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!result.timedOut && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    result.console = ReadFile(outFile);
    return result;
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The id of an event line: the number after {"id":.
long long EventId(const std::string& line)
{
    const std::string lead = "{\"id\":";
    if (line.compare(0, lead.size(), lead) != 0)
        return -1;
    return std::atoll(line.c_str() + lead.size());
}

// An event's trailing "timestamp" inside [from, to] is replaced by the mask.
std::string MaskRunTime(const std::string& line, int64_t from, int64_t to)
{
    const std::string key = "\"timestamp\":";
    size_t pos = line.rfind(key);
    if (pos == std::string::npos)
        return line;
    size_t begin = pos + key.size();
    size_t end = line.find('}', begin);
    if (end == std::string::npos)
        return line;
    const std::string digits = line.substr(begin, end - begin);
    if (digits.empty() || digits.find_first_not_of("-0123456789") != std::string::npos)
        return line;
    const long long value = std::atoll(digits.c_str());
    if (value < from || value > to)
        return line;
    return line.substr(0, begin) + kRunTime + line.substr(end);
}

class GoldenTest : public ::testing::TestWithParam<std::string>
{
};

TEST_P(GoldenTest, ServerReceivesExpectedEvents)
{
    const fs::path caseFolder = fs::path(CasesFolder()) / GetParam();
    TempFolder temp("tw-golden");
    const fs::path work = temp.Path() / "work";
    CopyTree(caseFolder, work);

    if (fs::exists(work / "setup.sh")) {
        RunResult setup = RunProgram({"/bin/bash", "-c", "cd \"$0\" && bash ./setup.sh", work.string()},
                                     temp.Path(), 120, {{"TW_SOURCE_DIR", TW_SOURCE_DIR}});
        ASSERT_EQ(setup.exitCode, 0) << "setup.sh failed: " << ReadFile(temp.Path() / "console.err");
    }

    IngestServer::Options serverOptions;
    std::unique_ptr<TestCerts> certs;
    std::unique_ptr<testsupport::FileLock> pins;
    if (fs::exists(caseFolder / "server.txt")) {
        for (const std::string& line : SplitLines(ReadFile(caseFolder / "server.txt"))) {
            if (line == "tls") {
                // The certificates first: the lock is held as briefly as it can be.
                certs.reset(new TestCerts);
                pins.reset(new testsupport::FileLock(testsupport::kCertificatePinLock));
                serverOptions.tls = true;
                serverOptions.certFile = certs->LeafA().cert;
                serverOptions.keyFile = certs->LeafA().key;
            } else if (line.compare(0, 5, "user ") == 0) {
                const std::string user = line.substr(5);
                const size_t colon = user.find(':');
                ASSERT_NE(colon, std::string::npos) << line;
                serverOptions.users.emplace_back(user.substr(0, colon), user.substr(colon + 1));
                serverOptions.auth = "required";
            } else {
                ASSERT_TRUE(line.empty() || line[0] == '#') << "unknown server.txt line: " << line;
            }
        }
    }
    IngestServer server(serverOptions);
    const std::string port = std::to_string(server.Port());
    auto substitute = [&](std::string text) {
        ReplaceAll(text, "${WORK}", work.string());
        ReplaceAll(text, "${PORT}", port);
        if (certs)
            ReplaceAll(text, "${CA}", certs->CaA().cert);
        return text;
    };

    std::vector<std::string> args{std::string(TW_BINARY_DIR) + "/tidewarden-importer"};
    ASSERT_TRUE(fs::exists(args[0])) << args[0];
    for (const std::string& line : SplitLines(ReadFile(caseFolder / "options.txt"))) {
        if (line.empty() || line[0] == '#')
            continue;
        args.push_back(substitute(line));
    }

    int expectedExit = 0;
    if (fs::exists(caseFolder / "exit_code"))
        expectedExit = std::atoi(ReadFile(caseFolder / "exit_code").c_str());

    // Timestamps without a zone are read as local times.
    std::string tz = "UTC";
    if (fs::exists(caseFolder / "tz"))
        tz = SplitLines(ReadFile(caseFolder / "tz")).at(0);
    setenv("TZ", tz.c_str(), 1);
    // No FIPS provider to be found, whatever the machine has.
    const fs::path noModules = temp.Path() / "no-modules";
    fs::create_directories(noModules);
    const fs::path noConfig = temp.Path() / "empty.cnf";
    testsupport::WriteFile(noConfig, "# no providers\n");
    const std::map<std::string, std::string> env = {{"OPENSSL_MODULES", noModules.string()},
                                                    {"OPENSSL_CONF", noConfig.string()}};
    // A TLS run pins the server's certificate in the home folder: none is
    // taken from an earlier run, and none is left behind.
    if (pins)
        testsupport::RemoveLocalServerPin();
    const int64_t startMs = NowMs();
    // The bound is a safety net for a busy machine, not the run's expected time.
    RunResult run = RunProgram(args, temp.Path(), 240, env);
    const int64_t endMs = NowMs();
    if (pins)
        testsupport::RemoveLocalServerPin();
    ASSERT_FALSE(run.timedOut) << "the importer did not end within 240 s; console:\n" << run.console;
    EXPECT_EQ(run.exitCode, expectedExit) << run.console;
    EXPECT_EQ(ReadFile(temp.Path() / "console.err"), "");

    if (fs::exists(caseFolder / "expected_console.txt")) {
        std::vector<std::string> expected =
            SplitLines(substitute(ReadFile(caseFolder / "expected_console.txt")));
        std::vector<std::string> actual = SplitLines(run.console);
        for (size_t i = 0; i < expected.size(); ++i) {
            std::string& e = expected[i];
            const size_t any = e.find(kAny);
            if (any != std::string::npos && any + std::string(kAny).size() == e.size() && i < actual.size() &&
                actual[i].compare(0, any, e, 0, any) == 0)
                e = actual[i];
        }
        EXPECT_EQ(actual, expected) << "console:\n" << run.console;
    }

    std::vector<std::string> expectedEvents;
    for (const std::string& line : SplitLines(substitute(ReadFile(caseFolder / "expected.jsonl")))) {
        if (!line.empty())
            expectedEvents.push_back(line);
    }
    std::vector<std::string> received = server.Events();
    std::stable_sort(received.begin(), received.end(),
                     [](const std::string& a, const std::string& b) { return EventId(a) < EventId(b); });
    for (std::string& line : received)
        line = MaskRunTime(line, startMs, endMs);
    EXPECT_EQ(received, expectedEvents);

    // Every request is a clean login or ingestion; the server checks the
    // session and signature of each signed one.
    const bool login = !serverOptions.users.empty();
    const bool honorTimestamp = std::find(args.begin(), args.end(), "--honor_timestamp") != args.end();
    for (const IngestServer::Request& request : server.Requests()) {
        EXPECT_TRUE(request.kind == "ingest" || (login && request.kind == "login")) << request.line;
        EXPECT_EQ(request.status, 200) << request.line;
        EXPECT_TRUE(request.problems.empty()) << request.line;
        if (request.kind == "ingest" && honorTimestamp) {
            EXPECT_EQ(request.body.compare(0, 41, "{\"timestampValidation\":false,\"messages\":["), 0)
                << request.body;
        }
    }
    if (login) {
        EXPECT_EQ(server.Requests("login").size(), 1u);
        for (const IngestServer::Request& request : server.Requests("ingest"))
            EXPECT_FALSE(request.Header("X-tw-session-id").empty()) << request.line;
    }
}

std::string CaseName(const ::testing::TestParamInfo<std::string>& info)
{
    std::string name = info.param;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    }
    return name;
}

// A runner that finds no case, or cannot list its folder, must not pass.
TEST(GoldenCases, FolderListsCases)
{
    std::string error;
    const std::vector<std::string> cases = ListCases(CasesFolder(), error);
    EXPECT_EQ(error, "");
    EXPECT_FALSE(cases.empty()) << "no case folder with an options.txt in " << CasesFolder();

    // The listing itself tells a missing folder from an empty one.
    TempFolder temp("tw-golden-list");
    fs::create_directories(temp.Path() / "empty");
    error.clear();
    EXPECT_TRUE(ListCases((temp.Path() / "empty").string(), error).empty());
    EXPECT_EQ(error, "");
    EXPECT_TRUE(ListCases((temp.Path() / "missing").string(), error).empty());
    EXPECT_NE(error, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenTest, ::testing::ValuesIn(ListCases()), CaseName);

} // namespace
} // namespace GoldenTestFile
