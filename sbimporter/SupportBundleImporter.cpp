/*
 * Runs one import from construction to summary. The constructor configures the parsers and builds
 * the collector and the transport around one shared queue and one statistics object. Start
 * launches a starter thread that connects the transport and only then starts the collector. Stop
 * tears the parts down in order and prints the totals. Worker threads hand their exceptions to
 * ReportException, which queues them under the mutex; the main thread gets them back, oldest
 * first, from IsFinished, CheckReportedException or the waits. The collector, the queue and the
 * transport wake those waits through NotifyStateChange, which signals the same condition that a
 * reported error does.
 */
#include "sbimporter/SupportBundleImporter.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>

#include "common/parsers/ParserManager.h"
#include "common/utils/Console.h"
#include "common/utils/EventStats.h"
#include "common/utils/HostInfo.h"
#include "common/utils/Logger.h"
#include "common/utils/ProcessUtils.h"
#include "common/utils/SignalUtils.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/ConfigHelper.h"
#include "sbimporter/EventQueueInMemory.h"
#include "sbimporter/SkippedFiles.h"

namespace pt = boost::posix_time;

namespace
{
std::wstring Widen(const std::string& text)
{
    // Bytes that are not valid UTF-8 are replaced under the InvalidUtf8::Replace policy, so the
    // summary lines can still be built from them.
    return misc::Utf8ToWide(text, misc::InvalidUtf8::Replace);
}

// Joins (or, on the thread itself, detaches) before the object goes.
void JoinAndDelete(std::unique_ptr<boost::thread>& thread)
{
    if (!thread)
        return;
    if (thread->joinable()) {
        // A thread cannot join itself; boost refuses that as a deadlock. So when the last owner
        // lets go from inside the thread, for example from a notifier running on it, the thread is
        // detached instead.
        if (thread->get_id() == boost::this_thread::get_id())
            thread->detach();
        else
            thread->join();
    }
    thread.reset();
}
} // namespace

SupportBundleImporter::SupportBundleImporter(const std::string& workFolder, const std::string& sourcePath,
                                             const Config& manifest, const Config& options)
    : _sourcePath(sourcePath),
      _manifest(manifest),
      _options(options),
      _stats(std::make_shared<EventStats>(60000, 5000)),
      _queue(new EventQueueInMemory(_stats))
{
    // Starts this run's skipped-file count from zero. The tar readers add to it, and Stop prints
    // it.
    ResetSkippedFileCount();
    // Any warnings from reading the parser configuration are printed here. The same manifest then
    // builds the collector's sections.
    ConfigHelper::PrintWarnings(ParserManager::Instance().ReadConfiguration(_manifest));
    _collector.reset(new SupportBundleCollector(_sourcePath, _manifest, _queue.get(), _stats));
    // The manifest's own path, empty when the option is absent, lets the walk recognise that file
    // so that no section needs to take it.
    _collector->SetManifestFile(misc::WideToUtf8(_options.get<std::wstring>(L"manifest.path", std::wstring())));
    // The transport is given the "cert" folder under the work folder.
    _transport = std::make_unique<ImporterApiTransport>(_stats, workFolder + "/cert");
    // The waits wake on these at once instead of finding them at their next step.
    const std::function<void()> notify = [this] { NotifyStateChange(); };
    _queue->SetEmptiedNotifier(notify);
    // This runs on the collector's thread when the collector ends. The queue's input is ended
    // first, and only then are the waits woken, so they see the finished state.
    _collector->SetFinishedNotifier([this] {
        _queue->EndInput();
        NotifyStateChange();
    });
    _transport->SetConnectedNotifier(notify);
}

void SupportBundleImporter::NotifyStateChange()
{
    // Under the mutex, so that a waiter between its test and its wait
    // cannot miss the signal.
    boost::lock_guard<boost::mutex> lock(_mutex);
    _condition.notify_all();
}

SupportBundleImporter::~SupportBundleImporter()
{
    LOG_TRACE << L"Finishing work with SupportBundleImporter.";
    // Stop may throw, but a destructor must not let the exception escape, so it is only logged.
    try {
        Stop();
    } catch (const std::exception& e) {
        LOG_ERROR << L"Error while stopping: " << Utf8Text{std::string(e.what())};
    }
    LOG_DEBUG << L"Deleting queue.";
    // This does nothing when Stop already reached the starter thread. Otherwise the thread is
    // joined here, before the objects it uses are destroyed.
    JoinAndDelete(_starterThread);
    // The collector goes before the queue it writes into, and the transport before the queue it
    // was started on. The stats go last, because all three were given them.
    _collector.reset();
    _transport.reset();
    _queue.reset();
    LOG_DEBUG << L"Releasing stats.";
    _stats.reset();
}

