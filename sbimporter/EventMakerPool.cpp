#include "sbimporter/EventMakerPool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "common/utils/SignalUtils.h"

namespace
{
// Beyond two workers the sender is the bound: more only cost CPU.
constexpr size_t kMaxWorkers = 2;
} // namespace

size_t EventMakerPool::WorkersFor(size_t cores)
{
    // The collector and the sender keep a core each.
    if (cores < 2)
        return 0;
    return std::min(kMaxWorkers, std::max<size_t>(1, cores - 2));
}

size_t EventMakerPool::UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<size_t>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

EventMakerPool::EventMakerPool(size_t workers, ThreadFactory startThread)
{
    if (!startThread)
        startThread = [](std::function<void()> body) { return std::thread(std::move(body)); };
    misc::SigintBlock blocked; // SIGINT belongs to the main thread
    _threads.reserve(workers);
    try {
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
        _stopping = true;
        _waiting.clear();
    }
    _workReady.notify_all();
    for (std::thread& thread : _threads)
        if (thread.joinable())
            thread.join();
    _threads.clear();
}

void EventMakerPool::Submit(std::unique_ptr<Job> job)
{
    job->done = false;
    job->error = nullptr;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _waiting.push_back(job.get());
        _inFlight.push_back(std::move(job));
    }
    _workReady.notify_one();
}

std::unique_ptr<EventMakerPool::Job> EventMakerPool::TakeOldest(bool wait)
{
    std::unique_lock<std::mutex> lock(_mutex);
    if (_inFlight.empty())
        return nullptr;
    if (wait)
        _jobDone.wait(lock, [this]() { return _inFlight.front()->done; });
    else if (!_inFlight.front()->done)
        return nullptr;
    std::unique_ptr<Job> job = std::move(_inFlight.front());
    _inFlight.pop_front();
    return job;
}

size_t EventMakerPool::InFlight() const
{
    std::lock_guard<std::mutex> lock(_mutex);
    return _inFlight.size();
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
        job->make(*job);
    } catch (...) {
        job->error = std::current_exception();
    }
    lock.lock();
    job->done = true;
    _jobDone.notify_all();
}

void EventMakerPool::Work()
{
    pthread_setname_np(pthread_self(), "tw-events");
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _workReady.wait(lock, [this]() { return _stopping || !_waiting.empty(); });
        if (_stopping)
            return;
        Job* job = _waiting.front();
        _waiting.pop_front();
        Run(job, lock);
    }
}
