/*
 * Turns a file's entries into events on worker threads, while the collector thread alone fills,
 * submits and takes back jobs in the order they were submitted. Add fills a job until kJobEntries
 * or kJobBytes is reached. Submit then puts the job both in _inFlight, which fixes the order and
 * ownership of return, and in _waiting, which workers and Flush take jobs from to start them.
 * TakeOldest hands back only the front of _inFlight once it is done, so Deliver feeds the sink in
 * entry order. Idle workers also release the event lists given to Discard, and Job objects are
 * reused through _spare.
 */
#include "sbimporter/EventMakerPool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>

#include <boost/thread/thread.hpp>

#include "common/utils/SignalUtils.h"

size_t EventMakerPool::UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts only the CPUs this process may use; when the call fails, the
    // hardware count is used, and that may be 0.
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<size_t>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

EventMakerPool::EventMakerPool(size_t workers, ThreadFactory startThread)
{
    if (!startThread)
        startThread = [](std::function<void()> body) { return std::thread(std::move(body)); };
    // New threads inherit the signal mask, so workers started while SIGINT is blocked never take
    // it.
    misc::SigintBlock blocked; // SIGINT belongs to the main thread
    _threads.reserve(workers);
    try {
        // When a start throws, the workers already started are stopped and joined before the
        // rethrow, so none keeps running on a half-built pool.
        for (size_t i = 0; i < workers; ++i)
            _threads.push_back(startThread([this]() { Work(); }));
    } catch (...) {
        StopWorkers();
        throw;
    }
}

EventMakerPool::~EventMakerPool()
{
    StopWorkers();
}

void EventMakerPool::StopWorkers()
{
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Clearing _waiting means no worker starts another job; the jobs that are running end
        // before the join returns.
        _stopping = true;
        _waiting.clear();
    }
    _workReady.notify_all();
    for (std::thread& thread : _threads)
        if (thread.joinable())
            thread.join();
    _threads.clear();
}

void EventMakerPool::Add(UTF8String&& entry, const boost::posix_time::ptime& defaultTime,
                         const EventFileValues::Ptr& fileValues, const MakeEvents& make, const Sink& sink)
{
    // A new job takes `make` and fileValues from its first entry; the later entries of that job
    // share them.
    if (!_filling) {
        if (!_spare.empty()) {
            _filling = std::move(_spare.back());
            _spare.pop_back();
        } else {
            _filling.reset(new Job);
        }
        _filling->input.fileValues = fileValues;
        _filling->make = make;
        _filling->bytes = 0;
    }
    // With 1 KiB entries, each counts 1280 bytes: after 204 entries the job holds 261120 bytes,
    // and the 205th brings it to 262400 and past kJobBytes.
    _filling->bytes += entry.size() + kEntryOverheadBytes;
    _filling->input.entries.push_back(std::move(entry));
    _filling->input.times.push_back(defaultTime);
    if (_filling->input.entries.size() < kJobEntries && _filling->bytes < kJobBytes)
        return;
    Submit();
    // At most two jobs per worker wait or run, and no more bytes than the
    // bound unless one job alone holds them; what is done goes on now.
    const size_t limit = 2 * std::max<size_t>(1, _threads.size());
    for (;;) {
        bool tooMany;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // The `> 1` test keeps a single oversized job from making Add wait on it.
            tooMany = _inFlight.size() > limit || (_inFlight.size() > 1 && _bytesInFlight > kInFlightBytes);
        }
        // Without tooMany, only an oldest job that is already done is taken; the loop stops at the
        // first that is not done.
        std::unique_ptr<Job> job = TakeOldest(tooMany);
        if (!job)
            return;
        Deliver(std::move(job), sink);
    }
}

void EventMakerPool::Flush(const Sink& sink)
{
    if (_filling && !_filling->input.entries.empty())
        Submit();
    // Jobs no worker has started yet are made here rather than waited for.
    while (RunWaitingJob()) {
    }
    while (std::unique_ptr<Job> job = TakeOldest(true))
        Deliver(std::move(job), sink);
}

void EventMakerPool::Drop()
{
    if (_filling)
        Recycle(std::move(_filling));
    {
        // Jobs no worker has started never will; the running ones end first.
        std::lock_guard<std::mutex> lock(_mutex);
        // Marked done so that TakeOldest returns them at once with their empty output; the running
        // jobs stay not done and are waited for.
        for (Job* job : _waiting)
            job->done = true;
        _waiting.clear();
    }
    while (std::unique_ptr<Job> job = TakeOldest(true))
        Recycle(std::move(job));
}

void EventMakerPool::Submit()
{
    Job* job = _filling.get();
    job->done = false;
    job->output.events.clear();
    job->output.error = nullptr;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Both queues change under one lock, so a worker never sees a job in _waiting whose bytes
        // are not yet counted.
        _waiting.push_back(job);
        _bytesInFlight += job->bytes;
        _inFlight.push_back(std::move(_filling));
    }
    _workReady.notify_one();
}

