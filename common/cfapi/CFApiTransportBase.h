// The batching sender: builds ingestion bodies from the event queue, adapts
// their byte limit to the server's answers and turns acknowledgements into
// queue removals and run statistics.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "common/cfapi/BatchAhead.h"
#include "common/cfapi/CurlConnection.h"
#include "common/core/Event.h"
#include "common/transport/CertTrust.h"
#include "common/transport/ConnectionOptions.h"

class Config;
class EventQueueBase;
class EventStats;
class JsonAhead;

// The monotonic clock in whole milliseconds.
int64_t NowMs();

// Time, waits and random numbers of the transport; tests replace them.
class TransportTiming
{
public:
    virtual ~TransportTiming() = default;
    virtual int64_t NowMs();
    virtual int64_t NowNs();
    virtual void Seed();
    virtual int Rand();
    // Sleeps; an interruption point.
    virtual void SleepMs(int64_t ms);
    // Waits on the condition (lock held) until ms have passed or it is
    // notified; true when the time was reached. An interruption point.
    virtual bool WaitMs(boost::condition_variable& condition, boost::unique_lock<boost::mutex>& lock, int64_t ms);
};

// Called for an event that can never be sent, to drop it for good.
using DropEventFn = std::function<void(const Event&)>;

// Fills the batch (its limits and request set) from the queue's send cursor;
// false when it stays empty. Without `drop` nothing is dropped or removed
// and the clock is not restarted: a batch that would need it is given up
// (false, the cursor where it was), as one built ahead must be. JSON
// rendered ahead is copied from `json` when given.
bool FillBatch(Batch& batch, EventQueueBase& cursor, TransportTiming& timing, const DropEventFn& drop,
               JsonAhead* json = nullptr);

// The sender a transport owns. The thread that drives it (connects, waits,
// sends) is the only one that calls it during a run; options change only
// under their mutex, and the connection's state reaches it by callback.
class CFApiTransportBase : private boost::noncopyable
{
public:
    // agentName: the agent id that ends the ingestion path.
    CFApiTransportBase(std::shared_ptr<EventStats> stats, const std::string& certificateDirectory,
                       std::wstring agentName);
    ~CFApiTransportBase();

    std::wstring GetTransportName() const;
    const std::wstring& GetName() const { return _agentName; }
    // Reads the "server" section (no credentials) and makes the connection object.
    bool Configure(const Config& options, const std::wstring& customSectionName);
    // Takes the reconnect period; true when the server settings are the same.
    bool Reconfigure(const Config& options, const std::wstring& customSectionName);
    std::string GetHostname() const;
    // What Connect last connected to: "cfapi[-ssl]://host:port".
    std::wstring GetEndpointText() const { return _endpointText; }

    // The options Connect uses; changed only by the thread that drives the sender.
    const ConnectionOptions& Options() const { return _options; }
    void SetOptions(const ConnectionOptions& options);
    // A new password for the next Connect.
    void SetPassword(const std::string& password);
    void SetCertificateCallback(AcceptCertificateFunctionType callback);
    // Replaces the connection object (no traffic).
    bool Connect();
    // The connection object; null before Connect and after ReleaseConnection.
    CurlConnection* GetConnection() const { return _cfapiConnection.get(); }
    // Closes the connection on purpose: it is not logged as lost.
    void Disconnect();
    // Lets the connection object go; Connect makes a new one.
    void ReleaseConnection() { _cfapiConnection.reset(); }
    // The connection is ready: the back-off starts again. True when it
    // restores one that was lost.
    bool OnConnected();
    // Since the last connection made, the connection was lost or closed.
    bool IsReconnecting() const { return _reconnecting; }

    // Seconds to wait before the next connection attempt (1: at once); the
    // one after waits twice as long.
    int64_t NextConnectBackoff();
    void ResetConnectBackoff() { _reconnectBackoff = 1; }
    int64_t ReconnectBackoff() const { return _reconnectBackoff; }

