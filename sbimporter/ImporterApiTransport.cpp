#include "sbimporter/ImporterApiTransport.h"

#include <pthread.h>

#include <stdexcept>

#include "common/core/Config.h"
#include "common/core/EventQueueBase.h"
#include "common/utils/Console.h"
#include "common/utils/Logger.h"
#include "common/utils/SignalUtils.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/EventMakerPool.h"
#include "sbimporter/ThreadPlan.h"

namespace
{
void PrintLine(const std::wstring& text) { ConsoleWriteLine(text); }
} // namespace

ImporterApiTransport::ImporterApiTransport(std::shared_ptr<EventStats> stats, const std::string& certificateDirectory)
    : CFApiTransportBase(std::move(stats), certificateDirectory)
{
    SetBuildAhead(true, PlanThreads(EventMakerPool::UsableCores()).batchHelpers);
}

ImporterApiTransport::~ImporterApiTransport()
{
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
    {
        boost::lock_guard<boost::mutex> lock(_optionsMutex);
        _options = ConnectionOptions(options, customSectionName, 9000, 9543, true, false);
    }
    return Connect();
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
    if (!_cfapiConnection)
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
    _queue->RegisterNotEmptyNotifier([this]() { OnQueueNotEmpty(); });
    _reportException = reportException;
    misc::SigintBlock blockSigint;
    _controlThread = std::make_unique<boost::thread>([this]() { ControlThreadFunc(); });
    return true;
}

bool ImporterApiTransport::Stop()
{
    if (_controlThread)
    {
        _controlThread->interrupt();
        _controlCondition.notify_all();
        _optionsCondition.notify_all();
        _controlThread->join();
        _controlThread.reset();
    }
    if (_queue)
    {
        _queue->UnregisterNotEmptyNotifier();
        _queue = nullptr;
    }
    if (_cfapiConnection)
    {
        if (_cfapiConnection->GetState() != CurlConnection::Disconnected)
        {
            _wasConnected = false;
            _cfapiConnection->Disconnect();
        }
        _deprecatedApiUsed = _cfapiConnection->IsDeprecatedApiUsed();
        _deprecationWarning = _cfapiConnection->GetDeprecationWarning();
        _cfapiConnection.reset();
    }
    return true;
}

void ImporterApiTransport::OnQueueNotEmpty()
{
    boost::lock_guard<boost::mutex> lock(_optionsMutex);
    _controlCondition.notify_one();
}

void ImporterApiTransport::SetPasswordCallback(GetPasswordFunctionType getPassword)
{
    _getPassword = std::move(getPassword);
}

bool ImporterApiTransport::IsDeprecatedApiUsed()
{
    if (_cfapiConnection)
        _deprecatedApiUsed = _cfapiConnection->IsDeprecatedApiUsed();
    return _deprecatedApiUsed;
}

std::string ImporterApiTransport::GetDeprecationWarning()
{
    if (_cfapiConnection)
        _deprecationWarning = _cfapiConnection->GetDeprecationWarning();
    return _deprecationWarning;
}

void ImporterApiTransport::ControlThreadFunc()
{
    pthread_setname_np(pthread_self(), "tw-transport");
    Logger::LogThreadId("ImporterApiTransport");
    _timing->Seed();
    _lastSendMs = _timing->NowMs();
    struct AheadEnd
    {
        CFApiTransportBase& transport;
        ~AheadEnd() { transport.StopBuildingAhead(); }
    } aheadEnd{*this};
    try
    {
        for (;;)
        {
            boost::this_thread::interruption_point();
            if (_failedSendPasses > 7)
                throw std::runtime_error("Could not ingest to server. Please check connection options.");
            const int64_t now = _timing->NowMs();
            const CurlConnection::State state = _cfapiConnection->GetState();
            if (state == CurlConnection::Disconnected)
            {
                _connectTimeMs = now;
                DoConnectJob();
                continue;
            }
            if (state != CurlConnection::ReadyToSend)
            {
                // Not expected between requests; do not spin.
                _timing->SleepMs(100);
                continue;
            }

            if (!_connected.exchange(true) && _connectedNotifier)
                _connectedNotifier();
            const int64_t sendWait = _lastSendMs + _sendDelayMs - now;
            const int64_t reconnectWait = _connectTimeMs + static_cast<int64_t>(_options.reconnect) * 60000 - now;
            boost::unique_lock<boost::mutex> lock(_optionsMutex);
            if (reconnectWait <= 0)
            {
                LOG_DEBUG << L"Take a moment to disconnect...";
                lock.unlock();
                _wasConnected = false;
                _connected.store(false);
                _cfapiConnection->Disconnect();
            }
            else if (sendWait <= 0 && HasEventsToSend())
            {
                lock.unlock();
                DoSendJob();
                ShowFailureReason(_cfapiConnection->GetFailureReason());
                ShowFailureReason(_cfapiConnection->GetFailureHint());
                if (_cfapiConnection->GetState() == CurlConnection::Disconnected)
                    ++_failedSendPasses;
                else
                    _failedSendPasses = 0;
            }
            else
            {
                LOG_DEBUG << L"ControlThreadFunc thread waiting...";
                int64_t timeout = std::min(reconnectWait, sendWait);
                if (timeout <= 0)
                    timeout = 100;
                _timing->WaitMs(_controlCondition, lock, timeout);
            }
        }
    }
    catch (const boost::thread_interrupted&)
    {
        LOG_DEBUG << L"ImporterApiTransport Control thread interrupted.";
    }
    catch (...)
    {
        if (_reportException)
            _reportException(std::current_exception());
    }
    LOG_DEBUG << L"ImporterApiTransport thread finished.";
}

