#include "sbimporter/EventSink.h"

#include <chrono>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/exceptions.hpp>

#include "common/core/EventAssembler.h"
#include "common/utils/PerfCounter.h"
#include "sbimporter/EventQueueInMemory.h"

namespace
{
// The current UTC time in microseconds, as microsec_clock::universal_time
// gives it, without the calendar conversion.
boost::posix_time::ptime UniversalTimeNow()
{
    static const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return kEpoch + boost::posix_time::microseconds(micros);
}

// Entries made into events through the pool's workers when there is one,
// else on the calling thread; each entry's default time is the time it was
// cut.
class EventsThroughWorkers final : public EventSink
{
public:
    EventsThroughWorkers(const EventAssembler& assembler, const std::string& hostName, EventQueueInMemory* queue)
        : EventSink(assembler, hostName, queue)
    {
        _makeEvents = [this](EventMakerPool::Input& input, EventMakerPool::Output& output) {
            MakeEvents(input, output);
        };
        _queueEvents = [this](std::vector<Event::Ptr>& events) { Queue(events); };
    }

    void SetEventMakerPool(EventMakerPool* pool) override { _pool = pool; }
    bool TakesEventMakerPool() const override { return true; }

    void Take(std::list<std::wstring>& entries) override
    {
        if (Interrupted())
            return;
        CountEntries(entries.size());
        if (_pool) {
            // Encoded here, where the entries' text is still in the cache; the
            // default times are taken here too, in entry order.
            for (const std::wstring& entry : entries)
                _pool->Add(EntryToUtf8(entry), UniversalTimeNow(), _fileValues, _makeEvents, _queueEvents);
            return;
        }
        std::vector<Event::Ptr> events;
        events.reserve(entries.size());
        for (const std::wstring& entry : entries) {
            if (Event::Ptr event = MakeEvent(EntryToUtf8(entry), _fileValues, UniversalTimeNow()))
                events.push_back(std::move(event));
        }
        Queue(events);
    }

    void Finish() override
    {
        if (_pool)
            _pool->Flush(_queueEvents);
    }

    void Drop() override
    {
        if (_pool)
            _pool->Drop();
    }

private:
    // Runs on the pool's workers, several at once.
    void MakeEvents(EventMakerPool::Input& input, EventMakerPool::Output& output) const
    {
        TimerBatch timers;
        // The job's events share the file's values through a count of their
        // own, so the workers do not all count on the file's, event by event.
        const auto holder = std::make_shared<EventFileValues::Ptr>(input.fileValues);
        const EventFileValues::Ptr fileValues(holder, holder->get());
        output.events.reserve(input.entries.size());
        for (size_t i = 0; i < input.entries.size(); ++i) {
            if (Event::Ptr event = MakeEvent(std::move(input.entries[i]), fileValues, input.times[i]))
                output.events.push_back(std::move(event));
        }
    }

    EventMakerPool* _pool = nullptr;
    EventMakerPool::MakeEvents _makeEvents;
    EventMakerPool::Sink _queueEvents;
};

// Entries made into events one after the other: each entry's default time
// is the time of the event before it, the file's time for the first.
class EventsInOrder final : public EventSink
{
public:
    using EventSink::EventSink;

    void Take(std::list<std::wstring>& entries) override
    {
        if (Interrupted())
            return;
        CountEntries(entries.size());
        if (EntriesOfFile() == entries.size())
            _lastEventTime = _fileTime;
        std::vector<Event::Ptr> events;
        events.reserve(entries.size());
        for (const std::wstring& entry : entries) {
            if (Event::Ptr event = MakeEvent(EntryToUtf8(entry), _fileValues, _lastEventTime)) {
                _lastEventTime = event->GetAttribute(Event::TimestampField).value.ToTime();
                events.push_back(std::move(event));
            }
        }
        Queue(events);
    }

private:
    boost::posix_time::ptime _lastEventTime;
};
} // namespace

EventSink::EventSink(const EventAssembler& assembler, const std::string& hostName, EventQueueInMemory* queue)
    : _assembler(assembler), _hostName(hostName), _queue(queue)
{
}

EventSink::~EventSink() = default;

std::unique_ptr<EventSink> EventSink::Make(bool honorTimestamp, const EventAssembler& assembler,
                                           const std::string& hostName, EventQueueInMemory* queue)
{
    if (honorTimestamp)
        return std::unique_ptr<EventSink>(new EventsInOrder(assembler, hostName, queue));
    return std::unique_ptr<EventSink>(new EventsThroughWorkers(assembler, hostName, queue));
}

void EventSink::StartFile(const std::string& filePath, const boost::posix_time::ptime& fileTime)
{
    _fileValues = MakeFileLogValues(filePath, _hostName, _assembler);
    _fileTime = fileTime;
    _entriesOfFile = 0;
}

Event::Ptr EventSink::MakeEvent(UTF8String&& entry, const EventFileValues::Ptr& fileValues,
                                const boost::posix_time::ptime& defaultTime) const
{
    Event::Ptr event;
    CreateFileLogEvent(event, std::move(entry), fileValues, defaultTime, _assembler);
    if (!event)
        _leftOut.fetch_add(1, std::memory_order_relaxed);
    return event;
}

void EventSink::Queue(std::vector<Event::Ptr>& events)
{
    try {
        _queue->Add(events);
    } catch (const boost::thread_interrupted&) {
        _interrupted.store(true);
        throw;
    }
}
