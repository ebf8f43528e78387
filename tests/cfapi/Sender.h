// A sender of the transport tests: connected to a local test server over
// plain HTTP, with its own queue, statistics and virtual clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/cfapi/CFApiTransportBase.h"
#include "common/utils/EventStats.h"
#include "sbimporter/EventQueueInMemory.h"
#include "tests/cfapi/FakeTransportTiming.h"
#include "tests/cfapi/TransportTestSupport.h"
#include "tests/support/IngestServer.h"

namespace transport_test
{
// A sender connected to the test server over plain HTTP, with a virtual clock.
struct Sender
{
    explicit Sender(const IngestServer& server, bool honorTimestamp = false, bool authenticate = false)
    {
        ConnectionOptions options;
        options.hostname = "127.0.0.1";
        options.port = server.Port();
        options.ssl = false;
        options.honor_timestamp = honorTimestamp;
        options.authenticate = authenticate;
        options.username = "alice";
        options.password = "secret";
        transport.SetOptions(options);
        transport.Connect();
        transport.SetTimingForTest(timing);
        transport.SetQueue(&queue);
        std::string error;
        long code = 0;
        transport.GetConnection()->Connect(error, code);
        transport.RestartSendClock();
    }

    // Queues n events of the given JSON length; returns them.
    std::vector<std::shared_ptr<SizedEvent>> Add(size_t n, size_t jsonLength)
    {
        std::list<Event::Ptr> list;
        std::vector<std::shared_ptr<SizedEvent>> made;
        for (size_t i = 0; i < n; ++i)
        {
            made.push_back(std::make_shared<SizedEvent>(jsonLength));
            list.push_back(made.back());
        }
        queue.Add(list);
        return made;
    }

    // Send passes until nothing is left to send (bounded).
    void SendAll(int maxPasses = 100)
    {
        for (int i = 0; i < maxPasses && transport.HasEventsToSend(); ++i)
        {
            if (transport.GetConnection()->GetState() == CurlConnection::Disconnected)
            {
                std::string error;
                long code = 0;
                transport.GetConnection()->Connect(error, code);
            }
            transport.DoSendJob();
        }
    }

    uint64_t Sent() { return SentCount(*stats); }
    uint64_t Dropped() { return stats->_droppedCount.load(); }

    std::shared_ptr<EventStats> stats = std::make_shared<EventStats>(60000, 5000);
    EventQueueInMemory queue{stats};
    std::shared_ptr<FakeTiming> timing = std::make_shared<FakeTiming>();
    CFApiTransportBase transport{stats, std::string(), kAgentName};
};

// The event ids of the requests, in their order.
inline std::vector<long long> AllIds(const std::vector<IngestServer::Request>& requests)
{
    std::vector<long long> ids;
    for (const auto& r : requests)
        ids.insert(ids.end(), r.ids.begin(), r.ids.end());
    return ids;
}
} // namespace transport_test
