// The batching sender: batch envelope and closing rules, the adaptive byte
// limit, and what each answer of the local ingestion server does to the queue
// and the run statistics.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/cfapi/CFApiTransportBase.h"
#include "common/core/JsonHelpers.h"
#include "common/core/Config.h"
#include "common/utils/EventStats.h"
#include "sbimporter/EventQueueInMemory.h"
#include "tests/cfapi/FakeTransportTiming.h"
#include "tests/cfapi/Sender.h"
#include "tests/cfapi/TransportTestSupport.h"
#include "tests/support/IngestServer.h"

namespace CFApiTransportBaseTestFile
{

using namespace transport_test;

namespace
{
// Inclusive range of ids; empty when from is greater than to.
std::vector<long long> Range(long long from, long long to)
{
    std::vector<long long> ids;
    for (long long i = from; i <= to; ++i)
        ids.push_back(i);
    return ids;
}
} // namespace

// Limiter rules traced with numbers. The current limit starts at 340650, which is 1021952 / 3
// rounded down. Decrease sets it to a third of the given size, but never below 100352: 600000
// gives 200000, and 30000 gives 10000, which is raised to 100352.
TEST(cfapi_CFApiBatchSizeLimiter, GrowsAndShrinksByTheRules)
{
    LogCapture log;
    BatchSizeLimiter limiter;
    // Reads the limiter's fields directly, so these tests depend on the names _maxBytes,
    // _currentBytes and _goodSends.
    EXPECT_EQ(limiter._maxBytes, 1021952u);
    EXPECT_EQ(limiter._currentBytes, 340650u);

    struct Case
    {
        uint64_t decreaseWith;
        uint64_t expected;
    };
    const Case decreases[] = {{30000, 100352}, {600000, 200000}, {1200000, 400000}};
    for (const Case& c : decreases)
    {
        BatchSizeLimiter l;
        l.Decrease(c.decreaseWith);
        EXPECT_EQ(l._currentBytes, c.expected) << c.decreaseWith;
    }
    // The log names the new limit, here the floor reached by the 30000 decrease.
    EXPECT_TRUE(log.Has("Decreasing events ingestion batch size to 100352"));

    // Seven big enough successes raise the limit by half, capped at the maximum.
    const uint64_t steps[] = {510975, 766462, 1021952};
    for (uint64_t expected : steps)
    {
        // Half the current limit counts as a big enough body; six of them leave the limit
        // unchanged.
        for (int i = 0; i < 6; ++i)
            limiter.Increase(limiter._currentBytes / 2);
        EXPECT_NE(limiter._currentBytes, expected);
        limiter.Increase(limiter._currentBytes / 2);
        EXPECT_EQ(limiter._currentBytes, expected);
    }
    EXPECT_TRUE(log.Has("Increasing events ingestion batch size to 510975"));
    // Already at the maximum, a further increase changes nothing.
    limiter.Increase(limiter._maxBytes);
    EXPECT_EQ(limiter._currentBytes, 1021952u);

    // A small body in between lowers the counter by one, not below 0.
    BatchSizeLimiter counted;
    // Two bodies of 200000 reach half of 340650 (170325) and count as good sends; 1000 does not
    // and takes one count back.
    counted.Increase(200000);
    counted.Increase(200000);
    counted.Increase(1000);
    EXPECT_EQ(counted._goodSends, 1);
    counted.Increase(1000);
    counted.Increase(1000);
    // Two more small bodies would take the count to -1, but it stops at 0.
    EXPECT_EQ(counted._goodSends, 0);

    // A maximum lowered below the floor caps what a failed send leaves.
    struct Capped
    {
        uint64_t max, decreaseWith, expected;
    };
    // Each row gives the maximum, the size passed to Decrease, and the expected current limit:
    // min(maximum, max(100352, size / 3)). With a 30000 maximum, 600000 gives 200000, capped to
    // 30000. With a 150000 maximum, 30000 gives 100352, which stays because it is under 150000.
    const Capped cappedDecreases[] = {{30000, 600000, 30000}, {30000, 30000, 30000}, {150000, 600000, 150000},
                                      {150000, 30000, 100352}};
    for (const Capped& c : cappedDecreases)
    {
        BatchSizeLimiter l;
        l.SetMax(c.max);
        l.Decrease(c.decreaseWith);
        EXPECT_EQ(l._currentBytes, c.expected) << c.max << " " << c.decreaseWith;
        // Decrease never changes the maximum itself.
        EXPECT_EQ(l._maxBytes, c.max);
    }

    // After 413 the maximum holds for good.
    BatchSizeLimiter capped;
    // Setting the maximum also pulls the current limit down to it, from 340650 to 100352.
    capped.SetMax(100352);
    EXPECT_EQ(capped._currentBytes, 100352u);
    // Twenty big bodies would otherwise raise the limit several times.
    for (int i = 0; i < 20; ++i)
        capped.Increase(100000);
    EXPECT_EQ(capped._currentBytes, 100352u);
    EXPECT_EQ(capped._maxBytes, 100352u);
}

// 300 events with 999-byte JSON under a 100352 limit. A request holds 100 events: 13 + 99900 + 99
// commas + 2 = 100014 bytes. A 101st event would add 1000 and pass the limit. The honor flag adds
// timestampValidation to the envelope prefix.
TEST(cfapi_CFApiTransportBase, BatchesCloseAtTheByteLimitAndKeepTheEnvelope)
{
    IngestServer server;
    for (bool honor : {false, true})
    {
        SCOPED_TRACE(honor);
        // The server is shared between passes, so its script is reset and earlier requests are
        // skipped through before.
        server.ResetScript();
        size_t before = server.Requests("ingest").size();
        Sender s(server, honor);
        // The batches close near 100352, so the current limit is at most that here.
        s.transport.SetBatchMaxForTest(100352);
        s.Add(300, 999);
        s.SendAll();
        std::vector<IngestServer::Request> all = server.Requests("ingest");
        std::vector<IngestServer::Request> reqs(all.begin() + before, all.end());
        ASSERT_EQ(reqs.size(), 3u);
        const std::string prefix = honor ? "{\"timestampValidation\":false,\"messages\":[" : "{\"messages\":[";
        for (size_t i = 0; i < 3; ++i)
        {
            EXPECT_EQ(reqs[i].body.rfind(prefix, 0), 0u);
            EXPECT_EQ(reqs[i].ids, Range(100 * i + 1, 100 * i + 100));
            // Prefix, 100 JSON bodies, 99 separating commas and the closing "]}".
            EXPECT_EQ(reqs[i].bodyLen, static_cast<long>(prefix.size() + 100 * 999 + 99 + 2));
        }
        if (!honor)
        {
            // The worked value for the plain prefix of 13 bytes.
            EXPECT_EQ(reqs[0].bodyLen, 100014);
        }
        EXPECT_TRUE(s.queue.IsEmpty());
        EXPECT_EQ(s.Sent(), 300u);
        EXPECT_EQ(s.Dropped(), 0u);
    }
}

TEST(cfapi_CFApiTransportBase, TimeSinceTheLastSendClosesOrResetsTheBatch)
{
    struct Case
    {
        int64_t sinceLastSend;
        size_t firstBatch;
    };
    // Below 5000 ms all five events share a batch. From 5000 to 9999 ms the first event closes the
    // batch alone. At 10000 ms the clock restarts and all five go together.
    const Case cases[] = {{4999, 5}, {5000, 1}, {9999, 1}, {10000, 5}};
    IngestServer server;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sinceLastSend);
        size_t before = server.Requests("ingest").size();
        Sender s(server);
        s.Add(5, 50);
        // Moves the fake clock only; nothing sleeps.
        s.timing->Advance(c.sinceLastSend);
        s.transport.DoSendJob();
        std::vector<IngestServer::Request> reqs = server.Requests("ingest");
        ASSERT_EQ(reqs.size(), before + 1);
        EXPECT_EQ(reqs.back().ids.size(), c.firstBatch);
        // A send stamps the fake clock's current time as the last send.
        EXPECT_EQ(s.transport.LastSendMs(), s.timing->NowMs());
    }
}

