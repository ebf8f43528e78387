// The HTTP request engine and the server API client against the local
// ingestion server: signing, gzip bodies, the login variants, every
// ingestion answer, failure counting and transport failures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <boost/thread/thread.hpp>
#include <memory>
#include <string>
#include <vector>

#include <zlib.h>

#include "common/cfapi/CurlConnection.h"
#include "common/cfapi/CurlData.h"
#include "common/transport/TransportException.h"
#include "tests/cfapi/TransportTestSupport.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/IngestServer.h"

namespace CurlConnectionTestFile
{

using namespace transport_test;

namespace
{
// Tests the HTTP request engine and the server API client against a local ingestion server that
// records each request and answers by a JSON script set before the call. Signing, gzip
// compression, header parsing and the idle pause are checked directly. The other tests go through
// Client, which builds a CurlConnection, connects and posts batches. Most tests are tables: each
// row sets a server script, runs Connect or Ingest, then compares the state, code, error text, the
// acknowledgment record and a captured log line. Tests that change the static time source or time
// limits reset them, so later tests see the normal values.
const char kWorkedBody[] =
    "{\"messages\":[{\"id\":7,\"fields\":[{\"name\":\"filepath\",\"content\":\"logs/app.log\"},{\"name\":\"hostname\","
    "\"content\":\"host1\"},{\"name\":\"n\",\"startPosition\":11,\"length\":1},{\"name\":\"user\",\"startPosition\":"
    "5,\"length\":3}],\"text\":\"user=bob n=5\",\"timestamp\":1714979289123}]}";
// The same message as kWorkedBody with a timestampValidation flag in front. Under the same key,
// path and time the two give different signatures, which shows the signature covers the whole body
// byte for byte.
const char kWorkedBodyHonor[] =
    "{\"timestampValidation\":false,\"messages\":[{\"id\":7,\"fields\":[{\"name\":\"filepath\",\"content\":\"logs/"
    "app.log\"},{\"name\":\"hostname\",\"content\":\"host1\"},{\"name\":\"n\",\"startPosition\":11,\"length\":1},{"
    "\"name\":\"user\",\"startPosition\":5,\"length\":3}],\"text\":\"user=bob n=5\",\"timestamp\":1714979289123}]}";
// The path ends in the agent id that Client's callback returns, and it is also the path that goes
// into the signature.
const char kIngestPath[] = "/api/v1/messages/ingest/SupportBundleImporter";
// A two-event batch whose last id is 2. This is why Client::Ingest defaults to lastId 2 and count
// 2.
const char kBatch[] = "{\"messages\":[{\"id\":1,\"text\":\"a\"},{\"id\":2,\"text\":\"b\"}]}";

// Inflates a gzip body back to its bytes. singleStream comes out true only if inflate reached the
// end of a stream with no input left, so a second member or trailing bytes after the first make it
// false, as does corrupt or truncated data.
std::string Gunzip(const std::string& data, bool* singleStream)
{
    z_stream zs;
    memset(&zs, 0, sizeof(zs));
    // A windowBits of 31 is 15 plus 16, which makes zlib expect a gzip header and trailer rather
    // than a raw zlib stream.
    inflateInit2(&zs, 31);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buffer[16384];
    int rc = Z_OK;
    // Inflate keeps returning Z_OK while there is more to do. The loop ends on Z_STREAM_END, on
    // Z_BUF_ERROR when no progress is possible (as with empty input), or on a data error.
    while (rc == Z_OK)
    {
        zs.next_out = reinterpret_cast<Bytef*>(buffer);
        zs.avail_out = sizeof(buffer);
        rc = inflate(&zs, Z_NO_FLUSH);
        // Appends only the bytes produced this round: a full 16384-byte buffer leaves avail_out at
        // 0 and adds 16384.
        out.append(buffer, sizeof(buffer) - zs.avail_out);
    }
    *singleStream = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return out;
}

// Makes n test bytes. When random is false it repeats the seven letters 'a' to 'g' (i = 9 gives
// 'a' + 2 = 'c'), which compresses well. When random is true it takes the top byte of a linear
// congruential sequence, which barely compresses. The fixed seed gives the same bytes on every
// run.
std::string Bytes(size_t n, bool random)
{
    std::string s(n, 'a');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i)
    {
        // The step wraps modulo 2^32 because x is unsigned 32-bit.
        x = x * 1103515245u + 12345u;
        s[i] = random ? static_cast<char>(x >> 24) : static_cast<char>('a' + i % 7);
    }
    return s;
}

// One API client against the test server, recording its callbacks.
struct Client
{
    // One acknowledged batch: the caller's last id and count, plus the ingested count the
    // connection reported.
    struct Sent
    {
        long lastId, sent, ingested;
    };

    explicit Client(const IngestServer& server, bool authenticate = false)
    {
        options.hostname = "127.0.0.1";
        options.port = server.Port();
        options.ssl = false;
        options.authenticate = authenticate;
        options.username = "alice";
        options.password = "secret";
    }

    // Builds a new connection from the options as they are now, destroying any earlier one. An
    // option changed after construction, like the port in the transport test, must be set before
    // this call. State changes are appended to states.
    CurlConnection& Make()
    {
        conn.reset(new CurlConnection(
            options, []() { return std::wstring(L"SupportBundleImporter"); },
            [this](CurlConnection::State s) { states.push_back(s); }, std::string(),
            AcceptCertificateFunctionType()));
        return *conn;
    }

