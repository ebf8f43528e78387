// The HTTP request engine: one libcurl easy handle and one multi handle kept
// between requests, gzip bodies, request signing and a transfer watchdog.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <curl/curl.h>

#include "common/transport/CertTrust.h"
#include "common/transport/ConnectionOptions.h"

// Frees what libcurl or malloc made.
struct CurlEasyCleanup
{
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlMultiCleanup
{
    void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct CurlSlistFree
{
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MallocFree
{
    void operator()(char* bytes) const { free(bytes); }
};

// The answer of one request: body, status code and headers.
class CurlResponse
{
public:
    CurlResponse() = default;
    virtual ~CurlResponse() = default;
    CurlResponse(const CurlResponse&) = delete;
    CurlResponse& operator=(const CurlResponse&) = delete;

    // Appends body bytes; returns len, or 0 when the buffer cannot grow.
    virtual size_t WriteData(const char* data, size_t len);
    // Takes one header line; the name is stored lower-cased, the last value wins.
    virtual size_t WriteHeader(const char* data, size_t len);

    // The value of a header (name in any case), or null.
    const char* GetHeader(const char* name) const;

    const char* GetBody() const { return _body.get(); }
    size_t GetSize() const { return _size; }
    std::string GetBodyText() const { return _body ? std::string(_body.get(), _size) : std::string(); }
    long GetStatusCode() const { return _statusCode; }
    void SetStatusCode(long code) { _statusCode = code; }
    const std::map<std::string, std::string>& GetHeaders() const { return _headers; }

protected:
    std::unique_ptr<char, MallocFree> _body;
    size_t _size = 0;
    long _statusCode = 0;
    std::map<std::string, std::string> _headers;
};

// An answer whose 200 body is written to a file in a folder, named after the
// answer's Content-disposition header. The bytes go to a temporary file in that
// folder; Commit gives it its name, and anything not committed is removed.
// Other answers keep the first bytes of their body in memory.
class CurlDownloadResponse : public CurlResponse
{
public:
    CurlDownloadResponse(const std::string& folder, unsigned long long maxSize);
    ~CurlDownloadResponse() override;

    // Refuses (returns 0) once the file would grow beyond the maximum.
    size_t WriteData(const char* data, size_t len) override;
    size_t WriteHeader(const char* data, size_t len) override;

    // After a complete 200 answer: gives the file its name. False with error set otherwise.
    bool Commit(std::string& filePath, std::string& error);
    // True when the body was refused; GetFailure tells why.
    bool IsRefused() const { return _refused; }
    const std::string& GetFailure() const { return _failure; }

    // The file name of a Content-disposition value with any folder part
    // removed; empty when there is none or it is not a plain name.
    static std::string FileNameFromDisposition(const std::string& value);

private:
    bool Start();
    void Refuse(const std::string& why);
    void Discard();

    std::string _folder;
    unsigned long long _maxSize;
    long _answerStatus = 0;
    std::string _fileName;
    std::string _tempPath;
    int _fd = -1;
    unsigned long long _written = 0;
    bool _committed = false;
    bool _refused = false;
    std::string _failure;
};

class CurlData
{
public:
    enum CurlMethod
    {
        GET = 0,
        POST = 1,
        HEADER = 2,
        PUT = 3,
        CONNECT = 4
    };

    static const char* MethodName(int method);

    CurlData();
    ~CurlData();
    CurlData(const CurlData&) = delete;
    CurlData& operator=(const CurlData&) = delete;

    // Prepares the handles and a fresh header list for the next request.
    void Init(CurlMethod method);
    // Adds the session and signature headers.
    void AddAuthHeaders(const std::string& sessionId, const std::string& apiKey, const std::string& path,
                        const std::string& body);
    // Attaches a new certificate check (the previous one is deleted first).
    void SetSslVerify(const ConnectionOptions& options, const std::string& certificateDirectory,
                      AcceptCertificateFunctionType acceptCallback);
    // Runs the request; failures throw CurlException with the handles released.
    // `zipped`: the body's gzip form, when made already (empty: not made).
    bool PerformRequest(const std::string& url, const std::string& body, CurlResponse* response,
                        bool throwOnInterrupt, const std::string* zipped = nullptr);
    void Cleanup();
    void Abort();
    void SetCompress(bool compress) { _compress = compress; }
    bool Compresses() const { return _compress; }
    const char* GetLocalIp();

    void SetUserAgent(const std::string& headerLine) { _userAgent = headerLine; }
    long GetLastStatusCode() const { return _lastStatusCode; }
    // True while an easy handle exists (false after Cleanup: the next request starts fresh).
    bool HasHandles() const { return _curl != nullptr; }

    // The signature of a request: Base64 of HMAC-SHA1(apiKey, method + path + timestamp + body).
    static std::string Sign(const std::string& apiKey, const std::string& method, const std::string& path,
                            const std::string& timestamp, const std::string& body);

    // The pause after the given number of idle waits in a row (each returned
    // at once without activity): none for the first two, then doubling from
    // 4 ms, 1000 ms from the tenth on.
    static int IdleSleepMs(int idleWaits);

    // libcurl's own words on the last failed transfer ("" when it gave none).
    const std::string& GetLastErrorDetail() const { return _lastErrorDetail; }

    // Test hooks: the time limit of a transfer and the clock of the signature.
    static void SetTimeLimitsForTest(long limitMs, long interruptedLimitMs);
    static void SetTimeSourceForTest(std::function<time_t()> source);

private:
    void Reset(CurlMethod method);
    void SetMethod(CurlMethod method);
    void SetUrl(const std::string& url);
    void SetResponse(CurlResponse* response);
    void SetBody(const std::string& body);
    CURLcode RunTransfer(bool throwOnInterrupt);
    void CheckProgress(long long elapsedMs, bool throwOnInterrupt);
    bool CheckResult();
    // Cleans up and throws the CurlException of a failed transfer.
    [[noreturn]] void ThrowTransferError(int code);

    // Appends a header line; the list stays as it was when that fails.
    void AppendHeader(const char* line);

    std::unique_ptr<CURL, CurlEasyCleanup> _curl;
    std::unique_ptr<CURLM, CurlMultiCleanup> _multi;
    std::unique_ptr<curl_slist, CurlSlistFree> _headers;
    std::string _url;
    std::atomic<int> _abort{0};
    CurlMethod _method = GET;
    std::string _userAgent;
    long _timeLimitMs;
    long _lastStatusCode = 0;
    std::unique_ptr<CurlSSLVerify> _sslVerify;
    bool _compress = true;
    std::string _sendBody; // the bytes handed to libcurl; live until the transfer ends
    char _errorBuffer[CURL_ERROR_SIZE] = {};
    std::string _lastErrorDetail;
};

// gzip (level 1) of a request body, in one pass.
std::string GzipBody(const std::string& body);
// Sleeps without being an interruption point.
void SleepMs(int ms);
std::string EscapeUrlText(const std::string& text);