    // The sending thread's clock, waits and random numbers.
    TransportTiming& Timing() const { return *_timing; }
    // The time of the last send becomes now.
    void RestartSendClock() { _lastSendMs = _timing->NowMs(); }
    // Milliseconds until the next send may go (the server's pause included);
    // <= 0: now.
    int64_t SendWaitMs(int64_t nowMs) const { return _lastSendMs + _sendDelayMs - nowMs; }
    int64_t LastSendMs() const { return _lastSendMs; }
    int64_t SendDelayMs() const { return _sendDelayMs; }

    // Ends the helpers building ahead: the next ones see the new queue.
    void SetQueue(EventQueueBase* queue)
    {
        StopBuildingAhead();
        _queue = queue;
    }
    // One send pass: one batch from the send cursor.
    void DoSendJob();
    // With it on, the batches after the one being sent are built and
    // gzipped ahead by `threads` helper threads; each is sent in turn while
    // the answers leave the batch limits as it was built for, and the rest
    // are built again otherwise.
    // With one helper the sending thread gzips, so the two share the work.
    // With `jsonAhead` helpers that have no batch to build render the JSON
    // of the events past the build.
    void SetBuildAhead(bool on, size_t threads = 1, bool jsonAhead = true)
    {
        _buildAhead = on;
        _aheadThreads = std::max<size_t>(1, threads);
        _jsonAhead = jsonAhead;
    }
    // A batch is built ahead or the queue has events past the send cursor.
    bool HasEventsToSend();
    // Ends the helper threads and lets their batches go; the thread that
    // sends calls it when it ends.
    void StopBuildingAhead();
    // The server took ingested of the eventsSent events up to lastEventId:
    // they leave the queue and count as sent, the rest as dropped.
    void Acknowledge(long lastEventId, long eventsSent, long eventsIngested);

    // The server answered 404: this importer's version is not supported.
    bool IsServerNotFound() const { return _serverNotFound; }
    const BatchSizeLimiter& GetBatchLimiter() const { return _batchLimiter; }

    // Ends the helpers building ahead: the next ones see the new clock.
    void SetTimingForTest(std::shared_ptr<TransportTiming> timing);
    void SetBatchMaxForTest(uint64_t bytes) { _batchLimiter.SetMax(bytes); }
    void SetReconnectBackoffForTest(int64_t seconds) { _reconnectBackoff = seconds; }

private:
    // The connection object's callback.
    void OnConnectionStateChanged(CurlConnection::State state);
    // The helpers building ahead, made on first use for the current queue
    // and clock.
    BatchAhead& Ahead();
    BatchRequest MakeRequest() const;
    // What the answer to the batch does: to the queue, the statistics, the
    // limits and the waits.
    void Apply(const Batch& batch, const IngestResult& result);

    void OnTooLargeAnswer(uint64_t bodyLength, long eventCount, long lastEventId, uint64_t oneEventBody);

    std::shared_ptr<EventStats> _stats;
    std::wstring _agentName;
    std::wstring _endpointText;
    AcceptCertificateFunctionType _acceptCertificate;
    std::unique_ptr<CurlConnection> _cfapiConnection;
    std::string _certificateDirectory;
    ConnectionOptions _options;
    mutable boost::mutex _optionsMutex;
    int64_t _reconnectBackoff = 1;
    EventQueueBase* _queue = nullptr;
    int64_t _sendDelayMs = 0;
    int64_t _lastSendMs = 0;
    bool _reconnecting = false;
    bool _wasConnected = false;
    bool _serverNotFound = false;
    BatchSizeLimiter _batchLimiter;
    std::shared_ptr<TransportTiming> _timing;

    bool _buildAhead = false;
    size_t _aheadThreads = 1;
    bool _jsonAhead = true;
    std::unique_ptr<BatchAhead> _ahead;
};
