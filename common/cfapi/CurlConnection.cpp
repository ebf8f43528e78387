#include "common/cfapi/CurlConnection.h"

#include <cstdlib>
#include <cstring>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/cfapi/JsonHelpers.h"
#include "common/transport/TransportException.h"
#include "common/utils/HostInfo.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/TextUtils.h"

const char* const CurlConnection::kSessionsPath = "/api/v1/sessions";
const char* const CurlConnection::kIngestPath = "/api/v1/messages/ingest/";

namespace
{
const size_t kExcerptBytes = 256;

std::string LowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The JSON text of a member that is not a string (for log records).
std::string JsonValueText(const rapidjson::Value& v)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    v.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}
} // namespace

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
                               StateChangedFunctionType stateChanged, EventsSentFunctionType eventsSent,
                               const std::string& certificateDirectory,
                               AcceptCertificateFunctionType acceptCertificate)
    : _getAgentId(std::move(getAgentId)),
      _stateChanged(std::move(stateChanged)),
      _eventsSent(std::move(eventsSent)),
      _options(options),
      _certificateDirectory(certificateDirectory),
      _acceptCertificate(std::move(acceptCertificate))
{
    std::string host = _options.hostname;
    if (!host.empty() && host[0] != '[' && ConnectionOptions::IsIpv6Address(host))
        host = "[" + host + "]";
    _baseUrl = std::string(_options.ssl ? "https" : "http") + "://" + host + ":" + std::to_string(_options.port);
    _version = GetVersionString();
    _userAgent = "User-Agent: tw-agent-" + _version + " Beta";
    _curlData.SetUserAgent(_userAgent);
    _curlData.SetCompress(_options.compress);
}

CurlConnection::~CurlConnection()
{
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
    if (_state.load() == state)
        return;
    _state.store(state);
    if (_stateChanged)
        _stateChanged(state);
    LOG_DEBUG2 << L"CurlConnection state has been changed..." << StateName(state);
}

