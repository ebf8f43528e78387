// The batching sender: builds ingestion bodies from the event queue, adapts
// their byte limit to the server's answers and turns acknowledgements into
// queue removals and run statistics.
#pragma once

#include <cstdint>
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

class CFApiTransportBase : public TransportBase, private boost::noncopyable
{
public:
    // Bits of CheckBatchLimits.
    enum
    {
        kSizeExceeded = 1,
        kTimeExceeded = 4
    };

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
    // With it on, the batch after the one being sent is built and compressed
    // on a helper thread meanwhile; it is sent next when the answer leaves
    // the batch size as it was built for, and built again otherwise.
    void SetBuildAhead(bool on) { _buildAhead = on; }
    // A batch is built ahead or the queue has events past the send cursor.
    bool HasEventsToSend();
    // Ends the helper thread; the thread that sends calls it when it ends.
    void StopBuildingAhead();
    void OnEventsSent(long lastEventId, long eventsSent, long eventsIngested);
    void OnConnectionStateChanged(CurlConnection::State state);
    unsigned CheckBatchLimits(uint64_t bodySize, int64_t msSinceLastSend) const;

    // The server answered 404: this importer's version is not supported.
    bool IsServerNotFound() const { return _serverNotFound; }
    const BatchSizeLimiter& GetBatchLimiter() const { return _batchLimiter; }
    CurlConnection* GetConnection() const { return _cfapiConnection; }
    void SetTimingForTest(std::shared_ptr<TransportTiming> timing);
    void SetQueueForTest(EventQueueBase* queue) { _queue = queue; }

protected:
    struct Batch
    {
        // The byte limits it is built for.
        uint64_t currentBytes = 0;
        uint64_t maxBytes = 0;
        std::string body;
        // The gzip form, when made ahead.
        std::string zipped;
        long count = 0;
        long lastId = 0;
        uint64_t envelope = 0;
        uint64_t largestShare = 0;
    };
    // Fills the batch from the send cursor; false when it stays empty.
    // `ahead`: built while another batch is in flight, so nothing is dropped
    // or removed: a batch that would need it is given up (false).
    bool BuildBatch(Batch& batch, bool ahead);
    void StartAhead(uint64_t currentBytes, uint64_t maxBytes);
    void WaitAhead();
    void AheadThreadFunc();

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
    std::unique_ptr<boost::thread> _aheadThread;
    boost::mutex _aheadMutex;
    boost::condition_variable _aheadCondition;
    bool _aheadRequested = false;
    bool _aheadStop = false;
    // _ahead holds a batch to send next.
    bool _aheadReady = false;
    Batch _ahead;
};