// The server is shared by the blocks, so the expected request counts grow across them: 1, 2, 2, 3.
TEST(cfapi_CFApiTransportBase, AnOpenBatchWaitsUpTo100msForMoreEvents)
{
    IngestServer server;
    {
        // Nothing more arrives: five 20 ms polls, then the batch goes.
        Sender s(server);
        s.Add(1, 50);
        s.transport.DoSendJob();
        // Five polls of 20 ms make the 100 ms window.
        EXPECT_EQ(s.timing->Sleeps(), 5);
        ASSERT_EQ(server.Requests("ingest").size(), 1u);
        EXPECT_EQ(server.Requests("ingest").back().ids.size(), 1u);
    }
    {
        // An event that arrives during the window joins the batch.
        Sender s(server);
        s.Add(1, 50);
        // An event added during the second poll is still taken into the open batch.
        s.timing->onSleep = [&s](int n) {
            if (n == 2)
                s.Add(1, 50);
        };
        s.transport.DoSendJob();
        s.timing->onSleep = nullptr;
        ASSERT_EQ(server.Requests("ingest").size(), 2u);
        EXPECT_EQ(server.Requests("ingest").back().ids.size(), 2u);
    }
    {
        // An empty queue produces no request.
        Sender s(server);
        s.transport.DoSendJob();
        // No new request was counted, the same 2 as before.
        EXPECT_EQ(server.Requests("ingest").size(), 2u);
    }
    {
        // Once no more events can come the batch goes at once.
        Sender s(server);
        s.Add(2, 50);
        // Once the queue has ended its input, the transport waits no poll and sends at once.
        s.queue.EndInput();
        s.transport.DoSendJob();
        EXPECT_EQ(s.timing->Sleeps(), 0);
        ASSERT_EQ(server.Requests("ingest").size(), 3u);
        EXPECT_EQ(server.Requests("ingest").back().ids.size(), 2u);
    }
}

