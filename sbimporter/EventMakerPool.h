// A few worker threads that turn a file's entries into events, in jobs of
// consecutive entries. Jobs are handed back in the order they were made, so
// their events reach the sink in the order of the entries.
//
// Threads and ownership:
// - Add, Flush and Drop are called by one thread, the one that cuts the
//   entries (the collector); it alone fills jobs and calls the sink.
// - A job's Input belongs to the collector until the job is submitted, then
//   to the one thread that runs it (a worker, or the collector in Flush).
// - A job's Output belongs to the thread that runs the job until it marks
//   the job done under the pool's mutex, then to the collector.
// - The MakeEvents function runs on several threads at once.
// - Events handed to Discard belong to the pool (under its mutex) until a
//   worker takes the whole list and releases it, the lock not held.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

#include "common/core/Event.h"

class EventMakerPool
{
public:
    struct Input
    {
        // The values the file's events share.
        EventFileValues::Ptr fileValues;
        // The entries as UTF-8.
        std::vector<UTF8String> entries;
        // Each entry's default time, taken in entry order as it was cut.
        std::vector<boost::posix_time::ptime> times;
    };
    struct Output
    {
        std::vector<Event::Ptr> events;
        // What MakeEvents threw; the job's events are then not used.
        std::exception_ptr error;
    };
    // Makes a job's events; may move the entries out of the input.
    using MakeEvents = std::function<void(Input&, Output&)>;
    // Takes a job's events (and may leave the vector empty); on the
    // collector thread.
    using Sink = std::function<void(std::vector<Event::Ptr>&)>;
    // Starts a thread running the given body; throws when it cannot.
    using ThreadFactory = std::function<std::thread(std::function<void()>)>;

    // A job is handed to the workers at this many entries, or once its
    // entries take kJobBytes; a job always takes at least one entry.
    static constexpr size_t kJobEntries = 256;
    static constexpr size_t kJobBytes = 256u << 10;
    // What an entry counts beyond its text: the event made of it.
    static constexpr size_t kEntryOverheadBytes = 256;
    // Add waits for the oldest job while more than two jobs per worker are
    // in flight, or while more than one is and they hold kInFlightBytes.
    static constexpr size_t kInFlightBytes = 8u << 20;
    // Waits are interruption points, checked at least this often.
    static constexpr int kWaitStepMs = 100;

    // The cores this process may run on.
    static size_t UsableCores();

    // Throws, with no thread left running, when a worker cannot be started.
    explicit EventMakerPool(size_t workers, ThreadFactory startThread = ThreadFactory());
    // Lets the running jobs end, drops the others and joins the workers.
    ~EventMakerPool();

    EventMakerPool(const EventMakerPool&) = delete;
    EventMakerPool& operator=(const EventMakerPool&) = delete;

    size_t Workers() const { return _threads.size(); }

    // One entry of the file being read, with its default time. A full job
    // goes to the workers; jobs already done go to the sink, and while too
    // many are in flight this waits for the oldest.
    void Add(UTF8String&& entry, const boost::posix_time::ptime& defaultTime,
             const EventFileValues::Ptr& fileValues, const MakeEvents& make, const Sink& sink);
    // Every entry added so far reaches the sink, in order; jobs no worker
    // has started are made on the calling thread. A job's error drops the
    // jobs after it and is rethrown, and so is an error of the sink.
    void Flush(const Sink& sink);
    // Forgets every entry not yet handed to the sink (waits for the jobs
    // that are running).
    void Drop();

    // Events no one needs any more, and their own bytes (the queue's count
    // of each, without the values they share with their files): a worker
    // with no job waiting releases them, so that the collector does not.
    // The list counts the values of every file it holds an event of, once
    // per file. Takes the events (the vector is left empty); beyond
    // kDiscardedEvents or kDiscardedBytes in the list they are released
    // here. One list fills while at most one other is being released.
    void Discard(std::vector<Event::Ptr>& events, uint64_t bytes);
    static constexpr size_t kDiscardedEvents = 4096;
    static constexpr uint64_t kDiscardedBytes = 8u << 20;
    // The bytes of the list being filled and of the one being released.
    uint64_t DiscardedBytes() const;

    // Jobs submitted and not yet handed back, and the bytes they count.
    size_t JobsInFlight() const;
    size_t BytesInFlight() const;

private:
    struct Job
    {
        Input input;
        Output output;
        MakeEvents make;
        // What the entries count against the bounds.
        size_t bytes = 0;
        // Set under the mutex when Output passes to the collector.
        bool done = false;
    };

    void Submit();
    // The oldest job once it is done (waiting for it with `wait`, an
    // interruption point); null when none is in flight or, without `wait`,
    // it is not done.
    std::unique_ptr<Job> TakeOldest(bool wait);
    // Hands the job's events to the sink and keeps the job for its room;
    // a job's error or the sink's drops the rest and leaves here.
    void Deliver(std::unique_ptr<Job> job, const Sink& sink);
    // Runs the oldest job no worker has started on the calling thread;
    // false when there was none.
    bool RunWaitingJob();
    void Recycle(std::unique_ptr<Job> job);
    void Work();
    // Runs the job (the lock not held) and marks it done.
    void Run(Job* job, std::unique_lock<std::mutex>& lock);
    // Stops and joins the workers started so far.
    void StopWorkers();

    // Collector thread only: the job being filled and jobs kept for reuse.
    std::unique_ptr<Job> _filling;
    std::vector<std::unique_ptr<Job>> _spare;

    // Guarded by _mutex.
    mutable std::mutex _mutex;
    std::condition_variable _workReady;
    std::condition_variable _jobDone;
    // Submitted and not taken back, oldest first.
    std::deque<std::unique_ptr<Job>> _inFlight;
    // Submitted and not started.
    std::deque<Job*> _waiting;
    // The bytes of the jobs in _inFlight.
    size_t _bytesInFlight = 0;
    // Handed to Discard and not yet taken by a worker, how many events they
    // hold, the bytes they count and the files whose values they count.
    std::vector<std::vector<Event::Ptr>> _discarded;
    size_t _discardedEvents = 0;
    uint64_t _discardedBytes = 0;
    std::unordered_set<const EventFileValues*> _discardedFiles;
    // A worker is releasing a list that counted _releasingBytes.
    bool _releasing = false;
    uint64_t _releasingBytes = 0;
    bool _stopping = false;

    std::vector<std::thread> _threads;
};