void CurlConnection::PrepareSslVerify()
{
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
                                   CurlResponse* response, bool throwOnInterrupt)
{
    static TimeCounter counter("CurlConnection::RequestMethod", 1);
    ScopedTimer timer(&counter);

    State previous = _state.load();
    // After an empty reply the handles are gone while the state is still
    // ReadyToSend: a request on fresh handles always gets its certificate check.
    bool freshHandles = !_curlData.HasHandles();
    SetState(Sending);
    _curlData.Init(method);
    LOG_DEBUG << CurlData::MethodName(method) << L" " << Utf8Text{url};

    std::string rest = url.size() >= _baseUrl.size() ? url.substr(_baseUrl.size()) : std::string();
    if (_options.authenticate && rest != kSessionsPath)
        _curlData.AddAuthHeaders(_sessionId, _apiKey, rest, body);
    if (_options.ssl && (previous != ReadyToSend || freshHandles))
        PrepareSslVerify();

    _curlData.PerformRequest(url, body, response, throwOnInterrupt);

    if (response && _deprecationWarning.empty())
    {
        const char* status = response->GetHeader("Orvane-TW-API-Status");
        if (status && LowerAscii(status) == "deprecated")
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
    SetState(ReadyToSend);
}

std::string CurlConnection::GetResponseExcerpt(const CurlResponse& response)
{
    if (!response.GetBody() || response.GetSize() == 0)
        return std::string();
    std::string text(response.GetBody(), std::min(response.GetSize(), kExcerptBytes + 4));
    CutUtf8AtBoundary(text, kExcerptBytes, true);
    return text;
}

void CurlConnection::CheckResponse(const CurlException& error, const char* action)
{
    if (error.GetCode() == CURLE_GOT_NOTHING)
    {
        LOG_WARNING << L"Received empty response while trying to " << action << L" '" << Utf8Text{_options.hostname}
                    << L"': " << Utf8Text{std::string(error.what())};
        SetState(ReadyToSend);
    }
    else if (!error.IsTransportError())
    {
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
    if (_options.authenticate)
    {
        Authenticate(errorText, responseCode);
        return;
    }
    try
    {
        CurlResponse response;
        RequestMethod(CurlData::CONNECT, _baseUrl, std::string(), &response, true);
        responseCode = response.GetStatusCode();
    }
    catch (const CurlException& e)
    {
        CheckResponse(e, "connect to");
    }
    catch (const std::exception& e)
    {
        LOG_ERROR << L"Connect error:" << Utf8Text{std::string(e.what())} << L" while trying connect to '"
                  << Utf8Text{_options.hostname} << L"'.";
        Disconnect();
    }
}

void CurlConnection::Authenticate(std::string& errorText, long& responseCode)
{
    try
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
            writer.String(ProviderName(LocalOrActiveDirectory));
            writer.EndObject();
        }
        std::string body(buffer.GetString(), buffer.GetSize());

        CurlResponse response;
        RequestMethod(CurlData::POST, _baseUrl + kSessionsPath, body, &response, true);
        responseCode = response.GetStatusCode();

        if (responseCode == 200)
        {
            rapidjson::Document doc;
            doc.Parse(response.GetBody() ? response.GetBody() : "", response.GetSize());
            if (doc.HasParseError())
                throw std::runtime_error("Error when parsing server response: " +
                                         JsonParseErrorText(doc.GetParseError()));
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
            if (!ttl->value.IsInt64())
                throw std::runtime_error("Authentication response does not contain \"ttl\" as 64 bit int.");
            _ttl = ttl->value.GetInt64();
            LOG_DEBUG << L"Connect received response: 200 OK";
        }
        else
        {
            std::string excerpt = GetResponseExcerpt(response);
            errorText = excerpt;
            if (responseCode == 401 && response.GetSize() > 0)
            {
                rapidjson::Document doc;
                doc.Parse(response.GetBody(), response.GetSize());
                if (!doc.HasParseError() && doc.IsObject())
                {
                    auto it = doc.FindMember("errorMessage");
                    if (it != doc.MemberEnd() && it->value.IsString())
                        errorText.assign(it->value.GetString(), it->value.GetStringLength());
                }
            }
            LOG_ERROR << L"Unexpected connect response code: " << responseCode << L" " << Utf8Text{excerpt};
            Disconnect();
        }
    }
    catch (const CurlException& e)
    {
        CheckResponse(e, "authenticate");
    }
    catch (const std::exception& e)
    {
        LOG_ERROR << L"Connect error: " << Utf8Text{std::string(e.what())};
        Disconnect();
    }
}

void CurlConnection::FailureCountStep(long lastEventId, long eventCount, bool& dropBatch)
{
    ++_failureCount;
    if (_failureCount <= 3)
        return;
    _failureCount = 0;
    try
    {
        if (_eventsSent)
            _eventsSent(lastEventId, eventCount, 0);
    }
    catch (const std::exception& e)
    {
        LOG_SUPPRESSED(::Logger::error) << L"Ingest error: " << Utf8Text{std::string(e.what())};
    }
    if (_state.load() != Disconnected)
        Disconnect();
    dropBatch = true;
}

