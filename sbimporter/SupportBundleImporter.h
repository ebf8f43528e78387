// Runs one import: owns the statistics, the event queue, the collector and
// the transport; starts them in order from a starter thread, hands worker
// errors to the main thread and stops everything in order with a summary.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/chrono/duration.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "common/core/Config.h"
#include "common/transport/CertTrust.h"
#include "sbimporter/ImporterApiTransport.h"
#include "sbimporter/ReportException.h"
#include "sbimporter/SupportBundleCollector.h"

namespace boost
{
class thread;
}

class EventQueueInMemory;
class EventStats;

class SupportBundleImporter
{
public:
    // Configures the parsers and builds collector and transport; their
    // errors leave as exceptions.
    SupportBundleImporter(const std::string& workFolder, const std::string& sourcePath, const Config& manifest,
                          const Config& options);
    ~SupportBundleImporter();

    SupportBundleImporter(const SupportBundleImporter&) = delete;
    SupportBundleImporter& operator=(const SupportBundleImporter&) = delete;

    void SetCertificateCallback(AcceptCertificateFunctionType callback);
    void SetPasswordCallback(GetPasswordFunctionType callback);

    // Starts the starter thread (SIGINT blocked in it and every thread it
    // starts), then rethrows a reported error, if any.
    void Start();
    // Rethrows the oldest reported worker error; else true once the collector
    // has finished and the queue is empty.
    bool IsFinished();
    // Asked at every step of a wait: true ends the wait early.
    using CancelFunction = std::function<bool()>;
    // Callable from any thread.
    void ReportException(std::exception_ptr error);
    void CheckReportedException();
    // Ordered stop with the run totals; a second call returns at once.
    void Stop();
    // After Stop: the events that were extracted and never delivered.
    uint64_t UndeliveredEvents() const { return _undelivered; }
    // Waits until the queue is empty, rethrowing reported errors; woken at
    // once when the queue empties, and at least every 100 ms to ask
    // `cancelled`. False when cancelled. An interruption point.
    bool WaitForEmptyQueue(const CancelFunction& cancelled = CancelFunction());
    // Waits the same way for the collector to finish, then for the queue to
    // empty, then stops the transport. False, the transport left running,
    // when cancelled. An interruption point.
    bool WaitAndStop(const CancelFunction& cancelled = CancelFunction());

    // "YYYY-MM-DD HH:MM:SS" with ".ffffff" when the fraction is not zero.
    static std::wstring FormatTime(const boost::posix_time::ptime& time);
    // "HH:MM:SS[.ffffff]", "-" first when negative.
    static std::wstring FormatDuration(const boost::posix_time::time_duration& duration);

    // Replaces the collector's finished flag as IsFinished reads it.
    void SetCollectorFinishedForTest(std::function<bool()> finished) { _collectorFinishedForTest = std::move(finished); }
    // The longest step of the waits (100 ms): waits end on a signal, the step
    // only bounds how late `cancelled` is asked.
    void SetWaitStepForTest(boost::chrono::milliseconds step) { _waitStep = step; }

private:
    void StarterThreadFunc();
    void LogRunSummary();
    void RethrowReportedException(); // mutex held by the caller
    bool IsCollectorFinished() const;
    // Waits on the condition in steps of at most _waitStep, rethrowing
    // reported errors, until done() is true (then true) or cancelled() is
    // (then false). done() is asked with the mutex held.
    template <class Done> bool WaitReporting(Done done, const CancelFunction& cancelled);
    // Wakes the waits: the collector finished, the queue emptied, the
    // connection's state changed.
    void NotifyStateChange();

    std::string _sourcePath;
    Config _manifest;
    Config _options;
    std::shared_ptr<EventStats> _stats;
    std::unique_ptr<EventQueueInMemory> _queue;
    std::deque<std::exception_ptr> _reportedExceptions;
    // Guards the reported errors; the condition is signalled on a reported
    // error and on every state change the waits look at.
    boost::mutex _mutex;
    boost::condition_variable _condition;
    boost::chrono::milliseconds _waitStep{100};
    std::atomic<bool> _stopped{false};
    uint64_t _undelivered = 0;
    boost::posix_time::ptime _startTime;
    boost::posix_time::ptime _stopTime;
    // The run time is measured on the monotonic clock; 0 until started.
    std::atomic<int64_t> _startMonotonicNs{0};
    std::unique_ptr<SupportBundleCollector> _collector;
    std::unique_ptr<ImporterApiTransport> _transport;
    std::unique_ptr<boost::thread> _starterThread;
    std::function<bool()> _collectorFinishedForTest;
};
