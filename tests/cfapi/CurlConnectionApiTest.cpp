// The API client's update information, status report and file download
// against the local ingestion server: the requests on the wire, the answers
// read, every refused answer, and files that stay in their folder.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <rapidjson/document.h>

#include "common/cfapi/CurlConnection.h"
#include "common/cfapi/CurlData.h"
#include "common/utils/HostInfo.h"
#include "common/utils/PerfCounter.h"
#include "common/utils/TextUtils.h"
#include "tests/cfapi/TransportTestSupport.h"
#include "tests/support/IngestServer.h"

namespace CurlConnectionApiTestFile
{

using namespace transport_test;
namespace fs = boost::filesystem;

namespace
{
// The password and API key are used by both server and client, and SecretsNeverReachTheLog
// searches every log record and log file for these exact strings.
const char kPassword[] = "pw-Zq81x";
const char kApiKey[] = "key-7Hd02kLq";
const char kPackageName[] = "tw-agent-2.1.3.77.pkg";
// This must equal the download path the server offers for the package, because the update-info
// test compares the parsed downloadPath with it and the download tests request it directly.
const char kDownloadPath[] = "/api/v1/agent/packages/download/tw-agent-2.1.3.77.pkg";
// The size of the package file. The "one byte over" case sets its limit to kPackageSize - 1 =
// 299999, which appears in that case's expected message.
const size_t kPackageSize = 300000;

// A folder under the temporary folder, removed with the object.
class TempFolder
{
public:
    // unique_path replaces each % with a random hex digit, so folders made by separate cases or
    // runs do not collide.
    TempFolder() : _path((fs::temp_directory_path() / fs::unique_path("tw-api-%%%%-%%%%")).string())
    {
        fs::create_directories(_path);
    }
    ~TempFolder()
    {
        // The error_code overload of remove_all reports failure through ec instead of throwing, so
        // a failed removal cannot throw out of the destructor.
        boost::system::error_code ec;
        fs::remove_all(_path, ec);
    }
    const std::string& Path() const { return _path; }
    // Creates the sub-folder and returns its path. The tests then check that the base folder holds
    // that one name and nothing written beside it.
    std::string Sub(const std::string& name) const
    {
        std::string p = _path + "/" + name;
        fs::create_directories(p);
        return p;
    }

private:
    std::string _path;
};

// Binary bytes: every byte value, NULs and line ends included.
std::string PackageBytes(size_t n)
{
    // The string is sized up front and every byte is overwritten, so NUL bytes are real content
    // and not terminators.
    std::string s(n, '\0');
    // The seed is fixed, so the same n always yields the same bytes. The server's package and the
    // expected download are built by separate calls and still compare equal.
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; ++i)
    {
        // One xorshift step. Only the low 8 bits are kept, which spreads the output over all 256
        // byte values.
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x & 0xff);
    }
    return s;
}

// Lists only the direct entries of the folder, files and sub-folders alike, as bare names. A set
// makes the comparisons ignore order.
std::set<std::string> FileNames(const std::string& folder)
{
    std::set<std::string> names;
    for (fs::directory_iterator it(folder), end; it != end; ++it)
        names.insert(it->path().filename().string());
    return names;
}

// The server with a login user, a fixed API key and an update package.
struct ApiServer
{
    // package is set from files.Path(), which works because files is declared before package and
    // so is constructed first. server is declared last, so it is destroyed before the folder
    // holding its package is removed.
    ApiServer() : package(files.Path() + "/" + kPackageName)
    {
        // The temporary ofstream is flushed and closed at the end of this statement, so the whole
        // file exists before the server is started below.
        std::ofstream(package, std::ios::binary) << PackageBytes(kPackageSize);
        IngestServer::Options o;
        o.users = {{"alice", kPassword}};
        o.fixedApiKey = true;
        o.apiKey = kApiKey;
        // The server is given the package path and version. The update answer it offers must parse
        // to 2, 1, 3, 77 with this file name.
        o.extraArgs = {"--package", package, "--package-version", "2.1.3.77"};
        server.reset(new IngestServer(o));
    }

    TempFolder files;
    std::string package;
    std::unique_ptr<IngestServer> server;
};

// One API client, logged in when asked.
struct Client
{
    // Construction only fills options and builds the connection. No request is sent until Login,
    // as HostDescriptionIsBuiltByTheConstructor checks.
    explicit Client(const IngestServer& server)
    {
        options.hostname = "127.0.0.1";
        options.port = server.Port();
        options.ssl = false;
        options.authenticate = true;
        options.username = "alice";
        options.password = kPassword;
        // The name returned by the lambda is the one that ends the info and status request paths.
        // The state-change and certificate callbacks are left empty, and ssl is off.
        conn.reset(new CurlConnection(
            options, []() { return std::wstring(L"SupportBundleImporter"); }, CurlConnection::StateChangedFunctionType(),
            std::string(), AcceptCertificateFunctionType()));
    }