    // The fields of an IngestResult flattened for comparison. ok means the verdict was Sent and
    // drop means Drop; when both are false the batch was neither delivered nor given up.
    struct Answer
    {
        bool ok = false;
        long retryDelayMs = -1;
        long status = -1;
        std::string errorText;
        bool drop = false;
    };

    // The batch's events are acknowledged (sent) when it went or was dropped.
    Answer Ingest(const std::string& body = kBatch, long lastId = 2, long count = 2)
    {
        // The event count comes first and the body second.
        const IngestResult result = conn->Ingest(count, body);
        Answer r;
        r.ok = result.verdict == IngestResult::Sent;
        r.drop = result.verdict == IngestResult::Drop;
        r.status = result.status;
        r.retryDelayMs = static_cast<long>(result.retryAfterMs);
        r.errorText = result.excerpt;
        // A dropped batch is acknowledged as well, with the connection's ingested count. The drop
        // tests expect that count to be 0.
        if (r.ok || r.drop)
            sent.push_back({lastId, count, result.ingested});
        return r;
    }

    ConnectionOptions options;
    std::vector<CurlConnection::State> states;
    std::vector<Sent> sent;
    std::unique_ptr<CurlConnection> conn; // last: goes first, its callbacks use the members above
};

// Server options with the one user whose name and password Client sends, so a normal login
// succeeds.
IngestServer::Options ServerWithUser()
{
    IngestServer::Options o;
    o.users = {{"alice", "secret"}};
    return o;
}
} // namespace

// The key, method, path and the timestamp string are fixed, so each body has exactly one expected
// signature. The same first case is checked again on the wire in
// WorkedExampleSignatureGoesOnTheWire.
TEST(cfapi_CurlData, SignatureReproducesTheWorkedExamples)
{
    struct Case
    {
        const char* body;
        const char* key;
        const char* expected;
    };
    const Case cases[] = {
        {kWorkedBody, "0123456789abcdef", "h4gggbEE0WznGS3T+N6ZxekXraE="},
        {kWorkedBodyHonor, "0123456789abcdef", "c2C/p8j0nXYM2WQguoPpBMEYMRs="},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CurlData::Sign(c.key, "POST", kIngestPath, "1714979300", c.body), c.expected);

    // An empty key is legal and still gives 28 Base64 characters.
    std::string empty = CurlData::Sign("", "POST", kIngestPath, "1714979300", kWorkedBody);
    // The length of the signature does not depend on the key: it is still 28 characters.
    EXPECT_EQ(empty.size(), 28u);
    EXPECT_EQ(empty.back(), '=');
    EXPECT_NE(empty, "h4gggbEE0WznGS3T+N6ZxekXraE=");
}

// The sizes sit at 0, 1 and either side of 32 KiB and 64 KiB, plus one above 1 MiB. Each size is
// tried with both compressible and random bytes, so every size is checked in both the compressing
// and the near-incompressible case.
TEST(cfapi_CurlData, GzipBodiesRestoreByteForByteAroundTheChunkSize)
{
    const size_t sizes[] = {0, 1, 1000, 32767, 32768, 32769, 65535, 65536, 65537, 200000, (1u << 20) + 7};
    for (bool random : {false, true})
        for (size_t n : sizes)
        {
            std::string body = Bytes(n, random);
            bool single = false;
            std::string restored = Gunzip(GzipBody(body), &single);
            // Fails if GzipBody wrote more than one gzip member or left bytes after the end of the
            // stream.
            EXPECT_TRUE(single) << n;
            EXPECT_EQ(restored.size(), n);
            EXPECT_TRUE(restored == body) << "size " << n << " random " << random;
        }
}

// Header names are trimmed and matched without regard to case, and values are trimmed. A line with
// no colon, such as the status line or the blank end line, is not a header. A repeated name keeps
// its last value, an empty value is "" rather than absent, and only the first colon splits, so a
// URL value stays whole.
TEST(cfapi_CurlData, HeaderLinesAreTrimmedAndMatchedInAnyCase)
{
    struct Case
    {
        std::vector<const char*> lines;
        const char* ask;
        const char* expected; // nullptr: absent
    };
    const Case cases[] = {
        {{"  Retry-After :  7 \r\n"}, "RETRY-AFTER", "7"},
        {{"HTTP/1.1 503 Service Unavailable\r\n", "\r\n"}, "HTTP/1.1 503 Service Unavailable", nullptr},
        {{"Warning: one\r\n", "warning: two\r\n"}, "Warning", "two"},
        {{"X-Empty:\r\n"}, "x-empty", ""},
        {{"Location: http://a:1/b\r\n"}, "location", "http://a:1/b"},
    };
    for (const Case& c : cases)
    {
        CurlResponse response;
        for (const char* line : c.lines)
            EXPECT_EQ(response.WriteHeader(line, strlen(line)), strlen(line));
        const char* value = response.GetHeader(c.ask);
        if (!c.expected)
            EXPECT_EQ(value, nullptr) << c.ask;
        else
            EXPECT_STREQ(value, c.expected) << c.ask;
    }
    CurlResponse none;
    // A response that has no headers, asked for a null name, answers null.
    EXPECT_EQ(none.GetHeader(nullptr), nullptr);
}

