/*
 * Runs the importer's sending side on one control thread. Configure builds the connection, Start
 * registers a queue notifier and launches ControlThreadFunc, and Stop interrupts, joins and
 * disconnects. The thread loops over the connection state: it calls DoConnectJob while
 * disconnected, sends batches once the sender's wait has passed and events are queued, and drops
 * the connection when the reconnect period ends. Otherwise it sleeps on _controlCondition until
 * OnQueueNotEmpty wakes it. Exceptions thrown on the thread reach the caller only through the
 * report callback, including the give-up errors from DoConnectJob.
 */
#include "sbimporter/ImporterApiTransport.h"

#include <pthread.h>

#include <stdexcept>

#include "common/core/Config.h"
#include "common/core/EventQueueBase.h"
#include "common/utils/Console.h"
#include "common/utils/Logger.h"
#include "common/utils/SignalUtils.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/ConfigHelper.h"
#include "sbimporter/EventMakerPool.h"
#include "sbimporter/ThreadPlan.h"

namespace
{
void PrintLine(const std::wstring& text) { ConsoleWriteLine(text); }
} // namespace

ImporterApiTransport::ImporterApiTransport(std::shared_ptr<EventStats> stats, const std::string& certificateDirectory)
    : TransportBase(stats),
      _sender(std::make_unique<CFApiTransportBase>(stats, certificateDirectory, L"SupportBundleImporter"))
{
    // The thread plan, sized from the usable cores, sets how many helpers build batches and JSON
    // ahead of sending.
    const ThreadPlan plan = PlanThreads(EventMakerPool::UsableCores());
    _sender->SetBuildAhead(true, plan.batchHelpers, plan.jsonAhead);
}

ImporterApiTransport::~ImporterApiTransport()
{
    // Exceptions from Stop are swallowed because none may leave a destructor.
    try
    {
        Stop();
    }
    catch (...)
    {
    }
}

bool ImporterApiTransport::Configure(const Config& options, const std::wstring& customSectionName)
{
    const ConnectionOptions connection(options, customSectionName, 9000, 9543, true, false);
    ConfigHelper::PrintWarnings(connection.warnings);
    _sender->SetOptions(connection);
    const bool made = _sender->Connect();
    // The endpoint text is set whether or not Connect succeeded.
    SetEndpointText(_sender->GetEndpointText());
    return made;
}

void ImporterApiTransport::Start(EventQueueBase* /*queue*/)
{
    throw std::runtime_error("ImporterApiTransport::Start(EventQueueBase* queue) should not be called. Call Start() "
                             "function that gets ReportExceptionFunctionType object.");
}

bool ImporterApiTransport::Reconfigure(const Config& /*options*/, const std::wstring& /*customSectionName*/)
{
    throw std::runtime_error("ImporterApiTransport::Reconfigure() should not be called.");
}

bool ImporterApiTransport::Start(EventQueueBase* queue, ReportExceptionFunctionType reportException)
{
    if (!_sender->GetConnection())
    {
        LOG_ERROR << L"Start [Error: _cfapiConnection not initialized."
                  << L" Call ImporterApiTransport::Configure first!]";
        return false;
    }
    if (_controlThread)
    {
        // A running control thread is never replaced.
        LOG_ERROR << L"Start [Error: already started. Call ImporterApiTransport::Stop first!]";
        return false;
    }
    _queue = queue;
    _sender->SetQueue(queue);
    // The notifier wakes the control thread's wait whenever events arrive; Stop unregisters it
    // before clearing _queue.
    _queue->RegisterNotEmptyNotifier([this]() { OnQueueNotEmpty(); });
    _reportException = reportException;
    misc::SigintBlock blockSigint;
    // Threads inherit the creating thread's signal mask, so the control thread is created while
    // blockSigint is still in scope.
    _controlThread = std::make_unique<boost::thread>([this]() { ControlThreadFunc(); });
    return true;
}

bool ImporterApiTransport::Stop()
{
    if (_controlThread)
    {
        // Both conditions are notified as well, so that a wait in progress ends and the thread
        // reaches an interruption point before join.
        _controlThread->interrupt();
        _controlCondition.notify_all();
        _postponeCondition.notify_all();
        _controlThread->join();
        _controlThread.reset();
    }
    if (_queue)
    {
        _queue->UnregisterNotEmptyNotifier();
        _queue = nullptr;
        _sender->SetQueue(nullptr);
    }
    if (const CurlConnection* connection = _sender->GetConnection())
    {
        _sender->Disconnect();
        // The deprecation verdicts are copied out before the connection is released, so the
        // getters still answer after Stop.
        _deprecatedApiUsed = connection->IsDeprecatedApiUsed();
        _deprecationWarning = connection->GetDeprecationWarning();
        _sender->ReleaseConnection();
    }
    return true;
}