    // Login ignores the error text and code from Connect and judges success only by the resulting
    // state.
    bool Login()
    {
        std::string error;
        long code = 0;
        conn->Connect(error, code);
        return conn->GetState() == CurlConnection::ReadyToSend;
    }

    ConnectionOptions options;
    std::unique_ptr<CurlConnection> conn;
};

// action must start with '{'. Skipping that brace lets the match member be prepended: kind
// "update" with {"status":404} gives [{"match":"update","status":404}].
std::string ScriptFor(const char* kind, const char* action)
{
    // action is a JSON object; the match member is put in front of its members.
    return std::string("[{\"match\":\"") + kind + "\"," + (action + 1) + "]";
}

// rapidjson keeps members in the order they were parsed, so the returned names reflect the order
// on the wire and the status test checks that order as well as the set.
std::vector<std::string> MemberNames(const rapidjson::Value& obj)
{
    std::vector<std::string> names;
    for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it)
        names.push_back(it->name.GetString());
    return names;
}
} // namespace

TEST(cfapi_CurlConnectionApi, UpdateInfoSendsTheHostDescriptionAndReadsTheOffer)
{
    struct Case
    {
        const char* version;
        const char* queryTail; // what follows osBitness
    };
    // An empty version adds no version parameter at all. "1.0 beta&x=1" must reach the server
    // escaped, with the space as %20, & as %26 and = as %3D, so it cannot add a parameter of its
    // own.
    const Case cases[] = {
        {"", ""},
        {"1.0.0.5", "&version=1.0.0.5"},
        {"1.0 beta&x=1", "&version=1.0%20beta%26x%3D1"},
    };
    ApiServer api;
    // The expected osBitness is "64" when the architecture text contains "64", and "32" otherwise.
    // HostDescriptionIsBuiltByTheConstructor checks the same rule.
    const std::string bitness = GetMachineArchitecture().find(L"64") != std::wstring::npos ? "64" : "32";
    const std::string query = "os=" + EscapeUrlText(GetOsDescription()) + "&osVersion=" +
                              EscapeUrlText(misc::WideToUtf8(GetOsVersion())) + "&osBitness=" + bitness;
    Client client(*api.server);
    ASSERT_TRUE(client.Login());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.version);
        CurlConnection::UpdateInfo info;
        long code = -1;
        // The error is preset to a non-empty value so that a successful call is seen to clear it.
        std::string error = "left over";
        EXPECT_TRUE(client.conn->GetUpdateInfo(c.version, info, code, error));
        EXPECT_EQ(code, 200);
        EXPECT_EQ(error, "");
        EXPECT_EQ(info.verMajor, 2);
        EXPECT_EQ(info.verMinor, 1);
        EXPECT_EQ(info.verRevision, 3);
        EXPECT_EQ(info.verBuildNumber, 77);
        EXPECT_EQ(info.fileName, kPackageName);
        EXPECT_EQ(info.downloadPath, kDownloadPath);
        EXPECT_EQ(client.conn->GetState(), CurlConnection::ReadyToSend);

        // back() picks the latest update request, which is the one this case just sent.
        const IngestServer::Request req = api.server->Requests("update").back();
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.path, "/api/v1/agent/packages/info/SupportBundleImporter?" + query + c.queryTail);
        EXPECT_EQ(req.auth, "ok"); // signed, and the server checked the signature
        EXPECT_TRUE(req.problems.empty()) << req.line;
        // A GET carries no body, so no Content-Encoding header is expected.
        EXPECT_FALSE(req.HasHeader("Content-Encoding"));
    }
}