// Traced from the table: the first two waits do not pause, the third pauses 4 ms, and each later
// wait doubles the pause up to 256 ms at the ninth. From the tenth wait on the pause is a flat
// 1000 ms, not 512.
TEST(cfapi_CurlData, IdleWaitsPauseOnADoublingSchedule)
{
    struct Case
    {
        int idleWaits;
        int ms;
    };
    const Case cases[] = {{1, 0}, {2, 0}, {3, 4}, {4, 8}, {8, 128}, {9, 256}, {10, 1000}, {11, 1000}, {50, 1000}};
    for (const Case& c : cases)
        EXPECT_EQ(CurlData::IdleSleepMs(c.idleWaits), c.ms) << c.idleWaits;
}

// An unsupported method throws a transport-type CurlException with code 0. The object stays usable
// afterwards: a POST Init on it still succeeds and sets up handles.
TEST(cfapi_CurlData, HeaderRequestsAreNotSupported)
{
    CurlData data;
    try
    {
        data.Init(CurlData::HEADER);
        ADD_FAILURE() << "no exception";
    }
    catch (const CurlException& e)
    {
        EXPECT_STREQ(e.what(), "HTTP method not supported");
        EXPECT_EQ(e.GetCode(), 0);
        EXPECT_TRUE(e.IsTransportError());
    }
    // The engine still serves the methods it knows.
    EXPECT_NO_THROW(data.Init(CurlData::POST));
    EXPECT_TRUE(data.HasHandles());
}

// A host with a colon is wrapped in brackets, keeping a zone suffix. An already bracketed host is
// not wrapped twice. Names and IPv4 addresses pass unchanged. The scheme follows ssl, and the port
// is always written, even 443 with https.
TEST(cfapi_CurlConnection, BaseUrlBracketsIpv6AndUsesTheScheme)
{
    struct Case
    {
        const char* host;
        bool ssl;
        int port;
        const char* expected;
    };
    const Case cases[] = {
        {"fe80::1", true, 9543, "https://[fe80::1]:9543"},
        {"fe80::1%eth0", true, 9543, "https://[fe80::1%eth0]:9543"},
        {"[::1]", false, 9000, "http://[::1]:9000"},
        {"127.0.0.1", false, 9000, "http://127.0.0.1:9000"},
        {"server.example", true, 443, "https://server.example:443"},
    };
    for (const Case& c : cases)
    {
        ConnectionOptions o;
        o.hostname = c.host;
        o.ssl = c.ssl;
        o.port = c.port;
        // Empty callbacks are accepted here because construction alone sends nothing, and the
        // state stays Disconnected.
        CurlConnection conn(o, CurlConnection::GetAgentIdFunctionType(), CurlConnection::StateChangedFunctionType(),
                            std::string(), AcceptCertificateFunctionType());
        EXPECT_EQ(conn.GetBaseUrl(), c.expected);
        EXPECT_EQ(conn.GetState(), CurlConnection::Disconnected);
        // The user agent is held as a whole header line with its name, and it ends in " Beta".
        EXPECT_EQ(conn.GetUserAgent().rfind("User-Agent: tw-agent-", 0), 0u);
        EXPECT_EQ(conn.GetUserAgent().substr(conn.GetUserAgent().size() - 5), " Beta");
    }
}

