// Black-box tests of the built tidewarden-importer against servers that fail:
// a server that is down for a while, one that refuses every batch, busy and
// too-large answers, refused certificates and a server without TLS. What a
// run loses is counted and ends it with exit code 2; what it can deliver, it
// delivers once and in order.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>

#include "tests/support/ClosedPort.h"
#include "tests/support/FileLock.h"
#include "tests/support/ImporterCliFixture.h"
#include "tests/support/LogFolder.h"

namespace FailingServerCliTestFile
{

using testsupport::CountOf;
using testsupport::ExpectEndsUntrusted;
using testsupport::SplitLines;
using Program = testsupport::ImporterProgram;

namespace
{
class FailingServerCliTest : public ImporterCliFixture
{
protected:
    // A bundle of `files` files of `lines` numbered lines each; returns its folder.
    std::string Bundle(const std::string& name, int files, int lines)
    {
        for (int f = 0; f < files; ++f)
        {
            std::string text;
            for (int i = 1; i <= lines; ++i)
                text += "file " + std::to_string(f) + " line " + std::to_string(i) + " " + std::string(150, 'x') + "\n";
            Write(name + "/f" + std::to_string(f) + ".log", text);
        }
        return P(name);
    }

    Program::Options Run(const std::string& source, const IngestServer& server, const std::string& logdir) const
    {
        return Base(testsupport::LoopbackRunArgs(source, server.Port(), P(logdir)));
    }

    // The number a console line that starts with `label` ends with; -1 when
    // no line does.
    static long long NumberAfter(const std::string& output, const std::string& label)
    {
        for (const std::string& line : SplitLines(output))
            if (line.rfind(label, 0) == 0)
                return std::stoll(line.substr(label.size()));
        return -1;
    }

    // The event ids of the batches the server took, in arrival order.
    static std::vector<long long> AcceptedIds(const IngestServer& server)
    {
        std::vector<long long> ids;
        for (const IngestServer::Request& r : server.Requests("ingest"))
            if (r.status == 200 && r.action == "ok")
                ids.insert(ids.end(), r.ids.begin(), r.ids.end());
        return ids;
    }

    // The run ends within waitMs with exit code 0, the server took events 1
    // to `events` once each and in order, and nothing was dropped.
    static void ExpectAllDelivered(Program& run, const IngestServer& server, long long events, int waitMs)
    {
        ASSERT_TRUE(run.Wait(waitMs)) << run.Output();
        EXPECT_EQ(run.ExitCode(), 0) << run.Output();
        std::vector<long long> expected;
        for (long long i = 1; i <= events; ++i)
            expected.push_back(i);
        EXPECT_EQ(AcceptedIds(server), expected);
        EXPECT_EQ(CountOf(run.Output(), "Events dropped"), 0u) << run.Output();
    }
};

// Runs the importer with its CPUs limited to `cpus` (the number of batch
// helpers follows the usable cores); the calling thread's own set comes back.
class CpuLimit
{
public:
    explicit CpuLimit(int cpus)
    {
        _saved = sched_getaffinity(0, sizeof(_before), &_before) == 0;
        cpu_set_t set;
        CPU_ZERO(&set);
        int taken = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
            if (_saved && CPU_ISSET(cpu, &_before))
            {
                CPU_SET(cpu, &set);
                ++taken;
            }
        _limited = taken == cpus && sched_setaffinity(0, sizeof(set), &set) == 0;
    }
    ~CpuLimit()
    {
        if (_saved)
            sched_setaffinity(0, sizeof(_before), &_before);
    }
    bool Limited() const { return _limited; }

private:
    cpu_set_t _before;
    bool _saved = false;
    bool _limited = false;
};

// A server that closes every request for a while (a restart, a proxy between
// deployments): the failed batch waits out the back-off and nothing is lost.
TEST_F(FailingServerCliTest, AServerDownForAWhileLosesNothing)
{
    IngestServer::Options options;
    options.script = R"({"actions":[],"default":{"match":"ingest","action":"close"}})";
    IngestServer server(options);
    const std::string bundle = Bundle("down", 3, 200);
    Program run(Run(bundle, server, "log-down"));
    ASSERT_TRUE(server.WaitForRequests(1)) << run.Output();
    // Down for its first 4 s, counted from its first refused batch.
    boost::this_thread::sleep_for(boost::chrono::seconds(4));
    server.ResetScript();
    ASSERT_NO_FATAL_FAILURE(ExpectAllDelivered(run, server, 600, 120000));
    const std::string& out = run.Output();
    EXPECT_GE(CountOf(out, "Postpone connection by "), 1u) << out;
    EXPECT_EQ(CountOf(out, "Total number of sent log messages: 600"), 1u) << out;
    // The reason of the failure is said once, however often it came.
    EXPECT_EQ(CountOf(out, "Server returned nothing (no headers, no data)"), 1u) << out;
}

// A server that refuses every batch: the loss is counted, said and ends the
// run with exit code 2.
TEST_F(FailingServerCliTest, RefusedBatchesEndTheRunWithExitCode2)
{
    struct Case
    {
        const char* name;
        const char* answer;
        const char* reason;
    };
    const Case cases[] = {
        {"400", R"({"match":"ingest","action":"reply","status":400,"body":"bad"})", "Unexpected response code: 400"},
        {"413", R"({"match":"ingest","action":"reply","status":413})", "Unexpected response code: 413"},
    };
    const std::string bundle = Bundle("refused", 1, 30);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        IngestServer::Options options;
        options.script = std::string(R"({"actions":[],"default":)") + c.answer + "}";
        IngestServer server(options);
        Program run(Run(bundle, server, std::string("log-") + c.name));
        ASSERT_TRUE(run.Wait(120000)) << run.Output();
        EXPECT_EQ(run.ExitCode(), 2) << run.Output();
        const std::vector<std::string> lines = SplitLines(run.Output());
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), "Error: 30 events were not delivered (reasons in the log file).") << run.Output();
        EXPECT_EQ(lines[lines.size() - 2].rfind("Total run time: ", 0), 0u) << run.Output();
        EXPECT_EQ(CountOf(run.Output(), "Events dropped: 30"), 1u) << run.Output();
        EXPECT_EQ(CountOf(run.Output(), c.reason), 1u) << run.Output();
        EXPECT_TRUE(AcceptedIds(server).empty());
    }
}

