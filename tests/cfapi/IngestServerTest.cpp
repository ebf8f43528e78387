// Smoke test of the local ingestion server through plain libcurl.
#include "tests/support/IngestServer.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCerts.h"
#include "tests/support/WaitUntil.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <thread>
#include <string>
#include <vector>

namespace IngestServerTestFile
{

namespace
{

// The example batch holds one event, so a stored event is everything between the first 13 bytes,
// {"messages":[, and the last 2 bytes, ]}, as the first test checks.
const char* const kExampleBody =
    R"({"messages":[{"id":7,"fields":[{"name":"filepath","content":"logs/app.log"},)"
    R"({"name":"hostname","content":"host1"},{"name":"n","startPosition":11,"length":1},)"
    R"({"name":"user","startPosition":5,"length":3}],"text":"user=bob n=5","timestamp":1714979289123}]})";
// Signed requests put this path into the HMAC message, so it must match the path that is posted
// byte for byte.
const char* const kIngestPath = "/api/v1/messages/ingest/SupportBundleImporter";

std::string Gzip(const std::string& in)
{
    // Zero-initialising the stream leaves zalloc, zfree and opaque null, so zlib uses its default
    // allocator.
    z_stream zs{};
    // Window bits of 31 (15 plus 16) make zlib write a gzip header and trailer rather than a raw
    // zlib stream, which suits the Content-Encoding: gzip header in Post. Level 1 favours speed.
    deflateInit2(&zs, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // deflateBound is asked after init, so the bound covers the gzip wrapper. The extra 32 bytes
    // add margin, so that one Z_FINISH call can write the whole stream.
    std::string out(deflateBound(&zs, in.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(&out[0]);
    zs.avail_out = static_cast<uInt>(out.size());
    // A single Z_FINISH call compresses all input, because the output buffer was sized to hold all
    // of it.
    deflate(&zs, Z_FINISH);
    // The buffer is trimmed to the bytes written, dropping the unused tail of the bound.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Produces the base64 HMAC-SHA1 of message under key, as sent in the X-tw-hmac header.
std::string Sign(const std::string& key, const std::string& message)
{
    // EVP_MAX_MD_SIZE fits any digest. SHA-1 fills 20 bytes and sets len to 20.
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
    // Twenty MAC bytes encode to 28 base64 characters plus the NUL that EVP_EncodeBlock writes,
    // well within 64.
    unsigned char b64[64];
    // n counts the encoded characters without the NUL, so the returned string holds no terminator.
    int n = EVP_EncodeBlock(b64, mac, static_cast<int>(len));
    return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

// Collects what one request produced: the transfer result, the HTTP status, the body and the
// response headers.
struct Answer
{
    CURLcode rc = CURLE_OK;
    // Stays 0 when no response arrived, for example when the server closes the connection or
    // stops.
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;
};

size_t OnBody(char* data, size_t size, size_t count, void* user)
{
    static_cast<Answer*>(user)->body.append(data, size * count);
    // Returning the full byte count tells libcurl that all data was taken. Any other value would
    // abort the transfer with a write error.
    return size * count;
}

// libcurl calls this once per header line, including the status line and the final blank line.
size_t OnHeader(char* data, size_t size, size_t count, void* user)
{
    std::string line(data, size * count);
    auto colon = line.find(':');
    // The status line and the blank line have no colon and are skipped.
    if (colon != std::string::npos)
    {
        std::string name = line.substr(0, colon);
        // Names are lowercased so that lookups such as retry-after match whatever case the server
        // sends.
        for (auto& c : name)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        // Strips the spaces after the colon. If the value is all blanks, npos erases it entirely.
        value.erase(0, value.find_first_not_of(" \t"));
        // Removes the trailing CR LF. When nothing else remains, find_last_not_of gives npos, npos
        // + 1 wraps to 0, and the value becomes empty.
        value.erase(value.find_last_not_of(" \t\r\n") + 1);
        // A repeated header keeps only its last value.
        static_cast<Answer*>(user)->headers[name] = value;
    }
    return size * count;
}

// One POST with a gzipped body, as the importer sends it.
Answer Post(const std::string& url, const std::string& body, const std::vector<std::string>& extra = {},
            const std::string& caFile = "", long timeoutMs = testsupport::kWaitBoundMs)
{
    Answer a;
    CURL* curl = curl_easy_init();
    std::string gz = Gzip(body);
    curl_slist* headers = nullptr;
    // An empty Expect: header stops libcurl from sending Expect: 100-continue and waiting for the
    // server before it sends the body.
    for (const char* h : {"Connection: keep-alive", "Accept: application/json",
                          "Content-Type: application/json; charset=utf-8", "Content-Encoding: gzip", "Expect:"})
        headers = curl_slist_append(headers, h);
    // Extra headers come after the fixed ones, as whole "Name: value" lines.
    for (const auto& h : extra)
        headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Stops libcurl from using signals for timeouts, which is needed because one test calls Post
    // from a second thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy POSTFIELDS, so gz must live until curl_easy_perform returns. It does,
    // because gz is a local of this function.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, gz.data());
    // An explicit size is needed because compressed data can contain zero bytes, and libcurl would
    // otherwise measure the data with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(gz.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a);
    // A timeout of 0 means no limit in libcurl. The hanging-connection test relies on this, so
    // that only the server's stop ends the request.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Without a CA file, libcurl verifies TLS peers against its default CA store.
    if (!caFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    a.rc = curl_easy_perform(curl);
    // The status is read even when perform failed, so status stays 0 when no response came.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_cleanup(curl);
    // The header list is freed only after cleanup, because the handle refers to it until then.
    curl_slist_free_all(headers);
    return a;
}

// Member order matters: the login test expects a 400 when password comes before username.
const char* const kLogin = R"({"username":"alice","password":"secret","provider":"LocalOrActiveDirectory"})";

// Server options with the single user alice. Having any user configured makes the server demand
// signed ingestion.
IngestServer::Options AliceServer()
{
    IngestServer::Options o;
    o.users = {{"alice", "secret"}};
    return o;
}

}  // namespace

TEST(IngestServer, LoginThenSignedIngestIsStored)
{
    IngestServer server(AliceServer());
    Answer login = Post(server.BaseUrl() + "/api/v1/sessions", kLogin);
    ASSERT_EQ(CURLE_OK, login.rc);
    ASSERT_EQ(200, login.status);
    // Member order and types as the importer checks them.
    const std::string sid = login.body.substr(login.body.find("\"sessionId\":\"") + 13);
    // The sessionId value starts 13 characters after the match, the length of "sessionId":", and
    // ends at the next quote.
    const std::string sessionId = sid.substr(0, sid.find('"'));
    // The same cut for apiKey, whose prefix "apiKey":" is 10 characters long.
    const std::string k = login.body.substr(login.body.find("\"apiKey\":\"") + 10);
    const std::string apiKey = k.substr(0, k.find('"'));
    // The reply must begin with the userId member.
    EXPECT_EQ(0u, login.body.find("{\"userId\":\""));
    // The reply must end with a ttl of 3600.
    EXPECT_NE(std::string::npos, login.body.find(",\"ttl\":3600}"));

    // The current time in seconds keeps the timestamp within the server's default allowed skew.
    const std::string ts = std::to_string(time(nullptr));
    // The signed message is the method, path, timestamp and uncompressed JSON body, concatenated
    // in that order, not the gzipped bytes that go on the wire.
    Answer ok = Post(server.BaseUrl() + kIngestPath, kExampleBody,
                     {"X-tw-session-id: " + sessionId,
                      "X-tw-hmac: " + Sign(apiKey, std::string("POST") + kIngestPath + ts + kExampleBody),
                      "X-tw-timestamp: " + ts});
    EXPECT_EQ(200, ok.status);
    EXPECT_EQ(R"({"status":"ok","ingested":1})", ok.body);

    auto events = server.Events();
    ASSERT_EQ(1u, events.size());
    // The stored event is the batch without its 13-byte prefix and 2-byte suffix, that is size
    // minus 15 characters from offset 13.
    EXPECT_EQ(std::string(kExampleBody).substr(13, std::string(kExampleBody).size() - 15), events[0]);

    auto requests = server.Requests();
    // The login request is recorded as well, so there are two requests.
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("login", requests[0].kind);
    EXPECT_EQ(kLogin, requests[0].body);
    // Post gzips every body, including the login body.
    EXPECT_TRUE(requests[0].gzip);
    EXPECT_TRUE(requests[0].problems.empty());
    EXPECT_EQ("ok", requests[1].auth);
    EXPECT_EQ(std::vector<long long>{7}, requests[1].ids);
    // bodyLen is compared with the uncompressed body size in the body-limit test, so this is the
    // example body's length before gzip.
    EXPECT_EQ(253, requests[1].bodyLen);
    EXPECT_NE(std::string::npos, server.Stdout().find("batch 1 "));
}

TEST(IngestServer, WorkedSigningExampleIsAcceptedAndAlteredOnesRefused)
{
    IngestServer::Options o = AliceServer();
    o.extraArgs = {"--max-skew", "0"};  // the example's timestamp lies in the past
    // The scripted login answer fixes the session id and API key, so that the precomputed
    // signature below can match.
    o.script = R"({"actions":[{"match":"login","json":{"userId":"u1","sessionId":"S-123",)"
               R"("apiKey":"0123456789abcdef","ttl":3600}}]})";
    IngestServer server(o);
    ASSERT_EQ(200, Post(server.BaseUrl() + "/api/v1/sessions", kLogin).status);

    struct Case
    {
        const char* session;
        const char* hmac;
        const char* body;
        long status;
    };
    // Each refused case changes exactly one input of the accepted first case: the signature, the
    // session or the body.
    const Case cases[] = {
        {"S-123", "h4gggbEE0WznGS3T+N6ZxekXraE=", kExampleBody, 200},
        {"S-123", "h4gggbEE0WznGS3T+N6ZxekXraF=", kExampleBody, 401},  // altered signature
        {"S-124", "h4gggbEE0WznGS3T+N6ZxekXraE=", kExampleBody, 401},  // other session
        {"S-123", "h4gggbEE0WznGS3T+N6ZxekXraE=", R"({"messages":[]})", 401},  // other body
    };
    // All cases use the same fixed timestamp. Only the first matches its signature, so only one
    // event is stored.
    for (const auto& c : cases)
    {
        Answer a = Post(server.BaseUrl() + kIngestPath, c.body,
                        {std::string("X-tw-session-id: ") + c.session, std::string("X-tw-hmac: ") + c.hmac,
                         "X-tw-timestamp: 1714979300"});
        EXPECT_EQ(c.status, a.status) << c.session << " " << c.hmac;
    }
    // Unsigned requests are refused while users are configured.
    EXPECT_EQ(401, Post(server.BaseUrl() + kIngestPath, kExampleBody).status);
    // Only the first case and no unsigned request stored anything.
    EXPECT_EQ(1u, server.Events().size());
}

TEST(IngestServer, LoginChecksCredentialsAndRequestForm)
{
    IngestServer server(AliceServer());
    struct Case
    {
        std::string body;
        std::vector<std::string> headers;
        long status;
    };
    // The cases cover a wrong password (401), members out of order (400), a session header on a
    // login (400) and a body that is not JSON (400). A correct login still works after these
    // failures.
    const Case cases[] = {
        {R"({"username":"alice","password":"wrong","provider":"LocalOrActiveDirectory"})", {}, 401},
        {R"({"password":"secret","username":"alice","provider":"LocalOrActiveDirectory"})", {}, 400},
        {kLogin, {"X-tw-session-id: S"}, 400},
        {"not json", {}, 400},
        {kLogin, {}, 200},
    };
    for (const auto& c : cases)
    {
        Answer a = Post(server.BaseUrl() + "/api/v1/sessions", c.body, c.headers);
        EXPECT_EQ(c.status, a.status) << c.body;
        // Only credential failures carry this error body. The 400 answers are not checked here.
        if (c.status == 401)
        {
            EXPECT_EQ(R"({"errorMessage":"Invalid credentials"})", a.body);
        }
    }
}

TEST(IngestServer, ScriptedAnswersInOrder)
{
    IngestServer server;  // no users: unsigned ingestion accepted
    // Actions are used in order, one per matching request. The "repeat" of 2 serves the last
    // action twice, and "close" drops the connection without any answer.
    server.SetScript(R"({"actions":[
        {"match":"ingest","status":503,"retry_after":7},
        {"match":"ingest","status":200,"body":""},
        {"match":"ingest","status":200,"body":"not json","deprecated":true,"warning":"old call"},
        {"match":"ingest","action":"close"},
        {"match":"ingest","status":400,"json":{"errorMessage":"bad"},"repeat":2}
    ]})");
    struct Case
    {
        CURLcode rc;
        long status;
        const char* body;
    };
    // The seventh request finds the script used up and gets the server's normal answer.
    const Case cases[] = {
        {CURLE_OK, 503, ""},
        {CURLE_OK, 200, ""},
        {CURLE_OK, 200, "not json"},
        {CURLE_GOT_NOTHING, 0, ""},
        {CURLE_OK, 400, R"({"errorMessage":"bad"})"},
        {CURLE_OK, 400, R"({"errorMessage":"bad"})"},
        {CURLE_OK, 200, R"({"status":"ok","ingested":1})"},  // script used up: normal answer
    };
    int i = 0;
    for (const auto& c : cases)
    {
        Answer a = Post(server.BaseUrl() + kIngestPath, kExampleBody);
        EXPECT_EQ(c.rc, a.rc) << i;
        EXPECT_EQ(c.status, a.status) << i;
        EXPECT_EQ(c.body, a.body) << i;
        // Request 0 is the 503 action, whose retry_after value comes back as a Retry-After header.
        if (i == 0)
        {
            EXPECT_EQ("7", a.headers["retry-after"]);
        }
        // Request 2 is the deprecated action, which adds a status header and a Warning header.
        if (i == 2)
        {
            EXPECT_EQ("DEPRECATED", a.headers["orvane-tw-api-status"]);
            EXPECT_EQ("old call", a.headers["warning"]);
        }
        ++i;
    }
    // Only the seventh request reached normal processing. The scripted answers stored nothing.
    EXPECT_EQ(1u, server.Events().size());  // only the accepted batch is stored
    // Every request is recorded, including the one whose connection was closed.
    EXPECT_EQ(7u, server.Requests("ingest").size());
}

// A script the server cannot use ends its start with one line naming the
// file and exit code 2, never a traceback.
TEST(IngestServer, UnusableScriptOrUsersFileEndsTheStartWithOneLine)
{
    // One folder serves all cases. Each case uses its own file name, so no case disturbs another.
    testsupport::TempFolder folder("tw-script");
    struct Case
    {
        const char* name;
        const char* option;
        const char* file;
        const char* text;  // nullptr: the file is not made
        std::string error;
    };
    const Case cases[] = {
        {"missing", "--script", "missing.json", nullptr, "cannot read script %s: No such file or directory"},
        {"not JSON", "--script", "bad.json", "{\"actions\": [\n",
         "script %s is not valid JSON: Expecting value: line 2 column 1 (char 14)"},
        {"not valid UTF-8", "--script", "latin1.json", "{\"default\": \"\xE9\"}",
         "cannot read script %s: 'utf-8' codec can't decode byte 0xe9 in position 13: invalid continuation byte"},
        {"not a script", "--script", "list.json", "{\"actions\": 5}",
         "script %s cannot be used: \"actions\" must be a list of objects"},
        {"a folder", "--script", "folder.json", "", "cannot read script %s: Is a directory"},
        {"users missing", "--users", "nousers.json", nullptr, "cannot read users %s: No such file or directory"},
        {"users not JSON", "--users", "badusers.json", "{bob",
         "users %s is not valid JSON: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string file = (folder.Path() / c.file).string();
        // A null text leaves the path absent, an empty text makes a directory there, and any other
        // text is written as the file.
        if (c.text && *c.text)
            testsupport::WriteFile(file, c.text);
        else if (c.text)
            boost::filesystem::create_directories(file);
        std::string error = c.error;
        // The expected message names the full path that was passed, in place of %s.
        error.replace(error.find("%s"), 2, file);
        IngestServer::Options o;
        o.extraArgs = {c.option, file};
        try
        {
            // Constructing the server is expected to throw, because the server process exits while
            // starting.
            IngestServer server(o);
            ADD_FAILURE() << "the server started";
        }
        catch (const std::runtime_error& e)
        {
            // The whole message must match, ending in one newline, so any extra output such as a
            // traceback would fail the test.
            EXPECT_EQ(std::string(e.what()), "ingest server exited at start with code 2: ingest_server.py: error: " +
                                                 error + "\n");
        }
    }
}

TEST(IngestServer, BodyLimitHangAndGzipBoundary)
{
    IngestServer::Options o;
    // The limit sits exactly at the fourth size tried, so 100352 bytes are accepted and 100353
    // bytes are refused.
    o.maxBody = 100352;
    IngestServer server(o);
    // Bodies around the 32768-byte gzip chunk size arrive intact.
    for (size_t size : {32767u, 32768u, 32769u, 100352u, 100353u})
    {
        // The body is padded with x characters so that the total equals size. The 4 subtracted
        // bytes are the closing "}]} that is appended.
        std::string body = R"({"messages":[{"id":1,"text":")";
        body += std::string(size - body.size() - 4, 'x') + "\"}]}";
        ASSERT_EQ(size, body.size());
        Answer a = Post(server.BaseUrl() + kIngestPath, body);
        // Only the body one byte over the limit gets 413.
        EXPECT_EQ(size > 100352 ? 413 : 200, a.status) << size;
        // Even the refused body is recorded with its full uncompressed length.
        EXPECT_EQ(static_cast<long>(size), server.Requests().back().bodyLen);
    }
    // Four of the five sizes fit the limit, and each stored one event.
    EXPECT_EQ(4u, server.Events().size());

    server.AppendActions(R"([{"match":"ingest","action":"hang"}])");
    // The 300 ms client limit ends the hung request, so the test does not wait out the default
    // bound.
    Answer hung = Post(server.BaseUrl() + kIngestPath, kExampleBody, {}, "", 300);
    EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, hung.rc);
}

TEST(IngestServer, TlsWithCaSignedCertificate)
{
    TestCerts certs;
    IngestServer::Options o;
    o.tls = true;
    o.certFile = certs.LeafA().cert;
    o.keyFile = certs.LeafA().key;
    IngestServer server(o);
    // TLS changes the scheme to https, and the server listens on the IPv4 loopback address.
    EXPECT_EQ(0u, server.BaseUrl().find("https://127.0.0.1:"));
    Answer a = Post(server.BaseUrl() + kIngestPath, kExampleBody, {}, certs.CaA().cert);
    EXPECT_EQ(CURLE_OK, a.rc);
    EXPECT_EQ(200, a.status);
    // A client that trusts only CA B refuses the handshake.
    Answer refused = Post(server.BaseUrl() + kIngestPath, kExampleBody, {}, certs.CaB().cert);
    // The handshake fails on certificate verification, so no HTTP status is received.
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, refused.rc);
    // A new certificate for later connections.
    server.SetCertificate(certs.LeafB().cert, certs.LeafB().key);
    EXPECT_EQ(200, Post(server.BaseUrl() + kIngestPath, kExampleBody, {}, certs.CaB().cert).status);
    EXPECT_EQ(2u, server.Events().size());
    // Each Post opens its own handle and so its own connection. The refused handshake counts as
    // one of the three.
    EXPECT_EQ(3, server.ConnectionCount());
}

TEST(IngestServer, UsersFromAFileInEitherForm)
{
    struct Case
    {
        const char* form;
        const char* text;
    };
    // Both forms hold the same users. In the line form, comments and blank lines are skipped,
    // surrounding spaces are trimmed, and only the first colon splits name from password, so
    // carol's password is p:w2.
    const Case cases[] = {
        {"JSON object", R"({"bob": "pw1", "carol": "p:w2"})"},
        {"NAME:PASSWORD lines", "# users\nbob:pw1\n\n  carol:p:w2  \n"},
    };
    struct Login
    {
        const char* user;
        const char* password;
        long status;
    };
    // alice is not in the file, and "p" shows that the password is not cut at its second colon.
    const Login logins[] = {
        {"bob", "pw1", 200}, {"carol", "p:w2", 200}, {"bob", "pw2", 401}, {"alice", "secret", 401}, {"carol", "p", 401},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.form);
        // Each form gets a fresh folder and a fresh server.
        testsupport::TempFolder folder("tw-users");
        const std::string file = (folder.Path() / "users").string();
        testsupport::WriteFile(file, c.text);
        IngestServer::Options o;
        o.extraArgs = {"--users", file};
        IngestServer server(o);
        for (const Login& l : logins)
        {
            const std::string body = std::string(R"({"username":")") + l.user + R"(","password":")" + l.password +
                                     R"(","provider":"LocalOrActiveDirectory"})";
            Answer a = Post(server.BaseUrl() + "/api/v1/sessions", body);
            EXPECT_EQ(l.status, a.status) << l.user << " " << l.password;
        }
        // Users switch signatures on: an unsigned batch is refused.
        EXPECT_EQ(401, Post(server.BaseUrl() + kIngestPath, kExampleBody).status);
    }
}

