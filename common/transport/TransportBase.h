// The interface through which the importer drives whatever sends events to a
// server: configure, start on the event queue, stop.
#pragma once

#include <memory>
#include <string>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

class Config;
class EventQueueBase;
class EventStats;

class TransportBase
{
public:
    // The stats object is shared with its creator; derived transports reach it through GetStats.
    explicit TransportBase(std::shared_ptr<EventStats> stats) : _stats(std::move(stats)) {}
    virtual ~TransportBase() = default;

    TransportBase(const TransportBase&) = delete;
    TransportBase& operator=(const TransportBase&) = delete;

    virtual std::wstring GetTransportName() = 0;
    virtual bool Configure(const Config& options, const std::wstring& customSectionName) = 0;
    virtual void Start(EventQueueBase* queue) = 0;
    virtual bool Stop() = 0;
    // By default no reconfiguration takes place, and false reports that.
    virtual bool Reconfigure(const Config& /*options*/, const std::wstring& /*customSectionName*/) { return false; }
    virtual std::string GetHostname() { return std::string(); }

    // The endpoint text has its own mutex, so one thread can update it while another reads a copy.
    void SetEndpointText(const std::wstring& text)
    {
        boost::lock_guard<boost::mutex> lock(_endpointMutex);
        _endpointText = text;
    }

    std::wstring GetEndpointText() const
    {
        boost::lock_guard<boost::mutex> lock(_endpointMutex);
        return _endpointText;
    }

    const std::shared_ptr<EventStats>& GetStats() const { return _stats; }

private:
    std::wstring _endpointText;
    // Mutable so that the const GetEndpointText can lock it.
    mutable boost::mutex _endpointMutex;
    std::shared_ptr<EventStats> _stats;
};
