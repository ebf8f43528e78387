/*
 * Builds request batches ahead of the sender on helper threads, all shared state guarded by _mutex
 * and _condition. Start launches the helpers once and opens a run, seeding the next limits and
 * request only when no slot is queued. Each helper waits until CanBuild holds, queues a slot in
 * start order, builds it with _build outside the lock, then gzips the body if asked and marks it
 * Ready. Take hands over the front slot only when its limits equal the sender's, waiting while it
 * is unfinished. A failed or interrupted build ends the run and marks it broken, and Start opens
 * no run until Discard or Stop clears that.
 */
#include "common/cfapi/BatchAhead.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

#include "common/cfapi/CurlData.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

// ---------------------------------------------------------------------------
// BatchAhead

void BatchAhead::SetThreads(size_t threads)
{
    // At least one helper, even when zero is asked for.
    _threadCount = std::max<size_t>(1, threads);
}

void BatchAhead::Start(const BatchSizeLimiter& limits, const BatchRequest& request)
{
    if (_threads.empty())
    {
        _stop = false;
        for (size_t i = 0; i < _threadCount; ++i)
            _threads.push_back(std::make_unique<boost::thread>([this]() { ThreadFunc(); }));
    }
    boost::lock_guard<boost::mutex> lock(_mutex);
    // A run already going or a broken one is left alone.
    if (_running || _broken)
        return;
    if (_slots.empty())
    {
        _nextLimits = limits;
        _nextRequest = request;
    }
    _running = true;
    _condition.notify_all();
}

bool BatchAhead::Take(Batch& out, const BatchSizeLimiter& limits)
{
    boost::unique_lock<boost::mutex> lock(_mutex);
    for (;;)
    {
        if (!_slots.empty())
        {
            Slot& front = *_slots.front();
            // A front batch built for other limits is refused rather than waited for; the caller
            // must discard.
            if (!(front.batch.limits == limits))
                return false;
            if (front.state == Ready)
            {
                out = std::move(front.batch);
                _slots.pop_front();
                _condition.notify_all();
                return true;
            }
        }
        else if (!_running)
        {
            return false;
        }
        // Waits for a helper to finish the front slot, or to end the run.
        _condition.wait(lock);
    }
}

bool BatchAhead::HasBatches()
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    // A broken run counts as having batches, so the caller still discards it.
    return !_slots.empty() || _broken;
}

// Takes no lock: callers hold _mutex, as CanBuild does inside ThreadFunc.
uint64_t BatchAhead::ReadyBytes() const
{
    uint64_t bytes = 0;
    for (const std::shared_ptr<Slot>& slot : _slots)
        if (slot->state == Ready)
            bytes += slot->batch.body.size() + slot->batch.zipped.size();
    return bytes;
}

void BatchAhead::Discard()
{
    boost::unique_lock<boost::mutex> lock(_mutex);
    _running = false;
    {
        // The cursor is free only once the build in progress has ended.
        boost::this_thread::disable_interruption quiet;
        // Interruption is off, so this wait ends only when the build has really finished.
        while (BuildInProgress())
            _condition.wait(lock);
    }
    _slots.clear();
    _broken = false;
}

void BatchAhead::Stop()
{
    if (_threads.empty())
        return;
    {
        boost::lock_guard<boost::mutex> lock(_mutex);
        _stop = true;
        _running = false;
        _condition.notify_all();
    }
    // Interrupting makes a build in progress throw boost::thread_interrupted, so the helpers reach
    // join.
    for (const std::unique_ptr<boost::thread>& thread : _threads)
        thread->interrupt();
    {
        // Also called while the calling thread is being interrupted.
        boost::this_thread::disable_interruption quiet;
        for (const std::unique_ptr<boost::thread>& thread : _threads)
            thread->join();
    }
    _threads.clear();
    boost::lock_guard<boost::mutex> lock(_mutex);
    _stop = false;
    _broken = false;
    _slots.clear();
}

void BatchAhead::Wake()
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    _condition.notify_all();
}

bool BatchAhead::CanBuild() const
{
    // At most one slot per helper, and no new build once finished batches already hold
    // kMaxBytesAhead bytes, unless nothing is queued.
    return _running && !BuildInProgress() && _slots.size() < _threadCount &&
           (_slots.empty() || ReadyBytes() < kMaxBytesAhead);
}

void BatchAhead::ThreadFunc()
{
    pthread_setname_np(pthread_self(), "tw-batches");
    boost::unique_lock<boost::mutex> lock(_mutex);
    for (;;)
    {
        {
            // Only a build is interrupted; Stop ends the wait.
            boost::this_thread::disable_interruption quiet;
            // Idle work is looked for again after each wake-up.
            bool idleWork = true;
            while (!_stop && !CanBuild())
            {
                // While nothing can be built, _idle runs without the lock for as long as it
                // returns true, and again after each wake-up.
                if (idleWork && _running && _idle)
                {
                    lock.unlock();
                    try
                    {
                        idleWork = _idle();
                    }
                    catch (const std::exception& e)
                    {
                        LOG_DEBUG << L"Work ahead of the batches failed: " << misc::Utf8ToWide(e.what());
                        idleWork = false;
                    }
                    lock.lock();
                    continue;
                }
                _condition.wait(lock);
                idleWork = true;
            }
        }
        if (_stop)
            return;
        // This helper's turn to build, from the send cursor.
        std::shared_ptr<Slot> slot = std::make_shared<Slot>();
        slot->batch.request = _nextRequest;
        slot->batch.limits = _nextLimits;
        _slots.push_back(slot);
        lock.unlock();
        bool built = false;
        bool failed = false;
        bool interrupted = false;
        try
        {
            built = _build(slot->batch);
        }
        catch (const boost::thread_interrupted&)
        {
            interrupted = true;
        }
        catch (const std::exception& e)
        {
            LOG_DEBUG << L"Building the next batch ahead failed: " << misc::Utf8ToWide(e.what());
            failed = true;
        }
        lock.lock();
        // The slot is removed and the run ends; only an interruption also ends this helper.
        if (!built)
        {
            // The run ends here; after a failure the cursor is unknown and
            // only a discard frees it.
            _slots.erase(std::remove(_slots.begin(), _slots.end(), slot), _slots.end());
            _running = false;
            _broken = _broken || failed || interrupted;
            _condition.notify_all();
            if (interrupted)
                return;
            continue;
        }
        // The next build starts from the limits a successful send of this body would leave, and it
        // counts from its own start because this batch is not sent yet.
        _nextLimits = slot->batch.limits.AfterSuccess(slot->batch.body.size());
        _nextRequest = slot->batch.request;
        _nextRequest.sinceBuildStart = true;
        // Once the body is built, the send cursor has moved on, so waiters are woken and another
        // helper may start the next build during compression.
        slot->state = Compressing;
        _condition.notify_all();
        if (slot->batch.request.compress)
        {
            lock.unlock();
            std::string zipped;
            try
            {
                // A failed gzip leaves zipped empty.
                zipped = GzipBody(slot->batch.body);
            }
            catch (const std::exception& e)
            {
                // Left to the sending thread.
                LOG_DEBUG << L"Compressing the next batch ahead failed: " << misc::Utf8ToWide(e.what());
            }
            lock.lock();
            slot->batch.zipped = std::move(zipped);
        }
        slot->state = Ready;
        _condition.notify_all();
    }
}
