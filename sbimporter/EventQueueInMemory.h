// The bounded in-memory event queue between the collector and the transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include <boost/core/noncopyable.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "common/core/EventQueueBase.h"
#include "common/utils/EventStats.h"

class EventQueueInMemory : public EventQueueBase, private boost::noncopyable
{
public:
    static constexpr size_t kCapacity = 32768;

    explicit EventQueueInMemory(std::shared_ptr<EventStats> stats);
    ~EventQueueInMemory() override;

    void Add(const Event::Ptr& event) override;
    // Appends in passes of at most the free room; each pass may wait for space
    // (an interruption point) and calls the notifier, outside the lock, when the
    // send cursor was at the end. A std::exception here (the notifier's
    // included) is written to the system log and ends the process.
    void Add(const std::list<Event::Ptr>& events) override;
    // Throws std::runtime_error when a notifier is already registered.
    void RegisterNotEmptyNotifier(const NotEmptyNotifierFunctionType& notifier) override;
    void UnregisterNotEmptyNotifier() override;
    bool HasNext() override;
    void RemoveUpTo(int64_t eventId) override;
    Event::Ptr GetNext() override;
    void UngetLastEvent() override;
    void Rewind() override;

    // True when no event is held, handed out or not.
    bool IsEmpty();

private:
    std::shared_ptr<EventStats> _stats;
    NotEmptyNotifierFunctionType _notEmptyNotifier;
    boost::mutex _mutex;
    boost::condition_variable _spaceAvailable;
    int64_t _lastEventId = 0;
    std::list<Event::Ptr> _events;
    std::list<Event::Ptr>::iterator _nextEvent;
    // Events removed from the queue and not yet released: the next pass of
    // Add releases them, or else the next RemoveUpTo.
    std::list<Event::Ptr> _removed;
};
