// Black-box tests of the built tidewarden-importer on input that used to be
// lost or garbled without a word: manifest mistakes, several paths to one
// file, the spelling of --source, refused certificates, dropped events.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ClosedPort.h"
#include "tests/support/FileLock.h"
#include "tests/support/ImporterCliFixture.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/LogFolder.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCerts.h"

namespace ImporterCliInputTestFile
{

using testsupport::CountOf;
using testsupport::ExpectEndsUntrusted;
using testsupport::ReadLogFolder;
using testsupport::SplitLines;
using Program = testsupport::ImporterProgram;

namespace fs = boost::filesystem;

namespace
{
using Fields = std::map<std::string, std::string>;

class ImporterCliInputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(testsupport::kImporterBinary)) << testsupport::kImporterBinary;
        Program::PrepareNoFips(_t.string());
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
        return Program::NoFipsOptions(_t.string(), std::move(args));
    }

    // A plain-HTTP run against the server with its own log folder.
    Program::Options Run(const std::string& source, const IngestServer& server, const std::string& logdir,
                         std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args = testsupport::LoopbackRunArgs(source, server.Port(), P(logdir));
        args.insert(args.end(), extra.begin(), extra.end());
        return Base(args);
    }

    // The "filepath" values of the stored events, sorted.
    static std::vector<std::string> FilePaths(const IngestServer& server)
    {
        std::vector<std::string> paths;
        for (const Fields& event : testsupport::EventFields(server.Events()))
            paths.push_back(event.count("filepath") ? event.at("filepath") : "<none>");
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    testsupport::TempFolder _folder{"cli-input"};
    const fs::path _t = _folder.Path();
};

// A manifest mistake is shown on the console with its section; a broken
// filter disables its section, everything else is still imported.
TEST_F(ImporterCliInputTest, ManifestMistakesAreShownWithTheirSection)
{
    // Three hundred opening brackets around "a == 1" and three hundred closing ones: deeper than
    // the 256 levels the expected black-list message names.
    const std::string deep = std::string(300, '(') + "a == 1" + std::string(300, ')');
    // Every bundle has these files; each manifest below adds the section(s) of one mistake.
    const std::string good = "[filelog|good]\ndirectory=\ninclude=g.log\n";
    // One mistake per case: the manifest that holds it, the console line it must print, and the
    // sorted files whose event reaches the server.
    struct Case
    {
        const char* name;
        std::string manifest;
        std::string consoleLine;
        std::vector<std::string> imported; // the files whose line reaches the server
    };
    const Case cases[] = {
        {"white list with a syntax error",
         "[filelog|w]\ndirectory=\ninclude=w.log\nwhitelist=level == \"INFO\" and\n" + good,
         "Error: Invalid 'whitelist' value in section [filelog|w]. primary expression expected. "
         "Section [filelog|w] will be skipped.",
         {"g.log"}},
        {"black list nested 300 deep",
         "[filelog|b]\ndirectory=\ninclude=w.log\nblacklist=" + deep + "\n" + good,
         "Error: Invalid 'blacklist' value in section [filelog|b]. Expression is too deeply nested (more than 256 "
         "levels). Section [filelog|b] will be skipped.",
         {"g.log"}},
        {"unknown key in a filelog section",
         "[filelog|t]\ndirectory=\ninclude=w.log\nparsr=auto\n" + good,
         "Warning: Unknown key \"parsr\" in section [filelog|t] is ignored.",
         {"g.log", "w.log"}},
        {"unknown key in the server section",
         "[server]\nhonour_timestamp=yes\n" + good,
         "Warning: Unknown key \"honour_timestamp\" in section [server] is ignored.",
         {"g.log"}},
        {"unknown key in a parser section",
         "[parser|p]\nbase_parser=kvp\nfields=*\nfeilds=a\n[filelog|k]\ndirectory=\ninclude=w.log\nparser=p\n" + good,
         "Warning: The following options in the [parser|p] section are invalid or not applicable: 'feilds'.",
         {"g.log", "w.log"}},
        {"section header without its bracket",
         "[filelog|a\ndirectory=\ninclude=w.log\n" + good,
         "Warning: Section header \"[filelog|a\" on line 1 of the manifest is ignored with its keys: the closing ']' "
         "is missing.",
         {"g.log"}},
        {"section header of an unknown kind",
         good + "[filelgo|x]\ndirectory=\ninclude=w.log\n",
         "Warning: Section header \"[filelgo|x]\" on line 4 of the manifest is ignored with its keys: Unknown "
         "section 'filelgo'.",
         {"g.log"}},
        {"parser definition that fails",
         "[parser|p]\nbase_parser=kvp\n[filelog|k]\ndirectory=\ninclude=w.log\nparser=p\n" + good,
         "Warning: Parser definition [parser|p] cannot be used: Missing required configuration option 'fields'. "
         "Sections that name it run without a parser.",
         {"g.log", "w.log"}},
    };
    // A single server serves all cases, so its events pile up; each case reads only the events
    // stored after its own `before`.
    IngestServer server;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Folder, bundle and log folder share the same index. `index++` runs only in the log name
        // below, after the bundle name took the old value, so bundle-0 pairs with log-0.
        const std::string bundle = "bundle-" + std::to_string(index);
        // Both files are written into every bundle, so a section that is skipped shows up as a
        // missing w.log event.
        Write(bundle + "/g.log", "good line\n");
        Write(bundle + "/w.log", "level=INFO a=1 other line\n");
        Write(bundle + "/importer.ini", c.manifest);
        const size_t before = server.Events().size();
        Program run(Run(P(bundle), server, "log-" + std::to_string(index++)));
        // A run that does not end within the wait fails the case at once, with the console text
        // attached.
        ASSERT_TRUE(run.Wait(60000)) << run.Output();
        EXPECT_EQ(run.ExitCode(), 0) << run.Output();
        const std::vector<std::string> lines = SplitLines(run.Output());
        // The mistake must be printed exactly once: neither lost nor repeated.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), c.consoleLine), 1) << run.Output();
        std::vector<std::string> imported;
        const std::vector<Fields> events = testsupport::EventFields(server.Events());
        for (size_t i = before; i < events.size(); ++i)
            imported.push_back(events[i].count("filepath") ? events[i].at("filepath") : "<none>");
        std::sort(imported.begin(), imported.end());
        EXPECT_EQ(imported, c.imported);
    }
}