// The current limit is 340650 and the maximum 1021952. Events 1 and 2 make one batch. Event 3
// (400000 bytes) closes that batch and goes alone. Event 4 fills exactly 1021952 bytes with the
// envelope and is dropped. Event 5 goes in the third request.
TEST(cfapi_CFApiTransportBase, OversizedEventsGoAloneOrAreDropped)
{
    LogCapture log;
    IngestServer server;
    Sender s(server);
    // Alone above the current limit (340650) yet below the maximum: sent alone.
    s.Add(2, 100);
    s.Add(1, 400000);
    // Reaching the maximum (1021952) with the envelope: dropped.
    const size_t huge = 1021952 - 15;
    s.Add(1, huge);
    s.Add(1, 100);
    s.SendAll();
    std::vector<IngestServer::Request> reqs = server.Requests("ingest");
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].ids, (std::vector<long long>{1, 2}));
    EXPECT_EQ(reqs[1].ids, (std::vector<long long>{3}));
    EXPECT_EQ(reqs[2].ids, (std::vector<long long>{5}));
    // The logged size is one byte more than the event's JSON length.
    EXPECT_TRUE(log.Has("Dropping the event! The event is too large, JSON size is " + std::to_string(huge + 1) +
                        " bytes."));
    EXPECT_EQ(s.Dropped(), 1u);
    // Sent counts events 1, 2, 3 and 5.
    EXPECT_EQ(s.Sent(), 4u);
    EXPECT_TRUE(s.queue.IsEmpty());
}

// Bodies of 32767, 32768 and 32769 bytes straddle a 32 KiB boundary, and the marker ends in a
// two-byte UTF-8 character. Both checks show that gzip loses or splits no byte there.
TEST(cfapi_CFApiTransportBase, GzipBodiesArriveIntactAtTheChunkBoundary)
{
    IngestServer server;
    // Body = 13 + JSON + 2 bytes: 32767, 32768 and 32769 bytes.
    const size_t lengths[] = {32752, 32753, 32754};
    for (size_t len : lengths)
    {
        SCOPED_TRACE(len);
        Sender s(server);
        auto events = s.Add(1, len);
        events[0]->SetMarker("marker-" + std::to_string(len) + "-\xC3\xA9");
        s.transport.DoSendJob();
        IngestServer::Request r = server.Requests("ingest").back();
        EXPECT_TRUE(r.gzip);
        // bodyLen is the uncompressed length: JSON plus the 15-byte envelope.
        EXPECT_EQ(r.bodyLen, static_cast<long>(len + 15));
        rapidjson::Document doc;
        events[0]->ConvertToJsonMsg(doc);
        // The decompressed body must equal the envelope around the event's own JSON, byte for
        // byte.
        EXPECT_EQ(r.body, "{\"messages\":[" + JsonToString(doc) + "]}");
        EXPECT_TRUE(s.queue.IsEmpty());
    }
    std::vector<std::string> stored = server.Events();
    ASSERT_EQ(stored.size(), 3u);
    // The stored events keep the UTF-8 bytes of the marker.
    EXPECT_NE(stored[1].find("marker-32753-\xC3\xA9"), std::string::npos);
}

// Each ingestion answer against the state it must leave. Three events of 60 bytes are sent with
// the reconnect backoff set to 7 and the fake random value 3. Success sets the backoff back to 1,
// a 400 keeps it at 7, and the resend cases raise it to 13. A 503 with retry_after 2 sets a 2000
// ms delay.
TEST(cfapi_CFApiTransportBase, AnswersDecideResendDropAndLimits)
{
    struct Case
    {
        const char* name;
        const char* script;
        // Rewound means the events stay queued, to be sent again.
        bool rewound; // the events are unsent again
        uint64_t dropped;
        uint64_t sent;
        int64_t sendDelayMs;
        int64_t backoff;
        bool limitDown;
        // A disconnected connection after the send shows that the next attempt reconnects first.
        bool closed; // the next attempt goes through the postponed reconnection
        const char* logText;
    };
    const Case cases[] = {
        {"ok", R"([{"match":"ingest","action":"ok"}])", false, 0, 3, 0, 1, false, false, ""},
        {"ok partial", R"([{"match":"ingest","action":"ok","ingested":1}])", false, 2, 1, 0, 1, false, false, ""},
        {"400", R"([{"match":"ingest","action":"reply","status":400}])", false, 3, 0, 0, 7, false, false,
         "DoSendJob: Unable to send batch! Dropping 3 events."},
        {"503", R"([{"match":"ingest","action":"reply","status":503,"retry_after":"2"}])", true, 0, 0, 2000, 7, false,
         false, ""},
        {"500", R"([{"match":"ingest","action":"reply","status":500}])", true, 0, 0, 0, 13, true, true, ""},
        {"no answer", R"([{"match":"ingest","action":"close"}])", true, 0, 0, 0, 13, true, true, ""},
        {"not ok", R"([{"match":"ingest","action":"reply","json":{"status":"fail"}}])", true, 0, 0, 0, 13, false,
         true, ""},
        {"empty 200", R"([{"match":"ingest","action":"reply","body":""}])", true, 0, 0, 0, 13, false, true, ""},
    };
    IngestServer server;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        server.SetScript(c.script);
        Sender s(server);
        // Fixes the random part of the backoff so that 13 is reproducible.
        s.timing->SetRandValues({3});
        s.transport.SetReconnectBackoffForTest(7);
        s.Add(3, 60);
        // Read before sending, to tell a lowered limit from an unchanged one.
        const uint64_t limitBefore = s.transport.GetBatchLimiter()._currentBytes;
        s.transport.DoSendJob();
        EXPECT_EQ(s.queue.HasNext(), c.rewound);
        EXPECT_EQ(s.queue.IsEmpty(), !c.rewound);
        EXPECT_EQ(s.Dropped(), c.dropped);
        EXPECT_EQ(s.Sent(), c.sent);
        EXPECT_EQ(s.transport.SendDelayMs(), c.sendDelayMs);
        EXPECT_EQ(s.transport.ReconnectBackoff(), c.backoff);
        // 500 and no answer lower the limit to 100352, the value a Decrease with a small size
        // gives. A refusal that still came with an answer keeps the limit.
        const uint64_t expectedLimit = c.limitDown ? 100352u : limitBefore;
        EXPECT_EQ(s.transport.GetBatchLimiter()._currentBytes, expectedLimit);
        EXPECT_EQ(s.transport.GetConnection()->GetState() == CurlConnection::Disconnected, c.closed);
        // Only cases that expect a log record check one; an empty text means none.
        if (*c.logText)
        {
            EXPECT_TRUE(log.Has(c.logText)) << log.All();
        }
    }
}

