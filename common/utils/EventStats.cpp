/*
 * Counts sent events in total and over a sliding window of time buckets, next to two atomic
 * counters that callers change directly. EventStats turns its millisecond window and bucket widths
 * into a SlidingWindowCounter and runs AddSent, GetSentStats and Reset under one mutex, since the
 * counter takes no lock. Every Add or Sum first moves the ring forward to the current bucket.
 */
#include "common/utils/EventStats.h"

#include <time.h>

#include <limits>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/locks.hpp>

namespace
{
int32_t BucketCount(int64_t windowMs, int64_t bucketMs)
{
    if (bucketMs <= 0)
        throw std::invalid_argument("EventStats: the bucket width must be greater than 0 ms.");
    if (windowMs < 0)
        throw std::invalid_argument("EventStats: the window length must not be negative.");
    // Division truncates: a 60000 ms window of 1000 ms buckets gives 60 buckets, and 1500 ms
    // buckets give 40. The count stays below INT32_MAX because the counter adds one slot, and
    // bucketMs is bounded so that bucketMs * 1000000 in the constructor cannot overflow.
    const int64_t count = windowMs / bucketMs;
    if (count >= std::numeric_limits<int32_t>::max() || bucketMs > std::numeric_limits<int64_t>::max() / 1000000)
        throw std::invalid_argument("EventStats: the window is too large.");
    return static_cast<int32_t>(count);
}
} // namespace

int64_t MonotonicNowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A negative count becomes 0, which leaves one slot that only ever holds the current bucket, so
// Sum stays 0.
SlidingWindowCounter::SlidingWindowCounter(int32_t bucketCount, int64_t bucketWidthNs, MonotonicClockFn clock)
    : _buckets(static_cast<size_t>(bucketCount < 0 ? 0 : bucketCount) + 1, 0),
      _bucketWidth(bucketWidthNs),
      _clock(std::move(clock))
{
    if (_bucketWidth <= 0)
        throw std::invalid_argument("SlidingWindowCounter: the bucket width must be greater than 0.");
    _bucketStart = Now();
}

int64_t SlidingWindowCounter::Now() const
{
    return _clock ? _clock() : MonotonicNowNs();
}

void SlidingWindowCounter::Advance()
{
    const int64_t elapsed = Now() - _bucketStart;
    if (elapsed < _bucketWidth)
        return;
    // _sum leaves out the current slot, so that slot is added before moving; each step then takes
    // the oldest slot out of _sum and empties it for reuse. A jump of n - 1 buckets or more clears
    // the whole ring instead.
    const int64_t steps = elapsed / _bucketWidth;
    const int64_t n = static_cast<int64_t>(_buckets.size());
    if (steps < n - 1) {
        _sum += _buckets[_current];
        for (int64_t i = 0; i < steps; ++i) {
            _current = (_current + 1) % _buckets.size();
            _sum -= _buckets[_current];
            _buckets[_current] = 0;
        }
    } else {
        for (uint32_t& b : _buckets)
            b = 0;
        _current = 0;
        _sum = 0;
    }
    // The start moves by whole buckets only: a width of 1 s and 2.5 s elapsed give 2 steps, with
    // 0.5 s already spent in the new bucket.
    _bucketStart += steps * _bucketWidth;
}

void SlidingWindowCounter::Add(int32_t amount)
{
    Advance();
    _buckets[_current] += static_cast<uint32_t>(amount);
}

uint64_t SlidingWindowCounter::Sum()
{
    Advance();
    return _sum;
}

void SlidingWindowCounter::Reset()
{
    for (uint32_t& b : _buckets)
        b = 0;
    _current = 0;
    _sum = 0;
    _bucketStart = Now();
}

EventStats::EventStats(int64_t windowMs, int64_t bucketMs, MonotonicClockFn clock)
    : _startTime(boost::posix_time::microsec_clock::universal_time()),
      _sentWindow(BucketCount(windowMs, bucketMs), bucketMs * 1000000, std::move(clock))
{
}

void EventStats::AddSent(uint32_t count)
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    _sentCount += count;
    _sentWindow.Add(static_cast<int32_t>(count));
}

void EventStats::GetSentStats(boost::posix_time::ptime& startTime, uint64_t& sent, uint64_t& dropped, double& rate)
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    startTime = _startTime;
    sent = _sentCount;
    dropped = _droppedCount.load();
    // Sum() moves the ring forward, which is why even this read holds the mutex.
    rate = static_cast<double>(_sentWindow.Sum()) / 60.0;
}

void EventStats::Reset()
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    _sentCount = 0;
    _droppedCount = 0;
    _extractedCount = 0;
    _sentWindow.Reset();
    _startTime = boost::posix_time::microsec_clock::universal_time();
}
