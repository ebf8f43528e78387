// The importer's transport end to end against the local ingestion server:
// the control thread's connection back-off and give-up, periodic reconnects,
// password re-prompts, the answers that end the run, and secrets kept out of
// the log, the console and every file. The clock and the random source are
// virtual, so no test waits for a real back-off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/core/Config.h"
#include "common/utils/EventStats.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/EventQueueInMemory.h"
#include "sbimporter/ImporterApiTransport.h"
#include "tests/cfapi/FakeTransportTiming.h"
#include "tests/cfapi/TransportTestSupport.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/IngestServer.h"
#include "tests/support/TestCerts.h"

namespace ImporterApiTransportTestFile
{

using namespace transport_test;

namespace
{
// One transport run: options, queue, virtual clock and the reported errors.
struct TransportRun
{
    // Points the run at the loopback address over plain HTTP. Tests that need other options put
    // them after construction but before Start, because Configure reads them there. The FakeTiming
    // is installed only when fakeClock is true: StartAndStopRules passes false so it can install
    // its own timing before Start.
    explicit TransportRun(int port, bool fakeClock = true)
    {
        options.put(L"server.hostname", L"127.0.0.1");
        options.put(L"server.port", std::to_wstring(port));
        options.put(L"server.ssl", L"no");
        if (fakeClock)
            transport.SetTimingForTest(timing);
    }
    ~TransportRun()
    {
        // The transport is stopped before its certificate folder is removed. The error_code
        // overload of remove_all reports a missing or busy folder through ec instead of throwing
        // from the destructor.
        transport.Stop();
        boost::system::error_code ec;
        boost::filesystem::remove_all(certFolder, ec);
    }

    bool Start()
    {
        // Configure has to run before Start. StartAndStopRules shows that a Start without it
        // returns false and logs an error.
        transport.Configure(options, L"");
        // The callback runs on the transport's control thread. It rethrows the exception_ptr only
        // to reach its message, and records the message under the mutex because Error() reads the
        // same vector from the test thread.
        return transport.Start(&queue, [this](std::exception_ptr e) {
            std::lock_guard<std::mutex> lock(mutex);
            try
            {
                std::rethrow_exception(e);
            }
            catch (const std::exception& x)
            {
                errors.push_back(x.what());
            }
        });
    }

    // Queues all n events in a single Add call. For example, Add(5) queues five SizedEvents of 60
    // characters each as one list.
    void Add(size_t n, size_t jsonLength = 60)
    {
        std::list<Event::Ptr> list;
        for (size_t i = 0; i < n; ++i)
            list.push_back(std::make_shared<SizedEvent>(jsonLength));
        queue.Add(list);
    }

    // The first reported error, waiting for it (bounded); "" when none came.
    std::string Error(int timeoutMs = testsupport::kWaitBoundMs)
    {
        // The result of WaitUntil is ignored and the vector is checked again under the lock. This
        // lets Error(0), used after Stop, check without waiting and return "" when no error was
        // reported.
        WaitUntil(
            [this] {
                std::lock_guard<std::mutex> lock(mutex);
                return !errors.empty();
            },
            timeoutMs);
        std::lock_guard<std::mutex> lock(mutex);
        return errors.empty() ? std::string() : errors.front();
    }

    // Reads the stats object that the queue and the transport were built with, so it counts the
    // events the transport reports as sent.
    uint64_t Sent() { return SentCount(*stats); }