TEST(IngestServer, ListensOnIpv6Loopback)
{
    {
        // Skipped where the machine has no ::1.
        int fd = socket(AF_INET6, SOCK_STREAM, 0);
        // Port 0 lets the system choose a free port, so the probe only tests whether ::1 can be
        // bound.
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_loopback;
        const bool usable = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // The socket is closed whether or not bind worked, before the test may be skipped.
        if (fd >= 0)
            close(fd);
        if (!usable)
            GTEST_SKIP() << "::1 is not available";
    }
    IngestServer::Options o;
    o.host = "::1";
    IngestServer server(o);
    // An IPv6 host is written in brackets in the URL.
    EXPECT_EQ(0u, server.BaseUrl().find("http://[::1]:"));
    Answer a = Post(server.BaseUrl() + kIngestPath, kExampleBody);
    EXPECT_EQ(CURLE_OK, a.rc);
    EXPECT_EQ(200, a.status);
    EXPECT_EQ(R"({"status":"ok","ingested":1})", a.body);
    ASSERT_EQ(1u, server.Requests("ingest").size());
    // The first log line records the peer as the IPv6 address followed by a colon and the port.
    EXPECT_NE(std::string::npos, server.LogLines()[0].find("\"peer\":\"::1:")) << server.LogLines()[0];
    EXPECT_EQ(1u, server.Events().size());
}