void SupportBundleImporter::SetCertificateCallback(AcceptCertificateFunctionType callback)
{
    _transport->SetCertificateCallback(std::move(callback));
}

void SupportBundleImporter::SetPasswordCallback(GetPasswordFunctionType callback)
{
    _transport->SetPasswordCallback(std::move(callback));
}

void SupportBundleImporter::Start()
{
    {
        misc::SigintBlock blocked; // inherited by every thread started from here
        _starterThread.reset(new boost::thread(boost::bind(&SupportBundleImporter::StarterThreadFunc, this)));
    }
    // Start reports only the errors already queued. Later errors from the starter thread surface
    // through IsFinished, CheckReportedException or the waits.
    CheckReportedException();
}

bool SupportBundleImporter::IsFinished()
{
    // The collector reports its error before it finishes: the flag is read
    // first, so an error reported before it was set is seen below.
    const bool collectorFinished = IsCollectorFinished();
    CheckReportedException();
    // Both conditions are needed: the collector may have finished while the transport still drains
    // the queue.
    return collectorFinished && _queue->IsEmpty();
}

bool SupportBundleImporter::IsCollectorFinished() const
{
    // When the test hook is set, it replaces the real flag. Without a collector, as after Stop,
    // this counts as not finished.
    return _collectorFinishedForTest ? _collectorFinishedForTest() : (_collector && _collector->IsFinished());
}

void SupportBundleImporter::ReportException(std::exception_ptr error)
{
    LOG_DEBUG << L"Reporting an exception";
    boost::lock_guard<boost::mutex> lock(_mutex);
    // Every error is kept, in order. Each check rethrows only the oldest one and leaves the rest
    // for later checks.
    _reportedExceptions.push_back(error);
    _condition.notify_all();
}

void SupportBundleImporter::CheckReportedException()
{
    boost::lock_guard<boost::mutex> lock(_mutex);
    RethrowReportedException();
}

void SupportBundleImporter::RethrowReportedException()
{
    // The caller holds the mutex. The error is popped before it is rethrown, so each reported
    // error is thrown exactly once.
    if (_reportedExceptions.empty())
        return;
    LOG_DEBUG << L"Rethrowing an exception...";
    std::exception_ptr error = _reportedExceptions.front();
    _reportedExceptions.pop_front();
    std::rethrow_exception(error);
}

void SupportBundleImporter::StarterThreadFunc()
{
    // Names the thread for debuggers and process listings; Linux limits the name to 15 characters,
    // and "tw-starter" fits.
    pthread_setname_np(pthread_self(), "tw-starter");
    try {
        LOG_TRACE << L"Starting SupportBundleImporter.";
        // The wall-clock start is used only for the summary. The monotonic start is set here and
        // not in the constructor, so a run that never started reports no run time.
        _startTime = pt::microsec_clock::local_time();
        _startMonotonicNs = MonotonicNowNs();
        LogRunSummary();

        LOG_TRACE << L"Configure transport.";
        _transport->Configure(_options, std::wstring());
        LOG_TRACE << L"Starting transport.";
        // The transport's and the collector's workers both report through this, into
        // _reportedExceptions for the main thread.
        ReportExceptionFunctionType report = boost::bind(&SupportBundleImporter::ReportException, this,
                                                         boost::placeholders::_1);
        _transport->Start(_queue.get(), report);

        // Nothing is read from the source before the server has been reached.
        {
            boost::unique_lock<boost::mutex> lock(_mutex);
            // The connected notifier wakes this at once. wait_for is also an interruption point,
            // so Stop's interrupt ends the loop when the server is never reached.
            while (!_transport->IsConnected())
                _condition.wait_for(lock, _waitStep);
        }

        LOG_TRACE << L"Starting collector.";
        _collector->Start(report);
    } catch (const boost::thread_interrupted&) {
        LOG_DEBUG << L"SupportBundleImporter starter thread interrupted.";
    } catch (...) {
        // Any other error goes to the main thread, which sees it at its next check.
        ReportException(std::current_exception());
    }
}