bool CurlConnection::Ingest(long lastEventId, long eventCount, const std::string& body, long& retryDelayMs,
                            long& responseCode, std::string& errorText, bool& dropBatch)
{
    dropBatch = false;
    retryDelayMs = 0;
    responseCode = 0;
    static TimeCounter counter("CFAPI Ingestion Request", 0);
    ScopedTimer timer(&counter);
    const std::string& host = _options.hostname;
    try
    {
        std::string url = BuildUrl(kIngestPath, nullptr);
        CurlResponse response;
        RequestMethod(CurlData::POST, url, body, &response, false);
        responseCode = response.GetStatusCode();

        if (responseCode == 200)
        {
            LOG_DEBUG << L"Ingest received response: 200 OK";
            if (response.GetSize() == 0)
            {
                LOG_SUPPRESSED(::Logger::error) << L"Ingest empty response received from " << Utf8Text{host} << L". ";
                FailureCountStep(lastEventId, eventCount, dropBatch);
                return false;
            }
            rapidjson::Document doc;
            doc.Parse(response.GetBody(), response.GetSize());
            if (doc.HasParseError() || !doc.IsObject())
            {
                LOG_SUPPRESSED(::Logger::error) << L"Ingest request to " << Utf8Text{host}
                                                << L" received unexpected response: "
                                                << Utf8Text{response.GetBodyText()};
                FailureCountStep(lastEventId, eventCount, dropBatch);
                return false;
            }
            auto status = doc.FindMember("status");
            if (status != doc.MemberEnd() && status->value.IsString() &&
                std::strcmp(status->value.GetString(), "ok") == 0)
            {
                long ingested = eventCount;
                auto it = doc.FindMember("ingested");
                if (it != doc.MemberEnd() && it->value.IsInt())
                {
                    long value = it->value.GetInt();
                    LOG_DEBUG << L"Ingested: " << value;
                    ingested = value < 0 ? 0 : (value > eventCount ? eventCount : value);
                }
                if (_eventsSent)
                    _eventsSent(lastEventId, eventCount, ingested);
                _failureCount = 0;
                return true;
            }
            std::string statusText;
            if (status != doc.MemberEnd())
                statusText = status->value.IsString()
                                 ? std::string(status->value.GetString(), status->value.GetStringLength())
                                 : JsonValueText(status->value);
            std::string message;
            auto msg = doc.FindMember("message");
            if (msg != doc.MemberEnd() && msg->value.IsString())
                message.assign(msg->value.GetString(), msg->value.GetStringLength());
            LOG_SUPPRESSED(::Logger::trace) << L"Ingest error status: " << Utf8Text{statusText} << L" Message:"
                                            << Utf8Text{message};
            FailureCountStep(lastEventId, eventCount, dropBatch);
            return false;
        }
        if (responseCode == 400)
        {
            LOG_SUPPRESSED(::Logger::warng) << L"Ingest response code: 400 BAD REQUEST from " << Utf8Text{host}
                                            << L". " << Utf8Text{GetResponseExcerpt(response)}
                                            << L". Dropping events.";
            if (_eventsSent)
                _eventsSent(lastEventId, eventCount, 0);
            dropBatch = true;
            return false;
        }
        if (responseCode == 413)
        {
            LOG_SUPPRESSED(::Logger::warng) << L"Ingest response code: 413 REQUEST ENTITY TOO LARGE from "
                                            << Utf8Text{host} << L". ";
            errorText = GetResponseExcerpt(response);
            return false;
        }
        if (responseCode == 503)
        {
            LOG_SUPPRESSED(::Logger::trace) << L"Ingest response code: 503 SERVICE_UNAVAILABLE from "
                                            << Utf8Text{host};
            const char* retryAfter = response.GetHeader("Retry-After");
            retryDelayMs = retryAfter ? std::atol(retryAfter) * 1000L : 0;
            if (retryDelayMs == 0)
                retryDelayMs = 30000;
            errorText = GetResponseExcerpt(response);
            return false;
        }
        LOG_SUPPRESSED(::Logger::error) << L"Unexpected response code: " << responseCode << L" from "
                                        << Utf8Text{host} << L". ";
        Disconnect();
        errorText = GetResponseExcerpt(response);
        return false;
    }
    catch (const CurlException& e)
    {
        CheckResponse(e, "ingest to");
        FailureCountStep(lastEventId, eventCount, dropBatch);
    }
    catch (const std::exception& e)
    {
        LOG_SUPPRESSED(::Logger::error) << L"Ingest error: " << Utf8Text{std::string(e.what())};
        Disconnect();
        FailureCountStep(lastEventId, eventCount, dropBatch);
    }
    return false;
}

void CurlConnection::Disconnect()
{
    if (_state.load() == Sending)
        _curlData.Abort();
    Cleanup();
    SetState(Disconnected);
}

void CurlConnection::Interrupt()
{
    _curlData.Abort();
    LOG_DEBUG << L"CurlConnection Request Interrupted!";
}
