#include "common/cfapi/CFApiTransportBase.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <typeinfo>
#include <vector>

#include <boost/chrono.hpp>
#include <boost/thread/thread.hpp>
#include <rapidjson/document.h>

#include "common/cfapi/JsonHelpers.h"
#include "common/core/Config.h"
#include "common/core/Event.h"
#include "common/core/EventQueueBase.h"
#include "common/flatlog/FLogEvent.h"
#include "common/utils/EventStats.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

namespace
{
const char kBodyPrefix[] = "{\"messages\":[";
const char kBodyPrefixTimestamp[] = "{\"timestampValidation\":false,\"messages\":[";
const int64_t kBatchWindowNs = 100 * 1000 * 1000;
const int64_t kBatchPollMs = 20;
// Events taken from the queue under one lock.
const size_t kFetchCount = 512;

// Appends the event's compact JSON text to out; false, with out unchanged,
// when the event has no JSON form. Classes that keep the base form are
// written straight from the event, any other one through its own document.
bool AppendEventJson(const Event& event, std::string& out)
{
    const std::type_info& type = typeid(event);
    if (type == typeid(FLogEvent) || type == typeid(Event))
    {
        event.AppendJson(out);
        return true;
    }
    rapidjson::Document doc;
    event.ConvertToJsonMsg(doc);
    if (doc.IsNull())
        return false;
    out.append(JsonToString(doc));
    return true;
}

std::wstring KilobytesText(uint64_t bytes)
{
    std::wostringstream os;
    os << std::setprecision(5) << static_cast<double>(bytes) / 1024.0;
    return os.str();
}
} // namespace

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

BatchStep NextBatchStep(uint64_t candidate, long count, int64_t elapsedMs, uint64_t currentBytes,
                        uint64_t maxBytes)
{
    if (candidate <= currentBytes)
    {
        if (elapsedMs > 9999)
            return BatchStep::RestartClockAndAdd;
        return elapsedMs > 4999 ? BatchStep::AddAndClose : BatchStep::Add;
    }
    if (count > 0)
        return BatchStep::PutBackAndClose;
    return candidate < maxBytes ? BatchStep::SendAlone : BatchStep::Drop;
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

CFApiTransportBase::CFApiTransportBase(std::shared_ptr<EventStats> stats, const std::string& certificateDirectory)
    : TransportBase(std::move(stats)), _certificateDirectory(certificateDirectory),
      _timing(std::make_shared<TransportTiming>()), _ahead([this](Batch& batch) { return BuildBatch(batch, true); })
{
}

CFApiTransportBase::~CFApiTransportBase()
{
    StopBuildingAhead();
}

void CFApiTransportBase::SetTimingForTest(std::shared_ptr<TransportTiming> timing)
{
    _timing = timing ? std::move(timing) : std::make_shared<TransportTiming>();
}

std::wstring CFApiTransportBase::GetTransportName() { return L"cfapi"; }

bool CFApiTransportBase::Configure(const Config& options, const std::wstring& customSectionName)
{
    {
        boost::lock_guard<boost::mutex> lock(_optionsMutex);
        _options = ConnectionOptions(options, customSectionName, 9000, 9543, false, false);
    }
    return Connect();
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

std::string CFApiTransportBase::GetHostname() { return _options.hostname; }

void CFApiTransportBase::SetCertificateCallback(AcceptCertificateFunctionType callback)
{
    _acceptCertificate = std::move(callback);
}

bool CFApiTransportBase::Connect()
{
    if (_cfapiConnection)
    {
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
        _options, [this]() { return GetName(); },
        [this](CurlConnection::State state) { OnConnectionStateChanged(state); }, _certificateDirectory, _acceptCertificate);

    std::wstring endpoint = GetTransportName();
    if (_options.ssl)
        endpoint += L"-ssl";
    endpoint += L"://";
    for (char c : _options.hostname)
        endpoint.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    endpoint += L":" + std::to_wstring(_options.port);
    SetEndpointText(endpoint);
    return true;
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

bool CFApiTransportBase::BuildBatch(Batch& batch, bool ahead)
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
            const size_t got = _queue->GetNextEvents(taken, kFetchCount);
            if (got == 0)
                return Event::Ptr();
            pulled += got;
        }
        return std::move(taken[takenPos++]);
    };
    // Puts back the event in hand and every one taken after it.
    auto putBack = [&]() {
        _queue->UngetEvents(taken.size() - takenPos + 1);
        taken.clear();
        takenPos = 0;
    };
    // Ahead: the batch is not made and the cursor goes back where it was.
    auto giveUp = [&]() {
        _queue->UngetEvents(pulled);
        batch.count = 0;
        return false;
    };
    // Not ahead: an event that can never be sent is dropped and counted.
    auto drop = [&](const Event& event) {
        if (_stats)
            _stats->_droppedCount += 1;
        _queue->RemoveUpTo(event.GetId());
    };

    Event::Ptr event = fetch();
    if (!event)
    {
        LOG_DEBUG << L"DoSendJob [There is no any event in queue.]";
        return false;
    }
    LOG_DEBUG2 << L"DoSendJob: Started..";

    BatchRequest& request = batch.request;
    if (request.sinceBuildStart)
        request.lastSendMs = _timing->NowMs();
    std::string& body = batch.body;
    body.clear();
    body.reserve(batch.limits._maxBytes);
    body.append(request.honorTimestamp ? kBodyPrefixTimestamp : kBodyPrefix);
    const uint64_t envelope = body.size() + 2;
    uint64_t running = envelope;
    long count = 0;
    long lastId = 0;
    uint64_t largestShare = 0;
    const int64_t batchStartNs = _timing->NowNs();

    auto takeNext = [&]() -> Event::Ptr {
        for (;;)
        {
            Event::Ptr next = fetch();
            if (next || _timing->NowNs() - batchStartNs >= kBatchWindowNs)
                return next;
            _timing->SleepMs(kBatchPollMs);
        }
    };

    while (event)
    {
        boost::this_thread::interruption_point();
        event->Describe(L"Packaging Event:");
        // The event is written in place, after its separating comma, and
        // taken out again unless it is added.
        const size_t mark = body.size();
        if (count > 0)
            body.push_back(',');
        const size_t jsonStart = body.size();
        if (!AppendEventJson(*event, body))
        {
            body.resize(mark);
            if (ahead)
                return giveUp();
            LOG_ERROR << L"ConvertToJsonMsg was not overridden for this type of event!";
            // Such an event can never be sent: it is dropped, so the queue still
            // empties; events taken before it go out in this batch.
            if (count == 0)
            {
                drop(*event);
                event = takeNext();
                continue;
            }
            putBack();
            break;
        }
        const uint64_t share = body.size() - jsonStart + 1;
        const uint64_t candidate = running + share;
        const int64_t now = _timing->NowMs();
        const int64_t elapsed = now - request.lastSendMs;

        const BatchStep step = NextBatchStep(candidate, count, elapsed, batch.limits._currentBytes, batch.limits._maxBytes);
        switch (step)
        {
        case BatchStep::RestartClockAndAdd:
            if (ahead)
            {
                body.resize(mark);
                return giveUp();
            }
            request.lastSendMs = now;
            break;
        case BatchStep::Drop:
            body.resize(mark);
            if (ahead)
                return giveUp();
            LOG_DEBUG << L"Dropping the event! The event is too large, JSON size is " << share << L" bytes.";
            drop(*event);
            event = takeNext();
            continue;
        case BatchStep::PutBackAndClose:
            body.resize(mark);
            LOG_DEBUG2 << L"Put back the last event!";
            putBack();
            break;
        default:
            break;
        }
        if (step != BatchStep::PutBackAndClose)
        {
            lastId = static_cast<long>(event->GetId());
            ++count;
            batch.count = count;
            running = candidate;
            largestShare = std::max(largestShare, share);
        }
        if (step == BatchStep::AddAndClose || step == BatchStep::SendAlone || step == BatchStep::PutBackAndClose)
        {
            LOG_DEBUG << L"DoSendJob: Batch Limits exceeded:" << L" Events in batch = " << count
                      << L", Kilobytes in batch = " << KilobytesText(running) << L", Milliseconds = " << elapsed;
            break;
        }
        event = takeNext();
    }
    if (takenPos < taken.size())
        _queue->UngetEvents(taken.size() - takenPos);

    batch.count = count;
    batch.lastId = lastId;
    batch.envelope = envelope;
    batch.largestShare = largestShare;
    if (count == 0)
    {
        LOG_DEBUG << L"There is no any event in the batch. DoSendJob canceled.";
        return false;
    }
    body.append("]}");
    return true;
}

