/*
 * Runs HTTP requests through a libcurl easy handle that CurlData drives with a multi handle, and
 * keeps both between requests. Init builds or resets the handle and a default header list, and
 * AddAuthHeaders appends signed session headers. PerformRequest then gzips the body when asked,
 * attaches a CurlResponse through the write and header callbacks, and polls the transfer against a
 * time limit, thread interruption and Abort. Transfer failures throw CurlException after Cleanup
 * has released the handles, so the next Init starts fresh. CurlResponse keeps the body and headers
 * in memory, while CurlDownloadResponse streams a 200 body to a temporary file that Commit renames
 * to the Content-disposition name.
 */
#include "common/cfapi/CurlData.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <boost/thread/thread.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <isa-l/igzip_lib.h>

#include "common/transport/TransportException.h"
#include "common/utils/Logger.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/TextUtils.h"

namespace
{
// The default transfer limit is two minutes. The interrupted limit is ten seconds and replaces it
// once the thread is asked to stop; both count from the start of the transfer.
const long kTimeLimitMs = 120000;
const long kInterruptedTimeLimitMs = 10000;

// These limits are shared by every CurlData, and each one copies them when a request starts, so a
// test override affects later requests only.
std::atomic<long> sTimeLimitMs{kTimeLimitMs};
std::atomic<long> sInterruptedTimeLimitMs{kInterruptedTimeLimitMs};

// A function-local static, so the hook exists before any static CurlData uses it. When it is
// empty, AddAuthHeaders falls back to time(nullptr).
std::function<time_t()>& TimeSource()
{
    static std::function<time_t()> source;
    return source;
}

// libcurl is initialised once, before main; it is never cleaned up globally.
std::atomic<int> sCurlInitCount{0};
// Only the first instance calls curl_global_init; the counter stops a second instance from
// initialising again.
struct CurlGlobalInit
{
    CurlGlobalInit()
    {
        if (sCurlInitCount.fetch_add(1) == 0)
            curl_global_init(CURL_GLOBAL_ALL);
    }
    ~CurlGlobalInit() { sCurlInitCount.fetch_sub(1); }
};
CurlGlobalInit sCurlGlobalInit;

// The callbacks run inside libcurl: an exception ends the transfer instead of
// crossing its frames.
size_t CurlWriteCallback(char* data, size_t size, size_t count, void* user)
{
    // Without a collector the body is discarded (never written to stdout).
    if (!user)
        return size * count;
    // libcurl takes any return other than the byte count as a write error, so 0 ends the transfer.
    try
    {
        return static_cast<CurlResponse*>(user)->WriteData(data, size * count);
    }
    catch (...)
    {
        return 0;
    }
}

size_t CurlHeaderCallback(char* data, size_t size, size_t count, void* user)
{
    // A null collector accepts the header bytes and drops them, as the body callback does.
    if (!user)
        return size * count;
    try
    {
        return static_cast<CurlResponse*>(user)->WriteHeader(data, size * count);
    }
    catch (...)
    {
        return 0;
    }
}

// Strips spaces, tabs, CR and LF from both ends. For example " a b\r\n" becomes "a b", and a
// string of only whitespace becomes "".
std::string Trim(const std::string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
        --e;
    return s.substr(b, e - b);
}

} // namespace

// ---------------------------------------------------------------------------
// CurlResponse

size_t CurlResponse::WriteData(const char* data, size_t len)
{
    // One spare byte keeps the body NUL-terminated, so GetBody can be read as a C string. For
    // example, 10 bytes held plus 5 new ones gives a block of 16, with '\0' at index 15.
    char* grown = static_cast<char*>(realloc(_body.get(), _size + len + 1));
    if (!grown)
        return 0;
    // realloc freed or kept the old block: the new one is owned in its place.
    static_cast<void>(_body.release());
    _body.reset(grown);
    if (len)
        memcpy(grown + _size, data, len);
    _size += len;
    grown[_size] = '\0';
    return len;
}

