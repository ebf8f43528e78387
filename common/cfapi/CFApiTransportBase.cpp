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

// ---------------------------------------------------------------------------
// BatchSizeLimiter

void BatchSizeLimiter::Init(uint64_t maxBytes)
{
    _maxBytes = maxBytes;
    _currentBytes = maxBytes / 3;
    _goodSends = 0;
}

void BatchSizeLimiter::SetMax(uint64_t maxBytes)
{
    _maxBytes = maxBytes;
    if (_currentBytes > maxBytes)
        _currentBytes = maxBytes;
}

void BatchSizeLimiter::Decrease(uint64_t bodyLength)
{
    _goodSends = 0;
    uint64_t limit = std::max<uint64_t>(bodyLength / 3, kFloorBytes);
    // A maximum lowered below the floor by refused small batches still holds.
    limit = std::min(limit, _maxBytes);
    if (limit == _currentBytes)
        return;
    LOG_TRACE << L"Decreasing events ingestion batch size to " << limit;
    _currentBytes = limit;
}

void BatchSizeLimiter::Increase(uint64_t bodyLength)
{
    if (_currentBytes == _maxBytes)
        return;
    if (bodyLength < _currentBytes / 2)
    {
        if (_goodSends > 0)
            --_goodSends;
        return;
    }
    if (_goodSends < 6)
    {
        ++_goodSends;
        return;
    }
    _goodSends = 0;
    uint64_t limit = std::min(_currentBytes + _currentBytes / 2, _maxBytes);
    LOG_TRACE << L"Increasing events ingestion batch size to " << limit;
    _currentBytes = limit;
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
      _timing(std::make_shared<TransportTiming>())
{
}

CFApiTransportBase::~CFApiTransportBase()
{
    StopBuildingAhead();
    delete _cfapiConnection;
    _cfapiConnection = nullptr;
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
        delete _cfapiConnection;
        _cfapiConnection = nullptr;
    }
    LOG_DEBUG << L"Host to connect: " << Utf8Text{_options.hostname} << L":" << _options.port;

    _cfapiConnection = new CurlConnection(
        _options, [this]() { return GetName(); },
        [this](CurlConnection::State state) { OnConnectionStateChanged(state); },
        [this](long lastId, long sent, long ingested) { OnEventsSent(lastId, sent, ingested); },
        _certificateDirectory, _acceptCertificate);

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

unsigned CFApiTransportBase::CheckBatchLimits(uint64_t bodySize, int64_t msSinceLastSend) const
{
    unsigned bits = 0;
    if (bodySize > _batchLimiter._currentBytes)
        bits |= kSizeExceeded;
    if (msSinceLastSend >= 5000)
        bits |= kTimeExceeded;
    return bits;
}

void CFApiTransportBase::OnEventsSent(long lastEventId, long eventsSent, long eventsIngested)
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
    auto fetch = [&]() -> Event::Ptr {
        if (takenPos == taken.size())
        {
            taken.clear();
            takenPos = 0;
            if (_queue->GetNextEvents(taken, kFetchCount) == 0)
                return Event::Ptr();
        }
        return std::move(taken[takenPos++]);
    };
    // Puts back the event in hand and every one taken after it.
    auto putBack = [&]() {
        _queue->UngetEvents(taken.size() - takenPos + 1);
        taken.clear();
        takenPos = 0;
    };
    // Ahead: the batch is not made; the sender puts the cursor back.
    auto giveUp = [&]() {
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

    std::string& body = batch.body;
    body.clear();
    body.reserve(batch.maxBytes);
    body.append(_options.honor_timestamp ? kBodyPrefixTimestamp : kBodyPrefix);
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
                if (_stats)
                    _stats->_droppedCount += 1;
                _queue->RemoveUpTo(event->GetId());
                event = takeNext();
                continue;
            }
            putBack();
            break;
        }
        const uint64_t share = body.size() - jsonStart + 1;
        const uint64_t candidate = running + share;
        const int64_t now = _timing->NowMs();
        const int64_t elapsed = now - _lastSendMs;
        const bool tooBig = candidate > batch.currentBytes;

        bool add = false;
        bool close = false;
        if (!tooBig)
        {
            add = true;
            if (elapsed > 9999)
            {
                if (ahead)
                {
                    body.resize(mark);
                    return giveUp();
                }
                _lastSendMs = now;
            }
            else if (elapsed > 4999)
            {
                close = true;
            }
        }
        else if (count == 0)
        {
            if (candidate < batch.maxBytes)
            {
                add = true;
                close = true;
            }
            else
            {
                body.resize(mark);
                if (ahead)
                    return giveUp();
                LOG_DEBUG << L"Dropping the event! The event is too large, JSON size is " << share << L" bytes.";
                if (_stats)
                    _stats->_droppedCount += 1;
                _queue->RemoveUpTo(event->GetId());
                event = takeNext();
                continue;
            }
        }
        else
        {
            body.resize(mark);
            LOG_DEBUG2 << L"Put back the last event!";
            putBack();
            close = true;
        }

        if (add)
        {
            lastId = static_cast<long>(event->GetId());
            ++count;
            batch.count = count;
            running = candidate;
            largestShare = std::max(largestShare, share);
        }
        if (close)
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

