// Batches built ahead: a build that fails gives its events back, and the
// batches held ahead are bounded by bytes as well as by count; helpers with
// nothing to build work ahead.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/cfapi/BatchAhead.h"
#include "common/cfapi/CFApiTransportBase.h"
#include "tests/cfapi/Sender.h"
#include "tests/cfapi/TransportTestSupport.h"
#include "tests/support/IngestServer.h"

namespace BatchAheadTestFile
{

using namespace transport_test;

namespace
{
// An event whose first conversion fails (memory running out, say).
class FailingOnceEvent : public SizedEvent
{
public:
    FailingOnceEvent() : SizedEvent(80) {}
    void ConvertToJsonMsg(rapidjson::Document& doc) const override
    {
        if (!_failed.exchange(true))
            throw std::runtime_error("out of memory");
        SizedEvent::ConvertToJsonMsg(doc);
    }

private:
    mutable std::atomic<bool> _failed{false};
};
} // namespace

TEST(cfapi_BatchAhead, AFailedBuildAheadGivesItsEventsBackToTheQueue)
{
    struct Case
    {
        size_t helpers;
    };
    const Case cases[] = {{1}, {3}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.helpers);
        LogCapture log;
        IngestServer server;
        Sender sender(server);
        CFApiTransportBase& transport = sender.transport;
        transport.SetBuildAhead(true, c.helpers);

        // The first batch is cut by the time since the last send; the
        // failing event is met by a build ahead.
        sender.Add(3, 80);
        sender.timing->Advance(6000);
        std::list<Event::Ptr> events;
        events.push_back(std::make_shared<FailingOnceEvent>());
        for (int i = 0; i < 3; ++i)
            events.push_back(std::make_shared<SizedEvent>(80));
        sender.queue.Add(events);

        for (int pass = 0; pass < 20 && transport.HasEventsToSend(); ++pass)
            transport.DoSendJob();
        transport.StopBuildingAhead();
        EXPECT_TRUE(sender.queue.IsEmpty());
        EXPECT_EQ(sender.Sent(), 7u);
        EXPECT_EQ(AllIds(server.Requests("ingest")), (std::vector<long long>{1, 2, 3, 4, 5, 6, 7}));
    }
}

TEST(cfapi_BatchAhead, ReadyBatchesAreBoundedByBytesButOneIsAlwaysLetIn)
{
    struct Case
    {
        const char* name;
        size_t bodyBytes;
        size_t heldAtMost; // ready batches held while nothing is taken
    };
    const Case cases[] = {
        {"small batches: the helper count bounds", 1000, 3},
        {"batches over the byte bound: one at a time", BatchAhead::kMaxBytesAhead + 1, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::atomic<int> built{0};
        BatchAhead ahead([&](Batch& batch) {
            batch.body.assign(c.bodyBytes, 'x');
            batch.count = 1;
            ++built;
            return true;
        });
        ahead.SetThreads(3);
        ahead.Start(BatchSizeLimiter(), BatchRequest());
        const int held = static_cast<int>(c.heldAtMost);
        ASSERT_TRUE(WaitUntil([&]() { return built.load() >= held; }));
        // Nothing more is built while nothing is taken (a short look: it can
        // miss a fault on a slow machine, never invent one).
        EXPECT_FALSE(WaitUntil([&]() { return built.load() > held; }, 200));
        Batch out;
        ASSERT_TRUE(ahead.Take(out, BatchSizeLimiter()));
        EXPECT_EQ(out.body.size(), c.bodyBytes);
        ahead.Stop();
    }
}

TEST(cfapi_BatchAhead, HelpersWithNoBatchToBuildWorkAheadUntilThereIsNoneThenWaitToBeWoken)
{
    // One helper is held in its build; the two others take the idle work
    // while there is some, then wait until woken.
    std::mutex mutex;
    std::condition_variable condition;
    bool open = false;
    std::atomic<int> idleCalls{0};
    std::atomic<int> idleWork{5};
    BatchAhead ahead(
        [&](Batch&) {
            std::unique_lock<std::mutex> lock(mutex);
            condition.wait(lock, [&]() { return open; });
            return false;
        },
        [&]() {
            ++idleCalls;
            return idleWork.fetch_sub(1) > 0;
        });
    ahead.SetThreads(3);
    ahead.Start(BatchSizeLimiter(), BatchRequest());
    // Five calls find work; each of the two helpers then finds none once.
    ASSERT_TRUE(WaitUntil([&]() { return idleCalls.load() >= 7; }));
    EXPECT_FALSE(WaitUntil([&]() { return idleCalls.load() > 7; }, 200));
    EXPECT_EQ(idleCalls.load(), 7);
    // Woken, they look again.
    EXPECT_TRUE(WaitUntil([&]() {
        ahead.Wake();
        return idleCalls.load() >= 9;
    }));
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    condition.notify_all();
    ahead.Stop();
}
} // namespace BatchAheadTestFile