size_t CurlResponse::WriteHeader(const char* data, size_t len)
{
    // libcurl passes each header line with its CR LF, and Trim removes them. Lines with no colon,
    // such as the status line or the blank line that ends the headers, are accepted but not
    // stored.
    std::string line = Trim(std::string(data, len));
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        return len;
    // For example "Content-Type: text/html" is stored under "content-type" with the value
    // "text/html". A repeated header overwrites the earlier value.
    std::string name = misc::ToLower(Trim(line.substr(0, colon)));
    _headers[name] = Trim(line.substr(colon + 1));
    return len;
}

// The returned pointer is the map's own string and stays valid until that header is written again
// or the map is cleared.
const char* CurlResponse::GetHeader(const char* name) const
{
    if (!name)
        return nullptr;
    auto it = _headers.find(misc::ToLower(name));
    return it == _headers.end() ? nullptr : it->second.c_str();
}

// ---------------------------------------------------------------------------
// CurlDownloadResponse

namespace
{
// Body bytes of an answer that is not the file, kept for error texts.
const size_t kKeptErrorBody = 4096;
} // namespace

// Nothing touches the disk here; the temporary file is created lazily by Start, on the first body
// byte of a 200 answer or in Commit.
CurlDownloadResponse::CurlDownloadResponse(const std::string& folder, unsigned long long maxSize)
    : _folder(folder), _maxSize(maxSize)
{
}

// Closes the file and, unless Commit succeeded, deletes the temporary file, so an abandoned
// download leaves nothing behind.
CurlDownloadResponse::~CurlDownloadResponse() { Discard(); }

size_t CurlDownloadResponse::WriteHeader(const char* data, size_t len)
{
    // A status line starts a new answer (the headers of an earlier one are dropped).
    if (len > 5 && memcmp(data, "HTTP/", 5) == 0)
    {
        // For "HTTP/1.1 200 OK" the first blank is followed by "200 OK", and atol reads 200.
        // WriteData compares this status, not the final response code, to decide where the bytes
        // go.
        const char* blank = static_cast<const char*>(memchr(data, ' ', len));
        _answerStatus = blank ? std::atol(blank + 1) : 0;
        // Clearing here means GetHeader later sees only the headers of the last answer, for
        // example the final one after a redirect.
        _headers.clear();
        return len;
    }
    return CurlResponse::WriteHeader(data, len);
}

void CurlDownloadResponse::Refuse(const std::string& why)
{
    _refused = true;
    _failure = why;
}

std::string CurlDownloadResponse::FileNameFromDisposition(const std::string& value)
{
    // Only a plain "filename=" parameter is found. The "filename*=" form does not contain that
    // text and yields no name.
    std::string lower = misc::ToLower(value);
    size_t at = 0;
    for (;;)
    {
        at = lower.find("filename=", at);
        if (at == std::string::npos)
            return std::string();
        // "filename=" as a parameter of its own, not the tail of another name.
        if (at == 0 || lower[at - 1] == ';' || lower[at - 1] == ' ' || lower[at - 1] == '\t')
            break;
        ++at;
    }
    // 9 is the length of "filename=". For 'attachment; filename="a\"b.txt"' the quoted branch
    // unescapes to a"b.txt; for 'attachment; filename=x.csv; size=3' the unquoted branch takes
    // "x.csv".
    size_t p = at + 9;
    std::string name;
    if (p < value.size() && value[p] == '"')
    {
        for (++p; p < value.size() && value[p] != '"'; ++p)
        {
            if (value[p] == '\\' && p + 1 < value.size())
                ++p;
            name += value[p];
        }
    }
    else
    {
        size_t end = value.find(';', p);
        name = Trim(value.substr(p, end == std::string::npos ? std::string::npos : end - p));
    }
    // Only the last part of a path: the file stays in the download folder.
    size_t slash = name.find_last_of("/\\");
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    if (name.empty() || name == "." || name == "..")
        return std::string();
    // Control characters make the whole name unusable, and the answer is refused, rather than
    // being stripped out.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return std::string();
    return name;
}