TEST(cfapi_CurlConnectionApi, UpdateInfoAnswersThatCannotBeUsed)
{
    struct Case
    {
        const char* name;
        const char* action;
        long code;
        const char* errorText;
        CurlConnection::State state;
        const char* logText;
    };
    // In this table, a 200 answer with unusable content keeps the session ReadyToSend, while 404,
    // 401 and 500 leave it Disconnected. An empty reply gives code 0 and stays ready.
    const CurlConnection::State Ready = CurlConnection::ReadyToSend, Gone = CurlConnection::Disconnected;
    const Case cases[] = {
        {"verMajor missing",
         R"({"json":{"versionInfo":{"verMinor":1,"verRevision":2,"verBuildNumber":3,"fileName":"f","downloadPath":"/d"}}})",
         200, "verMajor is missed.", Ready, "Update info error: verMajor is missed."},
        {"verMinor text",
         R"({"json":{"versionInfo":{"verMajor":1,"verMinor":"1","verRevision":2,"verBuildNumber":3,"fileName":"f","downloadPath":"/d"}}})",
         200, "verMinor must be numeric.", Ready, "Update info error: verMinor must be numeric."},
        {"verBuildNumber fraction",
         R"({"json":{"versionInfo":{"verMajor":1,"verMinor":1,"verRevision":2,"verBuildNumber":3.5,"fileName":"f","downloadPath":"/d"}}})",
         200, "verBuildNumber must be numeric.", Ready, "Update info error: verBuildNumber must be numeric."},
        {"fileName missing",
         R"({"json":{"versionInfo":{"verMajor":1,"verMinor":1,"verRevision":2,"verBuildNumber":3,"downloadPath":"/d"}}})",
         200, "fileName is missed.", Ready, "Update info error: fileName is missed."},
        {"downloadPath number",
         R"({"json":{"versionInfo":{"verMajor":1,"verMinor":1,"verRevision":2,"verBuildNumber":3,"fileName":"f","downloadPath":7}}})",
         200, "downloadPath must be a string.", Ready, "Update info error: downloadPath must be a string."},
        {"versionInfo missing", R"({"json":{"version":"2.0"}})", 200, "versionInfo is missed.", Ready,
         "Update info error: versionInfo is missed."},
        {"versionInfo not an object", R"({"json":{"versionInfo":[1,2]}})", 200, "versionInfo must be an object.",
         Ready, "Update info error: versionInfo must be an object."},
        {"not JSON", R"({"body":"<html>"})", 200, "Error when parsing server response: Invalid value.", Ready,
         "Update info error: Error when parsing server response: Invalid value."},
        {"empty", R"({"body":""})", 200, "Error when parsing server response: The document is empty.", Ready,
         "Update info error: Error when parsing server response: The document is empty."},
        {"JSON array", R"({"json":[{"versionInfo":{}}]})", 200,
         "Error when parsing server response: the answer is not a JSON object.", Ready,
         "Update info error: Error when parsing server response: the answer is not a JSON object."},
        {"404", R"({"status":404,"body":"no package"})", 404, "no package", Gone,
         "Unexpected response code: 404 from 127.0.0.1. "},
        {"401", R"({"status":401,"json":{"errorMessage":"expired"}})", 401, R"({"errorMessage":"expired"})", Gone,
         "Unexpected response code: 401 from 127.0.0.1. "},
        {"500", R"({"status":500,"body":""})", 500, "", Gone, "Unexpected response code: 500 from 127.0.0.1. "},
        {"empty reply", R"({"action":"close","repeat":2})", 0, "", Ready,
         "Received empty response while trying to get update info from '127.0.0.1': Server returned nothing (no "
         "headers, no data)"},
    };
    // One server serves every case, and each case replaces its script before the call.
    ApiServer api;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // Each case gets a fresh client so a case that ends Disconnected cannot affect the next.
        // Login happens before the script is set, so the login request is served normally.
        Client client(*api.server);
        ASSERT_TRUE(client.Login());
        // "repeat":2 in the empty-reply action closes two connections in a row. The download table
        // counts two requests reaching the server for the same action.
        api.server->SetScript(ScriptFor("update", c.action));
        CurlConnection::UpdateInfo info;
        // Presetting fileName, and checking verMajor stays 0, shows that a refused answer leaves
        // info unfilled instead of partly filled.
        info.fileName = "untouched";
        long code = -1;
        std::string error;
        EXPECT_FALSE(client.conn->GetUpdateInfo("1.0.0.0", info, code, error));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(error, c.errorText);
        EXPECT_EQ(info.fileName, "untouched");
        EXPECT_EQ(info.verMajor, 0);
        EXPECT_EQ(client.conn->GetState(), c.state);
        // The log text is checked as well as the error, because the failure is also logged with
        // its own prefix.
        EXPECT_TRUE(log.Has(c.logText)) << log.All();
    }
}