// 413, 503, empty replies and closes on the way: every event arrives once and
// in order, with one batch helper and with three; each reason is said once.
TEST_F(FailingServerCliTest, EveryEventArrivesOnceInOrderThroughFailures)
{
    struct Case
    {
        const char* name;
        int cpus; // one helper on 1 CPU, three on 6 or more
    };
    const Case cases[] = {{"one batch helper", 1}, {"three batch helpers", 6}};
    const std::string bundle = Bundle("mixed", 3, 2000);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        IngestServer::Options options;
        options.script = R"({"actions":[
            {"match":"ingest","action":"reply","status":503,"retry_after":"1"},
            {"match":"ingest","action":"ok"},
            {"match":"ingest","action":"reply","status":413},
            {"match":"ingest","action":"close"},
            {"match":"ingest","action":"ok"},
            {"match":"ingest","action":"reply","body":""},
            {"match":"ingest","action":"reply","status":503,"retry_after":"1"}]})";
        IngestServer server(options);
        CpuLimit limit(c.cpus);
        if (!limit.Limited())
        {
            std::cout << "[  SKIPPED ] fewer than " << c.cpus << " usable CPUs\n";
            continue;
        }
        Program run(Run(bundle, server, std::string("log-") + std::to_string(c.cpus)));
        ASSERT_NO_FATAL_FAILURE(ExpectAllDelivered(run, server, 6000, 180000));
        const std::string& out = run.Output();
        EXPECT_EQ(CountOf(out, "Unexpected response code: 503"), 1u) << out;
        EXPECT_EQ(CountOf(out, "Unexpected response code: 413"), 1u) << out;
    }
}