bool CurlDownloadResponse::Start()
{
    const char* disposition = GetHeader("Content-disposition");
    if (!disposition)
    {
        Refuse("The answer has no Content-disposition header naming the file.");
        return false;
    }
    _fileName = FileNameFromDisposition(disposition);
    if (_fileName.empty())
    {
        Refuse("The Content-disposition header names no usable file: " + std::string(disposition));
        return false;
    }
    // The temporary file sits in the target folder, so the rename in Commit stays on one
    // filesystem. mkostemp replaces the six X's with a unique suffix, and O_CLOEXEC keeps the
    // descriptor out of child processes.
    std::string pattern = _folder + "/.tw-download-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0)
    {
        int err = errno;
        Refuse("Cannot create a file in '" + _folder + "': " + strerror(err));
        return false;
    }
    _fd = fd;
    _tempPath = buffer.data();
    return true;
}

size_t CurlDownloadResponse::WriteData(const char* data, size_t len)
{
    // Called from libcurl: nothing may be thrown from here.
    try
    {
        // An answer that is not 200, such as an error page or a redirect body, is not the file. Up
        // to 4096 bytes are kept for the error text and the rest is accepted and dropped, so the
        // transfer still finishes. For example, with 4000 bytes kept, a 500-byte chunk adds only
        // 96.
        if (_answerStatus != 200)
        {
            if (_size < kKeptErrorBody)
                CurlResponse::WriteData(data, std::min(len, kKeptErrorBody - _size));
            return len;
        }
        // Returning 0 makes libcurl stop the transfer once the download has been refused for any
        // reason.
        if (_refused)
            return 0;
        if (_fd < 0 && !Start())
            return 0;
        // Compared by subtraction because _written never exceeds _maxSize, so the difference
        // cannot wrap. For example, with a maximum of 1000, 900 written and a 200-byte chunk, 200
        // > 100 and the download is refused.
        if (len > _maxSize - _written)
        {
            Refuse("The file '" + _fileName + "' grows beyond the maximum size of " + std::to_string(_maxSize) +
                   " bytes.");
            return 0;
        }
        size_t done = 0;
        // write may store fewer bytes than asked or be interrupted, so the loop repeats until the
        // whole chunk is on disk. A result of 0 is treated as EIO so the loop cannot spin.
        while (done < len)
        {
            ssize_t n = write(_fd, data + done, len - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                int err = n < 0 ? errno : EIO;
                Refuse("Cannot write the file '" + _fileName + "' in '" + _folder + "': " + strerror(err));
                return 0;
            }
            done += static_cast<size_t>(n);
        }
        _written += len;
        return len;
    }
    catch (...)
    {
        _refused = true;
        return 0;
    }
}

