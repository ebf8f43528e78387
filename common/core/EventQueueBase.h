// The event queue as the sending side sees it: events are added by the
// collector, handed out through a send cursor and removed once acknowledged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include <boost/function.hpp>

#include "common/core/Event.h"

// Called when events arrive for a sender that had nothing left to send.
using NotEmptyNotifierFunctionType = boost::function<void()>;

class EventQueueBase
{
public:
    virtual ~EventQueueBase() = default;

    virtual void Add(const Event::Ptr& event) = 0;
    // Numbers and appends the events in list order; may block while the queue is full.
    virtual void Add(const std::list<Event::Ptr>& events) = 0;
    virtual void RegisterNotEmptyNotifier(const NotEmptyNotifierFunctionType& notifier) = 0;
    virtual void UnregisterNotEmptyNotifier() = 0;
    // True when an event has not been handed out since the last rewind.
    virtual bool HasNext() = 0;
    // Removes the events from the front whose id is at most eventId.
    virtual void RemoveUpTo(int64_t eventId) = 0;
    // Moves the send cursor to the first queued event.
    virtual void Rewind() = 0;
    // Hands out up to max events from the send cursor, appended to out (the
    // cursor moves past them); returns how many.
    virtual size_t Take(std::vector<Event::Ptr>& out, size_t max) = 0;
    // Takes back the last count events handed out: the send cursor moves
    // back by count, never before the first queued event.
    virtual void GiveBack(size_t count) = 0;
    // Appends up to max queued events from the one numbered firstId on,
    // wherever the send cursor is; returns how many (0 when that one is not queued).
    virtual size_t Peek(int64_t /*firstId*/, size_t /*max*/, std::vector<Event::Ptr>& /*out*/) { return 0; }
    // True once no more events will be added: a batch need not wait for more.
    virtual bool InputEnded() { return false; }
};
