/*
 * Holds events in a bounded deque between one adding thread and the transport's threads, with one
 * mutex guarding the events, the bytes held, the send cursor and the removed events. Add appends
 * in passes, waiting on _spaceAvailable while the count or bytes limit is reached, numbers each
 * event and calls the not-empty notifier when the cursor had reached the end. Take, GiveBack,
 * Rewind and Peek only move or read through the cursor _nextEvent. RemoveUpTo drops acknowledged
 * events from the front, moves the cursor back by as many and wakes waiting adders. Removed events
 * wait in _removed until a later Add pass or RemoveUpTo releases them outside the lock.
 */
#include "sbimporter/EventQueueInMemory.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <stdexcept>

#include "common/utils/Logger.h"
#include "common/utils/SysLog.h"

EventQueueInMemory::EventQueueInMemory(std::shared_ptr<EventStats> stats) : _stats(std::move(stats)) {}

EventQueueInMemory::~EventQueueInMemory() = default;

uint64_t EventQueueInMemory::HeldBytes(const Event& event)
{
    // A negative footprint counts as zero, and the text counts by capacity, not size: a footprint
    // of 200 and a text capacity of 64 give 264.
    return static_cast<uint64_t>(std::max<int64_t>(event.GetFootprint(), 0)) + event.GetText().capacity();
}

void EventQueueInMemory::Add(const Event::Ptr& event)
{
    const std::list<Event::Ptr> events(1, event);
    Add(events);
}

void EventQueueInMemory::Add(const std::list<Event::Ptr>& events)
{
    // The lambda returns a const reference, so each pointer is copied and the list keeps its
    // events.
    AddRange(events.begin(), events.end(), [](const Event::Ptr& event) -> const Event::Ptr& { return event; });
}

void EventQueueInMemory::Add(std::vector<Event::Ptr>& events)
{
    // Each pointer is moved into the queue; the clear then leaves the caller's vector empty.
    AddRange(events.begin(), events.end(), [](Event::Ptr& event) -> Event::Ptr&& { return std::move(event); });
    events.clear();
}

template <typename Iterator, typename Pass>
void EventQueueInMemory::AddRange(Iterator first, Iterator last, Pass take)
{
    if (first == last)
        return;
    try {
        Iterator it = first;
        while (it != last) {
            // Removed events are released here, after the lock and the
            // notifier, unless the releaser takes them.
            std::vector<Event::Ptr> released;
            uint64_t releasedBytes = 0;
            bool senderIdle = false;
            {
                boost::unique_lock<boost::mutex> lock(_mutex);
                // An empty queue never waits on bytes, so one event larger than kCapacityBytes
                // still gets in. The wait is where an interruption of the adding thread lands.
                while (_events.size() >= kCapacity || (!_events.empty() && _heldBytes >= kCapacityBytes))
                    _spaceAvailable.wait(lock);
                // Earlier removals are taken out here so they are freed or handed over after the
                // lock is dropped.
                released.swap(_removed);
                releasedBytes = _removedBytes;
                _removedBytes = 0;
                // Read before appending: a cursor at the end means the sender had nothing to take
                // and must be woken.
                senderIdle = _nextEvent == _events.size();
                const size_t room = kCapacity - _events.size();
                size_t appended = 0;
                // The first event of a pass always goes in; later ones stop once the bytes limit
                // is reached. With 15 MiB held, a 2 MiB event is appended, then the loop stops at
                // 17 MiB.
                for (; it != last && appended < room && (appended == 0 || _heldBytes < kCapacityBytes); ++it) {
                    if (!*it)
                        throw std::invalid_argument("EventQueueInMemory::Add() was given an empty event pointer");
                    _heldBytes += HeldBytes(**it);
                    const EventFileValues* values = (*it)->GetFileValues().get();
                    // File values are charged once per run of consecutive events sharing the same
                    // pointer. For events of files A, A, B, A, the values of A are charged twice
                    // and those of B once.
                    if (values != _lastFileValues) {
                        if (values)
                            _heldBytes += values->bytes;
                        _lastFileValues = values;
                    }
                    (*it)->SetId(++_lastEventId);
                    _events.push_back(take(*it));
                    ++appended;
                    LOG_DEBUG2 << L"New event added to EventQueue, Event id=" << _lastEventId;
                }
                if (_stats)
                    _stats->_extractedCount.fetch_add(appended);
                LOG_DEBUG2 << L"EventQueue size=" << _events.size();
            }
            // Both callbacks run outside the lock, so they may call back into the queue.
            if (senderIdle && _notEmptyNotifier)
                _notEmptyNotifier();
            if (_releaser && !released.empty())
                _releaser(released, releasedBytes);
        }
    } catch (const std::exception& e) {
        SyslogAndTerminate(e.what());
    }
}