TEST(IngestServer, AnswersOneConnectionWhileAnotherHangs)
{
    // The hanging request has no time limit of its own: only the server's stop
    // ends it. A server that answered one connection at a time could not
    // answer the second request before that.
    IngestServer server;
    // This first request makes the count awaited below reach 2 once the hung request arrives.
    ASSERT_EQ(200, Post(server.BaseUrl() + kIngestPath, kExampleBody).status);
    server.AppendActions(R"([{"match":"ingest","action":"hang"}])");
    Answer hung;
    std::atomic<bool> hungEnded{false};
    std::thread first([&] {
        // A timeout of 0 lets this request wait until the server stops.
        hung = Post(server.BaseUrl() + kIngestPath, kExampleBody, {}, "", 0);
        hungEnded = true;
    });
    // Waits until the hung request has reached the server, so the second request cannot overtake
    // it.
    const bool hanging = server.WaitForRequests(2);
    Answer second = Post(server.BaseUrl() + kIngestPath, kExampleBody);
    // Read before Stop, so this shows the hung request was still open when the second one was
    // answered.
    const bool answeredWhileHanging = !hungEnded.load();
    // Ends the hanging request.
    server.Stop();
    // Joined only after Stop, because Stop is what ends the first thread's request.
    first.join();
    ASSERT_TRUE(hanging);
    EXPECT_EQ(200, second.status);
    EXPECT_TRUE(answeredWhileHanging);
    // The hung request ends without any response, so status stays 0 and rc reports a failure.
    EXPECT_EQ(0, hung.status);
    EXPECT_NE(CURLE_OK, hung.rc);
    std::vector<IngestServer::Request> reqs = server.Requests("ingest");
    ASSERT_EQ(3u, reqs.size());
    EXPECT_EQ("hang", reqs[1].action);
    EXPECT_EQ("ok", reqs[2].action);
    // The two concurrent requests were served on different connections.
    EXPECT_NE(reqs[1].conn, reqs[2].conn);
}