TEST(cfapi_CurlConnectionApi, StatusReportSendsTheRunStatistics)
{
    struct Case
    {
        const char* name;
        bool disconnectFirst; // the handles are gone: the local address is not known
        CurlConnection::StatusReport report;
        std::vector<std::string> members;
        double rate;
        const char* ip;
    };
    const std::vector<std::string> fixed = {"stats_as_of", "sent_events", "dropped_events", "event_rate",
                                            "os",          "version",     "ip",             "fqdn"};
    // Appends the optional member names after the eight fixed ones. The expected order is fixed
    // members first, then config_hash, then packageType.
    auto with = [&fixed](std::vector<std::string> extra) {
        std::vector<std::string> all = fixed;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    // The report fields are given in order: statsAsOf, sentEvents, droppedEvents, event rate,
    // configHash, packageType. A NaN rate is expected to be sent as 0. After Disconnect the ip
    // member carries the text "Cannot retrieve ip" instead of an address.
    const Case cases[] = {
        {"config hash known", false, {1714979300123LL, 120, 3, 2.5, "abc123", ""}, with({"config_hash"}), 2.5,
         "127.0.0.1"},
        {"package type known", false, {1714979300123LL, 0, 0, 0.25, "", "deb"}, with({"packageType"}), 0.25,
         "127.0.0.1"},
        {"both known", false, {1, 5, 0, 1, "h", "tar"}, with({"config_hash", "packageType"}), 1, "127.0.0.1"},
        {"rate not a number", false, {1, 5, 0, std::nan(""), "", ""}, fixed, 0, "127.0.0.1"},
        {"after a disconnection", true, {1, 5, 0, 1, "", ""}, fixed, 1, "Cannot retrieve ip"},
    };
    ApiServer api;
    // The expected os text is the description, followed by a space and the version only when the
    // version is non-empty.
    std::string os = GetOsDescription();
    if (!GetOsVersion().empty())
        os += " " + misc::WideToUtf8(GetOsVersion());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Client client(*api.server);
        ASSERT_TRUE(client.Login());
        if (c.disconnectFirst)
            client.conn->Disconnect(); // the session stays for the next request
        CurlConnection::StatusAnswer answer;
        long code = -1;
        std::string error;
        EXPECT_TRUE(client.conn->ReportStatus(c.report, answer, code, error)) << error;
        EXPECT_EQ(code, 200);
        EXPECT_FALSE(answer.reuid);
        EXPECT_EQ(answer.availableVersion, "2.1.3.77");
        EXPECT_FALSE(answer.forced);
        EXPECT_EQ(client.conn->GetState(), CurlConnection::ReadyToSend);

        const IngestServer::Request req = api.server->Requests("status").back();
        EXPECT_EQ(req.method, "PUT");
        EXPECT_EQ(req.path, "/api/v1/agent/status/SupportBundleImporter");
        // The status body goes out compressed and as UTF-8 JSON, unlike the GET requests, which
        // have no body.
        EXPECT_TRUE(req.gzip);
        EXPECT_EQ(req.Header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_TRUE(req.problems.empty()) << req.line;
        EXPECT_EQ(req.auth, "ok");
        rapidjson::Document doc;
        doc.Parse(req.body.c_str());
        ASSERT_TRUE(doc.IsObject()) << req.body;
        // An empty configHash or packageType must produce no member at all, not an empty one, so
        // the names must match exactly.
        EXPECT_EQ(MemberNames(doc), c.members);
        EXPECT_EQ(doc["stats_as_of"].GetInt64(), c.report.statsAsOf);
        EXPECT_EQ(doc["sent_events"].GetInt64(), c.report.sentEvents);
        EXPECT_EQ(doc["dropped_events"].GetInt64(), c.report.droppedEvents);
        EXPECT_DOUBLE_EQ(doc["event_rate"].GetDouble(), c.rate);
        EXPECT_EQ(doc["os"].GetString(), os);
        EXPECT_EQ(doc["version"].GetString(), GetVersionString());
        EXPECT_STREQ(doc["ip"].GetString(), c.ip);
        EXPECT_EQ(doc["fqdn"].GetString(), GetFullyQualifiedHostName());
        // The optional members are read only when the case supplied them, since indexing a missing
        // member of a rapidjson object is not allowed.
        if (!c.report.configHash.empty())
        {
            EXPECT_EQ(doc["config_hash"].GetString(), c.report.configHash);
        }
        if (!c.report.packageType.empty())
        {
            EXPECT_EQ(doc["packageType"].GetString(), c.report.packageType);
        }
    }
}

TEST(cfapi_CurlConnectionApi, StatusReportAnswersAreRead)
{
    struct Case
    {
        const char* name;
        const char* action;
        bool ok;
        long code;
        CurlConnection::StatusAnswer expected;
        const char* errorText;
        CurlConnection::State state;
        const char* logText; // "" for none
    };
    const CurlConnection::State Ready = CurlConnection::ReadyToSend, Gone = CurlConnection::Disconnected;
    // The expected answer fields are, in order: reuid, availableVersion, forced, configHash,
    // config. The hint must be exactly "reuid" in lower case. forced counts only as the string
    // "true" or boolean true, so "yes" is false. A config object comes back as its compact JSON
    // text.
    const Case cases[] = {
        {"every member",
         R"({"json":{"hint":"reuid","availableVersion":"3.0.0.1","forced":"true","config_hash":"h1","config":"[filelog]"}})",
         true, 200, {true, "3.0.0.1", true, "h1", "[filelog]"}, "", Ready, "Status report received response: 200 OK"},
        {"other hint and forced", R"({"json":{"hint":"REUID","forced":"yes"}})", true, 200, {false, "", false, "", ""},
         "", Ready, ""},
        {"forced as a boolean, config as an object", R"({"json":{"forced":true,"config":{"a":1}}})", true, 200,
         {false, "", true, "", "{\"a\":1}"}, "", Ready, ""},
        {"nothing", R"({"json":{}})", true, 200, {}, "", Ready, ""},
        {"not JSON", R"({"body":"x"})", false, 200, {}, "Error when parsing server response: Invalid value.", Ready,
         "Status report error: Error when parsing server response: Invalid value."},
        {"JSON text", R"({"json":"ok"})", false, 200, {},
         "Error when parsing server response: the answer is not a JSON object.", Ready,
         "Status report error: Error when parsing server response: the answer is not a JSON object."},
        {"503", R"({"status":503,"retry_after":"5","body":"busy"})", false, 503, {}, "busy", Gone,
         "Unexpected response code: 503 from 127.0.0.1. "},
        {"empty reply", R"({"action":"close","repeat":2})", false, 0, {}, "", Ready,
         "Received empty response while trying to report status to '127.0.0.1': Server returned nothing"},
    };
    ApiServer api;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Client client(*api.server);
        ASSERT_TRUE(client.Login());
        api.server->SetScript(ScriptFor("status", c.action));
        CurlConnection::StatusAnswer answer;
        long code = -1;
        std::string error;
        // A default report is sent, since only the reading of the answer is under test here.
        EXPECT_EQ(client.conn->ReportStatus(CurlConnection::StatusReport(), answer, code, error), c.ok);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(error, c.errorText);
        EXPECT_EQ(answer.reuid, c.expected.reuid);
        EXPECT_EQ(answer.availableVersion, c.expected.availableVersion);
        EXPECT_EQ(answer.forced, c.expected.forced);
        EXPECT_EQ(answer.configHash, c.expected.configHash);
        EXPECT_EQ(answer.config, c.expected.config);
        EXPECT_EQ(client.conn->GetState(), c.state);
        // An empty logText skips the log check, for cases whose success line is not of interest.
        if (*c.logText)
        {
            EXPECT_TRUE(log.Has(c.logText)) << log.All();
        }
    }
}