// 403 and 404 throw, ending the run, with the status and body text in the message. Only 404 marks
// the server as not found, and in both cases the events stay queued and the connection is closed.
TEST(cfapi_CFApiTransportBase, ForbiddenAndNotFoundEndTheRun)
{
    struct Case
    {
        int status;
        bool serverNotFound;
    };
    const Case cases[] = {{403, false}, {404, true}};
    IngestServer server;
    for (const Case& c : cases)
    {
        server.SetScript(R"([{"match":"ingest","action":"reply","status":)" + std::to_string(c.status) +
                         R"(,"body":"no way"}])");
        Sender s(server);
        s.Add(2, 60);
        try
        {
            s.transport.DoSendJob();
            // Reached only if DoSendJob returned normally.
            ADD_FAILURE() << "no exception for " << c.status;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(std::string(e.what()), "Unexpected response code: " + std::to_string(c.status) + " no way");
        }
        EXPECT_EQ(s.transport.IsServerNotFound(), c.serverNotFound);
        EXPECT_TRUE(s.queue.HasNext()); // rewound, nothing lost
        EXPECT_EQ(s.transport.GetConnection()->GetState(), CurlConnection::Disconnected);
    }
}

// The server refuses bodies above maxBody with 413. With a 150000 limit, the maximum drops to
// 100352 (logged as 98 kB) and every batch then passes. With a 30000 limit, the maximum must keep
// falling below 30000. Either way each event is accepted once, in order.
TEST(cfapi_CFApiTransportBase, TooLargeAnswersShrinkTheBatchesUntilTheyPass)
{
    struct Case
    {
        const char* name;
        long maxBody;
        size_t events;
        size_t jsonLength;
        uint64_t expectedMax; // after the run
        uint64_t dropped;
    };
    const Case cases[] = {
        // Above the floor: the maximum drops to 100352 and every batch fits.
        {"server limit 150000", 150000, 400, 999, 100352, 0},
        // Within the floor: the limit halves until batches pass.
        {"server limit 30000", 30000, 200, 999, 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        IngestServer::Options o;
        o.maxBody = c.maxBody;
        IngestServer server(o);
        Sender s(server);
        s.Add(c.events, c.jsonLength);
        // 200 is the cap on send passes.
        s.SendAll(200);
        EXPECT_TRUE(s.queue.IsEmpty());
        EXPECT_EQ(s.Sent(), c.events);
        EXPECT_EQ(s.Dropped(), c.dropped);
        std::vector<IngestServer::Request> accepted;
        // Refused requests are left out, so the accepted ones alone must hold all ids.
        for (const auto& r : server.Requests("ingest"))
            if (r.status == 200)
                accepted.push_back(r);
        EXPECT_EQ(AllIds(accepted), Range(1, static_cast<long long>(c.events)));
        for (const auto& r : accepted)
            EXPECT_LE(r.bodyLen, c.maxBody);
        EXPECT_TRUE(log.Has("Reducing ingestion batch max size to 98 kB.")) << log.All();
        // An expectedMax of 0 means only "below the server's limit" is checked.
        if (c.expectedMax)
        {
            EXPECT_EQ(s.transport.GetBatchLimiter()._maxBytes, c.expectedMax);
        }
        else
        {
            EXPECT_LT(s.transport.GetBatchLimiter()._maxBytes, static_cast<uint64_t>(c.maxBody));
        }
    }
}

// The 30000-byte event is over the server's 20000 limit even as a one-event batch. That batch is
// dropped with a log record, and the events on both sides of it still go.
TEST(cfapi_CFApiTransportBase, AOneEventBatchStillTooLargeIsDropped)
{
    LogCapture log;
    IngestServer::Options o;
    o.maxBody = 20000;
    IngestServer server(o);
    Sender s(server);
    s.Add(2, 500);
    s.Add(1, 30000);
    s.Add(2, 500);
    s.SendAll(50);
    EXPECT_TRUE(s.queue.IsEmpty());
    EXPECT_EQ(s.Dropped(), 1u);
    EXPECT_EQ(s.Sent(), 4u);
    std::vector<IngestServer::Request> accepted;
    for (const auto& r : server.Requests("ingest"))
        if (r.status == 200)
            accepted.push_back(r);
    EXPECT_EQ(AllIds(accepted), (std::vector<long long>{1, 2, 4, 5}));
    EXPECT_TRUE(log.Has("Dropping the event! The server refused it as too large")) << log.All();
}

// Acknowledge(5, sent, ingested) counts ingested events as sent and the rest of the sent ones as
// dropped. Each row gives sent, ingested, expected sent and expected dropped: 5 sent with 3
// ingested gives 3 and 2. In every case it takes the first five events off the queue.
TEST(cfapi_CFApiTransportBase, AcknowledgementsCountSentAndDropped)
{
    struct Case
    {
        long sent, ingested;
        uint64_t expectSent, expectDropped;
    };
    const Case cases[] = {{5, 5, 5, 0}, {5, 3, 3, 2}, {5, 0, 0, 5}};
    for (const Case& c : cases)
    {
        auto stats = std::make_shared<EventStats>(60000, 5000);
        EventQueueInMemory queue(stats);
        // No queue comes with the transport; it is attached just below.
        CFApiTransportBase t(stats, std::string(), kAgentName);
        t.SetQueue(&queue);
        std::list<Event::Ptr> list;
        for (int i = 0; i < 6; ++i)
            list.push_back(std::make_shared<SizedEvent>(40));
        queue.Add(list);
        // Only the counts are passed; no request is made.
        t.Acknowledge(5, c.sent, c.ingested);
        boost::posix_time::ptime start;
        uint64_t sent = 0, dropped = 0;
        double rate = 0;
        stats->GetSentStats(start, sent, dropped, rate);
        EXPECT_EQ(sent, c.expectSent);
        EXPECT_EQ(dropped, c.expectDropped);
        // Events 1..5 are gone, event 6 is left.
        std::vector<Event::Ptr> next;
        // Take returns how many events it gave.
        ASSERT_EQ(queue.Take(next, 1), 1u);
        EXPECT_EQ(next.front()->GetId(), 6);
    }
}

// Connect only needs options here. The endpoint text uses the cfapi-ssl or cfapi scheme by the ssl
// flag, then host and port. Later, an answer flagged deprecated leads to the warning record, which
// is checked after the Connect that follows that send.
TEST(cfapi_CFApiTransportBase, ConnectSetsTheEndpointAndReportsDeprecation)
{
    struct Case
    {
        const char* host;
        int port;
        bool ssl;
        const wchar_t* endpoint;
    };
    const Case cases[] = {{"server.example", 9543, true, L"cfapi-ssl://server.example:9543"},
                          {"10.0.0.1", 9000, false, L"cfapi://10.0.0.1:9000"}};
    for (const Case& c : cases)
    {
        CFApiTransportBase t(nullptr, std::string(), kAgentName);
        ConnectionOptions options;
        options.hostname = c.host;
        options.port = c.port;
        options.ssl = c.ssl;
        t.SetOptions(options);
        EXPECT_TRUE(t.Connect());
        EXPECT_EQ(t.GetEndpointText(), c.endpoint);
        EXPECT_EQ(t.GetHostname(), c.host);
        EXPECT_EQ(t.GetTransportName(), L"cfapi");
    }

    LogCapture log;
    IngestServer server;
    server.SetScript(R"([{"match":"ingest","action":"ok","deprecated":true,"warning":"old call"}])");
    Sender s(server);
    s.Add(1, 50);
    s.transport.DoSendJob();
    s.transport.Connect();
    // The record carries the server's warning text after the fixed sentence.
    EXPECT_TRUE(log.Has("Use of deprecated API call was detected. old call")) << log.All();
}

// The event in the middle writes no JSON. It is counted as dropped with a log record and does not
// stay in the queue, and the events around it go out as ids 1, 2, 4 and 5.
TEST(cfapi_CFApiTransportBase, AnEventWithoutJsonFormIsDroppedNotLeftBehind)
{
    // An event type that writes no JSON object.
    class NoJsonEvent : public Event
    {
    public:
        void ConvertToJsonMsg(rapidjson::Document&) const override {}
        void Describe(const wchar_t*) const override {}
    };
    LogCapture log;
    IngestServer server;
    Sender s(server);
    s.Add(2, 60);
    s.queue.Add(std::list<Event::Ptr>{std::make_shared<NoJsonEvent>()});
    s.Add(2, 60);
    // 10 is the cap on send passes.
    s.SendAll(10);
    EXPECT_TRUE(s.queue.IsEmpty());
    EXPECT_EQ(s.Dropped(), 1u);
    EXPECT_EQ(s.Sent(), 4u);
    std::vector<IngestServer::Request> reqs = server.Requests("ingest");
    EXPECT_EQ(AllIds(reqs), (std::vector<long long>{1, 2, 4, 5}));
    EXPECT_TRUE(log.Has("ConvertToJsonMsg was not overridden for this type of event!"));
}

// The same failure is scripted four times. The first three leave the batch queued with nothing
// dropped. The fourth in a row drops all three events with a log record and leaves the connection
// closed. All four requests carry the same ids.
TEST(cfapi_CFApiTransportBase, TheFourthFailureInARowDropsTheBatchFromTheQueue)
{
    struct Case
    {
        const char* name;
        const char* failure; // one failed answer, given four times
    };
    const Case cases[] = {
        {"not ok", R"({"match":"ingest","action":"reply","json":{"status":"fail"}})"},
        {"empty body", R"({"match":"ingest","action":"reply","body":""})"},
        {"no reply", R"({"match":"ingest","action":"close"})"},
    };
    IngestServer server;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Builds a JSON array of four identical actions.
        server.SetScript(std::string("[") + c.failure + "," + c.failure + "," + c.failure + "," + c.failure + "]");
        const size_t before = server.Requests("ingest").size();
        Sender s(server);
        s.Add(3, 60);
        for (int pass = 1; pass <= 3; ++pass)
        {
            // One pass per attempt, so each failure can be checked on its own.
            s.SendAll(1);
            EXPECT_TRUE(s.queue.HasNext()) << "pass " << pass;
            EXPECT_EQ(s.Dropped(), 0u);
        }
        EXPECT_FALSE(log.Has("DoSendJob: Unable to send batch!"));
        s.SendAll(1);
        EXPECT_TRUE(s.queue.IsEmpty());
        EXPECT_EQ(s.Dropped(), 3u);
        EXPECT_EQ(s.Sent(), 0u);
        EXPECT_EQ(s.transport.GetConnection()->GetState(), CurlConnection::Disconnected);
        EXPECT_TRUE(log.Has("DoSendJob: Unable to send batch! Dropping 3 events.")) << log.All();
        // The same batch went out four times.
        std::vector<IngestServer::Request> reqs = server.Requests("ingest");
        ASSERT_EQ(reqs.size(), before + 4);
        for (size_t i = before; i < reqs.size(); ++i)
            EXPECT_EQ(reqs[i].ids, (std::vector<long long>{1, 2, 3}));
    }
}