std::unique_ptr<EventMakerPool::Job> EventMakerPool::TakeOldest(bool wait)
{
    std::unique_lock<std::mutex> lock(_mutex);
    if (_inFlight.empty())
        return nullptr;
    if (wait) {
        // Woken when a job is done; the steps only let an interruption in.
        while (!_jobDone.wait_for(lock, std::chrono::milliseconds(kWaitStepMs),
                                  [this]() { return _inFlight.front()->done; })) {
            lock.unlock();
            // Called from the extractor's entry handler, never from inside a
            // stream's read: the interruption reaches the collector's top.
            boost::this_thread::interruption_point();
            lock.lock();
        }
    } else if (!_inFlight.front()->done) {
        return nullptr;
    }
    std::unique_ptr<Job> job = std::move(_inFlight.front());
    _inFlight.pop_front();
    // The min keeps the counter from wrapping below zero.
    _bytesInFlight -= std::min(_bytesInFlight, job->bytes);
    return job;
}

size_t EventMakerPool::JobsInFlight() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _inFlight.size();
}

size_t EventMakerPool::BytesInFlight() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _bytesInFlight;
}

void EventMakerPool::Deliver(std::unique_ptr<Job> job, const Sink& sink)
{
    // A job that threw never reaches the sink; its error and an error thrown by the sink are
    // handled alike.
    std::exception_ptr error = job->output.error;
    if (!error) {
        try {
            sink(job->output.events);
        } catch (...) {
            error = std::current_exception();
        }
    }
    // The job is reused even on error; Drop then forgets the filling, waiting and in-flight jobs
    // before the error is rethrown.
    Recycle(std::move(job));
    if (error) {
        // The later entries of the file go with it.
        Drop();
        std::rethrow_exception(error);
    }
}

void EventMakerPool::Recycle(std::unique_ptr<Job> job)
{
    job->input.entries.clear();
    job->input.times.clear();
    job->input.fileValues.reset();
    job->output.events.clear();
    job->output.error = nullptr;
    _spare.push_back(std::move(job));
}

bool EventMakerPool::RunWaitingJob()
{
    std::unique_lock<std::mutex> lock(_mutex);
    if (_waiting.empty())
        return false;
    Job* job = _waiting.front();
    _waiting.pop_front();
    Run(job, lock);
    return true;
}

void EventMakerPool::Run(Job* job, std::unique_lock<std::mutex>& lock)
{
    lock.unlock();
    try {
        job->make(job->input, job->output);
    } catch (...) {
        job->output.error = std::current_exception();
    }
    lock.lock();
    // Set under the lock, so a TakeOldest that sees done also sees the complete output.
    job->done = true;
    _jobDone.notify_all();
}

void EventMakerPool::Discard(std::vector<Event::Ptr>& events, uint64_t bytes)
{
    bool held = false;
    // With no workers nothing would take the list, so the events are released right here by the
    // clear below.
    if (!events.empty() && !_threads.empty()) {
        // The files whose values these events hold; a file's events come one
        // after the other.
        std::vector<const EventFileValues*> files;
        const EventFileValues* last = nullptr;
        for (const Event::Ptr& event : events) {
            const EventFileValues* values = event->GetFileValues().get();
            // Skipping repeats of the last pointer is a cheap first pass, since a file's events
            // are consecutive; sort and unique remove the rest.
            if (values && values != last)
                files.push_back(values);
            last = values;
        }
        std::sort(files.begin(), files.end(), std::less<const EventFileValues*>());
        files.erase(std::unique(files.begin(), files.end()), files.end());

        std::lock_guard<std::mutex> lock(_mutex);
        // Each file's values count once while the list holds any of its events.
        uint64_t total = bytes;
        for (const EventFileValues* values : files)
            if (_discardedFiles.count(values) == 0)
                total += values->bytes;
        held = _discardedEvents + events.size() <= kDiscardedEvents && _discardedBytes + total <= kDiscardedBytes;
        if (held) {
            _discardedFiles.insert(files.begin(), files.end());
            _discardedEvents += events.size();
            _discardedBytes += total;
            _discarded.push_back(std::move(events));
        }
    }
    // Empty either way: after the move, or with the events released here when the list would go
    // beyond a bound.
    events.clear();
    if (held)
        _workReady.notify_one();
}

uint64_t EventMakerPool::DiscardedBytes() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    // Both lists count until the worker has finished releasing its own.
    return _discardedBytes + _releasingBytes;
}

void EventMakerPool::Work()
{
    pthread_setname_np(pthread_self(), "tw-events");
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _workReady.wait(lock, [this]() {
            return _stopping || !_waiting.empty() || (!_discarded.empty() && !_releasing);
        });
        if (_stopping)
            return;
        if (_waiting.empty()) {
            // Jobs first: released only while none waits, and by one worker
            // at a time, so that one list fills while another is released.
            std::vector<std::vector<Event::Ptr>> discarded;
            // The list and its counts are taken under the lock, so Discard starts a new list while
            // this one is freed without the lock; _releasingBytes keeps the freed list counted
            // until then.
            discarded.swap(_discarded);
            _discardedFiles.clear();
            _discardedEvents = 0;
            _releasingBytes = _discardedBytes;
            _discardedBytes = 0;
            _releasing = true;
            lock.unlock();
            discarded.clear();
            lock.lock();
            _releasing = false;
            _releasingBytes = 0;
            continue;
        }
        // Unstarted jobs are taken oldest first, so the oldest in flight tends to finish first.
        Job* job = _waiting.front();
        _waiting.pop_front();
        Run(job, lock);
    }
}
