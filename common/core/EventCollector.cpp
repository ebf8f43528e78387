/*
 * Runs the derived collector's hooks in a fixed order and keeps the _started flag in step with
 * them. The flag is cleared before any stop and set only after DoStart returns, so a hook that
 * throws leaves the collector marked not started.
 */
#include "common/core/EventCollector.h"

#include "common/utils/Logger.h"

// By default nothing is taken in place, so a started collector is always stopped, reconfigured and
// restarted.
bool EventCollector::DoReconfigure(const Tree&, const Tree&) { return false; }

void EventCollector::ConfigureAndStart(const Tree& config, const Tree& options, EventQueueBase* queue)
{
    const std::wstring name = GetName();
    LOG_TRACE << L"ConfigureAndStart invoked for collector: " << name;
    if (_started) {
        LOG_TRACE << L"Collector " << name << L" already started, trying to reconfigure";
        if (DoReconfigure(config, options)) {
            LOG_TRACE << L"Reconfiguration of " << name << L" is done";
            return;
        }
        // Cleared before DoStop, so a throwing DoStop still leaves the collector marked stopped.
        _started = false;
        LOG_TRACE << L"Stopping " << name;
        DoStop();
        LOG_TRACE << L"Stopped " << name;
    }
    LOG_TRACE << L"Configuring " << name;
    DoConfigure(config, options);
    LOG_TRACE << L"Configuration of " << name << L" is done";
    LOG_TRACE << L"Starting " << name;
    DoStart(queue);
    // Set only after DoStart returns, so a later Stop does nothing when configuring or starting
    // threw.
    _started = true;
    LOG_TRACE << L"Started " << name;
}

void EventCollector::Stop()
{
    if (!_started)
        return;
    _started = false;
    const std::wstring name = GetName();
    LOG_TRACE << L"Stopping " << name;
    DoStop();
    LOG_TRACE << L"Stopped " << name;
}