void SupportBundleImporter::LogRunSummary()
{
    // The leading blank lines set the summary apart in the log.
    std::wstring text = L"\n\n";
    text += L"    Importer Build  : " + Widen(GetVersionString()) + L"\n";
    text += L"    Start Time      : " + FormatTime(_startTime) + L"\n";
    text += L"    Running as user : " + misc::GetUserNamePrefix() + misc::GetCurrentUserName() + L"\n";
    text += L"    Our Process ID  : " + std::to_wstring(getpid()) + L"\n";
    text += L"    Executable Path : " + misc::GetExecutablePath() + L"\n";
    text += L"    Operating System: " + Widen(OsDescriptionOnce()) + L" " + GetOsVersion() + L" " +
            MachineArchitectureOnce() + L"\n";
    LOG_TRACE << text;
}

void SupportBundleImporter::Stop()
{
    // exchange lets only the first call run, so the destructor's call after an explicit Stop
    // returns at once.
    if (_stopped.exchange(true))
        return;
    LOG_TRACE << L"Stopping SupportBundleImporter.";

    if (_starterThread) {
        LOG_DEBUG << L"Stopping starter thread.";
        // The interrupt ends the starter's connection wait if it is still in it. The starter is
        // joined before the collector it may be starting is stopped.
        _starterThread->interrupt();
        JoinAndDelete(_starterThread);
    }

    uint64_t untaken = 0;
    uint64_t leftOut = 0;
    if (_collector) {
        LOG_DEBUG << L"Stopping and deleting collector.";
        _collector->Stop();
        // The counts are read after Stop, so they are final, and before reset destroys the
        // collector.
        untaken = _collector->GetUntakenFiles();
        leftOut = _collector->GetEntriesLeftOut();
        _collector->ReportUnfinishedWalk();
        _collector.reset();
    }
    LOG_TRACE << L"Collector stopped.";

    bool serverNotFound = false;
    bool deprecatedApiUsed = false;
    std::string deprecationWarning;
    if (_transport) {
        LOG_DEBUG << L"Stopping and deleting transport.";
        _transport->Stop();
        // As with the collector, the transport's flags are read after it has stopped and before it
        // is destroyed.
        serverNotFound = _transport->IsServerNotFound();
        deprecatedApiUsed = _transport->IsDeprecatedApiUsed();
        deprecationWarning = _transport->GetDeprecationWarning();
        _transport.reset();
    }
    LOG_TRACE << L"Transport stopped.";

    pt::ptime statsStart;
    uint64_t sent = 0;
    uint64_t dropped = 0;
    double rate = 0;
    _stats->GetSentStats(statsStart, sent, dropped, rate);
    const uint64_t extracted = _stats->_extractedCount.load();
    const std::wstring extractedText = L"Total number of extracted log messages: " + std::to_wstring(extracted);
    LOG_TRACE << extractedText;
    ConsoleWriteLine(extractedText);
    const std::wstring sentText = L"Total number of sent log messages: " + std::to_wstring(sent);
    LOG_TRACE << sentText;
    ConsoleWriteLine(sentText);
    // What was left out, only when something was.
    auto sayLeftOut = [](const wchar_t* label, uint64_t count, const wchar_t* end) {
        if (count == 0)
            return;
        const std::wstring text = label + std::to_wstring(count) + end;
        LOG_WARNING << text;
        ConsoleWriteLine(text);
    };
    // Events the server refused for good (too large, malformed) or that could not be written.
    sayLeftOut(L"Events dropped: ", dropped, L"");
    sayLeftOut(L"Files skipped: ", SkippedFileCount(), L" (reasons in the log file)");
    // Their names are in the log.
    sayLeftOut(L"Files taken by no section: ", untaken, L"");
    sayLeftOut(L"Entries left out by filters: ", leftOut, L"");

    LOG_TRACE << L"SupportBundleImporter stopped.";
    _stopTime = pt::microsec_clock::local_time();
    LOG_TRACE << L"SupportBundleImporter stop time: " << FormatTime(_stopTime);

    // The duration stays not-a-date-time when no start was recorded, and FormatDuration prints it
    // that way.
    pt::time_duration runTime(pt::not_a_date_time);
    const int64_t startNs = _startMonotonicNs.load();
    if (startNs != 0)
        runTime = pt::microseconds((MonotonicNowNs() - startNs) / 1000);
    const std::wstring runTimeText = L"Total run time: " + FormatDuration(runTime);
    LOG_TRACE << runTimeText;
    ConsoleWriteLine(runTimeText);

    if (serverNotFound) {
        const std::wstring text = L"Importer version is not supported by the specified server. Please move to a "
                                  L"version of the importer the server supports.";
        LOG_ERROR << text;
        ConsoleWriteLine(L"ERROR: " + text);
    }
    if (deprecatedApiUsed) {
        if (!deprecationWarning.empty())
            LOG_WARNING << L"Use of deprecated API call was detected: " << Utf8Text{deprecationWarning};
        const std::wstring text =
            L"Importer uses deprecated API calls. Please consider moving to a newer version of importer.";
        LOG_WARNING << text;
        ConsoleWriteLine(L"WARNING: " + text);
    }
    if (extracted == 0) {
        const std::wstring text = L"Nothing was imported.";
        LOG_WARNING << text;
        ConsoleWriteLine(L"Warning: " + text);
    }
    // A run that lost events did not succeed. Whatever ended it, the events
    // still queued or in flight were not delivered either.
    _undelivered = std::max(dropped, extracted > sent ? extracted - sent : 0);
    if (_undelivered > 0) {
        const std::wstring text =
            L"Error: " + std::to_wstring(_undelivered) + L" events were not delivered (reasons in the log file).";
        LOG_ERROR << text;
        ConsoleWriteLine(text);
    }
}