void ImporterApiTransport::ShowFailureReason(const std::string& reason)
{
    if (reason.empty() || !_shownReasons.insert(reason).second)
        return;
    // The server's own words may be in it: no control character reaches the terminal.
    PrintLine(misc::Utf8ToWide(reason, misc::InvalidUtf8::Replace));
}

void ImporterApiTransport::DoConnectJob()
{
    const int64_t backoff = _reconnectBackoff;
    if (backoff > 255)
        throw std::runtime_error(_reconnecting ? "Could not reconnect to server." : "Could not connect to server.");
    _reconnectBackoff = 2 * backoff;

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
        const int64_t delay = d - _timing->Rand() % m;
        const std::wstring text = L"Postpone connection by " + std::to_wstring(delay) + L" sec";
        LOG_TRACE << L"DoConnectJob [" << text << L"]";
        PrintLine(text);

        boost::unique_lock<boost::mutex> lock(_optionsMutex);
        const int64_t start = _timing->NowMs();
        const bool reached = _timing->WaitMs(_optionsCondition, lock, delay * 1000);
        const int64_t waited = (_timing->NowMs() - start) / 1000;
        if (!reached)
        {
            LOG_TRACE << L"DoConnectJob [Interrupted on " << waited << L" second]";
            return;
        }
        LOG_DEBUG << L"DoConnectJob [Woke up on " << waited << L" second]";
    }

    const std::wstring target = misc::Utf8ToWide(_options.hostname) + L":" + std::to_wstring(_options.port);
    if (_reconnecting)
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
    _cfapiConnection->Connect(errorText, status);
    boost::this_thread::interruption_point();

    if (_cfapiConnection->GetState() == CurlConnection::ReadyToSend)
    {
        _reconnectBackoff = 1;
        _wasConnected = true;
        if (_reconnecting)
        {
            _reconnecting = false;
            LOG_TRACE << L"Connection successfully restored.";
        }
        else
        {
            LOG_TRACE << L"Connection successfully established.";
            PrintLine(L"Connection successfully established.");
        }
        return;
    }

    // A server's answer is shown every time; the reason of a failed transfer
    // (refused certificate, closed port) once, not at every retry.
    std::wstring failed = L"Failed to connect.";
    const bool transferFailed = status == 0;
    if (!errorText.empty() && (!transferFailed || _shownReasons.insert(errorText).second))
        failed += L" Error message: " + misc::Utf8ToWide(errorText);
    LOG_TRACE << failed;
    PrintLine(failed);
    ShowFailureReason(_cfapiConnection->GetFailureHint());
    // The answer's code once; a refused login and 404 say theirs elsewhere.
    if (!transferFailed && status != 401 && status != 404)
        ShowFailureReason(_cfapiConnection->GetFailureReason());

    if (status == 401)
    {
        if (_passwordPrompts > 2 || !_getPassword)
            throw std::runtime_error("Unable to connect to server: invalid credentials.");
        ++_passwordPrompts;
        std::string password = _getPassword();
        {
            boost::lock_guard<boost::mutex> lock(_optionsMutex);
            _options.password = password;
        }
        Connect();
        _reconnectBackoff = 1;
    }
    else if (status == 404)
    {
        _serverNotFound = true;
        throw std::runtime_error("Unexpected response code: 404 " + errorText);
    }
}