// A second path to a file of the bundle (a symbolic or a hard link) does not
// read the file again; the log names the path read: the file's own path
// before a symbolic link, the first of two names.
TEST_F(ImporterCliInputTest, LinkedFileArrivesOnce)
{
    // `makeLink` has the shape of symlink and link, which return 0 on success.
    struct Case
    {
        const char* name;
        std::function<int(const std::string& target, const std::string& link)> makeLink;
        const char* passedOver; // the log record
    };
    // The two cases expect opposite names in the skip record. With a symbolic link the file's own
    // path is read and the link is skipped. With a hard link the name met first,
    // "a-second-path.log", is read and "logs/app.log" is skipped.
    const Case cases[] = {
        {"symbolic link", [](const std::string& target, const std::string& link) {
             return symlink(target.c_str(), link.c_str());
         },
         "Skipping file \"a-second-path.log\": the same file was already read as \"logs/app.log\"."},
        {"hard link", [](const std::string& target, const std::string& link) {
             // Inside this lambda the parameter `link` hides the POSIX function, so the call must
             // be qualified as `::link`.
             return ::link(target.c_str(), link.c_str());
         },
         "Skipping file \"logs/app.log\": the same file was already read as \"a-second-path.log\"."},
    };
    IngestServer server;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bundle = "linked-" + std::to_string(index);
        // `target` is the absolute path that `Write` returns, so a symbolic link made from it
        // resolves wherever it lies.
        const std::string target = Write(bundle + "/logs/app.log", "only once\n");
        Write(bundle + "/other.log", "other line\n");
        // The second path is made inside the bundle, so the walk meets both names of app.log.
        ASSERT_EQ(c.makeLink(target, P(bundle + "/a-second-path.log")), 0);
        const size_t before = server.Events().size();
        const std::string logdir = "link-log-" + std::to_string(index++);
        Program run(Run(P(bundle), server, logdir));
        ASSERT_TRUE(run.Wait(60000)) << run.Output();
        EXPECT_EQ(run.ExitCode(), 0) << run.Output();
        std::vector<std::string> texts;
        const std::vector<Fields> events = testsupport::EventFields(server.Events());
        for (size_t i = before; i < events.size(); ++i)
            texts.push_back(events[i].at("text"));
        std::sort(texts.begin(), texts.end());
        // If app.log were read through both paths, "only once" would appear twice here.
        EXPECT_EQ(texts, (std::vector<std::string>{"only once", "other line"}));
        // The bundle holds three names but only two files, so two processed files are expected.
        EXPECT_NE(run.Output().find("Total number of processed files: 2\n"), std::string::npos) << run.Output();
        const std::string log = ReadLogFolder(P(logdir));
        // Exactly one skip record in the whole log, and the next check pins its wording.
        EXPECT_EQ(CountOf(log, "the same file was already read as "), 1u);
        EXPECT_EQ(CountOf(log, c.passedOver), 1u) << log;
    }
}