TEST(cfapi_CurlConnection, ConnectOnlyOpensAConnectionWithoutARequest)
{
    LogCapture log;
    IngestServer server;
    Client client(server);
    std::string error;
    long code = -1;
    client.Make().Connect(error, code);
    EXPECT_EQ(client.conn->GetState(), CurlConnection::ReadyToSend);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(error.empty());
    // The server counts connections on its own, so the test polls until the count is seen rather
    // than reading it once.
    EXPECT_TRUE(WaitUntil([&] { return server.ConnectionCount() >= 1; }));
    EXPECT_TRUE(server.Requests().empty());

    // The batch then goes through on the same client.
    Client::Answer r = client.Ingest();
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(server.Requests("ingest").size(), 1u);
    const IngestServer::Request req = server.Requests("ingest")[0];
    EXPECT_EQ(req.path, kIngestPath);
    EXPECT_TRUE(req.gzip);
    EXPECT_EQ(req.body, kBatch);
    // Without a login there is no session, so the request carries no session header.
    EXPECT_FALSE(req.HasHeader("X-tw-session-id"));
    // The fixed headers, in their order.
    const char* order[] = {"\"Connection\"", "\"Accept\"", "\"User-Agent\"", "\"Content-Type\"",
                           "\"Content-Encoding\""};
    // Each name must be found after the one before it in the recorded request. Starting from 0
    // also requires the first name to sit past the very start of the line.
    size_t last = 0;
    for (const char* name : order)
    {
        size_t at = req.line.find(name);
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
    EXPECT_EQ(req.Header("Accept"), "application/json");
    EXPECT_EQ(req.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(req.Header("Content-Encoding"), "gzip");
    // No Expect header is sent, so the body follows the headers without waiting for an interim
    // answer.
    EXPECT_FALSE(req.HasHeader("Expect"));
}

TEST(cfapi_CurlConnection, LoginVariantsGiveTheirStateAndTexts)
{
    struct Case
    {
        const char* name;
        // Each action is a JSON object. Skipping its leading '{' lets it follow {"match":"login",
        // inside one rule: {"action":"close"} becomes [{"match":"login","action":"close"}].
        const char* action; // script action for the login; "" = normal processing
        CurlConnection::State state;
        long code;
        const char* errorText;
        const char* logText;
    };
    // The table shows what a login must return. A missing apiKey is accepted. ttl must be a 64-bit
    // integer, and userId and sessionId must be strings. A non-2xx code gives the body, or its
    // errorMessage, as the error text and logs the code with the whole body. A closed connection
    // leaves the state ReadyToSend and the code as the caller set it.
    const Case cases[] = {
        {"complete", "", CurlConnection::ReadyToSend, 200, "", "Connect received response: 200 OK"},
        {"no apiKey", R"({"action":"reply","json":{"userId":"u","sessionId":"S","ttl":3600}})",
         CurlConnection::ReadyToSend, 200, "", "Connect received response: 200 OK"},
        {"ttl 3.5", R"({"action":"reply","json":{"userId":"u","sessionId":"S","ttl":3.5}})",
         CurlConnection::Disconnected, 200, "",
         "Connect error: Authentication response does not contain \"ttl\" as 64 bit int."},
        {"ttl text", R"({"action":"reply","json":{"userId":"u","sessionId":"S","ttl":"3600"}})",
         CurlConnection::Disconnected, 200, "",
         "Connect error: Authentication response does not contain \"ttl\" as 64 bit int."},
        {"ttl missing", R"({"action":"reply","json":{"userId":"u","sessionId":"S"}})", CurlConnection::Disconnected,
         200, "", "Connect error: Authentication response does not contain \"ttl\"."},
        {"userId missing", R"({"action":"reply","json":{"sessionId":"S","ttl":1}})", CurlConnection::Disconnected,
         200, "", "Connect error: Authentication response does not contain \"userId\"."},
        {"userId number", R"({"action":"reply","json":{"userId":5,"sessionId":"S","ttl":1}})",
         CurlConnection::Disconnected, 200, "",
         "Connect error: Authentication response does not contain \"userId\" as string."},
        {"sessionId missing", R"({"action":"reply","json":{"userId":"u","ttl":1}})", CurlConnection::Disconnected,
         200, "", "Connect error: Authentication response does not contain \"sessionId\"."},
        {"sessionId number", R"({"action":"reply","json":{"userId":"u","sessionId":7,"ttl":1}})",
         CurlConnection::Disconnected, 200, "",
         "Connect error: Authentication response does not contain \"sessionId\" as string."},
        {"apiKey number", R"({"action":"reply","json":{"userId":"u","sessionId":"S","apiKey":1,"ttl":1}})",
         CurlConnection::Disconnected, 200, "",
         "Connect error: Authentication response does not contain \"apiKey\" as string."},
        {"not JSON", R"({"action":"reply","body":"<html>"})", CurlConnection::Disconnected, 200, "",
         "Connect error: Error when parsing server response: Invalid value."},
        {"empty", R"({"action":"reply","body":""})", CurlConnection::Disconnected, 200, "",
         "Connect error: Error when parsing server response: The document is empty."},
        {"array", R"({"action":"reply","json":[1,2]})", CurlConnection::Disconnected, 200, "",
         "Connect error: Error when parsing server response: "},
        {"401 json", R"({"action":"reply","status":401,"json":{"errorMessage":"Invalid credentials"}})",
         CurlConnection::Disconnected, 401, "Invalid credentials",
         "Unexpected connect response code: 401 {\"errorMessage\":\"Invalid credentials\"}"},
        {"401 text", R"({"action":"reply","status":401,"body":"go away"})", CurlConnection::Disconnected, 401,
         "go away", "Unexpected connect response code: 401 go away"},
        {"404", R"({"action":"reply","status":404,"body":"no such api"})", CurlConnection::Disconnected, 404,
         "no such api", "Unexpected connect response code: 404 no such api"},
        {"403", R"({"action":"reply","status":403,"body":"forbidden"})", CurlConnection::Disconnected, 403,
         "forbidden", "Unexpected connect response code: 403 forbidden"},
        {"500", R"({"action":"reply","status":500,"body":""})", CurlConnection::Disconnected, 500, "",
         "Unexpected connect response code: 500 "},
        {"empty reply", R"({"action":"close"})", CurlConnection::ReadyToSend, -1, "",
         "Received empty response while trying to authenticate '127.0.0.1': Server returned nothing (no headers, "
         "no data)"},
    };
    IngestServer server(ServerWithUser());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        if (*c.action)
            server.SetScript(std::string("[") + R"({"match":"login",)" + (c.action + 1) + "]");
        else
            server.ResetScript();
        // Counted before this case, so back() below is the login this case sent on the shared
        // server.
        size_t before = server.Requests("login").size();
        Client client(server, true);
        std::string error;
        long code = -1;
        client.Make().Connect(error, code);
        EXPECT_EQ(client.conn->GetState(), c.state);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(error, c.errorText);
        EXPECT_TRUE(log.Has(c.logText)) << log.All();

        // Waits until the server has recorded the new request before it is read.
        ASSERT_TRUE(server.WaitForRequests(before + 1));
        const IngestServer::Request req = server.Requests("login").back();
        EXPECT_EQ(req.path, "/api/v1/sessions");
        // The login body is JSON, sent gzip-compressed like ingestions, and it carries no signing
        // headers.
        EXPECT_EQ(req.body, R"({"username":"alice","password":"secret","provider":"LocalOrActiveDirectory"})");
        EXPECT_TRUE(req.gzip);
        EXPECT_FALSE(req.HasHeader("X-tw-session-id"));
        EXPECT_FALSE(req.HasHeader("X-tw-hmac"));
        EXPECT_FALSE(req.HasHeader("X-tw-timestamp"));
        // Nothing secret reaches the log.
        EXPECT_FALSE(log.Has("secret")) << log.All();
    }
}

TEST(cfapi_CurlConnection, ALoginWithoutApiKeyKeepsTheEarlierKey)
{
    IngestServer server(ServerWithUser());
    // The second login reply has no apiKey. Each ingestion then carries its own login's session id
    // but is signed with the first key, which the connection keeps.
    server.SetScript(
        R"([{"match":"login","action":"reply","json":{"userId":"u1","sessionId":"S-1","apiKey":"K-first","ttl":3600}},
            {"match":"login","action":"reply","json":{"userId":"u1","sessionId":"S-2","ttl":3600}}])");
    Client client(server, true);
    std::string error;
    long code = 0;
    client.Make().Connect(error, code);
    ASSERT_EQ(client.conn->GetState(), CurlConnection::ReadyToSend);
    EXPECT_TRUE(client.Ingest().ok);
    // A second login on the same connection object.
    client.conn->Connect(error, code);
    ASSERT_EQ(client.conn->GetState(), CurlConnection::ReadyToSend);
    EXPECT_TRUE(client.Ingest().ok);

    std::vector<IngestServer::Request> ingests = server.Requests("ingest");
    ASSERT_EQ(ingests.size(), 2u);
    const char* sessions[] = {"S-1", "S-2"};
    for (size_t i = 0; i < 2; ++i)
    {
        const IngestServer::Request& r = ingests[i];
        EXPECT_EQ(r.Header("X-tw-session-id"), sessions[i]);
        EXPECT_EQ(r.auth, "ok");
        // Each request's own timestamp header is fed back into Sign, so the check holds whatever
        // second the request was made in.
        EXPECT_EQ(r.Header("X-tw-hmac"),
                  CurlData::Sign("K-first", "POST", kIngestPath, r.Header("X-tw-timestamp"), kBatch));
    }
}