bool CurlDownloadResponse::Commit(std::string& filePath, std::string& error)
{
    // A refusal gives the reason recorded by Refuse; a status other than 200 gives a generic
    // message. Either way the partial file is removed.
    if (_answerStatus != 200 || _refused)
    {
        error = _refused ? (_failure.empty() ? std::string("The download was refused.") : _failure)
                         : std::string("The answer is not a file.");
        Discard();
        return false;
    }
    // An empty file has had no body bytes to start it.
    if (_fd < 0 && !Start())
    {
        error = _failure;
        return false;
    }
    // _fd is cleared before closing, so a later Discard does not close the descriptor again.
    int fd = _fd;
    _fd = -1;
    int err = 0;
    // fsync runs before the rename, so the named file holds all its bytes. The first error is
    // kept: an fsync failure wins over a close failure.
    if (fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    std::string target = _folder + "/" + _fileName;
    // rename replaces any existing file of the same name in the folder.
    if (err == 0 && rename(_tempPath.c_str(), target.c_str()) != 0)
        err = errno;
    if (err != 0)
    {
        error = "Cannot save the file '" + target + "': " + strerror(err);
        Discard();
        return false;
    }
    // Once committed, the destructor's Discard leaves the renamed file in place.
    _committed = true;
    filePath = target;
    return true;
}

// Can be called more than once: the descriptor and the path are cleared after use.
void CurlDownloadResponse::Discard()
{
    if (_fd >= 0)
    {
        close(_fd);
        _fd = -1;
    }
    if (!_committed && !_tempPath.empty())
    {
        unlink(_tempPath.c_str());
        _tempPath.clear();
    }
}

// ---------------------------------------------------------------------------
// Helpers

std::string GzipBody(const std::string& body)
{
    // ISA-L's igzip at level 1: on ingestion bodies three times libdeflate's
    // speed at its fastest level, for 7 % more bytes.
    if (body.size() > std::numeric_limits<uint32_t>::max())
        throw CurlException("Cannot gzip", 1);
    // One level-1 work buffer per thread, allocated once and shared by every GzipBody call on that
    // thread.
    thread_local std::unique_ptr<uint8_t[]> levelBuffer(new uint8_t[ISAL_DEF_LVL1_DEFAULT]);
    // The output buffer is kept for the thread's life, left uninitialised so
    // that only the pages written take memory: the bytes are copied out.
    thread_local std::unique_ptr<uint8_t[]> buffer;
    thread_local size_t capacity = 0;
    // The room is the body plus an eighth plus 1024 bytes. For example, an 8000-byte body needs
    // 9024. The buffer only grows, so a thread keeps its largest buffer.
    const size_t room = body.size() + body.size() / 8 + 1024;
    if (room > capacity)
    {
        buffer.reset(new uint8_t[room]);
        capacity = room;
    }
    // end_of_stream is set with the whole input at once, so the stream ends with the gzip trailer
    // in this call sequence.
    isal_zstream stream;
    isal_deflate_init(&stream);
    stream.gzip_flag = IGZIP_GZIP;
    stream.level = 1;
    stream.level_buf = levelBuffer.get();
    stream.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    stream.end_of_stream = 1;
    stream.flush = NO_FLUSH;
    stream.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(body.data()));
    stream.avail_in = static_cast<uint32_t>(body.size());
    std::string zipped;
    // One pass unless the output outgrows the buffer.
    while (stream.internal_state.state != ZSTATE_END)
    {
        stream.next_out = buffer.get();
        // avail_out is 32 bits wide, so a larger buffer is offered only up to the 32-bit maximum.
        stream.avail_out = static_cast<uint32_t>(std::min<size_t>(capacity, std::numeric_limits<uint32_t>::max()));
        const uint32_t offered = stream.avail_out;
        if (isal_deflate(&stream) != COMP_OK)
            throw CurlException("Cannot gzip", 1);
        const uint32_t written = offered - stream.avail_out;
        // No output and no end means the stream made no progress, so this throws instead of
        // looping forever.
        if (written == 0 && stream.internal_state.state != ZSTATE_END)
            throw CurlException("Cannot gzip", 1);
        zipped.append(reinterpret_cast<const char*>(buffer.get()), written);
    }
    return zipped;
}