TEST(cfapi_CurlConnectionApi, DownloadWritesTheOfferedFileByteForByte)
{
    struct Case
    {
        const char* name;
        unsigned long long expectedSize;
        unsigned long long maxSize;
    };
    // The second case sets maxSize to exactly the file size and expects success, so the limit is
    // inclusive. The failure table refuses a limit of 299999. An expectedSize of 0 is passed
    // there.
    const Case cases[] = {
        {"room to spare", kPackageSize, 4 * kPackageSize},
        {"exactly the maximum", 0, kPackageSize},
    };
    ApiServer api;
    const std::string expected = PackageBytes(kPackageSize);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempFolder target;
        Client client(*api.server);
        ASSERT_TRUE(client.Login());
        CurlConnection::UpdateInfo info;
        long code = -1;
        std::string error;
        // The download path is taken from a real update answer, so offer and download are tested
        // together.
        ASSERT_TRUE(client.conn->GetUpdateInfo("", info, code, error));
        std::string path;
        EXPECT_TRUE(
            client.conn->DownloadFile(info.downloadPath, target.Path(), c.expectedSize, c.maxSize, path, code, error))
            << error;
        EXPECT_EQ(code, 200);
        EXPECT_EQ(error, "");
        // The file keeps the name the server gives it and lands directly in the target folder.
        EXPECT_EQ(path, target.Path() + "/" + kPackageName);
        std::string got = ReadFileText(path);
        EXPECT_EQ(got.size(), kPackageSize);
        // The strings are compared with == inside EXPECT_TRUE, so a mismatch does not print 300000
        // binary bytes.
        EXPECT_TRUE(got == expected) << "the downloaded bytes differ";
        // Nothing else is left in the folder (no temporary file).
        EXPECT_EQ(FileNames(target.Path()), std::set<std::string>{kPackageName});
        EXPECT_EQ(client.conn->GetState(), CurlConnection::ReadyToSend);

        const IngestServer::Request req = api.server->Requests("download").back();
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.path, kDownloadPath);
        EXPECT_EQ(req.auth, "ok");
    }
}