    // unique_path turns each % into a random hex digit. Each run therefore gets its own folder,
    // and a certificate saved by one case is not seen by the next.
    std::string certFolder =
        (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("twcert-%%%%-%%%%")).string();
    Config options;
    std::shared_ptr<EventStats> stats = std::make_shared<EventStats>(60000, 5000);
    EventQueueInMemory queue{stats};
    std::shared_ptr<FakeTiming> timing = std::make_shared<FakeTiming>();
    // Members are initialised in declaration order. certFolder and stats are declared above this
    // line, so both are already built when the transport receives them.
    ImporterApiTransport transport{stats, certFolder};
    // Guards errors, which both the report callback on the control thread and Error() on the test
    // thread touch.
    std::mutex mutex;
    std::vector<std::string> errors;
};

// The real clock and waits, with every wait ten minutes long.
class LongPostponements : public TransportTiming
{
public:
    // Ignores the requested duration and waits ten minutes on the real condition variable. Within
    // a test's bounds, only a notification such as the one from Stop can end the wait.
    bool WaitMs(boost::condition_variable& condition, boost::unique_lock<boost::mutex>& lock, int64_t) override
    {
        return TransportTiming::WaitMs(condition, lock, 600000);
    }
};

// Counts occurrences, overlapping ones included, because each search restarts one character after
// the last match. For example, "aaa" contains "aa" twice.
size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Collects the text between each "Postpone connection by " and the next " sec" after it. For
// example, "Postpone connection by 15 sec" yields "15". When no " sec" follows, substr clips the
// count and the rest of the text is taken.
std::vector<std::string> Postponements(const std::string& console)
{
    std::vector<std::string> found;
    const std::string lead = "Postpone connection by ";
    for (size_t at = console.find(lead); at != std::string::npos; at = console.find(lead, at + 1))
        found.push_back(console.substr(at + lead.size(), console.find(" sec", at) - at - lead.size()));
    return found;
}
} // namespace

TEST(ImporterApiTransport, SendsQueuedEventsOnceConnected)
{
    LogCapture log;
    ConsoleCapture console;
    IngestServer server;
    TransportRun run(server.Port());
    run.Add(5);
    ASSERT_TRUE(run.Start());
    // Waits for the connection first, then for the queue to drain into the server.
    EXPECT_TRUE(WaitUntil([&] { return run.transport.IsConnected(); }));
    EXPECT_TRUE(WaitUntil([&] { return run.queue.IsEmpty(); }));
    // Events queued later wake the control thread.
    run.Add(3);
    // Eight is the five events queued before Start plus the three added afterwards.
    EXPECT_TRUE(WaitUntil([&] { return run.Sent() == 8; }));
    // Stop reports true here. The log line checked below is written when Stop interrupts the
    // control thread.
    EXPECT_TRUE(run.transport.Stop());
    // Error(0) checks without waiting, because the run is already stopped.
    EXPECT_TRUE(run.Error(0).empty());
    EXPECT_EQ(server.Events().size(), 8u);
    const std::string text = console.Text();
    EXPECT_NE(text.find("Connecting to server 127.0.0.1:" + std::to_string(server.Port()) + "\n"),
              std::string::npos);
    EXPECT_NE(text.find("Connection successfully established.\n"), std::string::npos);
    EXPECT_TRUE(log.Has("ImporterApiTransport Control thread interrupted."));
    // The endpoint text uses the cfapi scheme with the configured host and port.
    EXPECT_EQ(run.transport.GetEndpointText(), L"cfapi://127.0.0.1:" + std::to_wstring(server.Port()));
}

TEST(ImporterApiTransport, GivesUpAfterEightFailedConnectionAttempts)
{
    struct Case
    {
        std::vector<int> rand;
        std::vector<std::string> delays;
    };
    // Each case gives the random values fed to FakeTiming and the postponements, in seconds,
    // expected between the eight attempts. Seven postponements separate the eight attempts.
    const Case cases[] = {
        {{0}, {"1", "3", "7", "15", "20", "20", "20"}},
        {{0, 1, 3, 7, 10, 10, 10}, {"1", "2", "4", "8", "10", "10", "10"}},
    };
    // A port that refuses connections, so every attempt fails at once. Both cases use it.
    testsupport::ClosedPort closed;
    const int port = closed.Port();
    for (const Case& c : cases)
    {
        LogCapture log;
        ConsoleCapture console;
        TransportRun run(port);
        run.timing->SetRandValues(c.rand);
        ASSERT_TRUE(run.Start());
        EXPECT_EQ(run.Error(), "Could not reconnect to server.");
        run.transport.Stop();
        const std::string text = console.Text();
        // The console announces only the first attempt. The seven retries appear in the log as
        // "Re-connecting" lines, while the transport error is logged for all eight attempts.
        EXPECT_EQ(CountOf(text, "Connecting to server 127.0.0.1:" + std::to_string(port)), 1u);
        // The first failure says why; the same reason is not repeated at every retry.
        EXPECT_EQ(CountOf(text, "Failed to connect. Error message: Couldn't connect to server\n"), 1u) << text;
        EXPECT_EQ(CountOf(text, "Failed to connect.\n"), 7u) << text;
        // The detailed failure line comes before the first short one.
        EXPECT_LT(text.find("Failed to connect. Error message: "), text.find("Failed to connect.\n"));
        EXPECT_EQ(Postponements(text), c.delays);
        EXPECT_EQ(log.Count("Re-connecting to server 127.0.0.1:" + std::to_string(port)), 7u);
        EXPECT_EQ(log.Count("Transport error while trying to connect to '127.0.0.1': Couldn't connect to server"),
                  8u);
        EXPECT_FALSE(run.transport.IsConnected());
        // The waits were the postponements, in whole seconds.
        std::vector<int64_t> waits = run.timing->Waits();
        ASSERT_EQ(waits.size(), 7u);
        for (size_t i = 0; i < waits.size(); ++i)
            EXPECT_EQ(waits[i], std::stoll(c.delays[i]) * 1000);
    }
}

// The console says a connection when it is first made, and again when it is
// made after attempts it said failed, once each time, after the last failure
// and its postponement; the events arrive. A reconnection with no failed
// attempt (after a refused batch, or the periodic one) says nothing. The
// server is down (its port refuses connections) at the start or after the
// first events, and comes up in the postponement after that many failures.
TEST(ImporterApiTransport, SaysAConnectionMadeAfterFailedAttempts)
{
    enum Down
    {
        Never,
        AtStart,
        AfterFirstEvents
    };
    struct Case
    {
        const char* name;
        Down down;
        size_t failed;      // "Failed to connect." lines; a server down comes up after them
        const char* script; // the server's actions
        bool reconnectEachMinute;
        size_t made; // "Connection successfully established." lines
    };
    // Each case fixes when the server is down, how many failures the console shows, what the
    // server does and how many connections are announced. The refused-password case fails once
    // without the server going down.
    const Case cases[] = {
        {"at the first attempt", Never, 0, "[]", false, 1},
        {"after three refused connections", AtStart, 3, "[]", false, 1},
        {"after a refused password", Never, 1, R"([{"match":"login","action":"reply","status":401}])", false, 1},
        {"a refused batch sent again", Never, 0, R"([{"match":"ingest","action":"close"}])", false, 1},
        {"reconnected each minute", Never, 0, "[]", true, 1},
        {"lost, refused twice, made again", AfterFirstEvents, 2, "[]", false, 2},
    };
    // Includes the newline, so a longer line that merely starts with this text does not match.
    const std::string made = "Connection successfully established.\n";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ConsoleCapture console;
        IngestServer::Options o;
        o.users = {{"alice", "right"}};
        o.script = c.script;
        IngestServer server(o);
        // The server and the port held while it is down, shared with the
        // transport's thread, which brings the server up.
        std::mutex mutex;
        std::unique_ptr<testsupport::ClosedPort> closed;
        // Stops the server and holds its port with a ClosedPort, so attempts are refused until
        // onWait releases the port. It takes the mutex because onWait touches the same objects
        // from the control thread.
        auto goDown = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            server.Stop();
            closed.reset(new testsupport::ClosedPort(server.Port()));
        };
        TransportRun run(server.Port());
        // Runs at each fake wait on the transport's thread. Once the console shows at least
        // c.failed failures, it frees the port and only then starts the server on it, so the
        // server comes up inside the postponement that follows that many failures. In the Never
        // cases closed stays empty and the hook does nothing.
        run.timing->onWait = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            if (closed && CountOf(console.Text(), "Failed to connect.") >= c.failed)
            {
                closed.reset();
                server.Start();
            }
        };
        if (c.down == AtStart)
            goDown();
        // Authentication with the right password. In the refused-password case the server answers
        // the first login with 401, and the callback's "right" lets the next login pass.
        run.options.put(L"server.authenticate", L"yes");
        run.options.put(L"server.username", L"alice");
        run.options.put(L"server.password", L"right");
        run.transport.SetPasswordCallback([] { return std::string("right"); });
        if (c.reconnectEachMinute)
            run.options.put(L"server.reconnect", L"1");
        run.Add(5);
        ASSERT_TRUE(run.Start());
        // The first five events must arrive before the AfterFirstEvents case takes the server
        // down.
        EXPECT_TRUE(WaitUntil([&] { return run.Sent() == 5; })) << console.Text();
        if (c.down == AfterFirstEvents)
            goDown();
        if (c.reconnectEachMinute)
        {
            // With the reconnect option set, the test waits until the periodic reconnection has
            // happened before queuing the second batch.
            EXPECT_TRUE(WaitUntil([&] { return log.Has("Connection successfully restored."); })) << log.All();
        }
        run.Add(5);
        // Ten events mean that the second batch crossed whatever reconnection the case forced.
        EXPECT_TRUE(WaitUntil([&] { return run.Sent() == 10; })) << console.Text();
        run.transport.Stop();
        EXPECT_EQ(run.Error(0), "");
        EXPECT_EQ(server.Events().size(), 10u);
        const std::string text = console.Text();
        EXPECT_EQ(CountOf(text, "Failed to connect."), c.failed) << text;
        EXPECT_EQ(CountOf(text, made), c.made) << text;
        // Without a failure there is no order to check.
        if (c.failed == 0)
            continue;
        // The last failure line, and the first postponement after it.
        const size_t failure = text.rfind("Failed to connect.");
        const size_t postponed = text.find("Postpone connection by ", failure);
        // Only the cases where the server goes down must show a postponement after the last
        // failure. After a refused password the attempt is repeated without one, as
        // AsksForTheRefusedPasswordAtMostThreeTimes also shows.
        if (c.down != Never)
        {
            ASSERT_NE(postponed, std::string::npos) << text;
        }
        // The announcement must come after that postponement, or after the last failure when there
        // was none. In the lost-and-refused case this matches the second of its two announcements.
        EXPECT_NE(text.find(made, postponed == std::string::npos ? failure : postponed), std::string::npos) << text;
    }
}