namespace
{
// n events of a batch numbered from `from`, with markers quoted inside strings.
std::string BatchEvents(int from, int n)
{
    // The id placeholder % is replaced per event. The quoted {"id":9} and the lone { inside
    // strings check that counting is not fooled by markers inside text.
    const std::string event = R"({"id":%,"text":"quote \"{\"id\":9}\" inside","fields":[{"name":"n","content":"{"}]})";
    std::string out;
    for (int i = from; i < from + n; ++i)
    {
        std::string e = event;
        e.replace(e.find('%'), 1, std::to_string(i));
        // Commas go only between events, giving a valid JSON array body.
        out += (i > from ? "," : "") + e;
    }
    return out;
}
}  // namespace

TEST(IngestServer, CountOnlyCountsBatchesWithoutStoringThem)
{
    IngestServer::Options o;
    o.extraArgs = {"--count-only"};
    IngestServer server(o);
    struct Case
    {
        const char* what;
        std::string body;
        long status;
        const char* answer;
    };
    // Events total 3 + 2 + 0 + 2 = 7 over five batches. The stats below count the refused batch as
    // a batch too.
    const Case cases[] = {
        {"three events", R"({"messages":[)" + BatchEvents(1, 3) + "]}", 200, R"({"status":"ok","ingested":3})"},
        {"with timestampValidation", R"({"timestampValidation":false,"messages":[)" + BatchEvents(4, 2) + "]}", 200,
         R"({"status":"ok","ingested":2})"},
        {"empty batch", R"({"messages":[]})", 200, R"({"status":"ok","ingested":0})"},
        {"other spacing is parsed", R"({"messages": [{"id":1}, {"id":2}]})", 200, R"({"status":"ok","ingested":2})"},
        {"not a batch", R"({"events":[]})", 400, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Answer a = Post(server.BaseUrl() + kIngestPath, c.body);
        EXPECT_EQ(c.status, a.status);
        // An empty expected answer means only the status is checked.
        if (*c.answer)
        {
            EXPECT_EQ(c.answer, a.body);
        }
    }
    EXPECT_TRUE(server.Events().empty());
    std::string stats;
    // Control returns the HTTP status and writes the reply body into stats.
    ASSERT_EQ(200, server.Control("stats", "{}", &stats));
    EXPECT_NE(std::string::npos, stats.find(R"("batches":5)")) << stats;
    EXPECT_NE(std::string::npos, stats.find(R"("events":7)")) << stats;
    EXPECT_NE(std::string::npos, stats.find(R"("events_accepted":7)")) << stats;
}

// --count-later answers every batch at once without a count, keeps the
// bodies and counts them when the stats are asked for; the request threads'
// time is counted either way.
TEST(IngestServer, CountLaterAnswersAtOnceAndCountsWhenAsked)
{
    IngestServer::Options o;
    o.extraArgs = {"--count-later"};
    IngestServer server(o);
    const std::string bodies[] = {
        R"({"messages":[)" + BatchEvents(1, 3) + "]}",
        R"({"timestampValidation":false,"messages":[)" + BatchEvents(4, 2) + "]}",
        R"({"messages":[]})",
    };
    for (const std::string& body : bodies)
    {
        Answer a = Post(server.BaseUrl() + kIngestPath, body);
        EXPECT_EQ(200, a.status);
        // Answers under --count-later carry no ingested count.
        EXPECT_EQ(R"({"status":"ok"})", a.body);
    }
    EXPECT_TRUE(server.Events().empty());
    // Asking twice must report the same totals: 3 batches and 3 + 2 + 0 = 5 events.
    for (int ask = 0; ask < 2; ++ask)
    {
        // Counted once, however often the stats are asked for.
        std::string stats;
        ASSERT_EQ(200, server.Control("stats", "{}", &stats));
        EXPECT_NE(std::string::npos, stats.find(R"("batches":3)")) << stats;
        EXPECT_NE(std::string::npos, stats.find(R"("events":5)")) << stats;
        EXPECT_NE(std::string::npos, stats.find(R"("busy_s":)")) << stats;
    }
}

TEST(IngestServer, StorageCanBeSwitchedOffAtRunTime)
{
    IngestServer server;
    EXPECT_EQ(200, Post(server.BaseUrl() + kIngestPath, kExampleBody).status);
    // With storage off, the batch is still answered with 200 but not stored.
    ASSERT_EQ(200, server.Control("config", R"({"store":false})"));
    EXPECT_EQ(200, Post(server.BaseUrl() + kIngestPath, kExampleBody).status);
    ASSERT_EQ(200, server.Control("config", R"({"store":true})"));
    EXPECT_EQ(200, Post(server.BaseUrl() + kIngestPath, kExampleBody).status);
    // The first and third batches were stored, and the middle one was not.
    EXPECT_EQ(2u, server.Events().size());
}
} // namespace IngestServerTestFile
