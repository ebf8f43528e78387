/*
 * Adapts the byte limit of request bodies: Init starts at a third of the maximum, Decrease cuts
 * the limit to a third of the refused body within the floor and the maximum, and AfterSuccess
 * raises it by half after seven full-sized successes in a row; Increase applies that and logs a
 * change.
 */
#include "common/cfapi/Batch.h"

#include <algorithm>

#include "common/utils/Logger.h"

// ---------------------------------------------------------------------------
// BatchSizeLimiter

void BatchSizeLimiter::Init(uint64_t maxBytes)
{
    _maxBytes = maxBytes;
    _loneMaxBytes = maxBytes;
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
    // For example, a refused 600,000-byte body gives 200,000, and a refused 150,000-byte body
    // gives the floor of 100,352.
    uint64_t limit = std::max<uint64_t>(bodyLength / 3, kFloorBytes);
    // A maximum lowered below the floor by refused small batches still holds.
    limit = std::min(limit, _maxBytes);
    if (limit == _currentBytes)
        return;
    LOG_TRACE << L"Decreasing events ingestion batch size to " << limit;
    _currentBytes = limit;
}

BatchSizeLimiter BatchSizeLimiter::AfterSuccess(uint64_t bodyLength) const
{
    BatchSizeLimiter next = *this;
    if (_currentBytes == _maxBytes)
        return next;
    // A body under half the limit did not test it, so it takes back one counted success instead of
    // adding one.
    if (bodyLength < _currentBytes / 2)
    {
        if (next._goodSends > 0)
            --next._goodSends;
        return next;
    }
    if (_goodSends < 6)
    {
        ++next._goodSends;
        return next;
    }
    next._goodSends = 0;
    // For example, 300,000 becomes 450,000, but never more than the maximum.
    next._currentBytes = std::min(_currentBytes + _currentBytes / 2, _maxBytes);
    return next;
}

void BatchSizeLimiter::Increase(uint64_t bodyLength)
{
    const BatchSizeLimiter next = AfterSuccess(bodyLength);
    if (next._currentBytes != _currentBytes)
        LOG_TRACE << L"Increasing events ingestion batch size to " << next._currentBytes;
    *this = next;
}
