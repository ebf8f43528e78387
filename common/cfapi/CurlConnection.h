// The client of the server's REST API: log in (or only connect), post
// ingestion batches, read every answer and keep the connection state.
#pragma once

#include <atomic>
#include <string>

#include <boost/function.hpp>

#include "common/cfapi/CurlData.h"
#include "common/transport/CertTrust.h"
#include "common/transport/ConnectionOptions.h"

class CurlException;

class CurlConnection
{
public:
    enum State
    {
        Disconnected = 0,
        Connecting = 1,
        ReadyToSend = 2,
        Sending = 3,
        VerifyingServerCertificate = 4
    };

    enum AuthenticationProvider
    {
        Local = 0,
        ActiveDirectory = 1,
        LocalOrActiveDirectory = 2
    };

    using GetAgentIdFunctionType = boost::function<std::wstring()>;
    using StateChangedFunctionType = boost::function<void(State)>;
    // last event id, events sent, events ingested
    using EventsSentFunctionType = boost::function<void(long, long, long)>;

    static const char* StateName(int state);
    static const char* ProviderName(int provider);

    CurlConnection(const ConnectionOptions& options, GetAgentIdFunctionType getAgentId,
                   StateChangedFunctionType stateChanged, EventsSentFunctionType eventsSent,
                   const std::string& certificateDirectory, AcceptCertificateFunctionType acceptCertificate);
    virtual ~CurlConnection();
    CurlConnection(const CurlConnection&) = delete;
    CurlConnection& operator=(const CurlConnection&) = delete;

    // Logs in when authentication is on, else opens a connection without a
    // request. Success is the state ReadyToSend afterwards. Never throws.
    void Connect(std::string& errorText, long& responseCode);
    void Authenticate(std::string& errorText, long& responseCode);
    // Posts one batch; true only when the server took it. Never throws.
    bool Ingest(long lastEventId, long eventCount, const std::string& body, long& retryDelayMs, long& responseCode,
                std::string& errorText, bool& dropBatch);
    void Disconnect();
    // Stops a transfer running on another thread at its next watchdog check.
    void Interrupt();

    State GetState() const { return _state.load(); }
    bool IsDeprecatedApiUsed() const { return _deprecatedApiUsed; }
    const std::string& GetDeprecationWarning() const { return _deprecationWarning; }
    const std::string& GetBaseUrl() const { return _baseUrl; }
    const std::string& GetUserAgent() const { return _userAgent; }

    virtual void Cleanup();

    static const char* const kSessionsPath;
    static const char* const kIngestPath;

private:
    void SetState(State state);
    void PrepareSslVerify();
    std::string BuildUrl(const char* path, const char* query);
    void RequestMethod(CurlData::CurlMethod method, const std::string& url, const std::string& body,
                       CurlResponse* response, bool throwOnInterrupt);
    void CheckResponse(const CurlException& error, const char* action);
    void FailureCountStep(long lastEventId, long eventCount, bool& dropBatch);
    static std::string GetResponseExcerpt(const CurlResponse& response);

    std::atomic<State> _state{Disconnected};
    GetAgentIdFunctionType _getAgentId;
    StateChangedFunctionType _stateChanged;
    EventsSentFunctionType _eventsSent;
    ConnectionOptions _options;
    std::string _certificateDirectory;
    AcceptCertificateFunctionType _acceptCertificate;
    std::string _baseUrl;
    std::string _version;
    std::string _userAgent;
    int _failureCount = 0;
    CurlData _curlData;
    std::string _userId;
    std::string _sessionId;
    std::string _apiKey;
    long long _ttl = 0;
    bool _deprecatedApiUsed = false;
    std::string _deprecationWarning;
};

using GetAgentIdFunctionType = CurlConnection::GetAgentIdFunctionType;
using StateChangedFunctionType = CurlConnection::StateChangedFunctionType;
using EventsSentFunctionType = CurlConnection::EventsSentFunctionType;