TEST(cfapi_CurlConnection, SignedIngestionIsCheckedByTheServer)
{
    LogCapture log;
    IngestServer server(ServerWithUser());
    Client client(server, true);
    std::string error;
    long code = 0;
    client.Make().Connect(error, code);
    ASSERT_EQ(client.conn->GetState(), CurlConnection::ReadyToSend);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(client.Ingest().ok);
    std::vector<IngestServer::Request> ingests = server.Requests("ingest");
    ASSERT_EQ(ingests.size(), 3u);
    for (const IngestServer::Request& r : ingests)
    {
        EXPECT_EQ(r.auth, "ok");
        // Every signature on the wire has the same 28-character form as the worked examples.
        EXPECT_EQ(r.Header("X-tw-hmac").size(), 28u);
        // The signature headers come after the fixed ones, in this order.
        size_t encoding = r.line.find("\"Content-Encoding\"");
        size_t session = r.line.find("\"X-tw-session-id\"");
        size_t hmac = r.line.find("\"X-tw-hmac\"");
        size_t stamp = r.line.find("\"X-tw-timestamp\"");
        EXPECT_LT(encoding, session);
        EXPECT_LT(session, hmac);
        EXPECT_LT(hmac, stamp);
    }
    // The session id and the key never reach the log.
    std::string sessionId = ingests[0].Header("X-tw-session-id");
    // Guards the log check below: an empty id would be found in any log and make that check
    // meaningless.
    ASSERT_FALSE(sessionId.empty());
    EXPECT_FALSE(log.Has(sessionId));
}

TEST(cfapi_CurlConnection, WorkedExampleSignatureGoesOnTheWire)
{
    IngestServer::Options o = ServerWithUser();
    o.extraArgs = {"--max-skew", "0"};
    IngestServer server(o);
    server.SetScript(
        R"([{"match":"login","action":"reply","json":{"userId":"u1","sessionId":"S-123","apiKey":"0123456789abcdef","ttl":3600}}])");
    // With the clock fixed at the worked example's second, the signature must match the first
    // signature case exactly.
    CurlData::SetTimeSourceForTest([] { return static_cast<time_t>(1714979300); });
    Client client(server, true);
    std::string error;
    long code = 0;
    client.Make().Connect(error, code);
    ASSERT_EQ(client.conn->GetState(), CurlConnection::ReadyToSend);
    // The last id is 7 and the count 1, matching the single message with id 7 in the body.
    EXPECT_TRUE(client.Ingest(kWorkedBody, 7, 1).ok);
    // Reset straight after the ingestion, so the fixed clock does not outlive the request even
    // when an assertion below fails.
    CurlData::SetTimeSourceForTest(nullptr);
    ASSERT_EQ(server.Requests("ingest").size(), 1u);
    const IngestServer::Request r = server.Requests("ingest")[0];
    EXPECT_EQ(r.Header("X-tw-session-id"), "S-123");
    EXPECT_EQ(r.Header("X-tw-hmac"), "h4gggbEE0WznGS3T+N6ZxekXraE=");
    EXPECT_EQ(r.Header("X-tw-timestamp"), "1714979300");
    EXPECT_EQ(r.auth, "ok");
}

