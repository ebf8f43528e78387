// A batch of events on its way to the server: the settings it is built for,
// its byte limit and its body.
#pragma once

#include <cstdint>
#include <string>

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
               _goodSends == other._goodSends && _loneMaxBytes == other._loneMaxBytes;
    }

    uint64_t _maxBytes = kDefaultMaxBytes;
    // An event whose body alone reaches this fits no batch and is dropped
    // unsent. Set by Init only: a maximum lowered by the server's answers
    // never drops an event it was not shown.
    uint64_t _loneMaxBytes = kDefaultMaxBytes;
    uint64_t _currentBytes = kDefaultMaxBytes / 3;
    int32_t _goodSends = 0;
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
