/*
 * Writes events into a batch's JSON body one at a time. The constructor starts the body with the
 * prefix the request picks. Offer appends each event's JSON, either rendered ahead or written
 * here, and asks NextBatchStep whether it stays. Finish closes the array. The running size counts
 * the envelope plus one byte per event beyond its JSON.
 */
#include "common/cfapi/BatchBuilder.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <typeinfo>

#include <rapidjson/document.h>

#include "common/core/JsonHelpers.h"
#include "common/flatlog/FLogEvent.h"
#include "common/utils/Logger.h"

namespace
{
const char kBodyPrefix[] = "{\"messages\":[";
const char kBodyPrefixTimestamp[] = "{\"timestampValidation\":false,\"messages\":[";

// Kilobytes with at most five significant digits: 1536 bytes gives "1.5".
std::wstring KilobytesText(uint64_t bytes)
{
    std::wostringstream os;
    os << std::setprecision(5) << static_cast<double>(bytes) / 1024.0;
    return os.str();
}
} // namespace

bool HasBaseJson(const Event& event)
{
    // typeid of a reference to a polymorphic object yields its dynamic type, so only exact
    // FLogEvent or Event objects match, not subclasses.
    const std::type_info& type = typeid(event);
    return type == typeid(FLogEvent) || type == typeid(Event);
}

bool AppendEventJson(const Event& event, std::string& out)
{
    if (HasBaseJson(event))
    {
        event.AppendJson(out);
        return true;
    }
    // Other types fill a rapidjson document; a null one means no JSON form, and out is left
    // untouched.
    rapidjson::Document doc;
    event.ConvertToJsonMsg(doc);
    if (doc.IsNull())
        return false;
    out.append(JsonToString(doc));
    return true;
}

BatchStep NextBatchStep(uint64_t candidate, long count, int64_t elapsedMs, uint64_t currentBytes,
                        uint64_t loneMaxBytes)
{
    // With a fitting candidate, 6000 ms elapsed gives AddAndClose and 12000 gives
    // RestartClockAndAdd. An oversized first event goes alone only below loneMaxBytes; otherwise
    // it is dropped.
    if (candidate <= currentBytes)
    {
        if (elapsedMs > 9999)
            return BatchStep::RestartClockAndAdd;
        return elapsedMs > 4999 ? BatchStep::AddAndClose : BatchStep::Add;
    }
    if (count > 0)
        return BatchStep::PutBackAndClose;
    return candidate < loneMaxBytes ? BatchStep::SendAlone : BatchStep::Drop;
}

BatchBuilder::BatchBuilder(Batch& batch, JsonAhead* json) : _batch(batch), _json(json)
{
    std::string& body = _batch.body;
    body.clear();
    body.reserve(_batch.limits._maxBytes);
    body.append(_batch.request.honorTimestamp ? kBodyPrefixTimestamp : kBodyPrefix);
    // The envelope counts the prefix plus the closing "]}" that Finish appends.
    _batch.envelope = body.size() + 2;
    _batch.count = 0;
    _batch.lastId = 0;
    _batch.largestShare = 0;
    _running = _batch.envelope;
}

BatchBuilder::Outcome BatchBuilder::Offer(const Event& event, int64_t nowMs)
{
    event.Describe(L"Packaging Event:");
    // The event is written in place, after its separating comma, and taken
    // out again unless it is added.
    std::string& body = _batch.body;
    const size_t mark = body.size();
    if (_batch.count > 0)
        body.push_back(',');
    const size_t jsonStart = body.size();
    // JSON rendered ahead is tried first; the event writes its own only when the reader has none.
    if (!_json.Append(event, body) && !AppendEventJson(event, body))
    {
        body.resize(mark);
        return Unwritable;
    }
    // The JSON size plus one, for the comma. A 99-byte event on a running size of 40 makes a
    // candidate of 140.
    const uint64_t share = body.size() - jsonStart + 1;
    const uint64_t candidate = _running + share;
    const int64_t elapsed = nowMs - _batch.request.lastSendMs;
    const BatchStep step =
        NextBatchStep(candidate, _batch.count, elapsed, _batch.limits._currentBytes, _batch.limits._loneMaxBytes);
    switch (step)
    {
    // Not added here: the caller restarts the clock and offers the event again, which then fits
    // the elapsed-time rule.
    case BatchStep::RestartClockAndAdd:
        body.resize(mark);
        return LongPause;
    case BatchStep::Drop:
        body.resize(mark);
        _lastShare = share;
        return TooLarge;
    case BatchStep::PutBackAndClose:
        body.resize(mark);
        LOG_DEBUG2 << L"Put back the last event!";
        break;
    // Covers Add, AddAndClose and SendAlone; the last two fall through to the log and close the
    // batch.
    default:
        _batch.lastId = static_cast<long>(event.GetId());
        ++_batch.count;
        _running = candidate;
        _batch.largestShare = std::max(_batch.largestShare, share);
        if (step == BatchStep::Add)
            return Added;
        break;
    }
    LOG_DEBUG << L"DoSendJob: Batch Limits exceeded:" << L" Events in batch = " << _batch.count
              << L", Kilobytes in batch = " << KilobytesText(_running) << L", Milliseconds = " << elapsed;
    return step == BatchStep::PutBackAndClose ? HandedBack : AddedAndClosed;
}

bool BatchBuilder::Finish()
{
    if (_batch.count == 0)
    {
        LOG_DEBUG << L"There is no any event in the batch. DoSendJob canceled.";
        return false;
    }
    _batch.body.append("]}");
    return true;
}
