// Writes events one by one into the body of a batch for its limits and
// request, and hands back the one that does not fit.
#pragma once

#include <cstdint>
#include <string>

#include "common/cfapi/Batch.h"
#include "common/cfapi/JsonAhead.h"
#include "common/core/Event.h"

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

// True when the event's JSON is the base form, written straight from the event.
bool HasBaseJson(const Event& event);
// Appends the event's compact JSON text to out; false, with out unchanged,
// when the event has no JSON form.
bool AppendEventJson(const Event& event, std::string& out);

// `candidate`: the body size with the event in; `count`: the events already
// in; `elapsedMs`: since the last send; `loneMaxBytes`: the body a first
// event must stay below to go at all.
BatchStep NextBatchStep(uint64_t candidate, long count, int64_t elapsedMs, uint64_t currentBytes,
                        uint64_t loneMaxBytes);

class BatchBuilder
{
public:
    // What became of an offered event.
    enum Outcome
    {
        // It is in; more may follow.
        Added,
        // It is in and the batch is full.
        AddedAndClosed,
        // Handed back: it does not fit and starts the next batch; the batch is full.
        HandedBack,
        // Not taken: it has no JSON form.
        Unwritable,
        // Not taken: it fits no batch at all.
        TooLarge,
        // Not taken: the last send is long past; RestartClock, then offer it again.
        LongPause
    };

    // Starts the body of `batch` (its limits and request are set); the
    // JSON rendered ahead, if any, is copied from `json`.
    explicit BatchBuilder(Batch& batch, JsonAhead* json = nullptr);

    Outcome Offer(const Event& event, int64_t nowMs);
    // The last-send time moves to nowMs.
    void RestartClock(int64_t nowMs) { _batch.request.lastSendMs = nowMs; }
    long Count() const { return _batch.count; }
    // The JSON size of the last event refused as TooLarge.
    uint64_t LastShare() const { return _lastShare; }
    // Closes the body; false when no event is in.
    bool Finish();

private:
    Batch& _batch;
    JsonAhead::Reader _json;
    uint64_t _running = 0;
    uint64_t _lastShare = 0;
};
