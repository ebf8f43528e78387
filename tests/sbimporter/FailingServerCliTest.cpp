// Black-box tests of the built tidewarden-importer against servers that fail:
// a server that is down for a while, one that refuses every batch, busy and
// too-large answers, refused certificates and a server without TLS. What a
// run loses is counted and ends it with exit code 2; what it can deliver, it
// delivers once and in order.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <string>
#include <vector>

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>

#include "tests/support/FileLock.h"
#include "tests/support/ImporterCliFixture.h"
#include "tests/support/LogFolder.h"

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
} // namespace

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

// TLS asked of a plain-HTTP server: the console says what to do.
TEST_F(FailingServerCliTest, APlainHttpServerGetsTheNoSslHint)
{
    IngestServer server;
    Program run(Base({"--source", P("b"), "--server", "127.0.0.1", "--port", std::to_string(server.Port()),
                      "--logdir", P("log-plain")}));
    const bool hinted = run.WaitForOutput("The server does not speak TLS: try --no_ssl.", 30000);
    run.Signal(SIGINT);
    ASSERT_TRUE(run.Wait(30000)) << run.Output();
    ASSERT_TRUE(hinted) << run.Output();
    EXPECT_EQ(CountOf(run.Output(), "The server does not speak TLS: try --no_ssl."), 1u) << run.Output();
}