TEST(cfapi_CurlConnection, EveryIngestionAnswerHasItsEffect)
{
    struct Case
    {
        const char* name;
        const char* action;
        bool ok;
        bool drop;
        long status;
        long retryDelayMs;
        const char* errorText;
        CurlConnection::State state;
        // Traced from the table: a reported count of -3 becomes 0, and both 7 and 5000000000
        // become 2, the number sent. A missing count also counts as all 2, so the callback value
        // stays within 0 to the count sent.
        long ingested; // -1: no events-sent call
        const char* logText;
    };
    const CurlConnection::State Ready = CurlConnection::ReadyToSend, Gone = CurlConnection::Disconnected;
    // Only a 200 whose JSON has status ok is Sent, and only 400 is a drop. A 503 waits Retry-After
    // seconds, so "7" gives 7000 ms, while a missing, zero or non-numeric value gives 30000 ms.
    // Other codes, including 201 and 302, disconnect with the body as the error text. A closed
    // connection gives status 0 and stays connected.
    const Case cases[] = {
        {"ok", R"({"action":"ok"})", true, false, 200, 0, "", Ready, 2, "Ingest received response: 200 OK"},
        {"ok partial", R"({"action":"ok","ingested":1})", true, false, 200, 0, "", Ready, 1, "Ingested: 1"},
        {"ok without count", R"({"action":"reply","json":{"status":"ok"}})", true, false, 200, 0, "", Ready, 2,
         "Ingest received response: 200 OK"},
        {"ok huge count", R"({"action":"reply","json":{"status":"ok","ingested":5000000000}})", true, false, 200, 0,
         "", Ready, 2, "Ingest received response: 200 OK"},
        {"ok negative count", R"({"action":"reply","json":{"status":"ok","ingested":-3}})", true, false, 200, 0, "",
         Ready, 0, "Ingested: -3"},
        {"ok count above sent", R"({"action":"reply","json":{"status":"ok","ingested":7}})", true, false, 200, 0, "",
         Ready, 2, "Ingested: 7"},
        {"status fail", R"({"action":"reply","json":{"status":"fail","message":"m"}})", false, false, 200, 0, "",
         Ready, -1, "Ingest error status: fail Message:m"},
        {"status missing", R"({"action":"reply","json":{"ingested":2}})", false, false, 200, 0, "", Ready, -1,
         "Ingest error status:  Message:"},
        {"not JSON", R"({"action":"reply","body":"not json"})", false, false, 200, 0, "", Ready, -1,
         "Ingest request to 127.0.0.1 received unexpected response: not json"},
        {"JSON array", R"({"action":"reply","json":["ok"]})", false, false, 200, 0, "", Ready, -1,
         "Ingest request to 127.0.0.1 received unexpected response: [\"ok\"]"},
        {"empty", R"({"action":"reply","body":""})", false, false, 200, 0, "", Ready, -1,
         "Ingest empty response received from 127.0.0.1. "},
        {"400", R"({"action":"reply","status":400,"body":"bad"})", false, true, 400, 0, "", Ready, 0,
         "Ingest response code: 400 BAD REQUEST from 127.0.0.1. bad. Dropping events."},
        {"413", R"({"action":"reply","status":413,"body":"too big"})", false, false, 413, 0, "too big", Ready, -1,
         "Ingest response code: 413 REQUEST ENTITY TOO LARGE from 127.0.0.1. "},
        {"503 7", R"({"action":"reply","status":503,"retry_after":"7"})", false, false, 503, 7000, "", Ready, -1,
         "Ingest response code: 503 SERVICE_UNAVAILABLE from 127.0.0.1"},
        {"503 none", R"({"action":"reply","status":503})", false, false, 503, 30000, "", Ready, -1,
         "Ingest response code: 503 SERVICE_UNAVAILABLE"},
        {"503 0", R"({"action":"reply","status":503,"retry_after":"0"})", false, false, 503, 30000, "", Ready, -1,
         "Ingest response code: 503 SERVICE_UNAVAILABLE"},
        {"503 abc", R"({"action":"reply","status":503,"retry_after":"abc"})", false, false, 503, 30000, "", Ready,
         -1, "Ingest response code: 503 SERVICE_UNAVAILABLE"},
        {"403", R"({"action":"reply","status":403,"body":"forbidden"})", false, false, 403, 0, "forbidden", Gone, -1,
         "Unexpected response code: 403 from 127.0.0.1. "},
        {"404", R"({"action":"reply","status":404,"body":"gone"})", false, false, 404, 0, "gone", Gone, -1,
         "Unexpected response code: 404 from 127.0.0.1. "},
        {"401", R"({"action":"reply","status":401,"body":""})", false, false, 401, 0, "", Gone, -1,
         "Unexpected response code: 401 from 127.0.0.1. "},
        {"500", R"({"action":"reply","status":500,"body":"oops"})", false, false, 500, 0, "oops", Gone, -1,
         "Unexpected response code: 500 from 127.0.0.1. "},
        {"302", R"({"action":"reply","status":302,"body":""})", false, false, 302, 0, "", Gone, -1,
         "Unexpected response code: 302 from 127.0.0.1. "},
        {"201", R"({"action":"reply","status":201,"json":{"status":"ok"}})", false, false, 201, 0,
         "{\"status\":\"ok\"}", Gone, -1, "Unexpected response code: 201 from 127.0.0.1. "},
        {"empty reply", R"({"action":"close"})", false, false, 0, 0, "", Ready, -1,
         "Received empty response while trying to ingest to '127.0.0.1': Server returned nothing (no headers, no "
         "data)"},
    };
    IngestServer server;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // The same splice as in the login table, with the rule matching ingest instead.
        server.SetScript(std::string("[") + R"({"match":"ingest",)" + (c.action + 1) + "]");
        Client client(server);
        std::string error;
        long code = 0;
        client.Make().Connect(error, code);
        ASSERT_EQ(client.conn->GetState(), CurlConnection::ReadyToSend);
        Client::Answer r = client.Ingest();
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.drop, c.drop);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.retryDelayMs, c.retryDelayMs);
        EXPECT_EQ(r.errorText, c.errorText);
        EXPECT_EQ(client.conn->GetState(), c.state);
        // A negative expectation means the batch was neither sent nor dropped, so it must not be
        // acknowledged.
        if (c.ingested < 0)
        {
            EXPECT_TRUE(client.sent.empty());
        }
        else
        {
            ASSERT_EQ(client.sent.size(), 1u);
            EXPECT_EQ(client.sent[0].lastId, 2);
            EXPECT_EQ(client.sent[0].sent, 2);
            EXPECT_EQ(client.sent[0].ingested, c.ingested);
        }
        EXPECT_TRUE(log.Has(c.logText)) << log.All();
    }
}