// A file no section takes does not hide a second path to it that one takes.
TEST_F(ImporterCliInputTest, ALinkIsReadWhenOnlyItsOwnPathIsTaken)
{
    struct Case
    {
        const char* name;
        std::function<int(const std::string& target, const std::string& link)> makeLink;
    };
    const Case cases[] = {
        {"symbolic link", [](const std::string& target, const std::string& link) {
             return symlink(target.c_str(), link.c_str());
         }},
        {"hard link", [](const std::string& target, const std::string& link) {
             return ::link(target.c_str(), link.c_str());
         }},
    };
    IngestServer server;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bundle = "taken-link-" + std::to_string(index);
        // The walk meets a.log, which no section takes, before the folder
        // that holds the link.
        const std::string target = Write(bundle + "/a.log", "through the link\n");
        // The link goes into a subfolder, so the walk reaches it only after a.log.
        fs::create_directories(P(bundle + "/sub"));
        ASSERT_EQ(c.makeLink(target, P(bundle + "/sub/link.log")), 0);
        // The manifest's only section includes link.log; a.log itself is taken by no section.
        Write(bundle + "/importer.ini", "[filelog|link]\ndirectory=**\ninclude=link.log\n");
        const size_t before = server.Events().size();
        Program run(Run(P(bundle), server, "taken-link-log-" + std::to_string(index++)));
        ASSERT_TRUE(run.Wait(60000)) << run.Output();
        EXPECT_EQ(run.ExitCode(), 0) << run.Output();
        const std::vector<Fields> events = testsupport::EventFields(server.Events());
        // Exactly one new event: the content arrives through the link, even though its target was
        // met first and left unread.
        ASSERT_EQ(events.size(), before + 1) << run.Output();
        EXPECT_EQ(events.back().at("text"), "through the link");
        EXPECT_NE(run.Output().find("Total number of processed files: 1\n"), std::string::npos) << run.Output();
    }
}

// The bundle tag and "filepath" do not depend on how the source is spelt.
TEST_F(ImporterCliInputTest, SourceSpellingGivesTheSameEvents)
{
    Write("b/app.log", "app line\n");
    Write("b/sub/deep.log", "deep line\n");
    const std::string b = P("b");
    struct Case
    {
        const char* source;
        std::string cwd;
    };
    // Each spelling is paired with the folder it is run from, and every pair resolves to folder b.
    // For example, "./sub/../." from b enters sub and comes back, and "./b/" is run from the temp
    // folder itself.
    const Case cases[] = {
        {".", b}, {"./", b}, {"./b/", P("")}, {"b", P("")}, {"sub/..", b}, {"./sub/../.", b},
    };
    IngestServer server;
    // The absolute spelling is the reference.
    std::vector<std::vector<std::string>> reference;
    // Events are flattened to "bundle|filepath|text" and sorted. Each event is copied because
    // `operator[]` is non-const; a missing field then reads as an empty string instead of
    // throwing.
    auto eventsOf = [&](size_t from) {
        std::vector<std::string> seen;
        const std::vector<Fields> events = testsupport::EventFields(server.Events());
        for (size_t i = from; i < events.size(); ++i) {
            Fields e = events[i];
            seen.push_back(e["bundle"] + "|" + e["filepath"] + "|" + e["text"]);
        }
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    {
        // The reference run uses the absolute path of b; the block limits the Program's lifetime
        // to this run.
        Program run(Run(b, server, "spell-ref"));
        ASSERT_TRUE(run.Wait(60000)) << run.Output();
        ASSERT_EQ(run.ExitCode(), 0) << run.Output();
    }
    const std::vector<std::string> expected = eventsOf(0);
    // The bundle tag is the folder's last name, and "filepath" is relative to the bundle.
    ASSERT_EQ(expected, (std::vector<std::string>{"b|app.log|app line", "b|sub/deep.log|deep line"}));

    const std::string cwd = fs::current_path().string();
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " in " + c.cwd);
        const size_t before = server.Events().size();
        // The working folder is changed just for the construction of the Program and restored on
        // the next line, before any ASSERT can return and leave the test process in the wrong
        // folder.
        fs::current_path(c.cwd);
        Program run(Run(c.source, server, "spell-" + std::to_string(index++)));
        fs::current_path(cwd);
        ASSERT_TRUE(run.Wait(60000)) << run.Output();
        EXPECT_EQ(run.ExitCode(), 0) << run.Output();
        EXPECT_EQ(eventsOf(before), expected);
    }

    // A single file: its full path, without "./".
    const size_t before = server.Events().size();
    fs::current_path(b);
    // For a single file, the bundle tag is the file's name and "filepath" is its absolute path,
    // even when given as "./app.log".
    Program run(Run("./app.log", server, "spell-file"));
    fs::current_path(cwd);
    ASSERT_TRUE(run.Wait(60000)) << run.Output();
    EXPECT_EQ(eventsOf(before), (std::vector<std::string>{"app.log|" + P("b/app.log") + "|app line"}));
}

