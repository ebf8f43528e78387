#include "common/cfapi/CFApiTransportBase.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <vector>

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>

#include "common/cfapi/BatchBuilder.h"
#include "common/core/Config.h"
#include "common/core/Event.h"
#include "common/core/EventQueueBase.h"
#include "common/utils/EventStats.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

namespace
{
const int64_t kBatchWindowNs = 100 * 1000 * 1000;
const int64_t kBatchPollMs = 20;
// Events taken from the queue under one lock.
const size_t kFetchCount = 512;

} // namespace

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------
// TransportTiming

int64_t TransportTiming::NowMs() { return ::NowMs(); }

int64_t TransportTiming::NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TransportTiming::Seed() { srand(static_cast<unsigned>(time(nullptr))); }

int TransportTiming::Rand() { return rand(); }

void TransportTiming::SleepMs(int64_t ms)
{
    if (ms > 0)
        boost::this_thread::sleep_for(boost::chrono::milliseconds(ms));
}

bool TransportTiming::WaitMs(boost::condition_variable& condition, boost::unique_lock<boost::mutex>& lock,
                             int64_t ms)
{
    return condition.wait_until(lock, boost::chrono::system_clock::now() + boost::chrono::milliseconds(ms)) ==
           boost::cv_status::timeout;
}

// ---------------------------------------------------------------------------
// CFApiTransportBase

CFApiTransportBase::CFApiTransportBase(std::shared_ptr<EventStats> stats, const std::string& certificateDirectory,
                                       std::wstring agentName)
    : _stats(std::move(stats)), _agentName(std::move(agentName)), _certificateDirectory(certificateDirectory),
      _timing(std::make_shared<TransportTiming>())
{
}

CFApiTransportBase::~CFApiTransportBase()
{
    StopBuildingAhead();
}

void CFApiTransportBase::SetTimingForTest(std::shared_ptr<TransportTiming> timing)
{
    StopBuildingAhead();
    _timing = timing ? std::move(timing) : std::make_shared<TransportTiming>();
}

std::wstring CFApiTransportBase::GetTransportName() const { return L"cfapi"; }

bool CFApiTransportBase::Configure(const Config& options, const std::wstring& customSectionName)
{
    SetOptions(ConnectionOptions(options, customSectionName, 9000, 9543, false, false));
    return Connect();
}

void CFApiTransportBase::SetOptions(const ConnectionOptions& options)
{
    boost::lock_guard<boost::mutex> lock(_optionsMutex);
    _options = options;
}

void CFApiTransportBase::SetPassword(const std::string& password)
{
    boost::lock_guard<boost::mutex> lock(_optionsMutex);
    _options.password = password;
}

bool CFApiTransportBase::Reconfigure(const Config& options, const std::wstring& customSectionName)
{
    boost::lock_guard<boost::mutex> lock(_optionsMutex);
    ConnectionOptions fresh(options, customSectionName, 9000, 9543, false, false);
    _options.reconnect = fresh.reconnect;
    return misc::ToLower(misc::Utf8ToWide(fresh.hostname)) == misc::ToLower(misc::Utf8ToWide(_options.hostname)) &&
           fresh.port == _options.port && fresh.ssl == _options.ssl && fresh.SslAcceptMode == _options.SslAcceptMode &&
           fresh.ssl_cn == _options.ssl_cn && fresh.ssl_ca_path == _options.ssl_ca_path &&
           fresh.authenticate == _options.authenticate && fresh.username == _options.username &&
           fresh.password == _options.password && fresh.honor_timestamp == _options.honor_timestamp &&
           fresh.compress == _options.compress && fresh.IpVersion == _options.IpVersion &&
           fresh.central_config == _options.central_config;
}

std::string CFApiTransportBase::GetHostname() const { return _options.hostname; }

void CFApiTransportBase::SetCertificateCallback(AcceptCertificateFunctionType callback)
{
    _acceptCertificate = std::move(callback);
}