BatchRequest CFApiTransportBase::MakeRequest() const
{
    BatchRequest request;
    request.honorTimestamp = _options.honor_timestamp;
    request.lastSendMs = _lastSendMs;
    request.compress = _ahead.Threads() > 1 && _cfapiConnection && _cfapiConnection->CompressesBodies();
    return request;
}

size_t CFApiTransportBase::BuildThreadsFor(size_t cores)
{
    // Besides the collector, the event workers and the sending thread.
    if (cores <= 2)
        return 1;
    return cores <= 5 ? 2 : 3;
}

void CFApiTransportBase::DoSendJob()
{
    Batch batch;
    if (!_buildAhead || !_ahead.Take(batch, _batchLimiter))
    {
        if (_buildAhead)
        {
            // Batches built for other limits, or none: with nothing in
            // flight the cursor returns to the first event left.
            _ahead.Discard();
            _queue->Rewind();
        }
        batch.request = MakeRequest();
        batch.limits = _batchLimiter;
        const bool built = BuildBatch(batch, false);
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
        _ahead.Start(next, MakeRequest());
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
    if (_buildAhead)
        _ahead.Discard();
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
    return _ahead.HasBatches() || _queue->HasNext();
}

void CFApiTransportBase::StopBuildingAhead()
{
    _ahead.Stop();
}

void CFApiTransportBase::OnTooLargeAnswer(uint64_t bodyLength, long eventCount, long lastEventId,
                                          uint64_t oneEventCandidate)
{
    const uint64_t floor = BatchSizeLimiter::kFloorBytes;
    LOG_TRACE << L"Reducing ingestion batch max size to " << floor / 1024 << L" kB.";
    if (_batchLimiter._maxBytes > floor)
        _batchLimiter.SetMax(floor);
    if (bodyLength > floor)
        return;

    // The batch was already within the floor: resending it as it is would be
    // refused for ever.
    if (eventCount <= 1)
    {
        LOG_WARNING << L"Dropping the event! The server refused it as too large, body size is " << bodyLength
                    << L" bytes.";
        _queue->RemoveUpTo(lastEventId);
        if (_stats)
            _stats->_droppedCount += 1;
        return;
    }
    // Halve the limit, yet keep room for the largest event of the batch alone
    // (a lone event reaching the maximum would be dropped unsent).
    uint64_t limit = std::max<uint64_t>(bodyLength / 2, oneEventCandidate + 1);
    if (limit >= _batchLimiter._maxBytes)
        limit = _batchLimiter._maxBytes;
    LOG_TRACE << L"Reducing ingestion batch max size to " << limit << L" bytes.";
    _batchLimiter.SetMax(limit);
}
