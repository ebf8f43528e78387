// The client of the server's REST API: log in (or only connect), post
// ingestion batches, read every answer and keep the connection state.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <string>

#include <boost/function.hpp>

#include "common/cfapi/CurlData.h"
#include "common/cfapi/IngestResult.h"
#include "common/transport/CertTrust.h"
#include "common/transport/ConnectionOptions.h"

class CurlException;
class TimeCounter;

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

    // The package the server offers (update information).
    struct UpdateInfo
    {
        long long verMajor = 0;
        long long verMinor = 0;
        long long verRevision = 0;
        long long verBuildNumber = 0;
        std::string fileName;
        std::string downloadPath;
    };

    // Run statistics sent with a status report.
    struct StatusReport
    {
        long long statsAsOf = 0; // milliseconds since 1970-01-01 UTC
        long long sentEvents = 0;
        long long droppedEvents = 0;
        double eventRate = 0;    // events per second
        std::string configHash;  // empty: not known, not sent
        std::string packageType; // empty: not known, not sent
    };

    // What the server answers to a status report.
    struct StatusAnswer
    {
        bool reuid = false; // "hint" is "reuid"
        std::string availableVersion;
        bool forced = false; // "forced" is "true"
        std::string configHash;
        std::string config;
    };

    static const char* StateName(int state);
    static const char* ProviderName(int provider);

    CurlConnection(const ConnectionOptions& options, GetAgentIdFunctionType getAgentId,
                   StateChangedFunctionType stateChanged, const std::string& certificateDirectory, AcceptCertificateFunctionType acceptCertificate);
    virtual ~CurlConnection();
    CurlConnection(const CurlConnection&) = delete;
    CurlConnection& operator=(const CurlConnection&) = delete;

    // Logs in when authentication is on, else opens a connection without a
    // request. Success is the state ReadyToSend afterwards. Never throws.
    void Connect(std::string& errorText, long& responseCode);
    void Authenticate(std::string& errorText, long& responseCode);
    // Posts one batch of eventCount events and judges the answer; the fourth
    // failure in a row gives the batch up. Never throws.
    // `zipped`: the body's gzip form, when made already (empty: not made).
    IngestResult Ingest(long eventCount, const std::string& body, const std::string* zipped = nullptr);
    // Request bodies go out gzip-compressed.
    bool CompressesBodies() const { return _curlData.Compresses(); }
    void Disconnect();

    // Asks which package the server offers; version (may be empty) is the one
    // installed. True with info filled from a complete 200 answer. Never throws.
    bool GetUpdateInfo(const std::string& version, UpdateInfo& info, long& responseCode, std::string& errorText);
    // Reports run statistics; true with answer filled from a 200 answer. Never throws.
    bool ReportStatus(const StatusReport& report, StatusAnswer& answer, long& responseCode, std::string& errorText);
    // Fetches downloadPath (a path on the server, from update information) into
    // folder under the name the answer gives. Refuses to start when the folder's
    // disk has less than expectedSize bytes free; stops once the file grows
    // beyond maxSize bytes. True with filePath set when the file is complete. Never throws.
    bool DownloadFile(const std::string& downloadPath, const std::string& folder, unsigned long long expectedSize,
                      unsigned long long maxSize, std::string& filePath, long& responseCode, std::string& errorText);

    // Stops a transfer running on another thread at its next watchdog check.
    void Interrupt();

    State GetState() const { return _state.load(); }
    bool IsDeprecatedApiUsed() const { return _deprecatedApiUsed; }
    const std::string& GetDeprecationWarning() const { return _deprecationWarning; }
    // Why the last connection attempt or ingestion request failed, in words
    // for the user; empty after one that succeeded.
    const std::string& GetFailureReason() const { return _failureReason; }
    // What the user may do about the last failure ("" when nothing is known).
    const std::string& GetFailureHint() const { return _failureHint; }
    // The last failure was a TLS handshake the server answered in plain
    // HTTP before any handshake with it had passed: no retry can pass.
    bool IsPlainHttpServer() const { return _plainHttpServer; }
    // A TLS handshake with the server has passed (carried over to the
    // connection object that replaces this one).
    bool TlsHandshakeDone() const { return _tlsHandshakeDone; }
    void SetTlsHandshakeDone() { _tlsHandshakeDone = true; }
    const std::string& GetBaseUrl() const { return _baseUrl; }
    const std::string& GetUserAgent() const { return _userAgent; }
    const std::string& GetLocalHostName() const { return _localHostName; }
    const std::string& GetOsDescription() const { return _osDescription; }
    const std::string& GetOsVersion() const { return _osVersion; }
    int GetOsBitness() const { return _osBitness; }

    virtual void Cleanup();

    static const char* const kSessionsPath;
    static const char* const kIngestPath;
    static const char* const kPackageInfoPath;
    static const char* const kStatusPath;
    static const char* const kConfigPath;

