// What one ingestion request came to: the server's answer (or the failure
// that left none) judged once, as the one verdict the sender applies to its
// batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct IngestResult
{
    enum Verdict
    {
        // The server took the batch (`ingested` of its events).
        Sent,
        // The batch stays queued and goes out again.
        Retry,
        // Too large: the batch stays queued and the byte limit comes down.
        Shrink,
        // The batch is given up for good.
        Drop,
        // The run cannot go on (`reason` says why).
        Fatal
    };

    Verdict verdict = Retry;
    // The answer's HTTP status; 0 when none came.
    long status = 0;
    // A busy server's pause before the next send.
    int64_t retryAfterMs = 0;
    // Sent: the events the server took, within [0, events sent].
    long ingested = 0;
    // Why the batch did not go, in words for the user; empty when it went.
    std::string reason;
    // The first bytes of the answer's body, cut on a character boundary.
    std::string excerpt;
    // A failure that counts toward giving the batch up (no answer, or a 200
    // that is not "ok").
    bool countsAsFailure = false;
    // The next attempt waits out the reconnection back-off.
    bool backOff = false;
    // The connection is closed after this answer.
    bool closesConnection = false;

    // Judges a complete answer to a batch of eventCount events from host;
    // writes the answer's log record.
    static IngestResult FromAnswer(long status, const char* body, size_t size, const char* retryAfter,
                                   long eventCount, const std::string& host);
    // Judges a request that ended without an answer (a transfer failure or
    // an error while reading it).
    static IngestResult FromFailure(const std::string& what);
    // After the fourth failure in a row: the batch is dropped.
    void GiveUp();
};

// The first 256 bytes of an answer's body, cut on a UTF-8 character boundary.
std::string AnswerExcerpt(const char* body, size_t size);
