// The batching sender: builds ingestion bodies from the event queue, adapts
// their byte limit to the server's answers and turns acknowledgements into
// queue removals and run statistics.
#pragma once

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
    // The limiter as Increase would leave it, without a log record.
    BatchSizeLimiter AfterSuccess(uint64_t bodyLength) const;
    bool operator==(const BatchSizeLimiter& other) const
    {
        return _maxBytes == other._maxBytes && _currentBytes == other._currentBytes &&
               _goodSends == other._goodSends;
    }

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
    bool honorTimestamp = false;
    // Monotonic milliseconds of the last send; the build moves it on after
    // a long pause.
    int64_t lastSendMs = 0;
    // The batch before is not sent yet: the build takes its own start as
    // the last send.
    bool sinceBuildStart = false;
    // The body is also gzipped when built.
    bool compress = false;
};

struct Batch
{
    BatchRequest request;
    // The limits the batch is built for.
    BatchSizeLimiter limits;
    std::string body;
    // The gzip form of body, made with it when the request asks (else empty).
    std::string zipped;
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

// The batches after the one being sent, made ahead by a few helper threads:
// they take turns building them one after another from the queue's send
// cursor, each for the limits that successful sends of the ones before would
// leave, and gzip them in parallel. The sending thread owns the object and
// alone calls its members; it takes the batches strictly in build order.
//
// Ownership: a batch's Slot belongs to the helper that builds it while its
// State is Building or Compressing (the builder also owns the send cursor
// while a Slot is Building), to the sending thread once Ready. Everything else is
// guarded by the mutex. The helpers read nothing of the sender but their
// Batch's request.
class BatchAhead
{
public:
    // Builds a batch for its request; false when there is none to send, with
    // the send cursor where the build found it.
    using BuildFn = std::function<bool(Batch&)>;

    explicit BatchAhead(BuildFn build) : _build(std::move(build)) {}
    ~BatchAhead() { Stop(); }

    // Helper threads (at least one); takes effect when none is running.
    void SetThreads(size_t threads);
    size_t Threads() const { return _threadCount; }
    // Helpers go on building. With no batch held the next one is built for
    // `limits` and `request`; otherwise the run goes on after the last one.
    // The helpers start on first use.
    void Start(const BatchSizeLimiter& limits, const BatchRequest& request);
    // Waits for the oldest batch and moves it out when it was built for
    // `limits`; false when it was not, or none is held or coming.
    bool Take(Batch& out, const BatchSizeLimiter& limits);
    // A batch is held or being built.
    bool HasBatches();
    // Stops the builds (waiting for the one in progress) and throws every
    // batch away: the send cursor is the caller's again.
    void Discard();
    // Ends the helpers; also called while the calling thread is interrupted.
    void Stop();

private:
    enum State
    {
        Building,
        Compressing,
        Ready
    };
    struct Slot
    {
        State state = Building;
        Batch batch;
    };
    void ThreadFunc();
    // A helper is building (and owns the send cursor): builds take turns,
    // so only the newest slot can be Building. Called with the mutex held.
    bool BuildInProgress() const { return !_slots.empty() && _slots.back()->state == Building; }

    BuildFn _build;
    size_t _threadCount = 1;
    std::vector<std::unique_ptr<boost::thread>> _threads;
    boost::mutex _mutex;
    boost::condition_variable _condition;
    // Oldest first; a helper keeps its own pointer while it works on one.
    std::deque<std::shared_ptr<Slot>> _slots;
    // Builds go on while set.
    bool _running = false;
    // A build failed and ended the run: no run starts before a discard.
    bool _broken = false;
    bool _stop = false;
    // What the next build is for.
    BatchSizeLimiter _nextLimits;
    BatchRequest _nextRequest;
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
    // With it on, the batches after the one being sent are built and
    // gzipped ahead by `threads` helper threads; each is sent in turn while
    // the answers leave the batch limits as it was built for, and the rest
    // are built again otherwise.
    // With one helper the sending thread gzips, so the two share the work.
    void SetBuildAhead(bool on, size_t threads = 1)
    {
        _buildAhead = on;
        _ahead.SetThreads(threads);
    }
    // Helper threads worth building ahead with on this many cores.
    static size_t BuildThreadsFor(size_t cores);
    // A batch is built ahead or the queue has events past the send cursor.
    bool HasEventsToSend();
    // Ends the helper thread; the thread that sends calls it when it ends.
    void StopBuildingAhead();
    // The server took ingested of the eventsSent events up to lastEventId:
    // they leave the queue and count as sent, the rest as dropped.
    void Acknowledge(long lastEventId, long eventsSent, long eventsIngested);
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
    BatchRequest MakeRequest() const;
    // What the answer to the batch does: to the queue, the statistics, the
    // limits and the waits.
    void Apply(const Batch& batch, const IngestResult& result);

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