TEST(ImporterApiTransport, EightSendPassesEndingDisconnectedEndTheRun)
{
    struct Case
    {
        int rand;
        const char* delay;
    };
    // After a failed send W = 10 + rand % 6: W 10 waits 9 - rand % 5, W 15 waits 14 - rand % 8.
    const Case cases[] = {{0, "9"}, {5, "9"}};
    for (const Case& c : cases)
    {
        LogCapture log;
        ConsoleCapture console;
        IngestServer server;
        // No scripted actions; the default answers every ingest with status 500.
        server.SetScript(R"({"actions":[],"default":{"match":"ingest","action":"reply","status":500}})");
        TransportRun run(server.Port());
        run.timing->SetRandValues({c.rand});
        run.Add(3);
        ASSERT_TRUE(run.Start());
        EXPECT_EQ(run.Error(), "Could not ingest to server. Please check connection options.");
        run.transport.Stop();
        std::vector<IngestServer::Request> ingests = server.Requests("ingest");
        // Eight sends of the same batch: each one starts with id 1, so the refused batch is resent
        // rather than dropped.
        ASSERT_EQ(ingests.size(), 8u);
        for (const auto& r : ingests)
            EXPECT_EQ(r.ids.front(), 1);
        std::vector<std::string> delays = Postponements(console.Text());
        // The seven postponements between the eight passes all have the same length.
        EXPECT_EQ(delays, std::vector<std::string>(7, c.delay));
        EXPECT_EQ(run.Sent(), 0u);
    }
}