// 401, 302 and 201 each send exactly two ingest requests: the refused one and the resend of events
// 1 to 3 with status 200.
TEST(cfapi_CFApiTransportBase, OtherStatusesCloseTheConnectionAndTheBatchFollowsAtOnce)
{
    // 401 with authentication on, a redirect and a 2xx other than 200: the
    // connection is closed, the batch stays queued, no wait is set and the
    // limit stays; the next connection (for a 401: a fresh login) sends it.
    struct Case
    {
        int status;
        bool authenticate;
    };
    const Case cases[] = {{401, true}, {302, false}, {201, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.status);
        LogCapture log;
        IngestServer::Options o;
        // Only the 401 case turns authentication on.
        if (c.authenticate)
            o.users = {{"alice", "secret"}};
        IngestServer server(o);
        server.SetScript(R"([{"match":"ingest","action":"reply","status":)" + std::to_string(c.status) +
                         R"(,"body":""}])");
        // The third argument makes the sender log in, so the connection is ready before the first
        // send.
        Sender s(server, false, c.authenticate);
        ASSERT_EQ(s.transport.GetConnection()->GetState(), CurlConnection::ReadyToSend);
        s.timing->SetRandValues({3});
        s.Add(3, 60);
        const uint64_t limitBefore = s.transport.GetBatchLimiter()._currentBytes;
        s.transport.DoSendJob();
        EXPECT_EQ(s.transport.GetConnection()->GetState(), CurlConnection::Disconnected);
        EXPECT_TRUE(s.queue.HasNext());
        EXPECT_EQ(s.Dropped(), 0u);
        // A backoff of 1 and a delay of 0 mean the resend follows at once.
        EXPECT_EQ(s.transport.ReconnectBackoff(), 1);
        EXPECT_EQ(s.transport.SendDelayMs(), 0);
        EXPECT_EQ(s.transport.GetBatchLimiter()._currentBytes, limitBefore);
        EXPECT_TRUE(log.Has("Unexpected response code: " + std::to_string(c.status) + " from 127.0.0.1. "))
            << log.All();

        s.SendAll(5);
        EXPECT_TRUE(s.queue.IsEmpty());
        EXPECT_EQ(s.Sent(), 3u);
        std::vector<IngestServer::Request> ingests = server.Requests("ingest");
        ASSERT_EQ(ingests.size(), 2u);
        EXPECT_EQ(ingests[1].ids, (std::vector<long long>{1, 2, 3}));
        EXPECT_EQ(ingests[1].status, 200);
        if (c.authenticate)
        {
            // The resend after a 401 goes through a second login and carries a new session id.
            EXPECT_EQ(server.Requests("login").size(), 2u);
            EXPECT_EQ(ingests[1].auth, "ok");
            EXPECT_NE(ingests[1].Header("X-tw-session-id"), ingests[0].Header("X-tw-session-id"));
        }
    }
}