bool CFApiTransportBase::Connect()
{
    // A passed TLS handshake is remembered for the same server.
    std::string tlsServer;
    if (_cfapiConnection)
    {
        if (_cfapiConnection->TlsHandshakeDone())
            tlsServer = _cfapiConnection->GetBaseUrl();
        if (_cfapiConnection->IsDeprecatedApiUsed())
        {
            const std::string& warning = _cfapiConnection->GetDeprecationWarning();
            if (warning.empty())
                LOG_SUPPRESSED(::Logger::warng)
                    << L"Use of deprecated API call was detected. "
                    << L"This API will be removed in a future release. Please consider upgrading.";
            else
                LOG_SUPPRESSED(::Logger::warng) << L"Use of deprecated API call was detected. " << Utf8Text{warning};
        }
        _cfapiConnection.reset();
    }
    LOG_DEBUG << L"Host to connect: " << Utf8Text{_options.hostname} << L":" << _options.port;

    _cfapiConnection = std::make_unique<CurlConnection>(
        _options, [name = _agentName]() { return name; },
        [this](CurlConnection::State state) { OnConnectionStateChanged(state); }, _certificateDirectory, _acceptCertificate);
    if (!tlsServer.empty() && tlsServer == _cfapiConnection->GetBaseUrl())
        _cfapiConnection->SetTlsHandshakeDone();

    std::wstring endpoint = GetTransportName();
    if (_options.ssl)
        endpoint += L"-ssl";
    endpoint += L"://";
    for (char c : _options.hostname)
        endpoint.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    endpoint += L":" + std::to_wstring(_options.port);
    _endpointText = endpoint;
    return true;
}

void CFApiTransportBase::Disconnect()
{
    _wasConnected = false;
    if (_cfapiConnection && _cfapiConnection->GetState() != CurlConnection::Disconnected)
        _cfapiConnection->Disconnect();
}

bool CFApiTransportBase::OnConnected()
{
    _reconnectBackoff = 1;
    _wasConnected = true;
    const bool restored = _reconnecting;
    _reconnecting = false;
    return restored;
}

int64_t CFApiTransportBase::NextConnectBackoff()
{
    const int64_t backoff = _reconnectBackoff;
    _reconnectBackoff = 2 * backoff;
    return backoff;
}

void CFApiTransportBase::Acknowledge(long lastEventId, long eventsSent, long eventsIngested)
{
    if (_queue)
        _queue->RemoveUpTo(lastEventId);
    if (_stats)
    {
        _stats->AddSent(static_cast<uint32_t>(eventsIngested));
        if (eventsSent - eventsIngested > 0)
            _stats->_droppedCount += static_cast<uint64_t>(eventsSent - eventsIngested);
    }
}

void CFApiTransportBase::OnConnectionStateChanged(CurlConnection::State state)
{
    if (state != CurlConnection::Disconnected)
        return;
    _reconnecting = true;
    if (_wasConnected)
    {
        _wasConnected = false;
        LOG_TRACE << L"Connection was lost";
    }
}

