// A few worker threads that turn jobs of log entries into events. Jobs come
// back in the order they were submitted, so the one thread that submits them
// can queue their events in the order of the entries.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "common/core/Event.h"

class EventMakerPool
{
public:
    struct Job
    {
        // Fills `events` from `entries`; runs on a worker.
        std::function<void(Job&)> make;
        // The entries as UTF-8.
        std::vector<UTF8String> entries;
        // Each entry's default time, taken in entry order as it was cut.
        std::vector<boost::posix_time::ptime> times;
        std::string filePath;
        std::vector<Event::Ptr> events;
        // What `make` threw.
        std::exception_ptr error;
        bool done = false;
    };

    // Workers used when the machine has `cores` cores: none below 2 cores.
    static size_t WorkersFor(size_t cores);
    // The cores this process may run on.
    static size_t UsableCores();

    // Starts a thread running the given body; throws when it cannot.
    using ThreadFactory = std::function<std::thread(std::function<void()>)>;

    // Throws, with no thread left running, when a worker cannot be started.
    explicit EventMakerPool(size_t workers, ThreadFactory startThread = ThreadFactory());
    // Lets the running jobs end, drops the others and joins the workers.
    ~EventMakerPool();

    EventMakerPool(const EventMakerPool&) = delete;
    EventMakerPool& operator=(const EventMakerPool&) = delete;

    size_t Workers() const { return _threads.size(); }

    void Submit(std::unique_ptr<Job> job);
    // The oldest submitted job once it is done; with `wait` false, null when
    // it is not done yet. Null when no job is in flight.
    std::unique_ptr<Job> TakeOldest(bool wait);
    size_t InFlight() const;
    // Runs the oldest job no worker has started on the calling thread;
    // false when there was none.
    bool RunWaitingJob();

private:
    void Work();
    // Stops and joins the workers started so far.
    void StopWorkers();
    // Runs the job (the lock not held) and marks it done.
    void Run(Job* job, std::unique_lock<std::mutex>& lock);

    mutable std::mutex _mutex;
    std::condition_variable _workReady;
    std::condition_variable _jobDone;
    // Submitted and not taken back, oldest first.
    std::deque<std::unique_ptr<Job>> _inFlight;
    // Submitted and not started.
    std::deque<Job*> _waiting;
    bool _stopping = false;
    std::vector<std::thread> _threads;
};