void ImporterApiTransport::OnQueueNotEmpty()
{
    boost::lock_guard<boost::mutex> lock(_controlMutex);
    _controlCondition.notify_one();
}

void ImporterApiTransport::SetPasswordCallback(GetPasswordFunctionType getPassword)
{
    _getPassword = std::move(getPassword);
}

void ImporterApiTransport::SetCertificateCallback(AcceptCertificateFunctionType callback)
{
    _sender->SetCertificateCallback(std::move(callback));
}

bool ImporterApiTransport::IsDeprecatedApiUsed()
{
    if (const CurlConnection* connection = _sender->GetConnection())
        _deprecatedApiUsed = connection->IsDeprecatedApiUsed();
    return _deprecatedApiUsed;
}

std::string ImporterApiTransport::GetDeprecationWarning()
{
    if (const CurlConnection* connection = _sender->GetConnection())
        _deprecationWarning = connection->GetDeprecationWarning();
    return _deprecationWarning;
}

void ImporterApiTransport::ControlThreadFunc()
{
    pthread_setname_np(pthread_self(), "tw-transport");
    Logger::LogThreadId("ImporterApiTransport");
    CFApiTransportBase& sender = *_sender;
    TransportTiming& timing = sender.Timing();
    timing.Seed();
    sender.RestartSendClock();
    // Stops the build-ahead helpers on every way out of the thread, thrown exceptions included.
    struct AheadEnd
    {
        CFApiTransportBase& sender;
        ~AheadEnd() { sender.StopBuildingAhead(); }
    } aheadEnd{sender};
    try
    {
        for (;;)
        {
            boost::this_thread::interruption_point();
            // The run gives up after eight passes in a row whose send left the connection
            // disconnected.
            if (_failedSendPasses > 7)
                throw std::runtime_error("Could not ingest to server. Please check connection options.");
            const int64_t now = timing.NowMs();
            CurlConnection& connection = *sender.GetConnection();
            const CurlConnection::State state = connection.GetState();
            if (state == CurlConnection::Disconnected)
            {
                // The reconnect period is counted from here, before any postpone inside
                // DoConnectJob.
                _connectTimeMs = now;
                DoConnectJob();
                continue;
            }
            if (state != CurlConnection::ReadyToSend)
            {
                // Not expected between requests; do not spin.
                timing.SleepMs(100);
                continue;
            }

            // exchange fires the notifier only when _connected turns from false to true.
            if (!_connected.exchange(true) && _connectedNotifier)
                _connectedNotifier();
            const int64_t sendWait = sender.SendWaitMs(now);
            // E.g. a reconnect option of 30 with the connection made at now=0 gives 1,800,000 ms
            // before the loop disconnects on purpose.
            const int64_t reconnectWait =
                _connectTimeMs + static_cast<int64_t>(sender.Options().reconnect) * 60000 - now;
            // The lock is taken before checking for events, so OnQueueNotEmpty, which notifies
            // under the same mutex, cannot slip its notification in between the check and the
            // wait.
            boost::unique_lock<boost::mutex> lock(_controlMutex);
            if (reconnectWait <= 0)
            {
                LOG_DEBUG << L"Take a moment to disconnect...";
                lock.unlock();
                _connected.store(false);
                sender.Disconnect();
            }
            else if (sendWait <= 0 && sender.HasEventsToSend())
            {
                lock.unlock();
                sender.DoSendJob();
                ShowFailureReason(connection.GetFailureReason());
                ShowFailureReason(connection.GetFailureHint());
                // A send that ends disconnected counts as a failed pass; any other send resets the
                // count.
                if (connection.GetState() == CurlConnection::Disconnected)
                    ++_failedSendPasses;
                else
                    _failedSendPasses = 0;
            }
            else
            {
                LOG_DEBUG << L"ControlThreadFunc thread waiting...";
                int64_t timeout = std::min(reconnectWait, sendWait);
                // When sendWait has already passed but nothing is queued, the minimum is not
                // positive, so the thread waits 100 ms instead of spinning.
                if (timeout <= 0)
                    timeout = 100;
                timing.WaitMs(_controlCondition, lock, timeout);
            }
        }
    }
    catch (const boost::thread_interrupted&)
    {
        LOG_DEBUG << L"ImporterApiTransport Control thread interrupted.";
    }
    catch (...)
    {
        // Any other exception, such as the give-up errors thrown above and in DoConnectJob, ends
        // the thread and goes to the report callback when one is set.
        if (_reportException)
            _reportException(std::current_exception());
    }
    LOG_DEBUG << L"ImporterApiTransport thread finished.";
}

void ImporterApiTransport::ShowFailureReason(const std::string& reason)
{
    if (reason.empty() || !_shownReasons.insert(reason).second)
        return;
    // The server's own words may be in it: the console blanks control characters.
    ConsoleWriteLine(reason);
}