TEST(ImporterApiTransport, EachReasonOfAFailedRequestShowsOnce)
{
    struct Case
    {
        const char* name;
        const char* answer; // the server's answer to every batch
        std::string reason; // the console line
    };
    const Case cases[] = {
        {"not an ingestion server", R"({"action":"reply","status":501})", "Unexpected response code: 501"},
        // Refused four times, then dropped; the server's words lose their control characters.
        {"refused batches", R"({"match":"ingest","action":"reply","status":200,"json":{"status":"error","message":"no\u001b[2J room"}})",
         "Ingest error status: error Message:no [2J room"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        IngestServer server;
        // Wraps the case's answer as the script's default, with no scripted actions before it.
        server.SetScript(std::string(R"({"actions":[],"default":)") + c.answer + "}");
        TransportRun run(server.Port());
        run.Add(3);
        ASSERT_TRUE(run.Start());
        // Eight failed passes end the run; four refusals drop the batch.
        EXPECT_TRUE(WaitUntil([&] {
            // The wait ends either when four batches have been refused and the queue has drained,
            // or when an error has ended the run.
            return (server.Requests("ingest").size() >= 4 && run.queue.IsEmpty()) || !run.Error(0).empty();
        }));
        run.transport.Stop();
        const std::string text = console.Text();
        // The reason shows exactly once on the console, however many requests failed. In the
        // second case the blank before "[2J" stands where the escape character was.
        EXPECT_EQ(CountOf(text, c.reason + "\n"), 1u) << text;
        // No escape byte reaches the console at all.
        EXPECT_EQ(text.find('\x1b'), std::string::npos);
        EXPECT_GE(server.Requests("ingest").size(), 4u);
    }
}

// TLS asked of a plain-HTTP server cannot pass on any retry: the first
// attempt gives the hint and ends the run, with no postponed attempt.
TEST(ImporterApiTransport, APlainHttpServerEndsTheRunAtTheFirstAttempt)
{
    ConsoleCapture console;
    IngestServer server;
    TransportRun run(server.Port());
    // Asks for TLS from a server that answers in plain HTTP.
    run.options.put(L"server.ssl", L"yes");
    run.Add(3);
    ASSERT_TRUE(run.Start());
    EXPECT_EQ(run.Error(), "Could not connect to server.");
    run.transport.Stop();
    const std::string text = console.Text();
    EXPECT_EQ(CountOf(text, "The server does not speak TLS: try --no_ssl.\n"), 1u) << text;
    EXPECT_EQ(CountOf(text, "Failed to connect."), 1u) << text;
    // The run ends without any postponement being printed or any wait being started on the fake
    // clock.
    EXPECT_TRUE(Postponements(text).empty()) << text;
    EXPECT_TRUE(run.timing->Waits().empty());
    EXPECT_FALSE(run.transport.IsConnected());
    // The server saw no request, because the TLS attempt never produced one.
    EXPECT_TRUE(server.Requests().empty());
}

// Once a TLS handshake with the server has passed, a reconnection answered
// in plain HTTP (a proxy answering wrongly) is an ordinary failed attempt:
// no hint, the reason said once, the attempts go on and nothing is lost.
TEST(ImporterApiTransport, PlainHttpAnswersAfterAPassedTlsHandshakeAreOrdinaryFailures)
{
    TestCerts certs;
    struct Case
    {
        const char* name;
        int plainAnswers;
    };
    const Case cases[] = {{"one reconnection", 1}, {"three reconnections in a row", 3}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        // A TLS server whose certificate is LeafA, which the CA passed below verifies.
        IngestServer server(IngestServer::Tls(certs.LeafA().cert, certs.LeafA().key));
        // The server closes the ingest connection and answers the next plainAnswers connections in
        // plain HTTP. This forces that many failed reconnections after a handshake that passed.
        server.SetScript(R"([{"match":"ingest","action":"close","plain_connections":)" +
                         std::to_string(c.plainAnswers) + "}]");
        TransportRun run(server.Port());
        run.options.put(L"server.ssl", L"yes");
        run.options.put(L"server.hostname", L"localhost");
        run.options.put(L"server.ssl_ca_path", misc::Utf8ToWide(certs.CaA().cert));
        run.Add(5);
        ASSERT_TRUE(run.Start());
        EXPECT_TRUE(WaitUntil([&] { return run.Sent() == 5; })) << console.Text();
        EXPECT_EQ(run.Error(0), "");
        run.transport.Stop();
        const std::string text = console.Text();
        EXPECT_EQ(CountOf(text, "The server does not speak TLS"), 0u) << text;
        // One failure line per plain answer, and the reason "SSL connect error" only once, even
        // for three failures in a row.
        EXPECT_EQ(CountOf(text, "Failed to connect."), static_cast<size_t>(c.plainAnswers)) << text;
        EXPECT_EQ(CountOf(text, "SSL connect error"), 1u) << text;
        int answered = 0;
        // The server's own log confirms that each failure met a plain HTTP answer.
        for (const std::string& line : server.LogLines())
            answered += line.find("\"event\":\"plain_http\"") != std::string::npos ? 1 : 0;
        EXPECT_EQ(answered, c.plainAnswers);
    }
}

TEST(ImporterApiTransport, ReconnectsAfterTheReconnectPeriod)
{
    LogCapture log;
    IngestServer server;
    TransportRun run(server.Port());
    // Sets a reconnect period so the transport drops and remakes its connection while events are
    // still being sent.
    run.options.put(L"server.reconnect", L"1");
    run.Add(2);
    ASSERT_TRUE(run.Start());
    EXPECT_TRUE(WaitUntil([&] { return log.Has("Connection successfully restored."); })) << log.All();
    EXPECT_TRUE(WaitUntil([&] { return run.transport.IsConnected(); }));
    run.Add(2);
    // The batch added after the reconnection still arrives.
    EXPECT_TRUE(WaitUntil([&] { return run.Sent() == 4; }));
    run.transport.Stop();
    EXPECT_TRUE(log.Has("Take a moment to disconnect..."));
    EXPECT_TRUE(log.Has("Re-connecting to server 127.0.0.1:"));
    // The planned reconnection is not reported as a lost connection, and it ends the run with no
    // error.
    EXPECT_FALSE(log.Has("Connection was lost"));
    EXPECT_TRUE(run.Error(0).empty());
}

TEST(ImporterApiTransport, AsksForTheRefusedPasswordAtMostThreeTimes)
{
    struct Case
    {
        const char* name;
        bool withCallback;
        std::vector<std::string> answers;
        std::vector<std::string> loginPasswords;
        bool connects;
    };
    // The login passwords are the configured "wrong" followed by each callback answer in order.
    // With three wrong answers the server sees four logins, and "p4" is never asked for.
    const Case cases[] = {
        {"no callback", false, {}, {"wrong"}, false},
        {"three wrong answers", true, {"p1", "p2", "p3", "p4"}, {"wrong", "p1", "p2", "p3"}, false},
        {"right on the second", true, {"p1", "right"}, {"wrong", "p1", "right"}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        ConsoleCapture console;
        IngestServer::Options o;
        o.users = {{"alice", "right"}};
        IngestServer server(o);
        TransportRun run(server.Port());
        run.options.put(L"server.authenticate", L"yes");
        run.options.put(L"server.username", L"alice");
        run.options.put(L"server.password", L"wrong");
        size_t asked = 0;
        if (c.withCallback)
            run.transport.SetPasswordCallback([&]() { return c.answers.at(asked++); });
        ASSERT_TRUE(run.Start());
        if (c.connects)
        {
            EXPECT_TRUE(WaitUntil([&] { return run.transport.IsConnected(); }));
            // Gives an error 200 ms to arrive, then requires that none did.
            EXPECT_TRUE(run.Error(200).empty());
        }
        else
        {
            EXPECT_EQ(run.Error(), "Unable to connect to server: invalid credentials.");
        }
        run.transport.Stop();
        std::vector<IngestServer::Request> logins = server.Requests("login");
        ASSERT_EQ(logins.size(), c.loginPasswords.size());
        for (size_t i = 0; i < logins.size(); ++i)
            EXPECT_NE(logins[i].body.find("\"password\":\"" + c.loginPasswords[i] + "\""), std::string::npos);
        EXPECT_NE(console.Text().find("Failed to connect. Error message: Invalid credentials\n"), std::string::npos);
        // A refused password is retried without any postponement.
        EXPECT_TRUE(Postponements(console.Text()).empty());
    }
}

TEST(ImporterApiTransport, ServerVerdictsEndTheRun)
{
    struct Case
    {
        const char* name;
        const char* script;
        bool authenticate;
        const char* error;
        bool serverNotFound;
    };
    // A 404, whether on login or on ingest, marks the server as not found. A 403 ends the run just
    // the same but does not. Every error message carries the status and the server's body.
    const Case cases[] = {
        {"login 404", R"([{"match":"login","action":"reply","status":404,"body":"old importer"}])", true,
         "Unexpected response code: 404 old importer", true},
        {"ingest 404", R"([{"match":"ingest","action":"reply","status":404,"body":"gone"}])", false,
         "Unexpected response code: 404 gone", true},
        {"ingest 403", R"([{"match":"ingest","action":"reply","status":403,"body":"forbidden"}])", false,
         "Unexpected response code: 403 forbidden", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        IngestServer::Options o;
        o.users = {{"alice", "right"}};
        IngestServer server(o);
        server.SetScript(c.script);
        TransportRun run(server.Port());
        if (c.authenticate)
        {
            run.options.put(L"server.authenticate", L"yes");
            run.options.put(L"server.username", L"alice");
            run.options.put(L"server.password", L"right");
        }
        run.Add(2);
        ASSERT_TRUE(run.Start());
        EXPECT_EQ(run.Error(), c.error);
        run.transport.Stop();
        EXPECT_EQ(run.transport.IsServerNotFound(), c.serverNotFound);
    }
}

TEST(ImporterApiTransport, WaitsForTheServersRetryAfter)
{
    IngestServer server;
    // The first ingest gets status 503 with a Retry-After of 2 seconds.
    server.SetScript(R"([{"match":"ingest","action":"reply","status":503,"retry_after":"2"}])");
    TransportRun run(server.Port());
    run.Add(2);
    ASSERT_TRUE(run.Start());
    EXPECT_TRUE(WaitUntil([&] { return run.Sent() == 2; }));
    run.transport.Stop();
    std::vector<IngestServer::Request> ingests = server.Requests("ingest");
    ASSERT_EQ(ingests.size(), 2u);
    // Both requests carry the same ids, so the paused batch was resent unchanged.
    EXPECT_EQ(ingests[0].ids, ingests[1].ids);
    // The control thread waited the server's pause before the second send.
    bool waitedPause = false;
    for (int64_t w : run.timing->Waits())
        waitedPause = waitedPause || (w > 1500 && w <= 2000);
    EXPECT_TRUE(waitedPause);
    EXPECT_TRUE(run.Error(0).empty());
}

TEST(ImporterApiTransport, StartAndStopRules)
{
    LogCapture log;
    IngestServer server;
    {
        TransportRun run(server.Port());
        // Start before Configure returns false and logs why.
        EXPECT_FALSE(run.transport.Start(&run.queue, ReportExceptionFunctionType()));
        EXPECT_TRUE(log.Has(
            "Start [Error: _cfapiConnection not initialized. Call ImporterApiTransport::Configure first!]"));
        try
        {
            // The single-argument Start always throws, so reaching ADD_FAILURE means it did not.
            run.transport.Start(&run.queue);
            ADD_FAILURE();
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "ImporterApiTransport::Start(EventQueueBase* queue) should not be called. Call "
                                   "Start() function that gets ReportExceptionFunctionType object.");
        }
        try
        {
            run.transport.Reconfigure(run.options, L"");
            ADD_FAILURE();
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "ImporterApiTransport::Reconfigure() should not be called.");
        }
        EXPECT_EQ(run.transport.GetName(), L"SupportBundleImporter");
    }
    {
        // Stop ends a real postponement: one that would last ten minutes
        // otherwise, far beyond the bound of the wait for the stop.
        ConsoleCapture console;
        testsupport::ClosedPort closed;
        // A refused port makes the first attempt fail and start a postponement. False leaves the
        // FakeTiming out so LongPostponements can be installed instead.
        TransportRun run(closed.Port(), false);
        run.transport.SetTimingForTest(std::make_shared<LongPostponements>());
        ASSERT_TRUE(run.Start());
        // Waits until the postponement has begun, so that Stop meets the ten-minute wait.
        ASSERT_TRUE(WaitUntil([&] { return console.Text().find("Postpone connection by") != std::string::npos; }));
        std::atomic<bool> stopped{false};
        // Stop runs on its own thread so the test can bound its duration with WaitUntil.
        std::thread stopper([&] {
            run.transport.Stop();
            stopped = true;
        });
        const bool stoppedInTime = WaitUntil([&] { return stopped.load(); });
        stopper.join();
        EXPECT_TRUE(stoppedInTime);
        EXPECT_TRUE(run.Error(0).empty());
    }
    {
        // A second Start refuses while the control thread runs; after Stop it starts again.
        TransportRun run(server.Port());
        run.Add(1);
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(WaitUntil([&] { return run.Sent() == 1; }));
        // A second Start while the control thread runs returns false and logs why, and the running
        // transport keeps sending.
        EXPECT_FALSE(run.transport.Start(&run.queue, ReportExceptionFunctionType()));
        EXPECT_TRUE(log.Has("Start [Error: already started. Call ImporterApiTransport::Stop first!]"));
        run.Add(1);
        ASSERT_TRUE(WaitUntil([&] { return run.Sent() == 2; }));
        run.transport.Stop();
        // After Stop, the same transport starts again and sends.
        ASSERT_TRUE(run.Start());
        run.Add(1);
        ASSERT_TRUE(WaitUntil([&] { return run.Sent() == 3; }));
        EXPECT_TRUE(run.Error(0).empty());
    }
    {
        // The server's deprecation verdict outlives the connection.
        server.SetScript(R"([{"match":"ingest","action":"ok","deprecated":true,"warning":"old call"}])");
        TransportRun run(server.Port());
        run.Add(1);
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(WaitUntil([&] { return run.Sent() == 1; }));
        run.transport.Stop();
        // Both the flag and the warning are still readable after Stop.
        EXPECT_TRUE(run.transport.IsDeprecatedApiUsed());
        EXPECT_EQ(run.transport.GetDeprecationWarning(), "old call");
    }
}

TEST(ImporterApiTransport, SecretsNeverReachTheLogTheConsoleOrAFile)
{
    // Distinctive strings, so a search for them cannot match ordinary text.
    const std::string password = "Pw-7f3a9c-secret";
    const std::string apiKey = "Key-51d0e2-secret";
    LogCapture log(2);
    ConsoleCapture console;
    IngestServer::Options o;
    o.users = {{"alice", password}};
    // A fixed API key is known to the test and can be searched for.
    o.fixedApiKey = true;
    o.apiKey = apiKey;
    IngestServer server(o);
    std::string sessionId;
    std::string certFolder;
    {
        TransportRun run(server.Port());
        certFolder = run.certFolder;
        run.options.put(L"server.authenticate", L"yes");
        run.options.put(L"server.username", L"alice");
        run.options.put(L"server.password", misc::Utf8ToWide(password));
        run.Add(4);
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(WaitUntil([&] { return run.Sent() == 4; }));
        run.transport.Stop();
        std::vector<IngestServer::Request> ingests = server.Requests("ingest");
        ASSERT_FALSE(ingests.empty());
        // Login succeeded, and the ingest request carried the session id header that is searched
        // for below.
        EXPECT_EQ(ingests[0].auth, "ok");
        sessionId = ingests[0].Header("X-tw-session-id");
    }
    ASSERT_FALSE(sessionId.empty());
    // Each secret is looked for in the captured log, the console, the files of the log folder and
    // the certificate folder.
    for (const std::string& secret : {password, apiKey, sessionId})
    {
        EXPECT_FALSE(log.Has(secret)) << secret;
        EXPECT_EQ(console.Text().find(secret), std::string::npos) << secret;
        EXPECT_TRUE(FilesContaining(log.Folder(), secret).empty()) << secret;
        EXPECT_TRUE(FilesContaining(certFolder, secret).empty()) << secret;
    }
    // The log file itself was written.
    EXPECT_FALSE(FilesContaining(log.Folder(), "Connecting to server").empty());
}

TEST(ImporterApiTransport, TlsServerIsTrustedAndPinnedEndToEnd)
{
    TestCerts certs;
    struct Case
    {
        const char* name;
        TestCerts::Pair serverCert;
        bool withCa;
        bool accept; // answer of the prompt
        bool connects;
        const char* prompt; // expected warning, "" for none
    };
    const Case cases[] = {
        {"CA-verified", certs.LeafA(), true, false, true, ""},
        {"self-signed accepted", certs.SelfSigned(), false, true, true, "Received self signed certificate."},
        {"self-signed declined", certs.SelfSigned(), false, false, false, "Received self signed certificate."},
        {"unknown CA", certs.LeafB(), true, true, false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        IngestServer server(IngestServer::Tls(c.serverCert.cert, c.serverCert.key));
        TransportRun run(server.Port());
        run.options.put(L"server.ssl", L"yes");
        run.options.put(L"server.hostname", L"localhost");
        if (c.withCa)
            run.options.put(L"server.ssl_ca_path", misc::Utf8ToWide(certs.CaA().cert));
        std::vector<std::string> warnings;
        std::mutex m;
        // Records each warning, with "" for a null pointer, and answers with the case's choice. It
        // takes a mutex because it is called from the transport's thread.
        run.transport.SetCertificateCallback([&](const CertX509&, const char* warning) {
            std::lock_guard<std::mutex> lock(m);
            warnings.push_back(warning ? warning : "");
            return c.accept;
        });
        run.Add(2);
        ASSERT_TRUE(run.Start());
        if (c.connects)
        {
            EXPECT_TRUE(WaitUntil([&] { return run.Sent() == 2; })) << log.All();
            // An accepted or verified certificate is saved in the certificate folder under the
            // hostname.
            EXPECT_TRUE(boost::filesystem::exists(run.certFolder + "/localhost.crt"));
        }
        else
        {
            // A declined self-signed certificate and one from an unknown CA both end with the
            // reconnect error and save nothing.
            EXPECT_EQ(run.Error(), "Could not reconnect to server.");
            EXPECT_FALSE(boost::filesystem::exists(run.certFolder + "/localhost.crt"));
        }
        run.transport.Stop();
        std::lock_guard<std::mutex> lock(m);
        // A non-empty prompt means that the first warning given to the callback must be that text.
        // Otherwise the callback must never have been called.
        if (*c.prompt)
        {
            ASSERT_FALSE(warnings.empty());
            EXPECT_EQ(warnings[0], c.prompt);
        }
        else
        {
            EXPECT_TRUE(warnings.empty());
        }
    }
}
} // namespace ImporterApiTransportTestFile
