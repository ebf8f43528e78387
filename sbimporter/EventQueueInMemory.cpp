#include "sbimporter/EventQueueInMemory.h"

#include <iterator>
#include <stdexcept>

#include "common/utils/Logger.h"
#include "common/utils/SysLog.h"

EventQueueInMemory::EventQueueInMemory(std::shared_ptr<EventStats> stats)
    : _stats(std::move(stats)), _nextEvent(_events.end())
{
}

EventQueueInMemory::~EventQueueInMemory() = default;

void EventQueueInMemory::Add(const Event::Ptr& event)
{
    const std::list<Event::Ptr> events(1, event);
    Add(events);
}

void EventQueueInMemory::Add(const std::list<Event::Ptr>& events)
{
    if (events.empty())
        return;
    try {
        auto it = events.begin();
        while (it != events.end()) {
            // Removed events are released here, by the thread that made them,
            // after the lock and the notifier.
            std::list<Event::Ptr> released;
            bool senderIdle = false;
            {
                boost::unique_lock<boost::mutex> lock(_mutex);
                while (_events.size() >= kCapacity)
                    _spaceAvailable.wait(lock);
                released.swap(_removed);
                senderIdle = _nextEvent == _events.end();
                const size_t room = kCapacity - _events.size();
                size_t appended = 0;
                for (; it != events.end() && appended < room; ++it) {
                    const Event::Ptr& event = *it;
                    if (!event)
                        throw std::invalid_argument("EventQueueInMemory::Add() was given an empty event pointer");
                    event->SetId(++_lastEventId);
                    _events.push_back(event);
                    ++appended;
                    if (_nextEvent == _events.end())
                        _nextEvent = std::prev(_events.end());
                    LOG_DEBUG2 << L"New event added to EventQueue, Event id=" << _lastEventId;
                }
                if (_stats)
                    _stats->_extractedCount.fetch_add(appended);
                LOG_DEBUG2 << L"EventQueue size=" << _events.size();
            }
            if (senderIdle && _notEmptyNotifier)
                _notEmptyNotifier();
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
    return _nextEvent != _events.end();
}

void EventQueueInMemory::RemoveUpTo(int64_t eventId)
{
    try {
        // Released after the lock: events of an earlier removal that no
        // writer has taken since.
        std::list<Event::Ptr> released;
        {
            boost::lock_guard<boost::mutex> lock(_mutex);
            auto last = _events.begin();
            while (last != _events.end() && (*last)->GetId() <= eventId) {
                if (_nextEvent == last)
                    ++_nextEvent;
                ++last;
            }
            released.swap(_removed);
            _removed.splice(_removed.end(), _events, _events.begin(), last);
            LOG_DEBUG << L"Removed all old events from EventQueue up to id=" << eventId;
        }
        _spaceAvailable.notify_all();
    } catch (const std::exception& e) {
        SyslogAndTerminate(e.what());
    }
}

Event::Ptr EventQueueInMemory::GetNext()
{
    try {
        boost::lock_guard<boost::mutex> lock(_mutex);
        if (_nextEvent == _events.end())
            return Event::Ptr();
        Event::Ptr event = *_nextEvent;
        ++_nextEvent;
        LOG_DEBUG2 << L"Get event from EventQueue with id=" << event->GetId();
        return event;
    } catch (const std::exception& e) {
        SyslogAndTerminate(e.what());
    }
}

void EventQueueInMemory::UngetLastEvent()
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    if (_events.empty() || _nextEvent == _events.begin()) {
        LOG_ERROR << L"UngetLastEvent() was called on an empty EventQueue";
        return;
    }
    --_nextEvent;
    LOG_DEBUG2 << L"Last event was returned to EventQueue, _nextEvent id=" << (*_nextEvent)->GetId();
}

void EventQueueInMemory::Rewind()
{
    try {
        boost::lock_guard<boost::mutex> lock(_mutex);
        _nextEvent = _events.begin();
    } catch (const std::exception& e) {
        SyslogAndTerminate(e.what());
    }
}

bool EventQueueInMemory::IsEmpty()
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    return _events.empty();
}