void EventQueueInMemory::RegisterNotEmptyNotifier(const NotEmptyNotifierFunctionType& notifier)
{
    if (_notEmptyNotifier)
        throw std::runtime_error("EventQueueInMemory::RegisterNotEmptyNotifier() should not be called consecutively "
                                 "without calling EventQueueInMemory::UnregisterNotEmptyNotifier()");
    _notEmptyNotifier = notifier;
}

void EventQueueInMemory::UnregisterNotEmptyNotifier()
{
    _notEmptyNotifier.clear();
}

bool EventQueueInMemory::HasNext()
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    return _nextEvent != _events.size();
}

void EventQueueInMemory::RemoveUpTo(int64_t eventId)
{
    try {
        // Released after the lock: events of an earlier removal that no
        // writer has taken since.
        std::vector<Event::Ptr> released;
        bool emptied = false;
        {
            boost::lock_guard<boost::mutex> lock(_mutex);
            size_t count = 0;
            // Ids ascend from the front, so counting stops at the first id above eventId.
            while (count < _events.size() && _events[count]->GetId() <= eventId)
                ++count;
            released.swap(_removed);
            // Only this removal's events are now in _removed; the earlier batch is freed when
            // released goes out of scope.
            _removedBytes = 0;
            _removed.reserve(count);
            for (size_t i = 0; i < count; ++i) {
                const Event& event = *_events.front();
                const uint64_t own = HeldBytes(event);
                uint64_t bytes = own;
                // The last held event of its run releases its file's values.
                const EventFileValues* values = event.GetFileValues().get();
                // A run's values are released with its last event: the next event has other
                // values, or none follows.
                if (values && (_events.size() == 1 || _events[1]->GetFileValues().get() != values))
                    bytes += values->bytes;
                // Clamped at zero so the unsigned count cannot wrap.
                _heldBytes = _heldBytes > bytes ? _heldBytes - bytes : 0;
                _removedBytes += own;
                _removed.push_back(std::move(_events.front()));
                _events.pop_front();
            }
            if (_events.empty())
                _lastFileValues = nullptr;
            // If removal reached past the cursor, sending restarts at the new front.
            _nextEvent = _nextEvent > count ? _nextEvent - count : 0;
            LOG_DEBUG << L"Removed all old events from EventQueue up to id=" << eventId;
            emptied = _events.empty();
        }
        // All adders are woken outside the lock; each rechecks the limits in its wait loop.
        _spaceAvailable.notify_all();
        if (emptied && _emptiedNotifier)
            _emptiedNotifier();
    } catch (const std::exception& e) {
        SyslogAndTerminate(e.what());
    }
}

size_t EventQueueInMemory::Take(std::vector<Event::Ptr>& out, size_t max)
{
    try {
        boost::lock_guard<boost::mutex> lock(_mutex);
        size_t taken = 0;
        for (; taken < max && _nextEvent != _events.size(); ++taken) {
            // The event stays in the queue until RemoveUpTo, so GiveBack or Rewind can hand it out
            // again.
            out.push_back(_events[_nextEvent]);
            ++_nextEvent;
            LOG_DEBUG2 << L"Get event from EventQueue with id=" << out.back()->GetId();
        }
        return taken;
    } catch (const std::exception& e) {
        SyslogAndTerminate(e.what());
    }
}

size_t EventQueueInMemory::Peek(int64_t firstId, size_t max, std::vector<Event::Ptr>& out)
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    // Ids are consecutive: events are numbered as they come and leave from the front.
    if (_events.empty() || firstId < _events.front()->GetId())
        return 0;
    // With front id 100 and firstId 105 this gives index 5; the next check confirms the event
    // there has id 105.
    const uint64_t first = static_cast<uint64_t>(firstId - _events.front()->GetId());
    if (first >= _events.size() || _events[static_cast<size_t>(first)]->GetId() != firstId)
        return 0;
    const size_t count = std::min<size_t>(max, _events.size() - static_cast<size_t>(first));
    out.insert(out.end(), _events.begin() + static_cast<std::ptrdiff_t>(first),
               _events.begin() + static_cast<std::ptrdiff_t>(first + count));
    return count;
}

void EventQueueInMemory::GiveBack(size_t count)
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    for (size_t i = 0; i < count; ++i) {
        // Steps already taken stay taken when the cursor cannot go back further.
        if (_events.empty() || _nextEvent == 0) {
            LOG_ERROR << L"GiveBack() was called on an empty EventQueue";
            return;
        }
        --_nextEvent;
        LOG_DEBUG2 << L"Last event was returned to EventQueue, _nextEvent id=" << _events[_nextEvent]->GetId();
    }
}

void EventQueueInMemory::Rewind()
{
    try {
        boost::lock_guard<boost::mutex> lock(_mutex);
        // Every held event, sent or not, is handed out again from the front.
        _nextEvent = 0;
    } catch (const std::exception& e) {
        SyslogAndTerminate(e.what());
    }
}

uint64_t EventQueueInMemory::HeldBytes()
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    return _heldBytes;
}

bool EventQueueInMemory::IsEmpty()
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    return _events.empty();
}