TEST(cfapi_CurlConnection, TheFourthFailureInARowDropsTheBatch)
{
    struct Case
    {
        const char* name;
        std::vector<const char*> answers; // one per attempt
        std::vector<bool> drops;
    };
    // Each rule answers one ingestion, in order, as a failure of one kind: the status fail, an
    // empty body, a non-JSON body, or a closed connection.
    const char* fail = R"({"match":"ingest","action":"reply","json":{"status":"fail"}})";
    const char* empty = R"({"match":"ingest","action":"reply","body":""})";
    const char* garbage = R"({"match":"ingest","action":"reply","body":"x"})";
    const char* close = R"({"match":"ingest","action":"close"})";
    const char* ok = R"({"match":"ingest","action":"ok"})";
    const char* busy = R"({"match":"ingest","action":"reply","status":503,"retry_after":"1"})";
    // Traced from the rows: close, empty, garbage and fail all add to the count, and the fourth in
    // a row drops the batch. An ok answer resets the count to zero. A 503 neither adds to the
    // count nor resets it, so fail, fail, busy, fail, fail drops on the fifth attempt.
    const Case cases[] = {
        {"four not-ok answers", {fail, fail, fail, fail}, {false, false, false, true}},
        {"mixed failures", {close, empty, garbage, fail}, {false, false, false, true}},
        {"an ok answer resets the count", {fail, fail, fail, ok, fail, fail, fail, fail},
         {false, false, false, false, false, false, false, true}},
        {"503 does not count", {fail, fail, busy, fail, fail}, {false, false, false, false, true}},
    };
    IngestServer server;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string script = "[";
        for (size_t i = 0; i < c.answers.size(); ++i)
            script += std::string(i ? "," : "") + c.answers[i];
        server.SetScript(script + "]");
        Client client(server);
        std::string error;
        long code = 0;
        client.Make().Connect(error, code);
        for (size_t i = 0; i < c.answers.size(); ++i)
        {
            // Reconnects whenever an earlier answer left the connection closed, so each attempt
            // sends a real request.
            if (client.conn->GetState() == CurlConnection::Disconnected)
                client.conn->Connect(error, code);
            Client::Answer r = client.Ingest();
            EXPECT_EQ(r.drop, c.drops[i]) << "attempt " << i + 1;
            if (c.drops[i])
            {
                ASSERT_FALSE(client.sent.empty());
                EXPECT_EQ(client.sent.back().ingested, 0);
                // A drop reports nothing ingested and also closes the connection.
                EXPECT_EQ(client.conn->GetState(), CurlConnection::Disconnected);
            }
        }
    }
}

TEST(cfapi_CurlConnection, DeprecationNoticeIsTakenOnce)
{
    IngestServer server;
    // Both forms of the notice are given. The second carries different text, to show it does not
    // replace the first.
    server.SetScript(R"([{"match":"ingest","action":"ok","deprecated":"DEPRECATED","warning":"old call"},
                         {"match":"ingest","action":"ok","deprecated":true,"warning":"newer text"}])");
    Client client(server);
    std::string error;
    long code = 0;
    client.Make().Connect(error, code);
    // Before any answer no notice has been seen.
    EXPECT_FALSE(client.conn->IsDeprecatedApiUsed());
    EXPECT_TRUE(client.Ingest().ok);
    EXPECT_TRUE(client.conn->IsDeprecatedApiUsed());
    EXPECT_EQ(client.conn->GetDeprecationWarning(), "old call");
    EXPECT_TRUE(client.Ingest().ok);
    EXPECT_EQ(client.conn->GetDeprecationWarning(), "old call");
}