// A self-signed certificate refused with standard input at its end: the run
// ends at the first refusal and says what to do, instead of asking again at
// every reconnection.
TEST_F(ImporterCliInputTest, RefusedCertificateWithoutInputEndsTheRun)
{
    // The lock is held for the whole test, around the removal of the local server pin and the run.
    testsupport::FileLock pins(testsupport::kCertificatePinLock);
    TestCerts certs;
    // The server presents a self-signed certificate, which leads the importer to ask whether to
    // accept it.
    IngestServer server(IngestServer::Tls(certs.SelfSigned().cert, certs.SelfSigned().key));
    Write("b/app.log", "app line\n");
    // With the pin removed, the certificate is unknown at the start of the run.
    testsupport::RemoveLocalServerPin();
    // No --no_ssl is given, so the run connects over TLS; standard input is left at its end.
    Program run(Base({"--source", P("b"), "--server", "127.0.0.1", "--port", std::to_string(server.Port()),
                      "--logdir", P("log")}));
    // `ASSERT_NO_FATAL_FAILURE` stops the test if any assertion inside the helper failed.
    ASSERT_NO_FATAL_FAILURE(ExpectEndsUntrusted(
        run, "Error: The server's certificate was not trusted. Give the file of the CA certificate that signed it "
             "with --ssl_ca_path, or run the importer with standard input open to accept the certificate."));
    const std::string& out = run.Output();
    // The question is asked once; the run then ends instead of asking again or asking to
    // terminate.
    EXPECT_EQ(CountOf(out, "Accept the certificate ? [Y/N]:"), 1u) << out;
    EXPECT_EQ(CountOf(out, "Terminate program ? [Y/N]:"), 0u) << out;
    EXPECT_TRUE(server.Events().empty());
    EXPECT_NE(ReadLogFolder(P("log")).find("Error: The server's certificate was not trusted."), std::string::npos);
}

// A certificate of an unknown CA, with a user at a terminal: the first
// "Failed to connect." says why.
TEST_F(ImporterCliInputTest, FirstFailedConnectionCarriesTheReason)
{
    testsupport::FileLock pins(testsupport::kCertificatePinLock);
    TestCerts certs;
    IngestServer server(IngestServer::Tls(certs.LeafA().cert, certs.LeafA().key));
    Write("b/app.log", "app line\n");
    testsupport::RemoveLocalServerPin();
    Program::Options options = Base({"--source", P("b"), "--server", "127.0.0.1", "--port",
                                     std::to_string(server.Port()), "--logdir", P("log")});
    // A pseudo-terminal makes the importer see a user at a terminal, so it keeps reconnecting
    // instead of ending.
    options.pty = true;
    Program run(options);
    // The reconnection notice shows that the first failure has already been printed. SIGINT then
    // ends the run, which would otherwise go on reconnecting.
    const bool failed = run.WaitForOutput("Postpone connection by ", 60000);
    run.Signal(SIGINT);
    const bool ended = run.Wait(30000);
    // The pin is removed before the assertions, so a failing check cannot leave it behind for
    // other tests.
    testsupport::RemoveLocalServerPin();
    ASSERT_TRUE(failed) << run.Output();
    ASSERT_TRUE(ended) << run.Output();
    const std::vector<std::string> lines = SplitLines(run.Output());
    // `rfind(prefix, 0) == 0` is a starts-with test; only the first failure line is checked for
    // its reason.
    const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("Failed to connect.", 0) == 0;
    });
    ASSERT_NE(first, lines.end()) << run.Output();
    EXPECT_NE(first->find("Error message: "), std::string::npos) << *first;
    EXPECT_NE(first->find("unable to get local issuer certificate"), std::string::npos) << *first;
    // A certificate from an unknown CA is never offered for acceptance, unlike the self-signed one
    // above.
    EXPECT_EQ(CountOf(run.Output(), "Accept the certificate ? [Y/N]:"), 0u);
}