// Zero or negative values return at once, so IdleSleepMs's 0 causes no sleep.
void SleepMs(int ms)
{
    if (ms <= 0)
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string EscapeUrlText(const std::string& text)
{
    // The text is escaped without an easy handle. A failure gives an empty string, and the copy
    // lets the libcurl buffer be freed with curl_free.
    char* escaped = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    if (!escaped)
        return std::string();
    std::string result(escaped);
    curl_free(escaped);
    return result;
}

// ---------------------------------------------------------------------------
// CurlData

const char* CurlData::MethodName(int method)
{
    // An unknown value gives a readable marker string instead of null, so log and signature code
    // can always print it.
    switch (method)
    {
    case GET:
        return "GET";
    case POST:
        return "POST";
    case HEADER:
        return "HEADER";
    case PUT:
        return "PUT";
    case CONNECT:
        return "CONNECT";
    default:
        return "INCORRECT METHOD VALUE!";
    }
}

// Each request reloads the limit in PerformRequest; this copy only covers the time before the
// first request.
CurlData::CurlData() : _timeLimitMs(sTimeLimitMs.load()) {}

CurlData::~CurlData() { Cleanup(); }

void CurlData::SetTimeLimitsForTest(long limitMs, long interruptedLimitMs)
{
    // A zero or negative value restores the default, which is how tests undo their override.
    sTimeLimitMs = limitMs > 0 ? limitMs : kTimeLimitMs;
    sInterruptedTimeLimitMs = interruptedLimitMs > 0 ? interruptedLimitMs : kInterruptedTimeLimitMs;
}

void CurlData::SetTimeSourceForTest(std::function<time_t()> source) { TimeSource() = std::move(source); }

void CurlData::Init(CurlMethod method)
{
    // The multi handle is created once. Limiting it to one connection per host keeps all requests
    // on the same connection.
    if (!_multi)
    {
        _multi.reset(curl_multi_init());
        if (_multi)
            curl_multi_setopt(_multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    }
    // An existing easy handle is reset instead of recreated, so its connection and options carry
    // over to the next request.
    if (_curl)
    {
        Reset(method);
    }
    else
    {
        _curl.reset(curl_easy_init());
        SetMethod(method);
    }
}

void CurlData::Reset(CurlMethod method)
{
    // Freeing the list makes SetMethod build a fresh default header list, which drops any auth
    // headers of the previous request.
    _headers.reset();
    SetMethod(method);
}

void CurlData::SetMethod(CurlMethod method)
{
    if (!_curl)
        return;
    // Defaults and options are applied only while no header list exists, right after Init or
    // Reset. AddAuthHeaders then appends to this list.
    if (!_headers)
    {
        AppendHeader("Connection: keep-alive");
        AppendHeader("Accept: application/json");
        AppendHeader(_userAgent.c_str());
        if (method == POST || method == PUT)
        {
            AppendHeader("Content-Type: application/json; charset=utf-8");
            // _compress is read here, when the list is built, and again in PerformRequest when it
            // decides to gzip.
            if (_compress)
                AppendHeader("Content-Encoding: gzip");
            // An empty "Expect:" stops libcurl from sending "Expect: 100-continue" and waiting for
            // the server before it sends the body.
            AppendHeader("Expect:");
        }
        // NOSIGNAL stops libcurl from using signals for timeouts, which is required when handles
        // are used from several threads.
        curl_easy_setopt(_curl.get(), CURLOPT_NOSIGNAL, 1L);
        _errorBuffer[0] = '\0';
        curl_easy_setopt(_curl.get(), CURLOPT_ERRORBUFFER, _errorBuffer);
        curl_easy_setopt(_curl.get(), CURLOPT_VERBOSE, 0L);
        curl_easy_setopt(_curl.get(), CURLOPT_DNS_CACHE_TIMEOUT, 2L);
        curl_easy_setopt(_curl.get(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(_curl.get(), CURLOPT_HTTPHEADER, _headers.get());
    }
    // These two options are cleared for every method, so a PUT or CONNECT request does not leak
    // into the next request on the same handle.
    curl_easy_setopt(_curl.get(), CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    curl_easy_setopt(_curl.get(), CURLOPT_CONNECT_ONLY, 0L);
    switch (method)
    {
    case GET:
        curl_easy_setopt(_curl.get(), CURLOPT_HTTPGET, 1L);
        break;
    case POST:
        curl_easy_setopt(_curl.get(), CURLOPT_POST, 1L);
        break;
    case PUT:
        curl_easy_setopt(_curl.get(), CURLOPT_CUSTOMREQUEST, "PUT");
        break;
    case CONNECT:
        curl_easy_setopt(_curl.get(), CURLOPT_CONNECT_ONLY, 1L);
        // No answer is read; drop the previous request's collector.
        curl_easy_setopt(_curl.get(), CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(_curl.get(), CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
        break;
    // HEADER is not handled by this switch, so it throws here like any unknown value.
    default:
        throw CurlException("HTTP method not supported", 1);
    }
    _method = method;
}

void CurlData::SetUrl(const std::string& url)
{
    // A copy is kept in _url so the string passed to CURLOPT_URL has a known owner. An empty URL
    // unsets the option.
    _url = url;
    if (_curl)
        curl_easy_setopt(_curl.get(), CURLOPT_URL, _url.empty() ? static_cast<const char*>(nullptr) : _url.c_str());
}

// With a null response the callbacks accept and discard the bytes. Both pointers are set on every
// request, so a handle never keeps an earlier collector.
void CurlData::SetResponse(CurlResponse* response)
{
    curl_easy_setopt(_curl.get(), CURLOPT_WRITEDATA, static_cast<void*>(response));
    curl_easy_setopt(_curl.get(), CURLOPT_HEADERDATA, static_cast<void*>(response));
    curl_easy_setopt(_curl.get(), CURLOPT_WRITEFUNCTION, &CurlWriteCallback);
    curl_easy_setopt(_curl.get(), CURLOPT_HEADERFUNCTION, &CurlHeaderCallback);
}

void CurlData::SetBody(const std::string& body)
{
    // CURLOPT_POSTFIELDS keeps a pointer and does not copy, so the bytes are held in _sendBody.
    // The explicit size stops libcurl from measuring gzip data, which may contain NUL bytes, with
    // strlen.
    _sendBody = body;
    curl_easy_setopt(_curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(_sendBody.size()));
    // An empty body is sent as zero bytes (never read from stdin).
    curl_easy_setopt(_curl.get(), CURLOPT_POSTFIELDS, _sendBody.empty() ? "" : _sendBody.data());
}

std::string CurlData::Sign(const std::string& apiKey, const std::string& method, const std::string& path,
                           const std::string& timestamp, const std::string& body)
{
    std::string message;
    // The four parts are joined with no separator. For example, method "POST", path "/a",
    // timestamp "12345" and body "{}" sign "POST/a12345{}".
    message.reserve(method.size() + path.size() + timestamp.size() + body.size());
    message.append(method).append(path).append(timestamp).append(body);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLen = 0;
    // An empty key still passes a non-null pointer with length 0, so HMAC gets a zero-length key.
    static const unsigned char kEmpty = 0;
    const unsigned char* key =
        apiKey.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(apiKey.data());
    if (!HMAC(EVP_sha1(), key, static_cast<int>(apiKey.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &digestLen))
        throw std::runtime_error("Cannot compute the request signature.");
    return misc::Base64Encode(digest, static_cast<int>(digestLen));
}

void CurlData::AddAuthHeaders(const std::string& sessionId, const std::string& apiKey, const std::string& path,
                              const std::string& body)
{
    // The result of gmtime_r is not used. It only checks that the time can be converted; the
    // header carries the raw seconds as a decimal number.
    time_t now = TimeSource() ? TimeSource()() : time(nullptr);
    struct tm utc;
    if (!gmtime_r(&now, &utc))
        throw std::runtime_error("could not convert calendar time to UTC time");
    std::string timestamp = std::to_string(static_cast<long>(now));
    // The signature uses the method set by the last Init, so Init must come before this call.
    // Calling this twice appends a second set of headers.
    std::string signature = Sign(apiKey, MethodName(_method), path, timestamp, body);
    AppendHeader(("X-tw-session-id: " + sessionId).c_str());
    AppendHeader(("X-tw-hmac: " + signature).c_str());
    AppendHeader(("X-tw-timestamp: " + timestamp).c_str());
    // Setting the list again makes the handle see the list head even when these lines started it.
    if (_curl)
        curl_easy_setopt(_curl.get(), CURLOPT_HTTPHEADER, _headers.get());
}

void CurlData::SetSslVerify(const ConnectionOptions& options, const std::string& certificateDirectory,
                            AcceptCertificateFunctionType acceptCallback)
{
    // The old check resets the SSL context hook when it goes: delete it first.
    _sslVerify.reset();
    // The check is built on the current easy handle, so Init must have run. A Cleanup later
    // deletes the check together with the handle.
    _sslVerify = std::make_unique<CurlSSLVerify>(_curl.get(), options, certificateDirectory, acceptCallback);
    _sslVerify->Setup();
}

bool CurlData::PerformRequest(const std::string& url, const std::string& body, CurlResponse* response,
                              bool throwOnInterrupt, const std::string* zipped)
{
    if (!_curl || !_multi)
        throw CurlException("Cannot perform request. Curl Data was cleaned up!", 1);

    std::string zippedHere;
    const std::string* sent = &body;
    // An empty body is never gzipped. A caller that gzipped once can pass the result for each
    // retry, and zippedHere keeps a locally made copy alive until the request ends.
    if (!body.empty() && _compress)
    {
        if (!zipped || zipped->empty())
        {
            zippedHere = GzipBody(body);
            zipped = &zippedHere;
        }
        sent = zipped;
    }
    const std::string& toSend = *sent;

    SetUrl(url);
    // GET sends no body and CONNECT reads no answer, so only POST and PUT hand the bytes to
    // libcurl.
    if (_method == GET)
    {
        SetResponse(response);
    }
    else if (_method == POST || _method == PUT)
    {
        SetBody(toSend);
        SetResponse(response);
    }

    curl_multi_add_handle(_multi.get(), _curl.get());
    // The abort flag is cleared here, so an Abort made before this point does not cancel the new
    // request; a concurrent Abort is seen by the polling loop.
    _abort.store(0);
    if (_sslVerify)
        _sslVerify->ClearRefusal();
    // The limit is reloaded here, so a shorter interrupted limit from an earlier request does not
    // carry over.
    _timeLimitMs = sTimeLimitMs.load();

    CURLcode result;
    {
        static TimeCounter counter("CurlData::PerformRequest::Transfer", 1);
        ScopedTimer timer(&counter);
        result = RunTransfer(throwOnInterrupt);
    }
    if (result != CURLE_OK)
    {
        long osErrno = 0;
        curl_easy_getinfo(_curl.get(), CURLINFO_OS_ERRNO, &osErrno);
        LOG_DEBUG << L"Connection internal state: " << osErrno;
        ThrowTransferError(static_cast<int>(result));
    }
    // Any remaining completion messages are drained and any error in them is thrown.
    CheckResult();

    long status = 0;
    if (curl_easy_getinfo(_curl.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK)
    {
        if (response)
            response->SetStatusCode(status);
        _lastStatusCode = status;
        // The certificate is stored only after a successful or redirect status, so a failed answer
        // never pins the certificate.
        if (status >= 200 && status <= 399 && _sslVerify)
            _sslVerify->SaveCertificate();
    }
    // The handle is removed here so that Init can reuse it and the next PerformRequest can add it
    // again. Failure paths remove it through Cleanup instead.
    curl_multi_remove_handle(_multi.get(), _curl.get());
    return true;
}

int CurlData::IdleSleepMs(int idleWaits)
{
    // For example, 3 idle waits give 4 ms, 4 give 8, and 9 give 256; from 10 on the pause is fixed
    // at 1000 ms.
    if (idleWaits >= 10)
        return 1000;
    if (idleWaits >= 3)
        return 1 << (idleWaits - 1);
    return 0;
}

CURLcode CurlData::RunTransfer(bool throwOnInterrupt)
{
    auto start = std::chrono::steady_clock::now();
    int idle = 0;
    for (;;)
    {
        long long elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // The time limit, interruption and abort are checked at least once per wait, and each wait
        // lasts at most one second.
        CheckProgress(elapsed, throwOnInterrupt);

        int numfds = 0;
        auto waitStart = std::chrono::steady_clock::now();
        if (curl_multi_wait(_multi.get(), nullptr, 0, 1000, &numfds) != CURLM_OK)
            return CURLE_OK;
        // -1 file descriptors means the wait could not run, which is reported as a receive error.
        if (numfds == -1)
            return CURLE_RECV_ERROR;
        long long took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - waitStart)
                .count();
        // A wait that returns within 10 ms without activity counts as idle. Repeated quick returns
        // then back off with growing sleeps instead of spinning.
        if (numfds == 0 && took <= 10)
        {
            ++idle;
            if (int ms = IdleSleepMs(idle))
                SleepMs(ms);
        }
        else
        {
            idle = 0;
        }

        int running = 0;
        if (curl_multi_perform(_multi.get(), &running) != CURLM_OK)
            return CURLE_OK;
        // When no transfer is running, the done message gives the result. Without a message the
        // loop keeps polling.
        if (running == 0)
        {
            int queued = 0;
            CURLMsg* msg = curl_multi_info_read(_multi.get(), &queued);
            if (msg)
                return msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_OK;
        }
    }
}

void CurlData::CheckProgress(long long elapsedMs, bool throwOnInterrupt)
{
    // Elapsed time counts from the start of the transfer, so a shortened limit can be reached at
    // once. For example, an interruption at 15 s with a 10 s limit throws on the next check.
    if (elapsedMs >= _timeLimitMs)
    {
        Cleanup();
        throw CurlException("Timeout period expired.", 1);
    }
    if (boost::this_thread::interruption_requested())
    {
        if (throwOnInterrupt)
        {
            Cleanup();
            throw CurlException("Timeout period expired.", 1);
        }
        // Without throwOnInterrupt, an interruption only shortens the remaining time; the transfer
        // may still finish.
        _timeLimitMs = sInterruptedTimeLimitMs.load();
    }
    if (_abort.load() != 0)
    {
        // An abort throws with code 0, unlike the timeouts.
        Cleanup();
        throw CurlException("Operation has been aborted.", 0);
    }
}

bool CurlData::CheckResult()
{
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(_multi.get(), &queued))
    {
        if (msg->msg != CURLMSG_DONE || msg->data.result == CURLE_OK)
            continue;
        int code = msg->data.result;
        // Failures to resolve or to connect are reported with one shared message instead of
        // libcurl's code.
        if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT)
        {
            Cleanup();
            throw CurlException("The remote computer refused the network connection.", 1);
        }
        ThrowTransferError(code);
    }
    return true;
}

void CurlData::ThrowTransferError(int code)
{
    // A refused server certificate: its reason says more than libcurl's text.
    const std::string refusal = _sslVerify ? _sslVerify->GetRefusal() : std::string();
    _lastErrorDetail = _errorBuffer;
    Cleanup();
    if (!refusal.empty())
        throw CurlException(code, refusal);
    throw CurlException(code);
}

void CurlData::Cleanup()
{
    // The easy handle is removed before the multi handle is destroyed. The easy handle still
    // exists when SetUrl clears its URL.
    if (_multi)
    {
        if (_curl)
            curl_multi_remove_handle(_multi.get(), _curl.get());
        _multi.reset();
    }
    SetUrl(std::string());
    _headers.reset();
    // The check resets the SSL context hook on the handle, so it goes first.
    _sslVerify.reset();
    _curl.reset();
}

void CurlData::AppendHeader(const char* line)
{
    // curl_slist_append returns null on failure without freeing the list, so the old list is kept
    // and the line is dropped.
    if (curl_slist* grown = curl_slist_append(_headers.get(), line))
    {
        // The list grew in place or started with this line.
        static_cast<void>(_headers.release());
        _headers.reset(grown);
    }
}

// An atomic flag, so another thread may set it. The transfer sees it at its next CheckProgress, up
// to about one second later.
void CurlData::Abort() { _abort.store(1); }

const char* CurlData::GetLocalIp()
{
    char* ip = nullptr;
    // The string belongs to the easy handle. It is read only while a handle exists, and the fixed
    // text is returned when no address is known.
    if (!_curl || curl_easy_getinfo(_curl.get(), CURLINFO_LOCAL_IP, &ip) != CURLE_OK || !ip || !*ip)
        return "Cannot retrieve ip";
    return ip;
}