TEST(cfapi_CurlConnection, TransportFailuresCloseTheConnection)
{
    LogCapture log;
    // A port nothing listens on, for the refused case.
    testsupport::ClosedPort closed;
    const int closedPort = closed.Port();
    IngestServer server;
    struct Case
    {
        const char* name;
        bool useClosedPort;
        const char* script;
        const char* logText;
    };
    // The first case fails while connecting, the second while ingesting. Both must end
    // Disconnected and log a transport error.
    const Case cases[] = {
        {"refused", true, "", "Transport error while trying to connect to '127.0.0.1': Couldn't connect to server"},
        {"no answer", false, R"([{"match":"ingest","action":"hang"}])",
         "Transport error while trying to ingest to '127.0.0.1': Timeout period expired."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The refused case never reaches the server, so it leaves the shared server's script as it
        // was.
        if (*c.script)
            server.SetScript(c.script);
        Client client(server);
        if (c.useClosedPort)
            client.options.port = closedPort;
        std::string error;
        long code = -1;
        client.Make().Connect(error, code);
        if (!c.useClosedPort)
        {
            ASSERT_EQ(client.conn->GetState(), CurlConnection::ReadyToSend);
            // Only the request that never gets an answer has a short limit.
            CurlData::SetTimeLimitsForTest(1500, 1000);
            Client::Answer r = client.Ingest();
            EXPECT_FALSE(r.ok);
            // A transport failure has no HTTP status, so it is reported as 0.
            EXPECT_EQ(r.status, 0);
        }
        else
        {
            EXPECT_EQ(code, -1); // left as the caller set it
        }
        EXPECT_EQ(client.conn->GetState(), CurlConnection::Disconnected);
        EXPECT_TRUE(log.Has(c.logText)) << log.All();
    }
    // Cleared after both cases, so the short limit does not carry into later tests.
    CurlData::SetTimeLimitsForTest(0, 0);
}

TEST(cfapi_CurlConnection, ErrorExcerptsEndOnACharacterBoundary)
{
    // 255 ASCII bytes, then a two-byte character across the 256-byte cut.
    std::string body(255, 'a');
    // A cut at 256 bytes would keep only the first byte of the character. The excerpt drops that
    // partial character and ends after the 255 ASCII bytes.
    body += "\xC3\xA9tail";
    IngestServer server(ServerWithUser());
    // The body has no quotes or backslashes, so it can be placed into the JSON script as it
    // stands.
    server.SetScript(R"([{"match":"login","action":"reply","status":401,"body":")" + body + R"("}])");
    LogCapture log;
    Client client(server, true);
    std::string error;
    long code = 0;
    client.Make().Connect(error, code);
    EXPECT_EQ(code, 401);
    EXPECT_EQ(error, std::string(255, 'a'));
    EXPECT_TRUE(log.Has("Unexpected connect response code: 401 " + std::string(255, 'a')));
}

TEST(cfapi_CurlConnection, AnInterruptedRequestEndsWithinItsGrace)
{
    // The transfer loop looks at the interruption at least once a second. A
    // login gives up at that look; an ingestion keeps its grace period, counted
    // from the start of the transfer, and takes an answer that comes within it.
    // Nothing here depends on how long a step takes: a limit that must not end
    // a request is ten minutes, far beyond every (bounded) wait of the test.
    struct Case
    {
        const char* name;
        bool login;
        long graceMs;        // the time limit once interrupted
        const char* script;  // what the server does with the request
        bool answered;       // the request ends with the server's answer
    };
    // Ten minutes, used as a limit that never ends a request within the test's waits.
    const long kNever = 600000;
    // The login ends at the first look even with the ten-minute grace. An ingestion with a 1 ms
    // grace ends when its grace has passed. An ingestion answered five seconds later, within its
    // ten-minute grace, takes the answer.
    const Case cases[] = {
        {"login, whatever its grace", true, kNever, R"({"actions":[],"default":{"action":"hang"}})", false},
        {"ingest past its grace", false, 1, R"({"actions":[],"default":{"action":"hang"}})", false},
        // Answered seconds after the interruption: by then the loop has looked
        // (on a machine too busy for that, the case proves less, never fails).
        {"ingest within its grace", false, kNever,
         R"({"actions":[],"default":{"match":"ingest","action":"ok","delay_ms":5000}})", true},
    };
    IngestServer::Options options = ServerWithUser();
    options.auth = "off"; // the ingestions come without a login
    IngestServer server(options);
    // Body bytes the server has read: counted before a delayed answer.
    auto bytesRead = [&server] {
        std::string answer;
        server.Control("stats", "{}", &answer);
        rapidjson::Document doc;
        doc.Parse(answer.c_str());
        return doc.IsObject() && doc.HasMember("bytes") && doc["bytes"].IsInt64() ? doc["bytes"].GetInt64() : -1;
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        server.SetScript(c.script);
        // The first value is the general limit and the second is the grace once interrupted. Both
        // are cleared only after the worker has been joined.
        CurlData::SetTimeLimitsForTest(kNever, c.graceMs);
        LogCapture log;
        Client client(server, c.login);
        client.Make();
        // Taken before the worker starts, so any later increase comes from this case's request,
        // whether login or ingestion.
        const long long before = bytesRead();
        std::atomic<bool> done{false};
        bool answered = false;
        // The worker runs Connect. With login on, that call is the request under test, and the
        // result is whether it reached ReadyToSend. Otherwise Connect sends nothing and the
        // ingestion is the request under test.
        boost::thread worker([&] {
            std::string error;
            long code = 0;
            client.conn->Connect(error, code);
            if (c.login)
                answered = client.conn->GetState() == CurlConnection::ReadyToSend;
            else
                answered = client.Ingest().ok;
            done = true;
        });
        // Interrupt once the request is at the server, not before it is sent.
        const bool sent = WaitUntil([&] { return bytesRead() > before; });
        // The boost interruption is only a request. The transfer loop notices it at its next
        // check, which comes within a second.
        worker.interrupt();
        const bool ended = WaitUntil([&] { return done.load(); });
        if (!ended)
            server.Stop(); // ends the request, so that the worker can be joined
        worker.join();
        CurlData::SetTimeLimitsForTest(0, 0);
        ASSERT_TRUE(sent);
        ASSERT_TRUE(ended);
        EXPECT_EQ(answered, c.answered);
        // The timeout message is logged exactly when the interrupted request ended without an
        // answer.
        EXPECT_EQ(log.Has("Timeout period expired."), !c.answered) << log.All();
        if (!c.answered) {
            // A request ended by the interruption leaves the connection closed.
            EXPECT_EQ(client.conn->GetState(), CurlConnection::Disconnected);
        }
    }
}
} // namespace CurlConnectionTestFile