// A certificate of an unknown CA with nobody at a terminal (standard input a
// pipe, open or at its end): the run ends at the first refusal, saying why and
// naming --ssl_ca_path, instead of reconnecting for a minute.
TEST_F(ImporterCliInputTest, UnknownCaWithNobodyToAnswerEndsTheRun)
{
    testsupport::FileLock pins(testsupport::kCertificatePinLock);
    TestCerts certs;
    IngestServer server(IngestServer::Tls(certs.LeafA().cert, certs.LeafA().key));
    Write("b/app.log", "app line\n");
    struct Case
    {
        const char* name;
        bool keepInputOpen;
    };
    const Case cases[] = {{"input at its end", false}, {"input open, not a terminal", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `&c - cases` is the index of the case, giving log-0 and log-1.
        const std::string log = P("log-" + std::to_string(&c - cases));
        // The pin is removed before each case, so the second case starts from the same state as
        // the first.
        testsupport::RemoveLocalServerPin();
        Program::Options options = Base({"--source", P("b"), "--server", "127.0.0.1", "--port",
                                         std::to_string(server.Port()), "--logdir", log});
        options.keepInputOpen = c.keepInputOpen;
        Program run(options);
        const std::string expected = "Error: The server's certificate was not trusted (unable to get local issuer "
                                     "certificate). Give the file of the CA certificate that signed it with "
                                     "--ssl_ca_path.";
        ASSERT_NO_FATAL_FAILURE(ExpectEndsUntrusted(run, expected));
        const std::string& out = run.Output();
        // Neither a reconnection notice nor any Y/N question may appear: the first refusal ends
        // the run.
        EXPECT_EQ(CountOf(out, "Postpone connection by "), 0u) << out;
        EXPECT_EQ(CountOf(out, "[Y/N]"), 0u) << out;
        EXPECT_NE(ReadLogFolder(log).find(expected), std::string::npos);
    }
    // No case may store an event, since no connection ever got past the certificate check.
    EXPECT_TRUE(server.Events().empty());
}

// An event the server refuses as too large even alone is dropped, and the
// summary counts it.
TEST_F(ImporterCliInputTest, DroppedEventsAreCountedInTheSummary)
{
    IngestServer::Options options;
    // The server's script answers ingest requests with status 413.
    options.script = R"({"actions":[{"match":"ingest","action":"reply","status":413,"repeat":-1}]})";
    IngestServer server(options);
    Write("one/app.log", "a lone event\n");
    Program run(Run(P("one"), server, "drop-log"));
    ASSERT_TRUE(run.Wait(60000)) << run.Output();
    // A run that lost an event does not end as a success.
    EXPECT_EQ(run.ExitCode(), 2) << run.Output();
    const std::vector<std::string> lines = SplitLines(run.Output());
    // At least five lines are needed, since the last five are checked by position.
    ASSERT_GE(lines.size(), 5u) << run.Output();
    // The three lines before the last two are the totals: one event extracted, none sent, one
    // dropped. After them come the run time and the error line.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end() - 2),
              (std::vector<std::string>{"Total number of extracted log messages: 1",
                                        "Total number of sent log messages: 0", "Events dropped: 1"}))
        << run.Output();
    EXPECT_EQ(lines[lines.size() - 2].rfind("Total run time: ", 0), 0u);
    EXPECT_EQ(lines.back(), "Error: 1 events were not delivered (reasons in the log file).");
    EXPECT_EQ(CountOf(run.Output(), "Unexpected response code: 413"), 1u) << run.Output();
    // A single ingest request: the refused lone event is dropped, not sent again.
    EXPECT_EQ(server.Requests("ingest").size(), 1u);
}
} // namespace
} // namespace ImporterCliInputTestFile
