// The server API client over real TLS against the local ingestion server:
// when the request engine saves the pin, and the certificate check of a
// request that follows an empty reply on fresh handles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/cfapi/CurlConnection.h"
#include "common/transport/CertTrust.h"
#include "tests/cfapi/TransportTestSupport.h"
#include "tests/support/IngestServer.h"
#include "tests/support/TestCerts.h"
#include "tests/support/TlsServerSuite.h"

namespace CurlConnectionTlsTestFile
{

using namespace transport_test;
namespace fs = boost::filesystem;

namespace
{
const char kBatch[] = "{\"messages\":[{\"id\":1,\"text\":\"a\"},{\"id\":2,\"text\":\"b\"}]}";

class CurlConnectionTlsTest : public TlsServerSuite
{
protected:
    void SetUp() override
    {
        unsetenv(SSLVerifyContext::kCaPathEnvVar);
        SSLVerifyContext::sVerificationFailed = false;
        sServer->ResetScript();
    }

    // A TLS client of the server; the prompt answers from the list (no when
    // it runs out) and records the warnings it was shown.
    std::unique_ptr<CurlConnection> Make(const std::string& caPath)
    {
        ConnectionOptions o;
        o.hostname = "127.0.0.1";
        o.port = sServer->Port();
        o.ssl = true;
        o.ssl_ca_path = caPath;
        return std::unique_ptr<CurlConnection>(new CurlConnection(
            o, []() { return std::wstring(L"SupportBundleImporter"); }, CurlConnection::StateChangedFunctionType(),
            _pins.Path().string(),
            [this](const CertX509&, const char* warning) {
                warnings.push_back(warning);
                if (answers.empty())
                    return false;
                bool a = answers.front();
                answers.pop_front();
                return a;
            }));
    }

    struct Result
    {
        bool ok = false;
        long status = -1;
    };

    static Result Ingest(CurlConnection& conn)
    {
        Result r;
        std::string error;
        if (conn.GetState() == CurlConnection::Disconnected)
        {
            long code = 0;
            conn.Connect(error, code);
        }
        const IngestResult result = conn.Ingest(2, kBatch);
        r.ok = result.verdict == IngestResult::Sent;
        r.status = result.status;
        return r;
    }

    fs::path PinFile() const { return _pins.Path() / SSLVerifyContext::GetCertificateFileName("127.0.0.1"); }
    std::string PinnedFingerprint() const
    {
        return fs::exists(PinFile()) ? TestCerts::Fingerprint(PinFile().string(), "sha256") : "";
    }

    testsupport::TempFolder _pins{"tw-pins"};
    std::deque<bool> answers;
    std::vector<std::string> warnings;
};

TEST_F(CurlConnectionTlsTest, ThePinIsSavedOnlyAfterAnAnswerBelow400)
{
    // A CA-verified leaf with nothing pinned: the answer decides whether the
    // engine keeps it.
    struct Case
    {
        int status;
        bool pinned;
    };
    const Case cases[] = {{500, false}, {400, false}, {413, false}, {503, false}, {401, false},
                          {399, true},  {302, true},  {201, true},  {200, true}};
    sServer->SetCertificate(sCerts->LeafA().cert, sCerts->LeafA().key);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.status);
        LogCapture log;
        fs::remove(PinFile());
        sServer->SetScript(R"([{"match":"ingest","action":"reply","status":)" + std::to_string(c.status) +
                           (c.status == 200 ? R"(,"json":{"status":"ok","ingested":2}}])" : R"(,"body":""}])"));
        std::unique_ptr<CurlConnection> conn = Make(sCerts->CaA().cert);
        std::string error;
        long code = 0;
        conn->Connect(error, code);
        ASSERT_EQ(conn->GetState(), CurlConnection::ReadyToSend);
        EXPECT_FALSE(fs::exists(PinFile())) << "the connection alone pins nothing";
        Result r = Ingest(*conn);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(PinnedFingerprint(), c.pinned ? TestCerts::Fingerprint(sCerts->LeafA().cert, "sha256") : "");
        EXPECT_TRUE(warnings.empty());
    }
}

TEST_F(CurlConnectionTlsTest, TheRequestAfterAnEmptyReplyChecksTheCertificateAgain)
{
    // A self-signed server whose certificate is pinned closes the first
    // ingestion request without a reply, so the resend runs on fresh handles.
    // (A request on a kept-alive connection would be retried by libcurl on
    // its own; the first one on a new connection is not.)
    struct Case
    {
        const char* name;
        bool newKey;                 // the server changes its key before the resend
        std::deque<bool> answers;    // prompt answers at the resend
        bool ok;                     // the resend goes through
        std::vector<std::string> warnings;  // prompts at the resend
    };
    const std::string changed =
        "Received self signed certificate. Public key doesn't match previously stored certificate's key.";
    const Case cases[] = {
        // The pin is honoured (libcurl's own check would refuse the certificate).
        {"same certificate", false, {}, true, {}},
        {"changed key, refused", true, {false}, false, {changed}},
        {"changed key, accepted", true, {true}, true, {changed}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LogCapture log;
        fs::copy_file(sCerts->SelfSigned().cert, PinFile(), fs::copy_option::overwrite_if_exists);
        warnings.clear();
        sServer->SetCertificate(sCerts->SelfSigned().cert, sCerts->SelfSigned().key);
        sServer->SetScript(R"([{"match":"ingest","action":"close"}])");
        std::unique_ptr<CurlConnection> conn = Make("");
        std::string error;
        long code = 0;
        conn->Connect(error, code);
        ASSERT_EQ(conn->GetState(), CurlConnection::ReadyToSend);

        Result empty = Ingest(*conn);
        EXPECT_FALSE(empty.ok);
        EXPECT_EQ(conn->GetState(), CurlConnection::ReadyToSend);
        EXPECT_TRUE(log.Has("Received empty response while trying to ingest to '127.0.0.1'")) << log.All();
        EXPECT_TRUE(warnings.empty());

        if (c.newKey)
            sServer->SetCertificate(sCerts->SelfSignedNewKey().cert, sCerts->SelfSignedNewKey().key);
        warnings.clear();
        answers = c.answers;
        const size_t before = sServer->Requests("ingest").size();
        Result resend = Ingest(*conn);
        EXPECT_EQ(resend.ok, c.ok);
        EXPECT_EQ(resend.status, c.ok ? 200 : 0);
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(sServer->Requests("ingest").size(), before + (c.ok ? 1 : 0));
        if (!c.ok)
        {
            EXPECT_EQ(conn->GetState(), CurlConnection::Disconnected);
            EXPECT_TRUE(log.Has("Transport error while trying to ingest to '127.0.0.1'")) << log.All();
        }
        const TestCerts::Pair expectedPin = c.newKey && c.ok ? sCerts->SelfSignedNewKey() : sCerts->SelfSigned();
        EXPECT_EQ(PinnedFingerprint(), TestCerts::Fingerprint(expectedPin.cert, "sha256"));
    }
}
} // namespace
} // namespace CurlConnectionTlsTestFile
