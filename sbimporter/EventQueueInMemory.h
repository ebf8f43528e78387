// The bounded in-memory event queue between the collector and the transport.
//
// Threads and ownership:
// - One thread adds (the collector): Add, EndInput and SetReleaser; the
//   releaser runs on it.
// - The transport's threads take, peek, give back, rewind and remove (on
//   acknowledgement).
// - The events, the bytes held, the last event's file values, the send
//   cursor and the removed events are guarded by _mutex; _inputEnded is
//   atomic; the notifiers are set before events flow.
// - A removed event leaves the bytes held at once. It stays the queue's
//   until the next pass of Add hands it, with the bytes it freed, to the
//   releaser (which then owns it) or releases it, or until the next
//   RemoveUpTo releases it on the transport's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "common/core/EventQueueBase.h"
#include "common/utils/EventStats.h"

class EventQueueInMemory : public EventQueueBase, private boost::noncopyable
{
public:
    static constexpr size_t kCapacity = 32768;
    // Add also waits while the events held take this many bytes, so large
    // events (long entries) or many files cannot fill the memory; one event
    // is always let in.
    static constexpr uint64_t kCapacityBytes = 16u << 20;

    // What an event counts against kCapacityBytes on its own: its text and
    // attributes. The values it shares with the other events of its file
    // (path, host name, tags: EventFileValues::bytes) count once for each
    // run of consecutive held events of that file, charged when the first
    // of them is added and released with the last. A file's events are
    // added one after the other, so they count once per file.
    static uint64_t HeldBytes(const Event& event);
    // The bytes held now against kCapacityBytes: the events' own and their
    // files' values.
    uint64_t HeldBytes();

    explicit EventQueueInMemory(std::shared_ptr<EventStats> stats);
    ~EventQueueInMemory() override;

    void Add(const Event::Ptr& event) override;
    // Appends in passes of at most the free room; each pass may wait for space
    // (an interruption point) and calls the notifier, outside the lock, when the
    // send cursor was at the end. A std::exception here (the notifier's
    // included) is written to the system log and ends the process.
    void Add(const std::list<Event::Ptr>& events) override;
    // The same for a vector, whose pointers are moved into the queue (the
    // vector is left empty).
    void Add(std::vector<Event::Ptr>& events);
    // Throws std::runtime_error when a notifier is already registered.
    void RegisterNotEmptyNotifier(const NotEmptyNotifierFunctionType& notifier) override;
    void UnregisterNotEmptyNotifier() override;
    bool HasNext() override;
    void RemoveUpTo(int64_t eventId) override;
    void Rewind() override;
    size_t Take(std::vector<Event::Ptr>& out, size_t max) override;
    void GiveBack(size_t count) override;
    size_t Peek(int64_t firstId, size_t max, std::vector<Event::Ptr>& out) override;
    bool InputEnded() override { return _inputEnded.load(); }
    // No more events will be added (the collector has ended).
    void EndInput() { _inputEnded.store(true); }

    // True when no event is held, handed out or not.
    bool IsEmpty();
    // Called, outside the lock, by RemoveUpTo when it leaves the queue
    // empty. Set before the queue is used.
    void SetEmptiedNotifier(std::function<void()> notifier) { _emptiedNotifier = std::move(notifier); }
    // Add hands the removed events it would release to this function, outside
    // the lock (it may take them), with their own bytes (HeldBytes of each):
    // the values they share with their files are the receiver's to count,
    // since a removal may end inside a file's run. Set and cleared by the
    // thread that adds.
    using Releaser = std::function<void(std::vector<Event::Ptr>&, uint64_t bytes)>;
    void SetReleaser(Releaser releaser) { _releaser = std::move(releaser); }

private:
    template <typename Iterator, typename Pass>
    void AddRange(Iterator first, Iterator last, Pass take);

    std::shared_ptr<EventStats> _stats;
    NotEmptyNotifierFunctionType _notEmptyNotifier;
    std::function<void()> _emptiedNotifier;
    Releaser _releaser;
    boost::mutex _mutex;
    boost::condition_variable _spaceAvailable;
    int64_t _lastEventId = 0;
    std::deque<Event::Ptr> _events;
    // HeldBytes of the events in _events and of their files' values.
    uint64_t _heldBytes = 0;
    // The file values of the last event in _events (null when it has none,
    // or the queue is empty): an event of other values starts a new run.
    // That event keeps them alive, so the address is not reused meanwhile.
    const EventFileValues* _lastFileValues = nullptr;
    // The send cursor: the index in _events of the next event to hand out.
    size_t _nextEvent = 0;
    std::atomic<bool> _inputEnded{false};
    // Events removed from the queue and not yet released: the next pass of
    // Add releases them (or hands them to the releaser), or else the next
    // RemoveUpTo. They hold at most what one removal freed.
    std::vector<Event::Ptr> _removed;
    // The own bytes of the events in _removed (their files' values not counted).
    uint64_t _removedBytes = 0;
};