TEST(cfapi_CurlConnectionApi, DownloadedNamesStayInTheFolder)
{
    struct Case
    {
        const char* name;
        const char* disposition; // JSON text of the header value; nullptr: no header
        const char* body;
        const char* savedAs;     // nullptr: refused
        const char* errorText;
    };
    const Case cases[] = {
        {"plain", R"("attachment; filename=plain.txt; size=7")", "payload", "plain.txt", ""},
        {"quoted", R"("attachment; filename=\"two words.txt\"")", "payload", "two words.txt", ""},
        {"parent folder", R"("attachment; filename=\"../escape.txt\"")", "payload", "escape.txt", ""},
        {"absolute path", R"("attachment; filename=/tmp/abs.txt")", "payload", "abs.txt", ""},
        {"backslashes", R"("attachment; filename=..\\..\\win.txt")", "payload", "win.txt", ""},
        {"empty file", R"("attachment; filename=\"empty.txt\"")", "", "empty.txt", ""},
        {"dot dot", R"("attachment; filename=\"..\"")", "payload", nullptr,
         "The Content-disposition header names no usable file: attachment; filename=\"..\""},
        {"only a folder", R"("attachment; filename=\"dir/\"")", "payload", nullptr,
         "The Content-disposition header names no usable file: attachment; filename=\"dir/\""},
        {"another parameter", R"("attachment; myfilename=x.txt")", "payload", nullptr,
         "The Content-disposition header names no usable file: attachment; myfilename=x.txt"},
        {"no header", nullptr, "payload", nullptr, "The answer has no Content-disposition header naming the file."},
    };
    ApiServer api;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempFolder base;
        const std::string folder = base.Sub("downloads");
        // The body is spliced raw into a JSON string, so case bodies must contain no quote or
        // backslash. disposition is already JSON text and is inserted as it stands.
        std::string action = std::string(R"({"match":"download","status":200,"body":")") + c.body + "\"";
        if (c.disposition)
            action += std::string(R"(,"headers":{"Content-Disposition":)") + c.disposition + "}";
        // The closing brace ends the action object that the string above leaves open.
        api.server->SetScript("[" + action + "}]");
        LogCapture log;
        Client client(*api.server);
        ASSERT_TRUE(client.Login());
        std::string path, error;
        long code = -1;
        // expectedSize 0 and a limit of 1000 bytes, which is far above every body here.
        bool ok = client.conn->DownloadFile(kDownloadPath, folder, 0, 1000, path, code, error);
        EXPECT_EQ(ok, c.savedAs != nullptr);
        EXPECT_EQ(code, c.savedAs ? 200 : 0); // a refused body ends the transfer
        EXPECT_EQ(error, c.errorText);
        // Nothing lands beside the download folder.
        EXPECT_EQ(FileNames(base.Path()), std::set<std::string>{"downloads"});
        if (c.savedAs)
        {
            EXPECT_EQ(path, folder + "/" + c.savedAs);
            EXPECT_EQ(FileNames(folder), std::set<std::string>{c.savedAs});
            EXPECT_EQ(ReadFileText(path), c.body);
        }
        else
        {
            EXPECT_EQ(path, "");
            // A refused name leaves the download folder itself empty as well, not only the base
            // folder.
            EXPECT_TRUE(FileNames(folder).empty());
            EXPECT_TRUE(log.Has(std::string("Download error: ") + c.errorText)) << log.All();
        }
    }
}

