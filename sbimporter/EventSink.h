// Where a section's entries go: made into events and queued, either through
// the event workers or one after the other in entry order.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/core/Event.h"
#include "sbimporter/EventMakerPool.h"

class EventAssembler;
class EventQueueInMemory;

class EventSink
{
public:
    // The assembler and queue are borrowed; hostName is the events' host name.
    EventSink(const EventAssembler& assembler, const std::string& hostName, EventQueueInMemory* queue);
    virtual ~EventSink();

    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;

    // A file's entries follow: its path as shown and sent, and its time.
    void StartFile(const std::string& filePath, const boost::posix_time::ptime& fileTime);
    // The next entries of the file, in order (the extractor's handler).
    virtual void Take(std::list<std::wstring>& entries) = 0;
    // Every entry taken so far is queued (or dropped with a failed job).
    virtual void Finish() {}
    // Entries taken and not queued yet are dropped.
    virtual void Drop() {}
    // Events are then made on the pool's workers; null: on the calling thread.
    virtual void SetEventMakerPool(EventMakerPool*) {}
    // The sink makes its events on the pool's workers when it has one.
    virtual bool TakesEventMakerPool() const { return false; }

    // Entries of the current file taken so far.
    uint64_t EntriesOfFile() const { return _entriesOfFile; }
    // Entries the section's filters left out, from any thread.
    uint64_t LeftOutByFilters() const { return _leftOut.load(); }

    // The sink of a section: through the event workers, or, with
    // "honor_timestamp", in turn (each entry's default time is the time of
    // the event before it).
    static std::unique_ptr<EventSink> Make(bool honorTimestamp, const EventAssembler& assembler,
                                           const std::string& hostName, EventQueueInMemory* queue);

protected:
    // The one place a file-log event is made; null when the filters leave
    // the entry out. Called from several threads at once.
    Event::Ptr MakeEvent(UTF8String&& entry, const EventFileValues::Ptr& fileValues,
                         const boost::posix_time::ptime& defaultTime) const;
    void Queue(std::vector<Event::Ptr>& events);
    // The collector thread was interrupted while queueing.
    bool Interrupted() const { return _interrupted.load(); }
    void CountEntries(size_t n) { _entriesOfFile += n; }

    const EventAssembler& _assembler;
    const std::string _hostName;
    // The current file's values, made once and shared by its events.
    EventFileValues::Ptr _fileValues;
    boost::posix_time::ptime _fileTime;

private:
    EventQueueInMemory* _queue;
    std::atomic<bool> _interrupted{false};
    uint64_t _entriesOfFile = 0;
    mutable std::atomic<uint64_t> _leftOut{0};
};
