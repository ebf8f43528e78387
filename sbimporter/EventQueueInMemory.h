// The bounded in-memory event queue between the collector and the transport.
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
    // events (long entries) cannot fill the memory; one event is always let
    // in.
    static constexpr uint64_t kCapacityBytes = 16u << 20;

    // What an event counts against kCapacityBytes: its own text and
    // attributes. The values it shares with the other events of its file
    // are not counted: they are held once per file, not per event.
    static uint64_t HeldBytes(const Event& event);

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
    // the lock (it may take them). Set and cleared by the thread that adds.
    using Releaser = std::function<void(std::vector<Event::Ptr>&)>;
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
    // HeldBytes of the events in _events.
    uint64_t _heldBytes = 0;
    // The send cursor: the index in _events of the next event to hand out.
    size_t _nextEvent = 0;
    std::atomic<bool> _inputEnded{false};
    // Events removed from the queue and not yet released: the next pass of
    // Add releases them (or hands them to the releaser), or else the next
    // RemoveUpTo.
    std::vector<Event::Ptr> _removed;
};