// 10000-byte events in a 340650 limit make 34 per batch: 13 + 34 × 10000 + 33 + 2 = 340048 bytes.
// That is at least half the limit, so it counts as good. After seven such batches the limit
// becomes 340650 × 1.5 = 510975, and the eighth batch takes more events.
TEST(cfapi_CFApiTransportBase, SuccessfulBigBatchesRaiseTheByteLimit)
{
    // Seven accepted batches of at least half the limit raise it by half.
    LogCapture log;
    IngestServer::Options o;
    // The bodies are not kept, only the request records.
    o.store = false;
    IngestServer server(o);
    Sender s(server);
    s.Add(400, 10000);
    const uint64_t start = s.transport.GetBatchLimiter()._currentBytes;
    ASSERT_EQ(start, 340650u);
    for (int pass = 1; pass <= 6; ++pass)
    {
        s.transport.DoSendJob();
        // Six good sends are not yet enough to move the limit.
        EXPECT_EQ(s.transport.GetBatchLimiter()._currentBytes, start) << "pass " << pass;
    }
    s.transport.DoSendJob();
    EXPECT_EQ(s.transport.GetBatchLimiter()._currentBytes, 510975u);
    EXPECT_TRUE(log.Has("Increasing events ingestion batch size to 510975")) << log.All();
    s.transport.DoSendJob();
    std::vector<IngestServer::Request> ingests = server.Requests("ingest");
    ASSERT_EQ(ingests.size(), 8u);
    for (size_t i = 0; i < 7; ++i)
    {
        EXPECT_LE(ingests[i].bodyLen, 340650) << i;
        EXPECT_GE(ingests[i].bodyLen, 340650 / 2) << i;
    }
    // The next batch uses the new limit.
    EXPECT_GT(ingests[7].bodyLen, 340650);
    EXPECT_LE(ingests[7].bodyLen, 510975);
    EXPECT_EQ(s.Dropped(), 0u);
}