// A certificate refused for its name, its dates or its chain ends the run at
// once with its own reason; only an unknown issuer gets the --ssl_ca_path hint.
TEST_F(FailingServerCliTest, RefusedCertificatesEndTheRunAtOnceWithTheirReason)
{
    testsupport::FileLock pins(testsupport::kCertificatePinLock);
    TestCerts certs;
    struct Case
    {
        const char* name;
        TestCerts::Pair server;
        std::string lastLine;
    };
    const Case cases[] = {
        {"another name", certs.OtherName(),
         "Error: The server's certificate was not trusted (it is made for other.example, not for 127.0.0.1)."},
        {"expired", certs.Expired(), "Error: The server's certificate was not trusted (certificate has expired)."},
        {"unknown CA", certs.LeafB(),
         "Error: The server's certificate was not trusted (unable to get local issuer certificate). Give the file "
         "of the CA certificate that signed it with --ssl_ca_path."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        IngestServer server(IngestServer::Tls(c.server.cert, c.server.key));
        testsupport::RemoveLocalServerPin();
        Program run(Base({"--source", P("b"), "--server", "127.0.0.1", "--port", std::to_string(server.Port()),
                          "--ssl_ca_path", certs.CaA().cert, "--logdir", P(std::string("log-") + c.name)}));
        ASSERT_NO_FATAL_FAILURE(ExpectEndsUntrusted(run, c.lastLine));
        EXPECT_EQ(CountOf(run.Output(), "Postpone connection by "), 0u) << run.Output();
        EXPECT_TRUE(server.Events().empty());
    }
}

// TLS asked of a plain-HTTP server: the console says what to do, and the run
// ends at once instead of retrying what cannot pass.
TEST_F(FailingServerCliTest, APlainHttpServerGetsTheNoSslHintAndEndsTheRun)
{
    IngestServer server;
    Program run(Base({"--source", P("b"), "--server", "127.0.0.1", "--port", std::to_string(server.Port()),
                      "--logdir", P("log-plain")}));
    // Well before the first postponed attempt would pass.
    ASSERT_TRUE(run.Wait(30000)) << run.Output();
    const std::string& out = run.Output();
    EXPECT_EQ(run.ExitCode(), 2) << out;
    EXPECT_EQ(CountOf(out, "The server does not speak TLS: try --no_ssl."), 1u) << out;
    EXPECT_EQ(CountOf(out, "Failed to connect."), 1u) << out;
    EXPECT_EQ(CountOf(out, "Postpone connection by "), 0u) << out;
    EXPECT_LT(out.find("The server does not speak TLS"), out.find("Total number of extracted log messages: 0"));
    EXPECT_EQ(CountOf(out, "Total number of processed files: 0\n"), 1u) << out;
    const std::vector<std::string> lines = SplitLines(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Error: Could not connect to server.") << out;
    EXPECT_TRUE(server.Requests().empty());
}

// A TLS server whose proxy answers one reconnection in plain HTTP (after a
// closed ingest request): once a handshake has passed, that answer is one
// failed attempt, and the run goes on to deliver everything over TLS.
TEST_F(FailingServerCliTest, OnePlainHttpAnswerAfterATlsHandshakeIsAnOrdinaryFailedAttempt)
{
    testsupport::FileLock pins(testsupport::kCertificatePinLock);
    TestCerts certs;
    IngestServer::Options options = IngestServer::Tls(certs.LeafA().cert, certs.LeafA().key);
    options.script = R"({"actions":[{"match":"ingest","action":"close","plain_connections":1}]})";
    IngestServer server(options);
    const std::string bundle = Bundle("misrouted", 1, 20);
    testsupport::RemoveLocalServerPin();
    Program run(Base({"--source", bundle, "--server", "127.0.0.1", "--port", std::to_string(server.Port()),
                      "--ssl_ca_path", certs.CaA().cert, "--logdir", P("log-misrouted")}));
    const bool ended = run.Wait(180000);
    testsupport::RemoveLocalServerPin();
    ASSERT_TRUE(ended) << run.Output();
    ASSERT_NO_FATAL_FAILURE(ExpectAllDelivered(run, server, 20, 0));
    const std::string& out = run.Output();
    int plainAnswers = 0;
    for (const std::string& line : server.LogLines())
        plainAnswers += line.find("\"event\":\"plain_http\"") != std::string::npos ? 1 : 0;
    EXPECT_EQ(plainAnswers, 1);
    EXPECT_EQ(CountOf(out, "The server does not speak TLS"), 0u) << out;
    EXPECT_EQ(CountOf(out, "Total number of sent log messages: 20"), 1u) << out;
    // The reconnection met the plain answer; its reason is said once.
    EXPECT_EQ(CountOf(out, "Failed to connect."), 1u) << out;
    EXPECT_EQ(CountOf(out, "SSL connect error"), 1u) << out;
}

// A 413 answer drops only what the server refused itself: batches shrink
// while it refuses them, an event larger than the lowered limit still goes
// alone, and only a lone event the server refuses is dropped and counted.
TEST_F(FailingServerCliTest, TooLargeAnswersDropOnlyWhatTheServerRefused)
{
    // Entries of 10 to 12 KB of text.
    auto large = [](int i) { return "large " + std::to_string(i) + " " + std::string(10240 + i * 37 % 2048, 'L'); };
    auto small = [](int i) { return "small " + std::to_string(i); };
    struct Case
    {
        const char* name;
        std::vector<std::string> entries;
        const char* script;
        long maxBody;
        int exitCode;
        std::vector<long long> dropped; // event ids
    };
    std::vector<std::string> mixed;
    for (int i = 1; i <= 3000; ++i)
        mixed.push_back(small(i));
    for (int i = 1; i <= 1000; ++i)
        mixed.push_back(i % 10 == 0 ? large(i) : small(3000 + i));
    std::vector<std::string> oneLarge;
    for (int i = 1; i <= 41; ++i)
        oneLarge.push_back(i == 21 ? large(i) : small(i));
    const Case cases[] = {
        {"six 413 answers first, large entries later", mixed,
         R"({"actions":[{"match":"ingest","action":"reply","status":413,"repeat":6}]})", -1, 0, {}},
        {"a lone large event the server refuses", oneLarge, "", 8000, 2, {21}},
    };
    int index = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = "too-large" + std::to_string(index++);
        std::string text;
        for (const std::string& entry : c.entries)
            text += entry + "\n";
        Write(folder + "/app.log", text);
        IngestServer::Options options;
        options.script = c.script;
        options.maxBody = c.maxBody;
        IngestServer server(options);
        Program run(Run(P(folder), server, folder + "-log"));
        ASSERT_TRUE(run.Wait(180000)) << run.Output();
        const std::string& out = run.Output();
        EXPECT_EQ(run.ExitCode(), c.exitCode) << out;
        std::vector<long long> expected;
        for (long long id = 1; id <= static_cast<long long>(c.entries.size()); ++id)
            if (std::find(c.dropped.begin(), c.dropped.end(), id) == c.dropped.end())
                expected.push_back(id);
        EXPECT_EQ(AcceptedIds(server), expected);
        EXPECT_EQ(CountOf(out, "Unexpected response code: 413"), 1u) << out;
        const std::string total = std::to_string(c.entries.size());
        EXPECT_EQ(CountOf(out, "Total number of extracted log messages: " + total + "\n"), 1u) << out;
        if (c.dropped.empty())
        {
            EXPECT_EQ(CountOf(out, "Events dropped"), 0u) << out;
            EXPECT_EQ(CountOf(out, "were not delivered"), 0u) << out;
            continue;
        }
        const std::string dropped = std::to_string(c.dropped.size());
        EXPECT_EQ(CountOf(out, "Events dropped: " + dropped + "\n"), 1u) << out;
        const std::vector<std::string> lines = SplitLines(out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "Error: " + dropped + " events were not delivered (reasons in the log file).");
    }
}

// Whatever ends a run before its end (the server gone for good, every batch
// failing, a fatal answer, Ctrl-C), the console gives the whole totals block
// and what was not delivered: extracted minus acknowledged, dropped events
// included. The cases run side by side: the transport's back-off makes two
// of them last a minute or more.
TEST_F(FailingServerCliTest, ARunEndedEarlySaysWhatItDidNotDeliver)
{
    enum Trigger
    {
        None,
        StopServer, // after three requests, the port then refuses connections
        Interrupt   // SIGINT after three requests
    };
    struct Case
    {
        const char* name;
        const char* script;
        Trigger trigger;
        int exitCode;
        std::vector<std::string> said; // console lines, each once
        const char* last;              // the console's last line; null: not looked at
        bool drops;                    // batches given up on the way
    };
    // Two batches taken, then none answered (the third request is the trigger's cue).
    const char* const hangs = R"({"actions":[{"match":"ingest","action":"ok","repeat":2}],
                                  "default":{"match":"ingest","action":"hang"}})";
    // Two batches taken, then every answer slow.
    const char* const slow = R"({"actions":[{"match":"ingest","action":"ok","repeat":2}],
                                 "default":{"match":"ingest","action":"ok","delay_ms":2000}})";
    const Case cases[] = {
        {"the server gone for good", hangs, StopServer, 2, {}, "Error: Could not reconnect to server.", false},
        {"500 to every batch", R"({"actions":[],"default":{"match":"ingest","action":"reply","status":500}})", None,
         2, {"Unexpected response code: 500"}, "Error: Could not ingest to server. Please check connection options.",
         false},
        {"no answer to any batch", R"({"actions":[],"default":{"match":"ingest","action":"close"}})", None, 2, {},
         "Error: Could not ingest to server. Please check connection options.", true},
        {"403 after one batch",
         R"({"actions":[{"match":"ingest","action":"ok"}],
             "default":{"match":"ingest","action":"reply","status":403,"body":"forbidden"}})",
         None, 2, {}, "Error: Unexpected response code: 403 forbidden", false},
        {"404 after one batch",
         R"({"actions":[{"match":"ingest","action":"ok"}],
             "default":{"match":"ingest","action":"reply","status":404,"body":"not here"}})",
         None, 2,
         {"ERROR: Importer version is not supported by the specified server. Please move to a version of the "
          "importer the server supports."},
         "Error: Unexpected response code: 404 not here", false},
        {"Ctrl-C", slow, Interrupt, 3, {"Interrupted."}, nullptr, false},
    };
    // More events than the queue holds: a slow server leaves the walk waiting.
    const int files = 6;
    const std::string bundle = Bundle("ended", files, 10000);

    struct Running
    {
        std::unique_ptr<IngestServer> server;
        std::unique_ptr<Program> run;
        std::unique_ptr<testsupport::ClosedPort> closed;
    };
    std::vector<Running> running(sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < running.size(); ++i)
    {
        IngestServer::Options options;
        options.script = cases[i].script;
        running[i].server = std::make_unique<IngestServer>(options);
    }
    for (size_t i = 0; i < running.size(); ++i)
        running[i].run =
            std::make_unique<Program>(Run(bundle, *running[i].server, std::string("log-") + cases[i].name));
    for (size_t i = 0; i < running.size(); ++i)
    {
        const Case& c = cases[i];
        Running& r = running[i];
        if (c.trigger == None)
            continue;
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(r.server->WaitForRequests(3)) << r.run->Output();
        if (c.trigger == Interrupt)
        {
            r.run->Signal(SIGINT);
            continue;
        }
        const int port = r.server->Port();
        r.server->Stop();
        r.closed = std::make_unique<testsupport::ClosedPort>(port);
    }
    for (size_t i = 0; i < running.size(); ++i)
    {
        const Case& c = cases[i];
        Running& r = running[i];
        SCOPED_TRACE(c.name);
        if (!r.run->Wait(240000))
        {
            ADD_FAILURE() << "still running\n" << r.run->Output();
            continue;
        }
        const std::string& out = r.run->Output();
        EXPECT_EQ(r.run->ExitCode(), c.exitCode) << out;
        for (const std::string& line : c.said)
            EXPECT_EQ(CountOf(out, line + "\n"), 1u) << line << "\n" << out;
        const std::vector<std::string> lines = SplitLines(out);
        if (c.last)
        {
            EXPECT_EQ(lines.empty() ? std::string() : lines.back(), c.last) << out;
        }

        // The totals block of a finished run.
        EXPECT_EQ(CountOf(out, "Total number of processed files: "), 1u) << out;
        const long long processed = NumberAfter(out, "Total number of processed files: ");
        EXPECT_GE(processed, 0) << out;
        EXPECT_LE(processed, files) << out;
        const long long extracted = NumberAfter(out, "Total number of extracted log messages: ");
        const long long sent = NumberAfter(out, "Total number of sent log messages: ");
        EXPECT_GE(sent, 0) << out;
        if (extracted <= sent)
        {
            ADD_FAILURE() << "nothing left undelivered\n" << out;
            continue;
        }
        const std::string notDelivered =
            "Error: " + std::to_string(extracted - sent) + " events were not delivered (reasons in the log file).";
        EXPECT_EQ(CountOf(out, notDelivered + "\n"), 1u) << out;
        EXPECT_LT(out.find("Total run time: "), out.find(notDelivered)) << out;
        EXPECT_EQ(CountOf(out, "were not delivered"), 1u) << out;
        const long long dropped = NumberAfter(out, "Events dropped: ");
        if (c.drops)
        {
            EXPECT_GT(dropped, 0) << out;
            EXPECT_LT(dropped, extracted - sent) << out;
        }
        else
        {
            EXPECT_EQ(dropped, -1) << out;
        }

        // What the server took is what the run counted as sent; a run
        // interrupted mid-request may not have read the answer to its last.
        const long long accepted = static_cast<long long>(AcceptedIds(*r.server).size());
        if (c.trigger == Interrupt)
        {
            EXPECT_GE(accepted, sent) << out;
        }
        else
        {
            EXPECT_EQ(accepted, sent) << out;
        }
        if (c.trigger != None)
        {
            EXPECT_GT(sent, 0) << out;
        }
    }
}
} // namespace
} // namespace FailingServerCliTestFile
