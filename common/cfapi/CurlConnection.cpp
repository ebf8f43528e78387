/*
 * Implements the client of the server's REST API on top of CurlData. Each public request (Connect
 * or Authenticate, Ingest, GetUpdateInfo, ReportStatus, DownloadFile) runs its work inside Call,
 * which times it, sends curl transfer failures through CheckResponse and then hands every failure
 * to a CallFailed handler. The actual HTTP exchange is RequestMethod: it moves the state to
 * Sending, optionally to VerifyingServerCertificate, then back to ReadyToSend, and adds auth
 * headers from the session that Login stores. The atomic state is reported through the
 * stateChanged callback on each change. Connect and Ingest clear the failure reason and hint
 * first, so callers read them afterwards.
 */
#include "common/cfapi/CurlConnection.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <sys/statvfs.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/core/JsonHelpers.h"
#include "common/transport/TransportException.h"
#include "common/utils/HostInfo.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/TextUtils.h"

// BuildUrl appends the agent id right after a path, which is why the per-agent paths end in '/'.
// kSessionsPath is compared whole against the URL tail in RequestMethod to decide on auth headers.
const char* const CurlConnection::kSessionsPath = "/api/v1/sessions";
const char* const CurlConnection::kIngestPath = "/api/v1/messages/ingest/";
const char* const CurlConnection::kPackageInfoPath = "/api/v1/agent/packages/info/";
const char* const CurlConnection::kStatusPath = "/api/v1/agent/status/";
const char* const CurlConnection::kConfigPath = "/api/v1/agent/config/";