// Only settings that shape the connection make Reconfigure report a change. The host name is
// compared without case, and a new reconnect period alone keeps the connection. GetHostname still
// gives the first configured name afterwards, even where Reconfigure returned false.
TEST(cfapi_CFApiTransportBase, ReconfigureKeepsTheConnectionOnlyWhenTheServerSettingsAreEqual)
{
    auto config = [](const std::map<std::wstring, std::wstring>& keys) {
        Config c;
        // The '|' separator builds the key server|<name> in the config tree.
        for (const auto& kv : keys)
            c.put(Config::Tree::path_type(L"server|" + kv.first, L'|'), kv.second);
        return c;
    };
    const std::map<std::wstring, std::wstring> base = {{L"hostname", L"Server.Example"}, {L"port", L"9100"}};
    struct Case
    {
        const char* name;
        // An empty key leaves the base settings as they are.
        std::wstring key, value; // changed against base; "" for none
        bool same;
    };
    const Case cases[] = {
        {"unchanged", L"", L"", true},
        {"host name in other case", L"hostname", L"server.EXAMPLE", true},
        {"reconnect period only", L"reconnect", L"5", true},
        {"other host", L"hostname", L"other.example", false},
        {"other port", L"port", L"9101", false},
        {"ssl off", L"ssl", L"no", false},
        {"accept any", L"ssl_accept_any", L"yes", false},
        {"common name", L"ssl_cn", L"cn.example", false},
        {"CA path", L"ssl_ca_path", L"/tmp/ca.pem", false},
        {"compression off", L"compress", L"no", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CFApiTransportBase t(nullptr, std::string(), kAgentName);
        ASSERT_TRUE(t.Configure(config(base), L""));
        std::map<std::wstring, std::wstring> changed = base;
        if (!c.key.empty())
            changed[c.key] = c.value;
        EXPECT_EQ(t.Reconfigure(config(changed), L""), c.same);
        // The reconnect period is taken either way.
        EXPECT_EQ(t.Options().reconnect, c.key == L"reconnect" ? 5 : 30);
        EXPECT_EQ(t.GetHostname(), "Server.Example");
    }
}

// The script's actions are used one per request in order, then the default answers ok. Each run
// records its requests as (status, ids). Building ahead with one or three helpers must give the
// same list, the same counts and the same final limit as building in turn.
TEST(cfapi_CFApiTransportBase, BatchesBuiltAheadMatchTheOnesBuiltInTurn)
{
    // The same answers with the next batches built by one or several
    // helpers during each send and without: the same requests with the same
    // events, every event sent once or dropped, and the batch limits move
    // the same way (a 413, a growth after seven good sends).
    const char* const script = R"({"actions":[
        {"match":"ingest","action":"ok"},
        {"match":"ingest","action":"reply","status":500},
        {"match":"ingest","action":"ok"},
        {"match":"ingest","action":"reply","status":413},
        {"match":"ingest","action":"ok","ingested":2},
        {"match":"ingest","action":"reply","status":400},
        {"match":"ingest","action":"close"},
        {"match":"ingest","action":"reply","json":{"status":"fail"}}
    ],"default":{"action":"ok"}})";
    struct Run
    {
        std::vector<std::pair<int, std::vector<long long>>> requests;
        uint64_t sent = 0;
        uint64_t dropped = 0;
        uint64_t limit = 0;
    };
    // Each run has its own server and sender, so all runs start from the same state.
    auto run = [&](bool ahead, size_t threads) {
        IngestServer::Options o;
        o.store = false;
        IngestServer server(o);
        server.SetScript(script);
        Sender s(server);
        s.transport.SetBuildAhead(ahead, threads);
        s.timing->SetRandValues({3});
        // One event too large for any batch: a helper gives its batch up
        // and the sending thread drops it.
        s.Add(300, 3000);
        // 1100000 bytes is over the 1021952 maximum, so no batch can take this event.
        s.Add(1, 1100000);
        s.Add(299, 3000);
        s.SendAll(200);
        s.transport.StopBuildingAhead();
        EXPECT_TRUE(s.queue.IsEmpty());
        Run r;
        for (const IngestServer::Request& request : server.Requests("ingest"))
            r.requests.emplace_back(request.action == "close" ? 0 : request.status, request.ids);
        r.sent = s.Sent();
        r.dropped = s.Dropped();
        r.limit = s.transport.GetBatchLimiter()._currentBytes;
        return r;
    };
    const Run inTurn = run(false, 1);
    for (size_t threads : {1, 3})
    {
        SCOPED_TRACE(std::to_string(threads) + " helper(s)");
        const Run ahead = run(true, threads);
        EXPECT_EQ(ahead.requests, inTurn.requests);
        EXPECT_EQ(ahead.sent, inTurn.sent);
        EXPECT_EQ(ahead.dropped, inTurn.dropped);
        EXPECT_EQ(ahead.limit, inTurn.limit);
        // 300 + 1 + 299 events, each either sent or dropped.
        EXPECT_EQ(ahead.sent + ahead.dropped, 600u);
        EXPECT_GT(ahead.requests.size(), 15u);

        // Accepted and dropped batches together hold every event once, in order.
        std::vector<long long> delivered;
        for (size_t i = 0; i < ahead.requests.size(); ++i)
        {
            const int status = ahead.requests[i].first;
            // Index 7 is the eighth scripted action, the 200 answer with status "fail". A 400
            // answer and a partly ingested one still count here, because their events leave the
            // queue.
            const bool failed = status == 0 || status == 500 || status == 413 ||
                                (i == 7 && status == 200); // the "fail" status
            if (!failed)
                delivered.insert(delivered.end(), ahead.requests[i].second.begin(),
                                 ahead.requests[i].second.end());
        }
        std::vector<long long> expected = Range(1, 600);
        // Removes id 301, the oversized event, which no request carries.
        expected.erase(expected.begin() + 300);
        EXPECT_EQ(delivered, expected);
    }
}