TEST(cfapi_CurlConnectionApi, DownloadFailuresLeaveNoFile)
{
    struct Case
    {
        const char* name;
        const char* path;
        const char* subFolder; // inside the target folder; "" for the folder itself
        unsigned long long expectedSize;
        unsigned long long maxSize;
        const char* script; // "" for normal processing
        size_t requests;    // requests that reached the server
        long code;
        const char* errorStart;
        CurlConnection::State state;
        const char* logText;
    };
    const CurlConnection::State Ready = CurlConnection::ReadyToSend, Gone = CurlConnection::Disconnected;
    // Far beyond any real disk, so the free-space check refuses before the request. Those cases
    // count 0 requests reaching the server.
    const unsigned long long huge = std::numeric_limits<unsigned long long>::max() / 2;
    // The table shows the order of checks. Free space, folder existence and path form fail with no
    // request sent (0 requests) and the session kept ready. Size overruns and non-200 codes fail
    // after one request and leave it Disconnected. A 500 with a Content-Disposition header is
    // still an error carrying the body text.
    const Case cases[] = {
        {"grows beyond the maximum", kDownloadPath, "", 0, 100000, "", 1, 0,
         "The file 'tw-agent-2.1.3.77.pkg' grows beyond the maximum size of 100000 bytes.", Gone,
         "Download error: The file 'tw-agent-2.1.3.77.pkg' grows beyond the maximum size of 100000 bytes."},
        {"one byte over", kDownloadPath, "", 0, kPackageSize - 1, "", 1, 0,
         "The file 'tw-agent-2.1.3.77.pkg' grows beyond the maximum size of 299999 bytes.", Gone,
         "Download error: The file"},
        {"not enough free space", kDownloadPath, "", huge, huge, "", 0, 0, "Not enough free disk space in '",
         Ready, "Download error: Not enough free disk space in '"},
        {"missing folder", kDownloadPath, "missing", 0, huge, "", 0, 0,
         "Cannot read the free disk space in '", Ready, "No such file or directory"},
        {"not a path on the server", "http://127.0.0.1:1/x", "", 0, huge, "", 0, 0,
         "The download path is not a path on the server: http://127.0.0.1:1/x", Ready,
         "Download error: The download path is not a path on the server: http://127.0.0.1:1/x"},
        {"unknown package", "/api/v1/agent/packages/download/other.pkg", "", 0, huge, "", 1, 404,
         R"({"errorMessage":"No such package"})", Gone, "Unexpected response code: 404 from 127.0.0.1. "},
        {"error page with a file name", kDownloadPath, "", 0, huge,
         R"([{"match":"download","status":500,"body":"oops","headers":{"Content-Disposition":"attachment; filename=x"}}])",
         1, 500, "oops", Gone, "Unexpected response code: 500 from 127.0.0.1. "},
        {"empty reply", kDownloadPath, "", 0, huge, R"([{"match":"download","action":"close","repeat":2}])", 2, 0, "",
         Ready,
         "Received empty response while trying to download from '127.0.0.1': Server returned nothing"},
    };
    ApiServer api;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Without a script the server is reset to normal processing, so a script from an earlier
        // case cannot leak into this one.
        if (*c.script)
            api.server->SetScript(c.script);
        else
            api.server->ResetScript();
        TempFolder target;
        // The "missing" sub-folder is never created, so the free-space lookup fails and the system
        // error text is logged.
        std::string folder = *c.subFolder ? target.Path() + "/" + c.subFolder : target.Path();
        LogCapture log;
        Client client(*api.server);
        ASSERT_TRUE(client.Login());
        // Requests are counted before the call, so only this case's requests are compared.
        size_t before = api.server->Requests("download").size();
        std::string path = "untouched", error;
        long code = -1;
        EXPECT_FALSE(client.conn->DownloadFile(c.path, folder, c.expectedSize, c.maxSize, path, code, error));
        EXPECT_EQ(code, c.code);
        // rfind with position 0 matches only at the start, so this is a prefix test on the error.
        EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
        EXPECT_EQ(path, "");
        EXPECT_EQ(client.conn->GetState(), c.state);
        EXPECT_TRUE(log.Has(c.logText)) << log.All();
        // Even after part of the 300000 bytes arrived, nothing is left in the target folder,
        // whether complete or temporary.
        EXPECT_TRUE(FileNames(target.Path()).empty());
        EXPECT_EQ(api.server->Requests("download").size(), before + c.requests);
    }
}