void ImporterApiTransport::DoConnectJob()
{
    CFApiTransportBase& sender = *_sender;
    TransportTiming& timing = sender.Timing();
    // A back-off counter above 255 ends the run with an error that says whether this was a connect
    // or a reconnect.
    if (sender.ReconnectBackoff() > 255)
        throw std::runtime_error(sender.IsReconnecting() ? "Could not reconnect to server."
                                                         : "Could not connect to server.");
    const int64_t backoff = sender.NextConnectBackoff();

    if (backoff >= 2)
    {
        int64_t d = backoff - 1;
        int64_t m;
        if (d > 19)
        {
            d = 20;
            m = 11;
        }
        else
        {
            m = d / 2 + 1;
        }
        // d is one less than the back-off, capped at 20, and for non-negative Rand values the
        // delay falls from d - m + 1 to d. Back-off 5 gives d = 4, m = 3 and 2 to 4 seconds;
        // back-off 2 gives exactly 1 second; from back-off 21 on, 10 to 20 seconds.
        const int64_t delay = d - timing.Rand() % m;
        const std::wstring text = L"Postpone connection by " + std::to_wstring(delay) + L" sec";
        LOG_TRACE << L"DoConnectJob [" << text << L"]";
        PrintLine(text);

        boost::unique_lock<boost::mutex> lock(_controlMutex);
        const int64_t start = timing.NowMs();
        const bool reached = timing.WaitMs(_postponeCondition, lock, delay * 1000);
        const int64_t waited = (timing.NowMs() - start) / 1000;
        // A wait that did not reach its full delay, as when Stop notifies _postponeCondition,
        // returns without connecting; the loop's interruption point then ends the thread.
        if (!reached)
        {
            LOG_TRACE << L"DoConnectJob [Interrupted on " << waited << L" second]";
            return;
        }
        LOG_DEBUG << L"DoConnectJob [Woke up on " << waited << L" second]";
    }

    const bool reconnecting = sender.IsReconnecting();
    const ConnectionOptions& options = sender.Options();
    const std::wstring target = misc::Utf8ToWide(options.hostname) + L":" + std::to_wstring(options.port);
    if (reconnecting)
    {
        LOG_TRACE << L"Re-connecting to server " << target;
    }
    else
    {
        LOG_TRACE << L"Connecting to server " << target;
        PrintLine(L"Connecting to server " + target);
    }

    std::string errorText;
    long status = 0;
    CurlConnection& connection = *sender.GetConnection();
    connection.Connect(errorText, status);
    // Stop may have interrupted the thread during a blocking connect; leaving here keeps that
    // attempt's result from being acted on.
    boost::this_thread::interruption_point();

    if (connection.GetState() == CurlConnection::ReadyToSend)
    {
        const bool restored = sender.OnConnected();
        LOG_TRACE << (restored ? L"Connection successfully restored." : L"Connection successfully established.");
        // The console says the first connection, and one made after attempts
        // it said failed.
        if (!restored || _attemptFailed)
            PrintLine(L"Connection successfully established.");
        _attemptFailed = false;
        return;
    }

    // A server's answer is shown every time; the reason of a failed transfer
    // (refused certificate, closed port) once, not at every retry.
    std::wstring failed = L"Failed to connect.";
    // A status of 0 means no HTTP answer came, only a transfer error.
    const bool transferFailed = status == 0;
    if (!errorText.empty() && (!transferFailed || _shownReasons.insert(errorText).second))
        failed += L" Error message: " + misc::Utf8ToWide(errorText);
    LOG_TRACE << failed;
    PrintLine(failed);
    _attemptFailed = true;
    ShowFailureReason(connection.GetFailureHint());
    // No later attempt can pass: the run ends after the hint.
    if (connection.IsPlainHttpServer())
        throw std::runtime_error(reconnecting ? "Could not reconnect to server." : "Could not connect to server.");
    // The answer's code once; a refused login and 404 say theirs elsewhere.
    if (!transferFailed && status != 401 && status != 404)
        ShowFailureReason(connection.GetFailureReason());

    // Up to three new passwords are asked for (_passwordPrompts 0, 1 and 2); the fourth 401, or
    // any 401 with no callback set, ends the run.
    if (status == 401)
    {
        if (_passwordPrompts > 2 || !_getPassword)
            throw std::runtime_error("Unable to connect to server: invalid credentials.");
        ++_passwordPrompts;
        sender.SetPassword(_getPassword());
        // Rebuilds the connection object with the new password, as Configure does, and resets the
        // back-off counter.
        sender.Connect();
        sender.ResetConnectBackoff();
    }
    else if (status == 404)
    {
        // Set before throwing so IsServerNotFound still reports it after the thread has ended.
        _serverNotFound = true;
        throw std::runtime_error("Unexpected response code: 404 " + errorText);
    }
}