// Each script refuses three requests in total. A first 413 sets the maximum to kFloorBytes. In the
// second script a later 413 on a batch within the floor halves the maximum to half that request's
// body length. The requests with helpers must equal the in-turn ones in status, ids and bytes.
TEST(cfapi_CFApiTransportBase, CompressedBatchesBuiltAheadArriveOnceInOrderThrough413And503)
{
    // Thousands of events, the batches built and gzipped ahead by one or
    // several helpers while one is sent: refusals at chosen requests put the
    // cursor back, the accepted batches still hold every event once, in
    // order, and every request is the one the sending thread alone makes.
    struct Case
    {
        const char* name;
        const char* script;
        // A second 413 on a batch within the floor halves the maximum.
        bool halved;
    };
    const Case cases[] = {
        {"413 then 503",
         R"({"actions":[{"match":"ingest","action":"ok"},{"match":"ingest","action":"reply","status":413},
            {"match":"ingest","action":"ok"},{"match":"ingest","action":"ok"},
            {"match":"ingest","action":"reply","status":503,"retry_after":"1"},
            {"match":"ingest","action":"ok"},{"match":"ingest","action":"reply","status":503,"retry_after":"1"}
           ],"default":{"action":"ok"}})",
         false},
        {"503 first, 413 twice",
         R"({"actions":[{"match":"ingest","action":"reply","status":503,"retry_after":"1"},
            {"match":"ingest","action":"ok"},{"match":"ingest","action":"ok"},
            {"match":"ingest","action":"reply","status":413},{"match":"ingest","action":"ok"},
            {"match":"ingest","action":"reply","status":413},{"match":"ingest","action":"ok"}
           ],"default":{"action":"ok"}})",
         true},
    };
    // 4000 events of 500 bytes make many batches, so building ahead has work to overlap with each
    // send.
    const size_t kEvents = 4000;
    struct Sent
    {
        int status;
        std::vector<long long> ids;
        long bodyLen;
        std::string body;
        // Compares the body bytes too, so a batch built ahead must be identical, not only hold the
        // same ids.
        bool operator==(const Sent& o) const
        {
            return status == o.status && ids == o.ids && bodyLen == o.bodyLen && body == o.body;
        }
    };
    auto run = [&](const Case& c, bool ahead, size_t threads) {
        IngestServer::Options o;
        o.store = false;
        IngestServer server(o);
        server.SetScript(c.script);
        Sender s(server);
        // Checks that compression is on, since these batches are gzipped as they are built.
        EXPECT_TRUE(s.transport.GetConnection()->CompressesBodies());
        s.transport.SetBuildAhead(ahead, threads);
        s.Add(kEvents, 500);
        s.SendAll(500);
        s.transport.StopBuildingAhead();
        EXPECT_TRUE(s.queue.IsEmpty());
        EXPECT_EQ(s.Sent(), kEvents);
        EXPECT_EQ(s.Dropped(), 0u);

        std::vector<Sent> requests;
        std::vector<IngestServer::Request> accepted;
        int refused413 = 0;
        int refused503 = 0;
        long last413Body = 0;
        for (const IngestServer::Request& r : server.Requests("ingest"))
        {
            EXPECT_TRUE(r.gzip);
            requests.push_back({r.status, r.ids, r.bodyLen, r.body});
            refused413 += r.status == 413;
            if (r.status == 413)
                last413Body = r.bodyLen;
            refused503 += r.status == 503;
            if (r.status == 200)
                accepted.push_back(r);
        }
        // One 413 and two 503 in the first script, two 413 and one 503 in the second.
        EXPECT_EQ(refused413 + refused503, 3);
        // last413Body is the uncompressed length of the last refused request.
        EXPECT_EQ(s.transport.GetBatchLimiter()._maxBytes,
                  c.halved ? static_cast<uint64_t>(last413Body / 2) : BatchSizeLimiter::kFloorBytes);
        EXPECT_GT(accepted.size(), 10u);
        EXPECT_EQ(AllIds(accepted), Range(1, static_cast<long long>(kEvents)));
        return requests;
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The in-turn run is the reference for both helper counts.
        const std::vector<Sent> inTurn = run(c, false, 1);
        for (size_t threads : {1, 3})
        {
            SCOPED_TRACE(std::to_string(threads) + " helper(s)");
            EXPECT_TRUE(run(c, true, threads) == inTurn);
        }
    }
}
} // namespace CFApiTransportBaseTestFile