namespace
{

// Parses an answer that must be a JSON object.
void ParseAnswerObject(const CurlResponse& response, rapidjson::Document& doc)
{
    // Both checks throw std::runtime_error; inside Call that reaches the failed handler with
    // transfer false.
    const rapidjson::ParseResult parsed = JsonParse(doc, response.GetBody(), response.GetSize());
    if (parsed.IsError())
        throw std::runtime_error("Error when parsing server response: " + JsonParseErrorText(parsed.Code()));
    if (!doc.IsObject())
        throw std::runtime_error("Error when parsing server response: the answer is not a JSON object.");
}

// Only integers that fit in 64 bits pass. A number with a fraction, a numeric string such as "3",
// or a boolean throws "must be numeric".
long long RequireNumber(const rapidjson::Value& obj, const char* name)
{
    auto it = obj.FindMember(name);
    if (it == obj.MemberEnd())
        throw std::runtime_error(std::string(name) + " is missed.");
    if (!it->value.IsInt64())
        throw std::runtime_error(std::string(name) + " must be numeric.");
    return it->value.GetInt64();
}

// Copies with the stored length, so a string with embedded zero bytes is kept whole.
std::string RequireText(const rapidjson::Value& obj, const char* name)
{
    auto it = obj.FindMember(name);
    if (it == obj.MemberEnd())
        throw std::runtime_error(std::string(name) + " is missed.");
    if (!it->value.IsString())
        throw std::runtime_error(std::string(name) + " must be a string.");
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

// A member's text: a string as it is, another value as JSON, "" when missing or null.
std::string MemberText(const rapidjson::Value& obj, const char* name)
{
    auto it = obj.FindMember(name);
    if (it == obj.MemberEnd() || it->value.IsNull())
        return std::string();
    if (it->value.IsString())
        return std::string(it->value.GetString(), it->value.GetStringLength());
    // For example, a boolean true becomes "true", so ReportStatus treats "forced": true and
    // "forced": "true" alike. An object becomes its JSON text.
    return JsonToString(it->value);
}

void WriteText(rapidjson::Writer<rapidjson::StringBuffer>& writer, const char* key, const std::string& value)
{
    writer.Key(key);
    // The explicit length keeps the whole std::string, including any zero bytes.
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}
} // namespace

// Takes an int rather than State, so a value outside the enum maps to the marker text instead of
// being undefined.
const char* CurlConnection::StateName(int state)
{
    switch (state)
    {
    case Disconnected:
        return "Disconnected";
    case Connecting:
        return "Connecting";
    case ReadyToSend:
        return "Ready to send";
    case Sending:
        return "Sending";
    case VerifyingServerCertificate:
        return "Verifying server certificate";
    default:
        return "INCORRECT STATE VALUE!";
    }
}

const char* CurlConnection::ProviderName(int provider)
{
    switch (provider)
    {
    case Local:
        return "Local";
    case ActiveDirectory:
        return "ActiveDirectory";
    case LocalOrActiveDirectory:
        return "LocalOrActiveDirectory";
    default:
        return "INCORRECT AUTHENTICATION_PROVIDER VALUE!";
    }
}

CurlConnection::CurlConnection(const ConnectionOptions& options, GetAgentIdFunctionType getAgentId,
                               StateChangedFunctionType stateChanged, const std::string& certificateDirectory,
                               AcceptCertificateFunctionType acceptCertificate)
    : _getAgentId(std::move(getAgentId)),
      _stateChanged(std::move(stateChanged)),
      _options(options),
      _certificateDirectory(certificateDirectory),
      _acceptCertificate(std::move(acceptCertificate))
{
    std::string host = _options.hostname;
    if (!host.empty() && host[0] != '[' && ConnectionOptions::IsIpv6Address(host))
        host = "[" + host + "]";
    _baseUrl = std::string(_options.ssl ? "https" : "http") + "://" + host + ":" + std::to_string(_options.port);
    _version = GetVersionString();
    // The value is a whole header line, "User-Agent: ...", not only the agent text.
    _userAgent = "User-Agent: tw-agent-" + _version + " Beta";
    _curlData.SetUserAgent(_userAgent);
    _curlData.SetCompress(_options.compress);
    // Runs once here, so the OS fields used by GetUpdateInfo and ReportStatus are ready before any
    // request.
    DescribeHost();
}

CurlConnection::~CurlConnection()
{
    // Any exception from Disconnect, such as one from the state callback, is swallowed so none
    // leaves the destructor.
    try
    {
        Disconnect();
    }
    catch (...)
    {
    }
}

void CurlConnection::Cleanup() { _curlData.Cleanup(); }

void CurlConnection::SetState(State state)
{
    // Setting the state it already has neither fires the callback nor logs, so repeated calls
    // report a change once.
    if (_state.load() == state)
        return;
    _state.store(state);
    if (_stateChanged)
        _stateChanged(state);
    LOG_DEBUG2 << L"CurlConnection state has been changed..." << StateName(state);
}

void CurlConnection::PrepareSslVerify()
{
    // LoggedFailure treats this state like Sending: a failure while in it closes the connection.
    SetState(VerifyingServerCertificate);
    _curlData.SetSslVerify(_options, _certificateDirectory, _acceptCertificate);
}

std::string CurlConnection::BuildUrl(const char* path, const char* query)
{
    std::string url = _baseUrl + path + misc::WideToUtf8(_getAgentId());
    if (query && *query)
        url.append("?").append(query);
    return url;
}

void CurlConnection::RequestMethod(CurlData::CurlMethod method, const std::string& url, const std::string& body,
                                   CurlResponse* response, bool throwOnInterrupt, const std::string* zipped)
{
    static TimeCounter counter("CurlConnection::RequestMethod", 1);
    ScopedTimer timer(&counter);

    // Read before SetState(Sending) overwrites it. It shows whether the last request left the
    // connection ready.
    State previous = _state.load();
    // After an empty reply the handles are gone while the state is still
    // ReadyToSend: a request on fresh handles always gets its certificate check.
    bool freshHandles = !_curlData.HasHandles();
    SetState(Sending);
    _curlData.Init(method);
    LOG_DEBUG << CurlData::MethodName(method) << L" " << Utf8Text{url};

    // The tail after the base URL, e.g. "/api/v1/sessions" for the login. The login gets no auth
    // headers because the session is not known yet. A URL shorter than the base gives an empty
    // tail.
    std::string rest = url.size() >= _baseUrl.size() ? url.substr(_baseUrl.size()) : std::string();
    if (_options.authenticate && rest != kSessionsPath)
        _curlData.AddAuthHeaders(_sessionId, _apiKey, rest, body);
    // The certificate is checked on the first request, on any request after Disconnect or a
    // failure left another state, and on fresh handles. A run of successful requests skips it.
    if (_options.ssl && (previous != ReadyToSend || freshHandles))
        PrepareSslVerify();

    // PerformRequest may throw CurlException. The state then stays Sending or
    // VerifyingServerCertificate, which is what CheckResponse and LoggedFailure act on.
    _curlData.PerformRequest(url, body, response, throwOnInterrupt, zipped);
    if (_options.ssl)
        _tlsHandshakeDone = true;

    // Once a Warning text is stored, later answers are not inspected. A deprecated answer without
    // a Warning is logged again on each request. The status value is compared case-insensitively.
    if (response && _deprecationWarning.empty())
    {
        const char* status = response->GetHeader("Orvane-TW-API-Status");
        if (status && misc::ToLower(status) == "deprecated")
        {
            _deprecatedApiUsed = true;
            if (const char* warning = response->GetHeader("Warning"))
                _deprecationWarning = warning;
            if (_deprecationWarning.empty())
                LOG_DEBUG << L"Deprecated API call: " << CurlData::MethodName(method) << L" " << Utf8Text{url};
            else
                LOG_DEBUG << L"Deprecated API call: " << CurlData::MethodName(method) << L" " << Utf8Text{url}
                          << L" ; Warning: " << Utf8Text{_deprecationWarning};
        }
    }
    // Set for any HTTP status, error codes included; judging the code is left to callers such as
    // AnswerIsOk.
    SetState(ReadyToSend);
}

std::string CurlConnection::GetResponseExcerpt(const CurlResponse& response)
{
    return AnswerExcerpt(response.GetBody(), response.GetSize());
}

void CurlConnection::CheckResponse(const CurlException& error, const char* action)
{
    // OpenSSL's words for a TLS handshake answered in plain HTTP. Once a
    // handshake with the server has passed, it is one connection answered
    // wrongly (a proxy, a load balancer): an ordinary failed attempt.
    if (error.GetCode() == CURLE_SSL_CONNECT_ERROR && !_tlsHandshakeDone &&
        _curlData.GetLastErrorDetail().find("wrong version number") != std::string::npos)
    {
        _failureHint = "The server does not speak TLS: try --no_ssl.";
        _plainHttpServer = true;
    }
    // An empty reply does not close the connection. The state returns to ReadyToSend so the next
    // request goes out without a new login, and RequestMethod's fresh-handle check still forces
    // the certificate check.
    if (error.GetCode() == CURLE_GOT_NOTHING)
    {
        LOG_WARNING << L"Received empty response while trying to " << action << L" '" << Utf8Text{_options.hostname}
                    << L"': " << Utf8Text{std::string(error.what())};
        SetState(ReadyToSend);
    }
    else if (!error.IsTransportError())
    {
        // Non-transport curl errors are logged only at trace level here; the caller's failed
        // handler logs them as needed.
        LOG_TRACE << action << L": " << Utf8Text{std::string(error.what())};
        Disconnect();
    }
    else
    {
        LOG_ERROR << L"Transport error while trying to " << action << L" '" << Utf8Text{_options.hostname} << L"': "
                  << Utf8Text{std::string(error.what())};
        Disconnect();
    }
}

void CurlConnection::Connect(std::string& errorText, long& responseCode)
{
    // Cleared per attempt, so GetFailureReason and IsPlainHttpServer describe only this attempt.
    _failureReason.clear();
    _failureHint.clear();
    _plainHttpServer = false;
    if (_options.authenticate)
    {
        Authenticate(errorText, responseCode);
        return;
    }
    Call(
        nullptr, "connect to",
        [&]() {
            CurlResponse response;
            // Without authentication, a CONNECT to the bare base URL is the whole attempt. Any
            // status code counts as success, and the code is only handed back in responseCode.
            RequestMethod(CurlData::CONNECT, _baseUrl, std::string(), &response, true);
            responseCode = response.GetStatusCode();
            return true;
        },
        [&](const std::exception& e, bool transfer) {
            // Transfer failures were already logged by CheckResponse, so only the other failures
            // are logged here.
            if (!transfer)
                LOG_ERROR << L"Connect error:" << Utf8Text{std::string(e.what())} << L" while trying connect to '"
                          << Utf8Text{_options.hostname} << L"'.";
            ConnectFailed(e, transfer, errorText);
        });
}

// A refused answer sets the reason and disconnects but leaves errorText alone. A transfer failure
// fills errorText only when CheckResponse disconnected. After an empty reply the state is
// ReadyToSend, so errorText and the reason stay as they were.
void CurlConnection::ConnectFailed(const std::exception& error, bool transfer, std::string& errorText)
{
    if (!transfer)
    {
        _failureReason = error.what();
        Disconnect();
    }
    else if (GetState() == Disconnected)
    {
        errorText = _failureReason = error.what(); // the reason of the failed attempt, for the user
    }
}

void CurlConnection::Authenticate(std::string& errorText, long& responseCode)
{
    // Login returns true or throws, so Call's result here is false only after an exception.
    Call(nullptr, "authenticate", [&]() { return Login(errorText, responseCode); },
         [&](const std::exception& e, bool transfer) {
             if (!transfer)
                 LOG_ERROR << L"Connect error: " << Utf8Text{std::string(e.what())};
             ConnectFailed(e, transfer, errorText);
         });
}

bool CurlConnection::Login(std::string& errorText, long& responseCode)
{
    rapidjson::StringBuffer buffer;
    {
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        writer.StartObject();
        writer.Key("username");
        writer.String(_options.username.c_str(), static_cast<rapidjson::SizeType>(_options.username.size()));
        writer.Key("password");
        writer.String(_options.password.c_str(), static_cast<rapidjson::SizeType>(_options.password.size()));
        writer.Key("provider");
        // The provider sent is always the name of LocalOrActiveDirectory.
        writer.String(ProviderName(LocalOrActiveDirectory));
        writer.EndObject();
    }
    std::string body(buffer.GetString(), buffer.GetSize());

    CurlResponse response;
    // The sessions URL makes RequestMethod skip the auth headers that need the session being
    // requested here.
    RequestMethod(CurlData::POST, _baseUrl + kSessionsPath, body, &response, true);
    responseCode = response.GetStatusCode();

    // Only 200 is success. Parse or field errors below throw and reach ConnectFailed with transfer
    // false, which disconnects.
    if (responseCode == 200)
    {
        rapidjson::Document doc;
        const rapidjson::ParseResult parsed = JsonParse(doc, response.GetBody(), response.GetSize());
        if (parsed.IsError())
            throw std::runtime_error("Error when parsing server response: " +
                                     JsonParseErrorText(parsed.Code()));
        if (!doc.IsObject())
            throw std::runtime_error("Error when parsing server response: the answer is not a JSON object.");

        auto requireString = [&doc](const char* name, std::string& target) {
            auto it = doc.FindMember(name);
            if (it == doc.MemberEnd())
                throw std::runtime_error(std::string("Authentication response does not contain \"") + name +
                                         "\".");
            if (!it->value.IsString())
                throw std::runtime_error(std::string("Authentication response does not contain \"") + name +
                                         "\" as string.");
            target.assign(it->value.GetString(), it->value.GetStringLength());
        };
        requireString("userId", _userId);
        requireString("sessionId", _sessionId);
        // apiKey is optional; when it is absent, a key stored by an earlier login is kept.
        auto key = doc.FindMember("apiKey");
        if (key != doc.MemberEnd())
        {
            if (!key->value.IsString())
                throw std::runtime_error("Authentication response does not contain \"apiKey\" as string.");
            _apiKey.assign(key->value.GetString(), key->value.GetStringLength());
        }
        auto ttl = doc.FindMember("ttl");
        if (ttl == doc.MemberEnd())
            throw std::runtime_error("Authentication response does not contain \"ttl\".");
        // A ttl with a fraction or given as a string is refused like a missing one.
        if (!ttl->value.IsInt64())
            throw std::runtime_error("Authentication response does not contain \"ttl\" as 64 bit int.");
        _ttl = ttl->value.GetInt64();
        LOG_DEBUG << L"Connect received response: 200 OK";
    }
    else
    {
        std::string excerpt = GetResponseExcerpt(response);
        errorText = excerpt;
        // A 401 whose body is a JSON object with a string errorMessage shows that message to the
        // user. Any other refusal shows the start of the body.
        if (responseCode == 401 && response.GetSize() > 0)
        {
            rapidjson::Document doc;
            if (!JsonParse(doc, response.GetBody(), response.GetSize()).IsError() && doc.IsObject())
            {
                auto it = doc.FindMember("errorMessage");
                if (it != doc.MemberEnd() && it->value.IsString())
                    errorText.assign(it->value.GetString(), it->value.GetStringLength());
            }
        }
        LOG_ERROR << L"Unexpected connect response code: " << responseCode << L" " << Utf8Text{excerpt};
        _failureReason = "Unexpected response code: " + std::to_string(responseCode);
        // Login still returns true, so Call reports success; the refusal shows only as the
        // Disconnected state and the failure reason.
        Disconnect();
    }
    return true;
}

// Only results that count as failures advance the count. Failures one to three return; the fourth
// resets the count to 0 and gives the batch up. A Sent result resets it in Ingest, and other
// results leave it as it is.
void CurlConnection::FailureCountStep(IngestResult& result)
{
    if (!result.countsAsFailure)
        return;
    ++_failureCount;
    if (_failureCount <= 3)
        return;
    _failureCount = 0;
    result.GiveUp();
}

IngestResult CurlConnection::Ingest(long eventCount, const std::string& body, const std::string* zipped)
{
    _failureReason.clear();
    _failureHint.clear();
    _plainHttpServer = false;
    // Static, so every connection object adds to the same counter.
    static TimeCounter counter("CFAPI Ingestion Request", 0);
    IngestResult result;
    Call(
        &counter, "ingest to",
        [&]() {
            CurlResponse response;
            // This is the only request here that passes false for throwOnInterrupt.
            RequestMethod(CurlData::POST, BuildUrl(kIngestPath, nullptr), body, &response, false, zipped);
            result = IngestResult::FromAnswer(response.GetStatusCode(), response.GetBody(), response.GetSize(),
                                              response.GetHeader("Retry-After"), eventCount, _options.hostname);
            return true;
        },
        [&](const std::exception& e, bool transfer) {
            // Every failure replaces the result. After a transfer failure, CheckResponse has
            // already logged it and set the state. Any other failure is logged here and marked to
            // close the connection.
            result = IngestResult::FromFailure(e.what());
            if (transfer)
                return;
            LOG_SUPPRESSED(::Logger::error) << L"Ingest error: " << Utf8Text{std::string(e.what())};
            result.closesConnection = true;
        });
    if (result.verdict == IngestResult::Sent)
        _failureCount = 0;
    FailureCountStep(result);
    // Skipped when CheckResponse has already disconnected, so Cleanup and the state callback do
    // not run twice.
    if (result.closesConnection && _state.load() != Disconnected)
        Disconnect();
    // Taken after FailureCountStep, so a give-up it decides is reflected in the reason.
    _failureReason = result.reason;
    return result;
}

void CurlConnection::DescribeHost()
{
    char name[1025] = {};
    // Passing one byte less than the zeroed buffer keeps a terminating zero even if the name is
    // truncated. When gethostname fails, the name is empty.
    _localHostName = gethostname(name, sizeof(name) - 1) == 0 ? EscapeUrlText(name) : std::string();
    _osDescription = OsDescriptionOnce();
    _osVersion = misc::WideToUtf8(::GetOsVersion());
    // Any architecture text containing "64" counts as 64-bit, e.g. L"x86_64" or L"aarch64"; "i686"
    // gives 32.
    _osBitness = MachineArchitectureOnce().find(L"64") != std::wstring::npos ? 64 : 32;
}

bool CurlConnection::Call(TimeCounter* counter, const char* action, const std::function<bool()>& request,
                          const CallFailed& failed)
{
    ScopedTimer timer(counter);
    try
    {
        // The request's own return value becomes Call's result, so a request that returns false
        // after AnswerIsOk also reports failure.
        return request();
    }
    catch (const CurlException& e)
    {
        // CurlException is caught before std::exception, so only curl failures go through
        // CheckResponse and reach failed with transfer true.
        CheckResponse(e, action);
        failed(e, true);
    }
    catch (const std::exception& e)
    {
        failed(e, false);
    }
    return false;
}

CurlConnection::CallFailed CurlConnection::LoggedFailure(const wchar_t* what, std::string& errorText)
{
    // errorText is captured by reference. The handler is only used inside the same Call
    // expression, where the caller's string is still alive.
    return [this, what, &errorText](const std::exception& e, bool transfer) {
        if (transfer)
            return;
        LOG_ERROR << what << L" error: " << Utf8Text{std::string(e.what())};
        errorText = e.what();
        // A failure during the request leaves it half done: close it.
        if (_state.load() == Sending || _state.load() == VerifyingServerCertificate)
            Disconnect();
    };
}

bool CurlConnection::AnswerIsOk(const CurlResponse& response, const wchar_t* what, long& responseCode,
                                std::string& errorText)
{
    // Any code other than 200, including 204 or a redirect, is a failure that closes the
    // connection.
    responseCode = response.GetStatusCode();
    if (responseCode == 200)
    {
        LOG_DEBUG << what << L" received response: 200 OK";
        return true;
    }
    LOG_ERROR << L"Unexpected response code: " << response.GetStatusCode() << L" from "
              << Utf8Text{_options.hostname} << L". ";
    Disconnect();
    errorText = GetResponseExcerpt(response);
    return false;
}

bool CurlConnection::GetUpdateInfo(const std::string& version, UpdateInfo& info, long& responseCode,
                                   std::string& errorText)
{
    // Outputs are reset first, so a failure before any answer leaves code 0 and only what the
    // failure handler writes.
    responseCode = 0;
    errorText.clear();
    static TimeCounter counter("CFAPI UpdateInfo Request", 0);
    return Call(&counter, "get update info from", [&]() {
        // For example, "os=Linux&osVersion=5.4&osBitness=64&version=1.2", with each text value
        // percent-encoded.
        std::string query = "os=" + EscapeUrlText(_osDescription) + "&osVersion=" + EscapeUrlText(_osVersion) +
                            "&osBitness=" + std::to_string(_osBitness);
        if (!version.empty())
            query += "&version=" + EscapeUrlText(version);
        CurlResponse response;
        RequestMethod(CurlData::GET, BuildUrl(kPackageInfoPath, query.c_str()), std::string(), &response, true);
        if (!AnswerIsOk(response, L"Update info", responseCode, errorText))
            return false;

        rapidjson::Document doc;
        ParseAnswerObject(response, doc);
        auto it = doc.FindMember("versionInfo");
        if (it == doc.MemberEnd())
            throw std::runtime_error("versionInfo is missed.");
        if (!it->value.IsObject())
            throw std::runtime_error("versionInfo must be an object.");
        const rapidjson::Value& v = it->value;
        // Filled locally and copied to info only after every field parsed, so any throw leaves
        // info untouched.
        UpdateInfo got;
        got.verMajor = RequireNumber(v, "verMajor");
        got.verMinor = RequireNumber(v, "verMinor");
        got.verRevision = RequireNumber(v, "verRevision");
        got.verBuildNumber = RequireNumber(v, "verBuildNumber");
        got.fileName = RequireText(v, "fileName");
        got.downloadPath = RequireText(v, "downloadPath");
        info = got;
        return true;
    }, LoggedFailure(L"Update info", errorText));
}

bool CurlConnection::ReportStatus(const StatusReport& report, StatusAnswer& answer, long& responseCode,
                                  std::string& errorText)
{
    responseCode = 0;
    errorText.clear();
    static TimeCounter counter("CFAPI Status Request", 0);
    return Call(&counter, "report status to", [&]() {
        // For example, "Ubuntu" and "22.04" give "Ubuntu 22.04". An empty version adds nothing.
        std::string os = _osDescription;
        if (!_osVersion.empty())
            os += " " + _osVersion;
        rapidjson::StringBuffer buffer;
        {
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            writer.StartObject();
            writer.Key("stats_as_of");
            writer.Int64(report.statsAsOf);
            writer.Key("sent_events");
            writer.Int64(report.sentEvents);
            writer.Key("dropped_events");
            writer.Int64(report.droppedEvents);
            writer.Key("event_rate");
            // JSON has no NaN or infinity.
            writer.Double(std::isfinite(report.eventRate) ? report.eventRate : 0.0);
            WriteText(writer, "os", os);
            WriteText(writer, "version", _version);
            WriteText(writer, "ip", _curlData.GetLocalIp());
            WriteText(writer, "fqdn", GetFullyQualifiedHostName());
            if (!report.configHash.empty())
                WriteText(writer, "config_hash", report.configHash);
            if (!report.packageType.empty())
                WriteText(writer, "packageType", report.packageType);
            writer.EndObject();
        }
        std::string body(buffer.GetString(), buffer.GetSize());

        CurlResponse response;
        RequestMethod(CurlData::PUT, BuildUrl(kStatusPath, nullptr), body, &response, true);
        if (!AnswerIsOk(response, L"Status report", responseCode, errorText))
            return false;

        rapidjson::Document doc;
        ParseAnswerObject(response, doc);
        StatusAnswer got;
        // reuid is true only for the exact text "reuid". A missing member gives false or an empty
        // string, and a config object comes back as JSON text.
        got.reuid = MemberText(doc, "hint") == "reuid";
        got.availableVersion = MemberText(doc, "availableVersion");
        got.forced = MemberText(doc, "forced") == "true";
        got.configHash = MemberText(doc, "config_hash");
        got.config = MemberText(doc, "config");
        answer = got;
        return true;
    }, LoggedFailure(L"Status report", errorText));
}

bool CurlConnection::DownloadFile(const std::string& downloadPath, const std::string& folder,
                                  unsigned long long expectedSize, unsigned long long maxSize, std::string& filePath,
                                  long& responseCode, std::string& errorText)
{
    responseCode = 0;
    errorText.clear();
    filePath.clear();
    static TimeCounter counter("CFAPI Download Request", 0);
    return Call(&counter, "download from", [&]() {
        // Only a path on this server: the request carries the session.
        if (downloadPath.empty() || downloadPath[0] != '/')
            throw std::runtime_error("The download path is not a path on the server: " + downloadPath);
        struct statvfs fs;
        if (statvfs(folder.c_str(), &fs) != 0)
        {
            int err = errno;
            throw std::runtime_error("Cannot read the free disk space in '" + folder + "': " + strerror(err));
        }
        // Free bytes for unprivileged use: f_bavail blocks times f_frsize bytes, e.g. 1000 × 4096
        // = 4096000. An expectedSize of 0 always passes.
        unsigned long long available = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
        if (available < expectedSize)
            throw std::runtime_error("Not enough free disk space in '" + folder + "': " + std::to_string(available) +
                                     " bytes free, " + std::to_string(expectedSize) + " bytes needed.");

        CurlDownloadResponse response(folder, maxSize);
        try
        {
            RequestMethod(CurlData::GET, _baseUrl + downloadPath, std::string(), &response, true);
        }
        catch (const CurlException& e)
        {
            // Curl errors not caused by the file are rethrown to Call, which sends them through
            // CheckResponse and LoggedFailure.
            if (!response.IsRefused())
                throw;
            // The file itself was refused (too large, not writable, no usable name).
            std::string why = response.GetFailure().empty() ? std::string(e.what()) : response.GetFailure();
            LOG_ERROR << L"Download error: " << Utf8Text{why};
            errorText = why;
            Disconnect();
            // Returned straight from the request, so Call yields false without LoggedFailure;
            // errorText and the disconnect are done here.
            return false;
        }
        // A non-200 answer disconnects and leaves the file uncommitted, so filePath stays empty.
        if (!AnswerIsOk(response, L"Download", responseCode, errorText))
            return false;
        std::string error;
        // Commit gives the final path. Its error becomes a runtime_error that LoggedFailure
        // reports with transfer false.
        if (!response.Commit(filePath, error))
            throw std::runtime_error(error);
        LOG_DEBUG << L"Downloaded file saved as " << Utf8Text{filePath};
        return true;
    }, LoggedFailure(L"Download", errorText));
}

void CurlConnection::Disconnect()
{
    // A transfer is aborted only while in Sending; in any other state only the handles are
    // released.
    if (_state.load() == Sending)
        _curlData.Abort();
    Cleanup();
    SetState(Disconnected);
}

void CurlConnection::Interrupt()
{
    // The state is left unchanged here; the thread running the request sees the abort and its own
    // failure handling sets the state.
    _curlData.Abort();
    LOG_DEBUG << L"CurlConnection Request Interrupted!";
}