bool FillBatch(Batch& batch, EventQueueBase& cursor, TransportTiming& timing, const DropEventFn& drop,
               JsonAhead* json)
{
    // Events are taken from the queue a few hundred at a time; those taken
    // and not added to the batch go back to the queue before it is sent.
    std::vector<Event::Ptr> taken;
    size_t takenPos = 0;
    size_t pulled = 0;
    auto fetch = [&]() -> Event::Ptr {
        if (takenPos == taken.size())
        {
            taken.clear();
            takenPos = 0;
            const size_t got = cursor.Take(taken, kFetchCount);
            if (got == 0)
                return Event::Ptr();
            pulled += got;
        }
        return std::move(taken[takenPos++]);
    };
    // Without a drop: the batch is not made and the cursor goes back where it was.
    auto giveUp = [&]() {
        cursor.GiveBack(pulled);
        batch.count = 0;
        return false;
    };

    Event::Ptr event = fetch();
    if (!event)
    {
        LOG_DEBUG << L"DoSendJob [There is no any event in queue.]";
        return false;
    }
    LOG_DEBUG2 << L"DoSendJob: Started..";

    if (batch.request.sinceBuildStart)
        batch.request.lastSendMs = timing.NowMs();
    BatchBuilder builder(batch, json);
    const int64_t batchStartNs = timing.NowNs();
    auto takeNext = [&]() -> Event::Ptr {
        for (;;)
        {
            // Read before the fetch: once ended, every event is in the queue.
            const bool ended = cursor.InputEnded();
            Event::Ptr next = fetch();
            if (next || ended || timing.NowNs() - batchStartNs >= kBatchWindowNs)
                return next;
            timing.SleepMs(kBatchPollMs);
        }
    };

    // The event in hand goes back too: it starts the next batch.
    bool handBack = false;
    bool open = true;
    while (event && open)
    {
        // Clearing the request is safe: each thread that fills a batch ends where it catches the exception.
        boost::this_thread::interruption_point();
        const int64_t now = timing.NowMs();
        const BatchBuilder::Outcome outcome = builder.Offer(*event, now);
        const bool refused = outcome == BatchBuilder::Unwritable || outcome == BatchBuilder::TooLarge ||
                             outcome == BatchBuilder::LongPause;
        if (refused && !drop)
            return giveUp();
        switch (outcome)
        {
        case BatchBuilder::LongPause:
            builder.RestartClock(now);
            continue;
        case BatchBuilder::Unwritable:
            LOG_ERROR << L"ConvertToJsonMsg was not overridden for this type of event!";
            // Such an event can never be sent: it is dropped, so the queue still
            // empties; events taken before it go out in this batch.
            if (builder.Count() > 0)
            {
                handBack = true;
                open = false;
                continue;
            }
            drop(*event);
            break;
        case BatchBuilder::TooLarge:
            LOG_DEBUG << L"Dropping the event! The event is too large, JSON size is " << builder.LastShare()
                      << L" bytes.";
            drop(*event);
            break;
        case BatchBuilder::HandedBack:
            handBack = true;
            open = false;
            continue;
        case BatchBuilder::AddedAndClosed:
            open = false;
            continue;
        case BatchBuilder::Added:
            break;
        }
        event = takeNext();
    }
    const size_t back = taken.size() - takenPos + (handBack ? 1 : 0);
    if (back > 0)
        cursor.GiveBack(back);
    return builder.Finish();
}

BatchRequest CFApiTransportBase::MakeRequest() const
{
    BatchRequest request;
    request.honorTimestamp = _options.honor_timestamp;
    request.lastSendMs = _lastSendMs;
    request.compress = _aheadThreads > 1 && _cfapiConnection && _cfapiConnection->CompressesBodies();
    return request;
}

void CFApiTransportBase::DoSendJob()
{
    Batch batch;
    if (!_buildAhead || !Ahead().Take(batch, _batchLimiter))
    {
        if (_buildAhead)
        {
            // Batches built for other limits, or none: with nothing in
            // flight the cursor returns to the first event left.
            Ahead().Discard();
            _queue->Rewind();
        }
        batch.request = MakeRequest();
        batch.limits = _batchLimiter;
        // Events that can never be sent are dropped, so the queue still empties.
        const bool built = FillBatch(batch, *_queue, *_timing, [this](const Event& event) {
            if (_stats)
                _stats->_droppedCount += 1;
            _queue->RemoveUpTo(event.GetId());
        });
        _lastSendMs = batch.request.lastSendMs;
        if (!built)
            return;
    }

    LOG_DEBUG << L"Sending " << batch.count << L" event(s)...";
    _lastSendMs = _timing->NowMs();
    if (_buildAhead)
    {
        // Built for the limits a successful send leaves.
        const BatchSizeLimiter next = _batchLimiter.AfterSuccess(batch.body.size());
        Ahead().Start(next, MakeRequest());
    }

    // A batch built here is compressed here, while the helpers go on.
    std::string& zipped = batch.zipped;
    if (!_cfapiConnection->CompressesBodies())
        zipped.clear();
    else if (zipped.empty())
        zipped = GzipBody(batch.body);
    Apply(batch, _cfapiConnection->Ingest(batch.count, batch.body, &zipped));
}