std::wstring SupportBundleImporter::FormatTime(const pt::ptime& time)
{
    // Special values such as not-a-date-time have no date or time of day to print, so boost's own
    // text is used for them.
    if (time.is_special())
        return Widen(pt::to_simple_string(time));
    const auto date = time.date();
    const auto tod = time.time_of_day();
    char buf[64];
    // The fields are formatted one by one because to_simple_string names the month ("Jan") instead
    // of giving it as a number.
    int n = std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(date.year()),
                          static_cast<int>(date.month()), static_cast<int>(date.day()),
                          static_cast<int>(tod.hours()), static_cast<int>(tod.minutes()),
                          static_cast<int>(tod.seconds()));
    // A negative snprintf result gives empty text instead of a wrong length.
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    // With boost's default microsecond resolution the fraction is a count of microseconds, so a
    // fraction of 250000 prints as ".250000".
    const long long fraction = tod.fractional_seconds();
    if (fraction != 0) {
        n = std::snprintf(buf, sizeof(buf), ".%06lld", fraction);
        text.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
    }
    return Widen(text);
}

std::wstring SupportBundleImporter::FormatDuration(const pt::time_duration& duration)
{
    return Widen(pt::to_simple_string(duration));
}

template <class Done> bool SupportBundleImporter::WaitReporting(Done done, const CancelFunction& cancelled)
{
    boost::unique_lock<boost::mutex> lock(_mutex);
    for (;;) {
        // Errors are checked first on every pass, so a reported error ends the wait even when
        // done() is already true.
        RethrowReportedException();
        // The collector, the queue and the transport signal the condition
        // under this mutex after a change, so none is missed between the
        // test and the wait.
        if (done())
            return true;
        if (cancelled && cancelled())
            return false;
        // The mutex is released while waiting, so the notifiers can take it. The step bounds how
        // long a cancel can go unseen.
        _condition.wait_for(lock, _waitStep);
    }
}

bool SupportBundleImporter::WaitForEmptyQueue(const CancelFunction& cancelled)
{
    // When the queue is already empty, this returns without waiting but still passes on any
    // reported error.
    if (_queue->IsEmpty()) {
        CheckReportedException();
        return true;
    }
    LOG_TRACE << L"Queue still has events. Waiting for it to be empty.";
    return WaitReporting([this] { return _queue->IsEmpty(); }, cancelled);
}

bool SupportBundleImporter::WaitAndStop(const CancelFunction& cancelled)
{
    // The collector is waited for first, since the queue can only stay empty once nothing more is
    // put into it. A missing collector counts as finished here, unlike in IsFinished.
    if (!WaitReporting([this] { return !_collector || _collector->IsFinished(); }, cancelled))
        return false;
    if (!WaitForEmptyQueue(cancelled))
        return false;
    if (_transport)
        _transport->Stop();
    return true;
}
