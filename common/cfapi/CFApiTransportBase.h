// The batching sender: builds ingestion bodies from the event queue, adapts
// their byte limit to the server's answers and turns acknowledgements into
// queue removals and run statistics.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "common/cfapi/CurlConnection.h"
#include "common/transport/CertTrust.h"
#include "common/transport/ConnectionOptions.h"
#include "common/transport/TransportBase.h"

// The monotonic clock in whole milliseconds.
int64_t NowMs();

// The adaptive byte limit of a request body.
struct BatchSizeLimiter
{
    static constexpr uint64_t kDefaultMaxBytes = 1021952; // 998 KiB
    static constexpr uint64_t kFloorBytes = 100352;       // 98 KiB

    BatchSizeLimiter() { Init(kDefaultMaxBytes); }

    void Init(uint64_t maxBytes);
    void SetMax(uint64_t maxBytes);
    // After a failed send of a body of this length.
    void Decrease(uint64_t bodyLength);
    // After a successful send of a body of this length.
    void Increase(uint64_t bodyLength);

    uint64_t _maxBytes = kDefaultMaxBytes;
    uint64_t _currentBytes = kDefaultMaxBytes / 3;
    int32_t _goodSends = 0;
};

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

// What a batch is built for: copies of the sender's settings, taken when
// the build starts, so the thread that builds reads nothing else of the sender.
struct BatchRequest
{
    uint64_t currentBytes = 0;
    uint64_t maxBytes = 0;
    bool honorTimestamp = false;
    // Monotonic milliseconds of the last send; the build moves it on after
    // a long pause.
    int64_t lastSendMs = 0;
};

struct Batch
{
    BatchRequest request;
    std::string body;
    long count = 0;
    long lastId = 0;
    uint64_t envelope = 0;
    uint64_t largestShare = 0;
};

// What becomes of the next event of a batch.
enum class BatchStep
{
    Add,
    AddAndClose,
    // A long pause: the last-send time moves to now, the event is added.
    RestartClockAndAdd,
    // Too big for the current limit, yet the first: it goes out alone.
    SendAlone,
    // Too big for any batch: dropped for good.
    Drop,
    // Too big to join: it starts the next batch.
    PutBackAndClose
};

// `candidate`: the body size with the event in; `count`: the events already
// in; `elapsedMs`: since the last send.
BatchStep NextBatchStep(uint64_t candidate, long count, int64_t elapsedMs, uint64_t currentBytes,
                        uint64_t maxBytes);

// The batch after the one being sent, built on a helper thread meanwhile
// (the sending thread compresses the one it sends). The sending thread owns the object and alone calls its
// members. State: Idle, no batch; Building, the helper owns the batch (and
// through the build function the queue's send cursor); Ready, the sender
// owns the batch. The helper reads nothing but its request.
class BatchAhead
{
public:
    // Builds a batch for its request; false when there is none to send.
    using BuildFn = std::function<bool(Batch&)>;

    explicit BatchAhead(BuildFn build) : _build(std::move(build)) {}
    ~BatchAhead() { Stop(); }

    // Idle to Building; the helper starts on first use.
    void Start(const BatchRequest& request);
    // Until it is no longer Building.
    void Wait();
    bool IsReady();
    // Ready and built for these limits.
    bool IsReadyFor(uint64_t currentBytes, uint64_t maxBytes);
    // A Ready batch is moved out (Idle); false otherwise.
    bool Take(Batch& out);
    // Back to Idle, the batch thrown away.
    void Discard();
    // Ends the helper; also called while the calling thread is interrupted.
    void Stop();

private:
    enum State
    {
        Idle,
        Building,
        Ready
    };
    void ThreadFunc();

    BuildFn _build;
    std::unique_ptr<boost::thread> _thread;
    boost::mutex _mutex;
    boost::condition_variable _condition;
    State _state = Idle;
    bool _stop = false;
    Batch _batch;
};

class CFApiTransportBase : public TransportBase, private boost::noncopyable
{
public:
    CFApiTransportBase(std::shared_ptr<EventStats> stats, const std::string& certificateDirectory);
    ~CFApiTransportBase() override;

    std::wstring GetTransportName() override;
    bool Configure(const Config& options, const std::wstring& customSectionName) override;
    bool Reconfigure(const Config& options, const std::wstring& customSectionName) override;
    std::string GetHostname() override;
    // The agent id that ends the ingestion path.
    virtual std::wstring GetName() = 0;

    void SetCertificateCallback(AcceptCertificateFunctionType callback);
    // Replaces the connection object (no traffic).
    bool Connect();
    // One send pass: one batch from the send cursor.
    void DoSendJob();
    // With it on, the batch after the one being sent is built on a helper
    // thread while the sending thread compresses and sends its own; it is sent next when the answer leaves
    // the batch size as it was built for, and built again otherwise.
    void SetBuildAhead(bool on) { _buildAhead = on; }
    // A batch is built ahead or the queue has events past the send cursor.
    bool HasEventsToSend();
    // Ends the helper thread; the thread that sends calls it when it ends.
    void StopBuildingAhead();
    void OnEventsSent(long lastEventId, long eventsSent, long eventsIngested);
    void OnConnectionStateChanged(CurlConnection::State state);

    // The server answered 404: this importer's version is not supported.
    bool IsServerNotFound() const { return _serverNotFound; }
    const BatchSizeLimiter& GetBatchLimiter() const { return _batchLimiter; }
    CurlConnection* GetConnection() const { return _cfapiConnection; }
    void SetTimingForTest(std::shared_ptr<TransportTiming> timing);
    void SetQueueForTest(EventQueueBase* queue) { _queue = queue; }

protected:
    // Fills the batch from the send cursor; false when it stays empty.
    // `ahead`: built while another batch is in flight, so nothing is dropped
    // or removed: a batch that would need it is given up (false).
    bool BuildBatch(Batch& batch, bool ahead);
    BatchRequest RequestFor(uint64_t currentBytes, uint64_t maxBytes) const;

    void OnTooLargeAnswer(uint64_t bodyLength, long eventCount, long lastEventId, uint64_t oneEventBody);

    AcceptCertificateFunctionType _acceptCertificate;
    CurlConnection* _cfapiConnection = nullptr;
    std::string _certificateDirectory;
    ConnectionOptions _options;
    boost::mutex _optionsMutex;
    boost::condition_variable _optionsCondition;
    int64_t _reconnectBackoff = 1;
    EventQueueBase* _queue = nullptr;
    int64_t _sendDelayMs = 0;
    int64_t _lastSendMs = 0;
    int64_t _connectTimeMs = 0;
    bool _reconnecting = false;
    bool _wasConnected = false;
    bool _serverNotFound = false;
    BatchSizeLimiter _batchLimiter;
    std::shared_ptr<TransportTiming> _timing;

    bool _buildAhead = false;
    BatchAhead _ahead;
};
