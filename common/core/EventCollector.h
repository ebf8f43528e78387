// Life cycle of a long-lived event collector: configure, start, reconfigure
// in place, stop. Derived classes do the work.
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

class EventQueueBase;

class EventCollector
{
public:
    using Tree = boost::property_tree::wptree;

    EventCollector() = default;
    EventCollector(const EventCollector&) = delete;
    EventCollector& operator=(const EventCollector&) = delete;
    virtual ~EventCollector() = default;

    // A started collector is first offered the new configuration
    // (DoReconfigure); when it does not take it, it is stopped. Then it is
    // configured and started. Exceptions of the derived operations pass on.
    void ConfigureAndStart(const Tree& config, const Tree& options, EventQueueBase* queue);
    // Stops a started collector; nothing happens otherwise.
    void Stop();

    bool IsStarted() const { return _started; }

protected:
    virtual std::wstring GetName() const = 0;
    virtual void DoStart(EventQueueBase* queue) = 0;
    virtual void DoStop() = 0;
    virtual void DoConfigure(const Tree& config, const Tree& options) = 0;
    // True when the running collector took the new configuration in place.
    virtual bool DoReconfigure(const Tree& config, const Tree& options);

private:
    bool _started = false;
};
