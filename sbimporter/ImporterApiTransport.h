// The importer's transport: a control thread that connects with a randomised
// doubling back-off, sends batches while events wait, reconnects periodically,
// asks again for a refused password and gives up after repeated failures.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/function.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "common/cfapi/CFApiTransportBase.h"
#include "common/transport/TransportBase.h"
#include "sbimporter/ReportException.h"

// A new password from the user after the server refused the credentials.
using GetPasswordFunctionType = boost::function<std::string()>;

class ImporterApiTransport : public TransportBase
{
public:
    ImporterApiTransport(std::shared_ptr<EventStats> stats, const std::string& certificateDirectory);
    ~ImporterApiTransport() override;

    // Reads the "server" section (credentials included) and makes the
    // connection object; no network traffic.
    bool Configure(const Config& options, const std::wstring& customSectionName) override;
    // Throws: call the overload with the report callback.
    void Start(EventQueueBase* queue) override;
    bool Stop() override;
    // Throws: not supported.
    bool Reconfigure(const Config& options, const std::wstring& customSectionName) override;
    std::wstring GetTransportName() override { return _sender->GetTransportName(); }
    std::string GetHostname() override { return _sender->GetHostname(); }
    std::wstring GetName() const { return _sender->GetName(); }

    // Registers the queue notifier and starts the control thread; false when
    // Configure was not called.
    virtual bool Start(EventQueueBase* queue, ReportExceptionFunctionType reportException);

    void OnQueueNotEmpty();
    void SetPasswordCallback(GetPasswordFunctionType getPassword);
    void SetCertificateCallback(AcceptCertificateFunctionType callback);

    // True once the control thread has seen the connection ready.
    bool IsConnected() const { return _connected.load(); }
    // Called on the control thread when IsConnected turns true. Set before Start.
    void SetConnectedNotifier(std::function<void()> notifier) { _connectedNotifier = std::move(notifier); }
    // Verdicts kept after Stop.
    bool IsDeprecatedApiUsed();
    std::string GetDeprecationWarning();
    // The server answered 404 to the login or to a batch.
    bool IsServerNotFound() const { return _serverNotFound || _sender->IsServerNotFound(); }

    // Also the sender's (its helpers building ahead end); before Start.
    void SetTimingForTest(std::shared_ptr<TransportTiming> timing) { _sender->SetTimingForTest(std::move(timing)); }

private:
    void ControlThreadFunc();
    void DoConnectJob();
    // Prints a reason of a failed attempt or request not shown before.
    void ShowFailureReason(const std::string& reason);

    std::unique_ptr<CFApiTransportBase> _sender;
    EventQueueBase* _queue = nullptr;
    std::unique_ptr<boost::thread> _controlThread;
    // Guards the waits of the control thread: for events to send, and
    // between connection attempts.
    boost::mutex _controlMutex;
    boost::condition_variable _controlCondition;
    boost::condition_variable _postponeCondition;
    int64_t _connectTimeMs = 0;
    bool _serverNotFound = false;
    std::atomic<bool> _connected{false};
    std::function<void()> _connectedNotifier;
    ReportExceptionFunctionType _reportException;
    GetPasswordFunctionType _getPassword;
    int32_t _passwordPrompts = 0;
    // A "Failed to connect." line stands since the last connection made.
    bool _attemptFailed = false;
    // Every failure reason the console has shown.
    std::set<std::string> _shownReasons;
    int32_t _failedSendPasses = 0;
    bool _deprecatedApiUsed = false;
    std::string _deprecationWarning;
};