void CFApiTransportBase::DoSendJob()
{
    Batch batch;
    {
        boost::lock_guard<boost::mutex> lock(_aheadMutex);
        if (_aheadReady)
        {
            batch = std::move(_ahead);
            _aheadReady = false;
        }
    }
    if (batch.count == 0)
    {
        batch.currentBytes = _batchLimiter._currentBytes;
        batch.maxBytes = _batchLimiter._maxBytes;
        if (!BuildBatch(batch, false))
            return;
    }

    LOG_DEBUG << L"Sending " << batch.count << L" event(s)...";
    _lastSendMs = _timing->NowMs();
    if (_buildAhead)
    {
        // Built for the limits a successful send leaves.
        BatchSizeLimiter next = _batchLimiter;
        next.Increase(batch.body.size());
        StartAhead(next._currentBytes, next._maxBytes);
    }

    long retryDelayMs = 0;
    long status = 0;
    std::string errorText;
    bool dropBatch = false;
    bool sent = _cfapiConnection->Ingest(batch.lastId, batch.count, batch.body, retryDelayMs, status, errorText,
                                         dropBatch, &batch.zipped);
    _sendDelayMs = retryDelayMs;
    if (sent)
    {
        LOG_DEBUG2 << L"DoSendJob: Done!";
        _batchLimiter.Increase(batch.body.size());
        _reconnectBackoff = 1;
    }
    if (_buildAhead)
    {
        WaitAhead();
        // A batch built ahead and not sent next goes back to the queue: with
        // nothing in flight, the cursor returns to the first event left.
        boost::lock_guard<boost::mutex> lock(_aheadMutex);
        if (!sent || !_aheadReady || _ahead.currentBytes != _batchLimiter._currentBytes ||
            _ahead.maxBytes != _batchLimiter._maxBytes)
        {
            _aheadReady = false;
            _queue->Rewind();
        }
    }
    if (sent)
        return;

    if (dropBatch)
        LOG_WARNING << L"DoSendJob: Unable to send batch! Dropping " << batch.count << L" events.";
    else
        _queue->Rewind();

    if (status == 403 || status == 404)
    {
        if (status == 404)
            _serverNotFound = true;
        throw std::runtime_error("Unexpected response code: " + std::to_string(status) + " " + errorText);
    }
    if (status == 413)
    {
        OnTooLargeAnswer(batch.body.size(), batch.count, batch.lastId, batch.envelope + batch.largestShare);
    }
    else if (status == 503)
    {
        // The wait is in _sendDelayMs.
    }
    else if (status == 0 || status >= 500)
    {
        _batchLimiter.Decrease(batch.body.size());
        _reconnectBackoff = 10 + _timing->Rand() % 6;
    }
}

bool CFApiTransportBase::HasEventsToSend()
{
    {
        boost::lock_guard<boost::mutex> lock(_aheadMutex);
        if (_aheadReady)
            return true;
    }
    return _queue->HasNext();
}

void CFApiTransportBase::StartAhead(uint64_t currentBytes, uint64_t maxBytes)
{
    if (!_aheadThread)
    {
        _aheadStop = false;
        _aheadThread.reset(new boost::thread([this]() { AheadThreadFunc(); }));
    }
    boost::lock_guard<boost::mutex> lock(_aheadMutex);
    _ahead = Batch();
    _ahead.currentBytes = currentBytes;
    _ahead.maxBytes = maxBytes;
    _aheadReady = false;
    _aheadRequested = true;
    _aheadCondition.notify_all();
}

void CFApiTransportBase::WaitAhead()
{
    boost::unique_lock<boost::mutex> lock(_aheadMutex);
    while (_aheadRequested)
        _aheadCondition.wait(lock);
}

void CFApiTransportBase::StopBuildingAhead()
{
    if (!_aheadThread)
        return;
    {
        boost::lock_guard<boost::mutex> lock(_aheadMutex);
        _aheadStop = true;
        _aheadCondition.notify_all();
    }
    _aheadThread->interrupt();
    {
        // Also called while the calling thread is being interrupted.
        boost::this_thread::disable_interruption quiet;
        _aheadThread->join();
    }
    _aheadThread.reset();
    boost::lock_guard<boost::mutex> lock(_aheadMutex);
    _aheadRequested = false;
    _aheadReady = false;
}

void CFApiTransportBase::AheadThreadFunc()
{
    pthread_setname_np(pthread_self(), "tw-batches");
    boost::unique_lock<boost::mutex> lock(_aheadMutex);
    for (;;)
    {
        {
            // Only a build is interrupted; StopBuildingAhead ends the wait.
            boost::this_thread::disable_interruption quiet;
            while (!_aheadStop && !_aheadRequested)
                _aheadCondition.wait(lock);
        }
        if (_aheadStop)
            return;
        Batch& batch = _ahead;
        lock.unlock();
        bool ready = false;
        bool interrupted = false;
        try
        {
            ready = BuildBatch(batch, true);
            if (ready && _cfapiConnection->CompressesBodies())
                batch.zipped = GzipBody(batch.body);
        }
        catch (const boost::thread_interrupted&)
        {
            interrupted = true;
        }
        catch (const std::exception& e)
        {
            LOG_DEBUG << L"Building the next batch ahead failed: " << misc::Utf8ToWide(e.what());
            ready = false;
        }
        lock.lock();
        _aheadReady = ready;
        _aheadRequested = false;
        _aheadCondition.notify_all();
        if (interrupted)
            return;
    }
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