void CFApiTransportBase::Apply(const Batch& batch, const IngestResult& result)
{
    _sendDelayMs = 0;
    if (result.verdict == IngestResult::Sent)
    {
        LOG_DEBUG2 << L"DoSendJob: Done!";
        Acknowledge(batch.lastId, batch.count, result.ingested);
        _batchLimiter.Increase(batch.body.size());
        _reconnectBackoff = 1;
        return;
    }
    // Whatever stays queued goes out again from the first event left; the
    // batches built ahead go back to the queue with it.
    if (_ahead)
        _ahead->Discard();
    _queue->Rewind();
    switch (result.verdict)
    {
    case IngestResult::Drop:
        Acknowledge(batch.lastId, batch.count, 0);
        LOG_WARNING << L"DoSendJob: Unable to send batch! Dropping " << batch.count << L" events.";
        break;
    case IngestResult::Fatal:
        if (result.status == 404)
            _serverNotFound = true;
        throw std::runtime_error(result.reason + " " + result.excerpt);
    case IngestResult::Shrink:
        OnTooLargeAnswer(batch.body.size(), batch.count, batch.lastId, batch.envelope + batch.largestShare);
        break;
    case IngestResult::Retry:
        _sendDelayMs = result.retryAfterMs;
        break;
    case IngestResult::Sent:
        break;
    }
    if (result.backOff)
    {
        // A server in trouble gets smaller batches; an unreadable 200 does not.
        if (result.status != 200)
            _batchLimiter.Decrease(batch.body.size());
        // The next attempt waits out the reconnection back-off, whether or
        // not the server closed the connection.
        _reconnectBackoff = 10 + _timing->Rand() % 6;
        if (_cfapiConnection->GetState() != CurlConnection::Disconnected)
            _cfapiConnection->Disconnect();
    }
}

bool CFApiTransportBase::HasEventsToSend()
{
    return (_ahead && _ahead->HasBatches()) || _queue->HasNext();
}

void CFApiTransportBase::StopBuildingAhead()
{
    _ahead.reset();
}

BatchAhead& CFApiTransportBase::Ahead()
{
    if (!_ahead)
    {
        // The helpers get the queue's cursor and the clock, nothing else of
        // the sender; those with no batch to build may render JSON ahead.
        EventQueueBase* queue = _queue;
        std::shared_ptr<TransportTiming> timing = _timing;
        std::shared_ptr<JsonAhead> json;
        BatchAhead::IdleFn idle;
        if (_jsonAhead)
        {
            json = std::make_shared<JsonAhead>(*queue);
            idle = [json]() { return json->RenderNext(); };
        }
        _ahead = std::make_unique<BatchAhead>(
            [queue, timing, json](Batch& batch) {
                return FillBatch(batch, *queue, *timing, DropEventFn(), json.get());
            },
            std::move(idle));
        if (json)
        {
            BatchAhead* ahead = _ahead.get();
            json->SetRoomNotifier([ahead]() { ahead->Wake(); });
        }
        _ahead->SetThreads(_aheadThreads);
    }
    return *_ahead;
}

void CFApiTransportBase::OnTooLargeAnswer(uint64_t bodyLength, long eventCount, long lastEventId,
                                          uint64_t oneEventCandidate)
{
    const uint64_t floor = BatchSizeLimiter::kFloorBytes;
    LOG_TRACE << L"Reducing ingestion batch max size to " << floor / 1024 << L" kB.";
    if (_batchLimiter._maxBytes > floor)
        _batchLimiter.SetMax(floor);

    // A batch of one cannot be made smaller: the server refused the event
    // itself, and resending it would be refused for ever.
    if (eventCount <= 1)
    {
        LOG_WARNING << L"Dropping the event! The server refused it as too large, body size is " << bodyLength
                    << L" bytes.";
        _queue->RemoveUpTo(lastEventId);
        if (_stats)
            _stats->_droppedCount += 1;
        return;
    }
    if (bodyLength > floor)
        return;

    // The batch was already within the floor: halve the limit, yet keep room
    // for the largest event of the batch alone. An event beyond the lowered
    // limit still goes, alone in its batch.
    uint64_t limit = std::max<uint64_t>(bodyLength / 2, oneEventCandidate + 1);
    if (limit >= _batchLimiter._maxBytes)
        limit = _batchLimiter._maxBytes;
    LOG_TRACE << L"Reducing ingestion batch max size to " << limit << L" bytes.";
    _batchLimiter.SetMax(limit);
}