TEST(cfapi_CurlConnectionApi, SecretsNeverReachTheLog)
{
    ApiServer api;
    TempFolder target;
    {
        LogCapture log(2);
        Client client(*api.server);
        ASSERT_TRUE(client.Login());
        CurlConnection::UpdateInfo info;
        CurlConnection::StatusAnswer answer;
        long code = 0;
        std::string error, path;
        EXPECT_TRUE(client.conn->GetUpdateInfo("1.0.0.0", info, code, error));
        EXPECT_TRUE(client.conn->ReportStatus(CurlConnection::StatusReport(), answer, code, error));
        // A limit equal to the package size is allowed, so this download succeeds and produces log
        // records to check.
        EXPECT_TRUE(client.conn->DownloadFile(info.downloadPath, target.Path(), 0, kPackageSize, path, code, error));
        // Failures log too.
        api.server->SetScript(R"([{"match":"update","status":401,"body":"bad session"}])");
        EXPECT_FALSE(client.conn->GetUpdateInfo("1.0.0.0", info, code, error));
        // The 401 answer leaves the connection Disconnected, as the update-info table shows, so a
        // second login is needed. It opens a second session.
        ASSERT_TRUE(client.Login());
        // A 10-byte limit makes this download fail after its request, so a failed download's
        // logging is covered too.
        EXPECT_FALSE(client.conn->DownloadFile(kDownloadPath, target.Path(), 0, 10, path, code, error));

        // The signed requests are update, status, download, the refused update and the refused
        // download, which makes five.
        std::vector<IngestServer::Request> signedRequests;
        for (const IngestServer::Request& r : api.server->Requests())
            if (r.kind != "login")
                signedRequests.push_back(r);
        ASSERT_EQ(signedRequests.size(), 5u);
        // The password and key are added to the set, and then each session id sent. Two distinct
        // session ids bring the set to four, which shows both sessions were checked.
        std::set<std::string> secrets = {kPassword, kApiKey};
        for (const IngestServer::Request& r : signedRequests)
        {
            EXPECT_EQ(r.auth, "ok") << r.line; // signed with the live session
            secrets.insert(r.Header("X-tw-session-id"));
        }
        EXPECT_EQ(secrets.size(), 4u); // two logins, two sessions
        EXPECT_TRUE(log.Has("GET ")) << log.All(); // the debug records were written
        for (const std::string& secret : secrets)
        {
            EXPECT_FALSE(log.Has(secret)) << secret << "\n" << log.All();
            // The log files on disk are searched too, not only the captured records.
            EXPECT_TRUE(FilesContaining(log.Folder(), secret).empty()) << secret;
        }
    }
}

// What the calls without a caller in the importer send about the host is
// gathered when the client is made, before any request.
TEST(cfapi_CurlConnectionApi, HostDescriptionIsBuiltByTheConstructor)
{
    // A default server with no users. The client here never logs in.
    IngestServer server;
    Client client(server);
    // The buffer is zeroed and gethostname is given one byte less, so the name stays
    // NUL-terminated even if it is truncated.
    char name[1025] = {};
    ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
    EXPECT_EQ(client.conn->GetLocalHostName(), EscapeUrlText(name));
    EXPECT_EQ(client.conn->GetOsDescription(), GetOsDescription());
    EXPECT_EQ(client.conn->GetOsVersion(), misc::WideToUtf8(GetOsVersion()));
    EXPECT_EQ(client.conn->GetOsBitness(), GetMachineArchitecture().find(L"64") != std::wstring::npos ? 64 : 32);
    // Building the host description sent no request, and the connection is still Disconnected.
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(client.conn->GetState(), CurlConnection::Disconnected);
}

// Each API call adds one measurement to its own counter, also when it fails.
TEST(cfapi_CurlConnectionApi, EachCallIsTimedUnderItsCounter)
{
    // A counter that is not yet registered counts as 0, so the first timed call is still seen as
    // +1.
    auto count = [](const char* name) -> int64_t {
        auto* counter = dynamic_cast<TimeCounter*>(PerfMon::FindCounter(name));
        return counter ? counter->GetCumulativeSummary().count : 0;
    };
    ApiServer api;
    TempFolder target;
    Client client(*api.server);
    ASSERT_TRUE(client.Login());
    struct Case
    {
        const char* counter;
        std::function<bool()> call;
        bool ok;
    };
    CurlConnection::UpdateInfo info;
    CurlConnection::StatusAnswer answer;
    long code = 0;
    std::string error, path;
    // Both download calls share one counter. The second asks for a path with no package under a
    // 10-byte limit, so it fails and must still be counted.
    const Case cases[] = {
        {"CFAPI UpdateInfo Request", [&] { return client.conn->GetUpdateInfo("", info, code, error); }, true},
        {"CFAPI Status Request",
         [&] { return client.conn->ReportStatus(CurlConnection::StatusReport(), answer, code, error); }, true},
        {"CFAPI Download Request",
         [&] { return client.conn->DownloadFile(kDownloadPath, target.Path(), 0, kPackageSize, path, code, error); },
         true},
        {"CFAPI Download Request",
         [&] { return client.conn->DownloadFile("/no/such/package", target.Path(), 0, 10, path, code, error); },
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.counter);
        const int64_t before = count(c.counter);
        EXPECT_EQ(c.call(), c.ok) << error;
        EXPECT_EQ(count(c.counter), before + 1);
        // The counter exists once its call has run, and each one is expected at level 0.
        ASSERT_NE(PerfMon::FindCounter(c.counter), nullptr);
        EXPECT_EQ(PerfMon::FindCounter(c.counter)->Level(), 0);
    }
}
} // namespace CurlConnectionApiTestFile