private:
    void SetState(State state);
    void PrepareSslVerify();
    std::string BuildUrl(const char* path, const char* query);
    void RequestMethod(CurlData::CurlMethod method, const std::string& url, const std::string& body,
                       CurlResponse* response, bool throwOnInterrupt, const std::string* zipped = nullptr);
    void CheckResponse(const CurlException& error, const char* action);
    // The login request; true once the answer is read (a refusal included).
    bool Login(std::string& errorText, long& responseCode);
    // A failed login or connection attempt: its reason for the user.
    void ConnectFailed(const std::exception& error, bool transfer, std::string& errorText);
    // What a failed request does: `transfer` when the transfer itself failed
    // (CheckResponse has already set the state), else the answer was refused.
    using CallFailed = std::function<void(const std::exception& error, bool transfer)>;
    // One request: timed by `counter` (may be null), made and read by
    // `request`; a failed transfer goes through CheckResponse with `action`,
    // then every failure to `failed`. False on any failure.
    bool Call(TimeCounter* counter, const char* action, const std::function<bool()>& request,
              const CallFailed& failed);
    // The usual failure: logged as "<what> error: ...", its words in
    // errorText, a request left half done closed.
    CallFailed LoggedFailure(const wchar_t* what, std::string& errorText);
    // Counts a failure of the batch; the fourth in a row gives it up.
    void FailureCountStep(IngestResult& result);
    static std::string GetResponseExcerpt(const CurlResponse& response);
    // Reads the answer's code; true for 200, else logs it, closes the
    // connection and puts the answer's start in errorText.
    bool AnswerIsOk(const CurlResponse& response, const wchar_t* what, long& responseCode, std::string& errorText);
    // The local host name and the system's description, version and bitness.
    void DescribeHost();

    std::atomic<State> _state{Disconnected};
    GetAgentIdFunctionType _getAgentId;
    StateChangedFunctionType _stateChanged;
    ConnectionOptions _options;
    std::string _certificateDirectory;
    AcceptCertificateFunctionType _acceptCertificate;
    std::string _baseUrl;
    std::string _version;
    std::string _userAgent;
    // Used by the update information and the status report only.
    std::string _localHostName; // percent-encoded
    std::string _osDescription;
    std::string _osVersion;     // UTF-8
    int _osBitness = 0;         // 32 or 64
    int _failureCount = 0;
    CurlData _curlData;
    std::string _userId;
    std::string _sessionId;
    std::string _apiKey;
    long long _ttl = 0;
    bool _deprecatedApiUsed = false;
    std::string _deprecationWarning;
    std::string _failureReason;
    std::string _failureHint;
    bool _plainHttpServer = false;
    bool _tlsHandshakeDone = false;
};

using GetAgentIdFunctionType = CurlConnection::GetAgentIdFunctionType;
using StateChangedFunctionType = CurlConnection::StateChangedFunctionType;
