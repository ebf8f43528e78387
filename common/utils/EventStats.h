// Run statistics: extracted, sent and dropped events, and the events sent
// during the last minute.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/mutex.hpp>

// Monotonic clock in nanoseconds.
using MonotonicClockFn = std::function<int64_t()>;
int64_t MonotonicNowNs();

// A ring of fixed-width time buckets; the current bucket is not counted
// until it is complete. Not locked: the owner serialises calls.
class SlidingWindowCounter
{
public:
    // bucketCount completed buckets plus the current one.
    SlidingWindowCounter(int32_t bucketCount, int64_t bucketWidthNs, MonotonicClockFn clock = nullptr);

    void Advance();
    void Add(int32_t amount);
    uint64_t Sum();
    void Reset();

private:
    int64_t Now() const;

    std::vector<uint32_t> _buckets;
    uint64_t _current = 0;
    uint64_t _sum = 0;
    int64_t _bucketWidth;
    int64_t _bucketStart;
    MonotonicClockFn _clock;
};

class EventStats
{
public:
    // Throws std::invalid_argument for a bucket width of 0 or less or a
    // negative window.
    EventStats(int64_t windowMs, int64_t bucketMs, MonotonicClockFn clock = nullptr);

    void AddSent(uint32_t count);
    // Rate: events of the completed buckets of the window divided by 60.0.
    void GetSentStats(boost::posix_time::ptime& startTime, uint64_t& sent, uint64_t& dropped, double& rate);
    void Reset();

private:
    boost::posix_time::ptime _startTime;

public:
    // Changed and read directly by their users with atomic operations.
    std::atomic<uint64_t> _droppedCount{0};
    std::atomic<uint64_t> _extractedCount{0};

private:
    uint64_t _sentCount = 0;
    SlidingWindowCounter _sentWindow;
    boost::mutex _mutex;
};
