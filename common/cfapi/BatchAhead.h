// The batches after the one being sent, built ahead by helper threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "common/cfapi/Batch.h"

// The batches after the one being sent, made ahead by a few helper threads:
// they take turns building them one after another from the queue's send
// cursor, each for the limits that successful sends of the ones before would
// leave, and gzip them in parallel. The sending thread owns the object and
// alone calls its members; it takes the batches strictly in build order.
//
// Ownership: a batch's Slot belongs to the helper that builds it while its
// State is Building or Compressing (the builder also owns the send cursor
// while a Slot is Building), to the sending thread once Ready. Everything else is
// guarded by the mutex. The helpers read nothing of the sender: they see
// their Batch's request and what the build function was made from (the
// sender makes it from the queue and the clock alone).
class BatchAhead
{
public:
    // Builds a batch for its request; false when there is none to send, with
    // the send cursor where the build found it.
    using BuildFn = std::function<bool(Batch&)>;
    // Work a helper does while it has no batch to build; false when there
    // is none, and the helper waits until woken.
    using IdleFn = std::function<bool()>;
    // Ready batches hold at most about this many bytes (bodies and their gzip
    // forms); one batch is always let in, so nothing stalls.
    static constexpr uint64_t kMaxBytesAhead = 4u << 20;

    explicit BatchAhead(BuildFn build, IdleFn idle = IdleFn()) : _build(std::move(build)), _idle(std::move(idle))
    {
    }
    ~BatchAhead() { Stop(); }

    // Helper threads (at least one); takes effect when none is running.
    void SetThreads(size_t threads);
    size_t Threads() const { return _threadCount; }
    // Helpers go on building. With no batch held the next one is built for
    // `limits` and `request`; otherwise the run goes on after the last one.
    // The helpers start on first use.
    void Start(const BatchSizeLimiter& limits, const BatchRequest& request);
    // Waits for the oldest batch and moves it out when it was built for
    // `limits`; false when it was not, or none is held or coming.
    bool Take(Batch& out, const BatchSizeLimiter& limits);
    // A batch is held or being built, or a build failed and left the send
    // cursor past events no batch holds: a Discard and a rewind of the queue
    // give them back.
    bool HasBatches();
    // Stops the builds (waiting for the one in progress) and throws every
    // batch away: the send cursor is the caller's again.
    void Discard();
    // Ends the helpers; also called while the calling thread is interrupted.
    void Stop();
    // Helpers waiting for work look for it again.
    void Wake();

private:
    enum State
    {
        Building,
        Compressing,
        Ready
    };
    struct Slot
    {
        State state = Building;
        Batch batch;
    };
    void ThreadFunc();
    // A helper is building (and owns the send cursor): builds take turns,
    // so only the newest slot can be Building. Called with the mutex held.
    bool BuildInProgress() const { return !_slots.empty() && _slots.back()->state == Building; }
    // The bytes of the batches ready to be taken. Called with the mutex held.
    uint64_t ReadyBytes() const;
    // A helper may start a build. Called with the mutex held.
    bool CanBuild() const;

    BuildFn _build;
    IdleFn _idle;
    size_t _threadCount = 1;
    std::vector<std::unique_ptr<boost::thread>> _threads;
    boost::mutex _mutex;
    boost::condition_variable _condition;
    // Oldest first; a helper keeps its own pointer while it works on one.
    std::deque<std::shared_ptr<Slot>> _slots;
    // Builds go on while set.
    bool _running = false;
    // A build failed and ended the run: no run starts before a discard.
    bool _broken = false;
    bool _stop = false;
    // What the next build is for.
    BatchSizeLimiter _nextLimits;
    BatchRequest _nextRequest;
};
