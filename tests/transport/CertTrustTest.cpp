// Certificate trust and pinning over real TLS: the local ingestion server
// presents run-time certificates, a libcurl easy handle carries the check the
// way the request engine attaches it.
#include "common/transport/CertTrust.h"

#include "common/utils/Logger.h"
#include "tests/support/IngestServer.h"
#include "tests/support/LogFolder.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCerts.h"
#include "tests/support/TlsServerSuite.h"
#include "tests/support/WaitUntil.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace CertTrustTestFile
{

using testsupport::LogFolder;
using testsupport::ReadFile;

namespace fs = boost::filesystem;

namespace
{

// An empty callback: with it no question can be asked, so any case that needs the user's answer is
// refused.
const AcceptCertificateFunctionType kNoPrompt;
// A minimal ingestion body with one message, posted by every request.
const char* const kBody = R"({"messages":[{"id":1,"text":"x","timestamp":1714979289123}]})";

// Swallows the response body; returning the full size tells libcurl every byte was handled, so the
// transfer does not fail.
size_t Discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

// Answers the certificate prompt from a list and remembers what it was shown.
struct Prompt
{
    // Answers are used front first; once they run out the callback says no.
    std::deque<bool> answers;
    // When set, the callback throws after recording what it was shown, to test a prompt that
    // fails.
    bool throws = false;
    std::vector<std::string> warnings;
    std::vector<std::string> texts;

    // The lambda captures this, so the Prompt must outlive every request that uses the callback.
    AcceptCertificateFunctionType Callback()
    {
        return [this](const CertX509& cert, const char* warning) {
            warnings.push_back(warning);
            // The certificate text shown to the user, later searched for its SHA-256 fingerprint.
            texts.push_back(cert.ToString(false));
            if (throws)
                throw std::runtime_error("console gone");
            if (answers.empty())
                return false;
            bool a = answers.front();
            answers.pop_front();
            return a;
        };
    }
};

}  // namespace

// Each request runs against the suite's shared server with a fresh pin folder; table tests call
// SetUp and TearDown themselves per row so every row starts clean.
class CertTrustTest : public TlsServerSuite
{
protected:
    void SetUp() override
    {
        // SSLVerifyContext keeps these statics across connections; clearing them stops one case's
        // CA path or remembered failure from steering the bundle choice of the next.
        unsetenv(SSLVerifyContext::kCaPathEnvVar);
        SSLVerifyContext::sLastLoadedCaPath.clear();
        SSLVerifyContext::sVerificationFailed = false;
        // unique_path only makes a new name; the folder is created later by whatever writes into
        // it.
        _dir = fs::temp_directory_path() / fs::unique_path("certtrust-%%%%-%%%%");
        _pinFolder = _dir / "home" / "cert";  // created by the check
        // Drops any scripted answers a previous test or row left on the shared server.
        sServer->ResetScript();
    }
    void TearDown() override
    {
        // Repeats the unset because some cases set the variable during the test.
        unsetenv(SSLVerifyContext::kCaPathEnvVar);
        Logger::SetDebugLevel(0);
        boost::system::error_code ec;
        // The error_code form keeps a folder that was never created from throwing.
        fs::remove_all(_dir, ec);
    }

    // An empty caPath leaves the CA bundle choice to the environment variable or the operating
    // system, as CaBundleSources shows.
    ConnectionOptions Options(const std::string& caPath, const std::string& host = "127.0.0.1") const
    {
        ConnectionOptions o;
        o.hostname = host;
        o.port = sServer->Port();
        o.ssl_ca_path = caPath;
        return o;
    }

    // The file name is derived from the host by GetCertificateFileName, the same name the check
    // reads and writes.
    fs::path PinFile(const std::string& host = "127.0.0.1") const
    {
        return _pinFolder / SSLVerifyContext::GetCertificateFileName(host);
    }

    // Simulates an earlier successful contact by placing a certificate where the check looks for
    // the pin.
    void Pin(const std::string& certFile, const std::string& host = "127.0.0.1") const
    {
        fs::create_directories(_pinFolder);
        fs::copy_file(certFile, PinFile(host), fs::copy_option::overwrite_if_exists);
    }

    // One ingestion request with a fresh handle, as the request engine makes
    // it: the check is attached before, the pin saved after a 2xx/3xx answer.
    CURLcode Request(const ConnectionOptions& o, const AcceptCertificateFunctionType& accept, long* status = nullptr,
                     const std::vector<std::string>& headers = {})
    {
        // A fresh easy handle per call, so no connection from an earlier request is reused and
        // every request goes through a full handshake and check.
        CURL* curl = curl_easy_init();
        curl_slist* list = nullptr;
        for (const auto& h : headers)
            list = curl_slist_append(list, h.c_str());
        CURLcode rc;
        // Stays 0 when no HTTP answer arrived, which the tables use to tell a refused handshake.
        long code = 0;
        {
            // The inner block ends verify's life before curl_easy_cleanup runs on the handle it
            // was attached to.
            CurlSSLVerify verify(curl, o, _pinFolder.string(), accept);
            verify.Setup();
            const std::string url = "https://" + o.hostname + ":" + std::to_string(o.port) +
                                    "/api/v1/messages/ingest/SupportBundleImporter";
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            // Keeps libcurl from using signals for its timeouts, which a multi-threaded test
            // process cannot rely on.
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            // The timeout is only a safety bound, never what a case waits for.
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(testsupport::kWaitBoundMs));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, kBody);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
            rc = curl_easy_perform(curl);
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
            // Like the engine, the pin is saved only for a 2xx or 3xx answer, so a 4xx or 5xx
            // leaves it unwritten.
            if (rc == CURLE_OK && code >= 200 && code <= 399)
                verify.SaveCertificate();
        }
        curl_easy_cleanup(curl);
        // The header list is used by the perform, so it is freed only after the handle is gone.
        curl_slist_free_all(list);
        if (status)
            *status = code;
        return rc;
    }

    std::string PinnedFingerprint(const std::string& host = "127.0.0.1") const
    {
        // An empty string when no pin exists, matching the tables' "" for none.
        return fs::exists(PinFile(host)) ? TestCerts::Fingerprint(PinFile(host).string(), "sha256") : "";
    }

    fs::path _dir;
    fs::path _pinFolder;
};

// Each row sets the server certificate and optionally a pin aged by an hour, makes one request,
// then checks the curl result, the HTTP status, the server's request count, the prompt shown, the
// pin left behind and one log line.
TEST_F(CertTrustTest, TrustTable)
{
    const TestCerts& c = *sCerts;
    struct Case
    {
        const char* row;
        std::string pinned;   // certificate pinned before, "" for none
        TestCerts::Pair server;
        std::string caPath;   // ssl_ca_path
        std::deque<bool> answers;
        CURLcode rc;
        const char* warning;  // prompt shown, or nullptr
        std::string pinAfter;  // expected pin, "" for none
        const char* logged;    // a log text, or ""
    };
    const std::string selfFirst = "Received self signed certificate.";
    // Where logged is "", find("") returns 0, so that row's log check always passes; rows with
    // answers {true} but no warning show that even a willing user is never asked there.
    const Case cases[] = {
        {"CA-verified, nothing pinned", "", c.LeafA(), c.CaA().cert, {}, CURLE_OK, nullptr, c.LeafA().cert,
         "Cannot find stored certificate for '127.0.0.1', assuming this is first time"},
        {"CA-verified, equal to the pin", c.LeafA().cert, c.LeafA(), c.CaA().cert, {}, CURLE_OK, nullptr,
         c.LeafA().cert, ""},
        {"CA-verified, pin self-signed", c.SelfSigned().cert, c.LeafA(), c.CaA().cert, {}, CURLE_OK, nullptr,
         c.LeafA().cert, "' is self signed, going to accept new one, which is signed by trusted CA."},
        {"CA-verified, same issuer as the pin", c.LeafA2().cert, c.LeafA(), c.CaA().cert, {}, CURLE_OK, nullptr,
         c.LeafA().cert, "certificate is signed by same issuer as stored certificate, accepting."},
        {"CA-verified, other issuer, accepted", c.LeafA().cert, c.LeafB(), c.BundleAB(), {true}, CURLE_OK,
         "Server certificate issuer changed.", c.LeafB().cert,
         "Issuer changed for certificate received from '127.0.0.1', rejecting connection."},
        {"CA-verified, other issuer, refused", c.LeafA().cert, c.LeafB(), c.BundleAB(), {false},
         CURLE_PEER_FAILED_VERIFICATION, "Server certificate issuer changed.", c.LeafA().cert, ""},
        {"self-signed, nothing pinned, accepted", "", c.SelfSigned(), "", {true}, CURLE_OK, selfFirst.c_str(),
         c.SelfSigned().cert, "This is first time connect to '127.0.0.1', accepting self signed certificate."},
        {"self-signed, nothing pinned, refused", "", c.SelfSigned(), "", {false}, CURLE_SSL_CONNECT_ERROR,
         selfFirst.c_str(), "", ""},
        {"self-signed, pin with the same key", c.SelfSigned().cert, c.SelfSignedSameKey(), "", {}, CURLE_OK, nullptr,
         c.SelfSignedSameKey().cert, "Accepting new self signed certificate (replacing old one) received from"},
        {"self-signed, equal to the pin", c.SelfSigned().cert, c.SelfSigned(), "", {}, CURLE_OK, nullptr,
         c.SelfSigned().cert, ""},
        {"self-signed, pin with another key, accepted", c.SelfSigned().cert, c.SelfSignedNewKey(), "", {true},
         CURLE_OK, "Received self signed certificate. Public key doesn't match previously stored certificate's key.",
         c.SelfSignedNewKey().cert, "\"Ledgerwatch Agents Reject Self-signed Certificate\""},
        {"self-signed, pin with another key, refused", c.SelfSigned().cert, c.SelfSignedNewKey(), "", {false},
         CURLE_PEER_FAILED_VERIFICATION,
         "Received self signed certificate. Public key doesn't match previously stored certificate's key.",
         c.SelfSigned().cert, "Public key doesn't match previously stored certificate's key."},
        {"self-signed, pin CA-signed, accepted", c.LeafA().cert, c.SelfSigned(), c.CaA().cert, {true}, CURLE_OK,
         "Received self signed certificate. Have a previously received certificate which is signed by trusted CA.",
         c.SelfSigned().cert, "Rejecting peer self signed certificate received from '127.0.0.1'."},
        {"self-signed, pin CA-signed, refused", c.LeafA().cert, c.SelfSigned(), c.CaA().cert, {false},
         CURLE_PEER_FAILED_VERIFICATION,
         "Received self signed certificate. Have a previously received certificate which is signed by trusted CA.",
         c.LeafA().cert, ""},
        {"unknown CA", "", c.LeafB(), c.CaA().cert, {true}, CURLE_PEER_FAILED_VERIFICATION, nullptr, "",
         "Certificate pre-verify error = 20 while trying connect to '127.0.0.1'. unable to get local issuer "
         "certificate"},
        {"unknown CA, other certificate pinned", c.LeafA().cert, c.LeafB(), c.CaA().cert, {true},
         CURLE_PEER_FAILED_VERIFICATION, nullptr, c.LeafA().cert, "Certificate pre-verify error = 20"},
        {"expired", "", c.Expired(), c.CaA().cert, {true}, CURLE_PEER_FAILED_VERIFICATION, nullptr, "",
         "Certificate pre-verify error = 10 while trying connect to '127.0.0.1'. certificate has expired"},
        {"weak key, CA-signed", "", c.WeakLeaf(), c.CaA().cert, {true}, CURLE_PEER_FAILED_VERIFICATION, nullptr, "",
         "Certificate pre-verify error = 66 while trying connect to '127.0.0.1'. EE certificate key too weak"},
        {"weak key, self-signed", "", c.SelfSignedWeak(), "", {true}, CURLE_PEER_FAILED_VERIFICATION, nullptr, "",
         "Certificate pre-verify error = 66"},
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.row);
        // Runs per row on top of the framework's own call, giving each row a new folder and reset
        // statics.
        SetUp();
        // A new log per row, placed under that row's folder.
        LogFolder log(_dir / "log", L"test");
        Logger::SetDebugLevel(1);
        // The suite's one server changes certificate per row instead of being restarted.
        sServer->SetCertificate(k.server.cert, k.server.key);
        if (!k.pinned.empty())
        {
            Pin(k.pinned);
            // Ages the pin by an hour so that any rewrite changes its modification time, which
            // timestamps in whole seconds could otherwise hide.
            fs::last_write_time(PinFile(), std::time(nullptr) - 3600);
        }
        // 0 when nothing was pinned; only compared when a pin is expected to stay.
        const std::time_t before = fs::exists(PinFile()) ? fs::last_write_time(PinFile()) : 0;
        // Taken before the request; only a completed handshake lets the server count one more
        // request.
        const size_t requests = sServer->Requests().size();

        Prompt prompt;
        prompt.answers = k.answers;
        long status = 0;
        EXPECT_EQ(k.rc, Request(Options(k.caPath), prompt.Callback(), &status));
        // A refused handshake gets no HTTP answer, so the status stays 0.
        EXPECT_EQ(k.rc == CURLE_OK ? 200 : 0, status);
        EXPECT_EQ(requests + (k.rc == CURLE_OK ? 1 : 0), sServer->Requests().size());

        // ASSERT so that warnings[0] and texts[0] below exist.
        ASSERT_EQ(k.warning ? 1u : 0u, prompt.warnings.size());
        if (k.warning)
        {
            EXPECT_EQ(k.warning, prompt.warnings[0]);
            // The prompt shows the server's certificate with its fingerprints.
            EXPECT_NE(std::string::npos,
                      prompt.texts[0].find("SHA-256 Fingerprint: " + TestCerts::Fingerprint(k.server.cert, "sha256")));
        }
        // Compares fingerprints, not files, so the pin is checked by the certificate it holds.
        EXPECT_EQ(k.pinAfter.empty() ? "" : TestCerts::Fingerprint(k.pinAfter, "sha256"), PinnedFingerprint());
        // When the pin should be the same certificate as before, its aged time must be unchanged.
        if (!k.pinned.empty() && k.pinned == k.pinAfter)
        {
            EXPECT_EQ(before, fs::last_write_time(PinFile())) << "an unchanged pin is not rewritten";
        }
        EXPECT_NE(std::string::npos, log.Text().find(k.logged)) << k.logged;
        Logger::SetDebugLevel(0);
        // Removes the row's folder, log included, and clears the environment before the next row.
        TearDown();
    }
}

namespace
{
// Filled by the handler, cleared per row.
std::vector<std::string> sUntrusted;
void RecordUntrusted(const char* reason, bool unknownIssuer)
{
    // The unknown-issuer flag is folded into the text so a row can expect it.
    sUntrusted.push_back(std::string(reason) + (unknownIssuer ? " (unknown issuer)" : ""));
}
}  // namespace

// The program hears of the refusals made without a question to the user,
// with their reason; not of a certificate the user declined.
TEST_F(CertTrustTest, UntrustedHandlerHearsOfRefusalsMadeWithoutAQuestion)
{
    const TestCerts& c = *sCerts;
    struct Case
    {
        const char* row;
        TestCerts::Pair server;
        std::string caPath;
        std::deque<bool> answers;
        std::vector<std::string> heard;
    };
    const Case cases[] = {
        {"CA-verified", c.LeafA(), c.CaA().cert, {}, {}},
        {"unknown CA", c.LeafB(), c.CaA().cert, {true}, {"unable to get local issuer certificate (unknown issuer)"}},
        {"expired", c.Expired(), c.CaA().cert, {true}, {"certificate has expired"}},
        {"another name", c.OtherName(), c.CaA().cert, {true}, {"it is made for other.example, not for 127.0.0.1"}},
        {"self-signed, declined", c.SelfSigned(), "", {false}, {}},
        {"self-signed, accepted", c.SelfSigned(), "", {true}, {}},
    };
    // The handler is a process-wide static; it is reset after the loop so later tests do not
    // record into this vector.
    SSLVerifyContext::sUntrustedHandler = &RecordUntrusted;
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.row);
        SetUp();
        sUntrusted.clear();
        sServer->SetCertificate(k.server.cert, k.server.key);
        Prompt prompt;
        prompt.answers = k.answers;
        Request(Options(k.caPath), prompt.Callback());
        // Declined and accepted self-signed rows expect nothing: a refusal the user chose is not
        // reported.
        EXPECT_EQ(sUntrusted, k.heard);
        TearDown();
    }
    SSLVerifyContext::sUntrustedHandler = nullptr;
}

TEST_F(CertTrustTest, PinIsWrittenOnlyAfterASuccessfulAnswer)
{
    sServer->SetCertificate(sCerts->LeafA().cert, sCerts->LeafA().key);
    // The script makes the server answer the first two ingests with 500 and 400; the third gets
    // the default success.
    sServer->SetScript(R"({"actions":[{"match":"ingest","status":500,"body":"x"},{"match":"ingest","status":400}]})");
    const ConnectionOptions o = Options(sCerts->CaA().cert);
    long status = 0;
    EXPECT_EQ(CURLE_OK, Request(o, kNoPrompt, &status));
    EXPECT_EQ(500, status);
    EXPECT_FALSE(fs::exists(PinFile()));
    EXPECT_EQ(CURLE_OK, Request(o, kNoPrompt, &status));
    EXPECT_EQ(400, status);
    EXPECT_FALSE(fs::exists(PinFile()));
    EXPECT_EQ(CURLE_OK, Request(o, kNoPrompt, &status));
    EXPECT_EQ(200, status);
    // The pin folder is created by the check itself when it saves.
    ASSERT_TRUE(fs::is_directory(_pinFolder));
    EXPECT_EQ(TestCerts::Fingerprint(sCerts->LeafA().cert, "sha256"), PinnedFingerprint());
    // The pin is a PEM certificate block.
    EXPECT_EQ(0u, ReadFile(PinFile()).find("-----BEGIN CERTIFICATE-----\n"));
}

TEST_F(CertTrustTest, ChainsThroughAnIntermediateCa)
{
    // The leaf comes with its intermediate; only CA A is trusted. A fault
    // above the leaf ends the handshake without asking anyone.
    const TestCerts& c = *sCerts;
    struct Case
    {
        const char* row;
        TestCerts::Pair server;
        CURLcode rc;
        bool pinned;
        const char* logged;
    };
    const Case cases[] = {
        {"valid intermediate", c.ChainLeaf(), CURLE_OK, true,
         "Cannot find stored certificate for '127.0.0.1', assuming this is first time"},
        {"expired intermediate", c.ChainLeafExpiredInter(), CURLE_PEER_FAILED_VERIFICATION, false,
         "Certificate pre-verify error = 10 while trying connect to '127.0.0.1'. certificate has expired"},
        {"intermediate that is no CA", c.ChainLeafNotCaInter(), CURLE_PEER_FAILED_VERIFICATION, false,
         "while trying connect to '127.0.0.1'. invalid CA certificate"},
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.row);
        SetUp();
        LogFolder log(_dir / "log", L"test");
        Logger::SetDebugLevel(1);
        sServer->SetCertificate(k.server.cert, k.server.key);
        Prompt prompt;
        // Two yes answers are ready, yet no prompt may appear for any row.
        prompt.answers = {true, true};
        EXPECT_EQ(k.rc, Request(Options(sCerts->CaA().cert), prompt.Callback()));
        EXPECT_TRUE(prompt.warnings.empty());
        // The pin is the leaf, the first certificate of the file.
        EXPECT_EQ(k.pinned ? TestCerts::Fingerprint(k.server.cert, "sha256") : "", PinnedFingerprint());
        const std::string text = log.Text();
        EXPECT_NE(std::string::npos, text.find(k.logged)) << k.logged;
        // A refused intermediate ends the check: the leaf is never looked at
        // (libcurl's own verdict would refuse the handshake later anyway).
        EXPECT_NE(std::string::npos, text.find("depth is: 1"));
        // The leaf at depth 0 is logged only when the chain above it passed.
        EXPECT_EQ(k.rc == CURLE_OK, text.find("depth is: 0") != std::string::npos);
        Logger::SetDebugLevel(0);
        TearDown();
    }
}

TEST_F(CertTrustTest, SelfSignedFirstContactIsPinnedOnlyWhenAcceptedAndThenTrusted)
{
    sServer->SetCertificate(sCerts->SelfSigned().cert, sCerts->SelfSigned().key);
    const ConnectionOptions o = Options("");
    // No prompt available: refused (libcurl reports the aborted handshake).
    EXPECT_EQ(CURLE_SSL_CONNECT_ERROR, Request(o, kNoPrompt));
    // A prompt that fails answers "no" without crossing OpenSSL.
    Prompt broken;
    // The callback throws after recording its warning; the check must treat that as a no.
    broken.throws = true;
    EXPECT_EQ(CURLE_SSL_CONNECT_ERROR, Request(o, broken.Callback()));
    // The warning was recorded before the throw, so the prompt was really reached.
    EXPECT_EQ(1u, broken.warnings.size());
    EXPECT_FALSE(fs::exists(PinFile()));

    Prompt yes;
    yes.answers = {true};
    EXPECT_EQ(CURLE_OK, Request(o, yes.Callback()));
    EXPECT_EQ(1u, yes.warnings.size());
    // Pinned now: later connections pass without asking.
    Prompt later;
    // The same Prompt is used twice; both requests must pass without adding a warning.
    EXPECT_EQ(CURLE_OK, Request(o, later.Callback()));
    EXPECT_EQ(CURLE_OK, Request(o, later.Callback()));
    EXPECT_TRUE(later.warnings.empty());
}

TEST_F(CertTrustTest, SelfSignedCommonNameDecidesHostVerification)
{
    // The built-in name switches host checking off; any other name must match.
    const TestCerts::Pair defaultCn =
        sCerts->MakeSelfSignedCert("defaultCn", SSLVerifyContext::kDefaultCommonName, "");
    const TestCerts::Pair otherHost = sCerts->MakeSelfSignedCert("otherHost", "other.example", "DNS:other.example");
    struct Case
    {
        TestCerts::Pair server;
        std::string sslCn;
        CURLcode rc;
    };
    const Case cases[] = {
        {defaultCn, "", CURLE_OK},
        {otherHost, "", CURLE_PEER_FAILED_VERIFICATION},
        {otherHost, "other.example", CURLE_OK},
        {defaultCn, "other.example", CURLE_PEER_FAILED_VERIFICATION},
    };
    for (const auto& k : cases)
    {
        SetUp();
        LogFolder log(_dir / "log", L"test");
        sServer->SetCertificate(k.server.cert, k.server.key);
        ConnectionOptions o = Options("");
        o.ssl_cn = k.sslCn;
        Prompt prompt;
        prompt.answers = {true};
        EXPECT_EQ(k.rc, Request(o, prompt.Callback())) << k.server.cert << " cn=" << k.sslCn;
        // Every row is a self-signed first contact, so the prompt appears exactly once and is
        // answered yes; the outcome then rests on the name check alone.
        EXPECT_EQ(1u, prompt.warnings.size());
        // The mismatch text is expected only in the failing row that set ssl_cn.
        if (k.rc != CURLE_OK && !k.sslCn.empty())
        {
            EXPECT_NE(std::string::npos,
                      log.Text().find("Common name of certificate received from '127.0.0.1' server doesn't match "
                                      "with the configured value: 'other.example', will be checked for correct "
                                      "hostname/ip."));
        }
        TearDown();
    }
}

TEST_F(CertTrustTest, AcceptModes)
{
    struct Case
    {
        int mode;
        TestCerts::Pair server;
        std::string pinned;
        std::string caPath;
        const char* logged;
    };
    const TestCerts& c = *sCerts;
    // Mode 2 accepts a certificate of an unknown CA and an expired one despite a pin; mode 1
    // accepts a trusted certificate whose issuer differs from the pin's, all without asking.
    const Case cases[] = {
        {2, c.LeafB(), "", c.CaA().cert,
         "Config 'ssl_accept_any key' is yes, so accepting certificate recevied from '127.0.0.1'."},
        {2, c.Expired(), c.LeafA().cert, c.CaA().cert, "Config 'ssl_accept_any key' is yes"},
        {1, c.LeafB(), c.LeafA().cert, c.BundleAB(), "ssl_accept_any_trusted = 1, so accepting."},
    };
    for (const auto& k : cases)
    {
        SetUp();
        LogFolder log(_dir / "log", L"test");
        Logger::SetDebugLevel(1);
        sServer->SetCertificate(k.server.cert, k.server.key);
        if (!k.pinned.empty())
            Pin(k.pinned);
        ConnectionOptions o = Options(k.caPath);
        o.SslAcceptMode = k.mode;
        Prompt prompt;
        EXPECT_EQ(CURLE_OK, Request(o, prompt.Callback())) << k.logged;
        EXPECT_TRUE(prompt.warnings.empty());
        // In every mode the accepted server certificate becomes the pin.
        EXPECT_EQ(TestCerts::Fingerprint(k.server.cert, "sha256"), PinnedFingerprint());
        EXPECT_NE(std::string::npos, log.Text().find(k.logged)) << k.logged;
        Logger::SetDebugLevel(0);
        TearDown();
    }
}

TEST_F(CertTrustTest, CaBundleSources)
{
    sServer->SetCertificate(sCerts->LeafA().cert, sCerts->LeafA().key);
    struct Case
    {
        const char* what;
        std::string caPath;
        const char* env;  // TWAGENT_SSL_CA_PATH, or nullptr
        bool fallback;
        CURLcode rc;
        const char* logged;
    };
    const std::string caA = sCerts->CaA().cert;
    const std::string missing = sCerts->Folder() + "/missing.pem";
    // Only CA A signs the server's leaf, so every row that does not end up loading CA A's file
    // fails verification.
    const Case cases[] = {
        {"configured file", caA, nullptr, false, CURLE_OK, ""},
        {"configured folder", sCerts->Folder(), nullptr, false, CURLE_PEER_FAILED_VERIFICATION,
         "Cannot set root CA bundle "},
        {"environment file", "", caA.c_str(), false, CURLE_OK,
         "Using CA path provided by 'TWAGENT_SSL_CA_PATH' environment variable: "},
        {"environment names a missing file", "", missing.c_str(), false, CURLE_PEER_FAILED_VERIFICATION,
         "Cannot find trusted root CA bundle file. Please use configuration 'server' section 'ssl_ca_path' key to "
         "specify correct path."},
        {"environment names a missing file, fallback", "", missing.c_str(), true, CURLE_PEER_FAILED_VERIFICATION,
         "SSL_CA_PATH_ENV_VAR_NAME is set, however it is not a regular file or doesn't exist, falling back to OS "
         "default CA path."},
        {"operating system bundle", "", nullptr, false, CURLE_PEER_FAILED_VERIFICATION,
         "Certificate pre-verify error = 20"},
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.what);
        SetUp();
        LogFolder log(_dir / "log", L"test");
        Logger::SetDebugLevel(1);
        // SetUp unset the variable, so it is set only for rows that name it.
        if (k.env)
            setenv(SSLVerifyContext::kCaPathEnvVar, k.env, 1);
        ConnectionOptions o = Options(k.caPath);
        o.ssl_fallback_to_os_ca_path = k.fallback;
        EXPECT_EQ(k.rc, Request(o, kNoPrompt));
        const std::string text = log.Text();
        EXPECT_NE(std::string::npos, text.find(k.logged)) << k.logged;
        // A folder given as ssl_ca_path is refused as a bundle, with the path in the message.
        if (k.caPath == sCerts->Folder())
        {
            EXPECT_NE(std::string::npos, text.find("Cannot set root CA bundle " + sCerts->Folder() +
                                                   ". File doesn't exist or access is denied."));
        }
        // The not-loaded message is checked for the missing-file row without fallback.
        if (std::string(k.what) == "environment names a missing file")
        {
            EXPECT_NE(std::string::npos, text.find("Trusted CA certificates are not loaded. Cannot verify "
                                                   "certificates signed by any trusted CA for '127.0.0.1'."));
        }
        Logger::SetDebugLevel(0);
        TearDown();
    }
}

TEST_F(CertTrustTest, FallbackAfterAFailedVerificationWithTheEnvironmentBundle)
{
    // A leaf of CA B against a pinned leaf of CA A is refused (nobody to ask);
    // the next context then loads the operating system's bundle instead of the
    // environment's.
    setenv(SSLVerifyContext::kCaPathEnvVar, sCerts->BundleAB().c_str(), 1);
    sServer->SetCertificate(sCerts->LeafB().cert, sCerts->LeafB().key);
    // The pin from CA A makes the CA B leaf an issuer change, which needs the user; kNoPrompt
    // refuses it.
    Pin(sCerts->LeafA().cert);
    ConnectionOptions o = Options("");
    o.ssl_fallback_to_os_ca_path = true;
    LogFolder log(_dir / "log", L"test");
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, Request(o, kNoPrompt));  // issuer changed, nobody to ask
    // The failure is remembered process-wide for the next context.
    EXPECT_TRUE(SSLVerifyContext::sVerificationFailed);
    // The first context loaded the environment's bundle.
    EXPECT_EQ(sCerts->BundleAB(), SSLVerifyContext::sLastLoadedCaPath);
    // The second context falls back to the operating system's bundle, which does not hold CA B, so
    // it still fails.
    EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, Request(o, kNoPrompt));
    EXPECT_NE(std::string::npos,
              log.Text().find("SSL_CA_PATH_ENV_VAR_NAME is set, however the previous attempt to verify failed, "
                              "falling back to OS default CA path."));
    EXPECT_NE(sCerts->BundleAB(), SSLVerifyContext::sLastLoadedCaPath);
}

TEST_F(CertTrustTest, TlsOneTwoWithTheCipherList)
{
    IngestServer::Options so;
    so.tls = true;
    so.certFile = sCerts->LeafA().cert;
    so.keyFile = sCerts->LeafA().key;
    so.store = false;
    // Caps the extra server at TLS 1.2.
    so.extraArgs = {"--tls-max", "1.2"};
    // A separate server that ends with this test; the shared one is untouched.
    IngestServer server12(so);
    ConnectionOptions o = Options(sCerts->CaA().cert);
    o.port = server12.Port();
    EXPECT_EQ(CURLE_OK, Request(o, kNoPrompt));
    EXPECT_EQ(1u, server12.Requests().size());
}

TEST_F(CertTrustTest, DebugLogHoldsSizesButNoSecrets)
{
    sServer->SetCertificate(sCerts->LeafA().cert, sCerts->LeafA().key);
    LogFolder log(_dir / "log", L"test");
    Logger::SetDebugLevel(1);
    // Two headers with recognisable values, searched for in the debug log below.
    EXPECT_EQ(CURLE_OK, Request(Options(sCerts->CaA().cert), kNoPrompt, nullptr,
                                {"X-tw-session-id: S-SECRET-4711", "X-tw-hmac: HMAC-SECRET-0815"}));
    Logger::SetDebugLevel(0);
    const std::string text = log.Text();
    // The debug trace labels each libcurl record kind, with its size.
    EXPECT_NE(std::string::npos, text.find("libcurl == Info: "));
    EXPECT_NE(std::string::npos, text.find("libcurl => Send header, "));
    EXPECT_NE(std::string::npos, text.find("libcurl <= Recv data, "));
    // Header values never reach the log, though headers are traced.
    EXPECT_EQ(std::string::npos, text.find("S-SECRET-4711"));
    EXPECT_EQ(std::string::npos, text.find("HMAC-SECRET-0815"));
}

TEST(CertTrustNames, CertificateFileName)
{
    struct Case
    {
        const char* host;
        const char* file;
    };
    // In "a/b/c" only the first '/' becomes '-', and colons and '%' in a scoped IPv6 address stay
    // as they are.
    const Case cases[] = {
        {"localhost", "localhost.crt"},
        {"a/b", "a-b.crt"},
        {"a/b/c", "a-b/c.crt"},
        {"a\\b\\c/d", "a-b\\c-d.crt"},
        {"fe80::1%eth0", "fe80::1%eth0.crt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.file, SSLVerifyContext::GetCertificateFileName(c.host));
}

TEST(CertTrustNames, SslContextFunctionRefusesANullContext)
{
    // A null SSL context is rejected with CURLE_BAD_FUNCTION_ARGUMENT, even with the other two
    // arguments null.
    EXPECT_EQ(CURLE_BAD_FUNCTION_ARGUMENT, SSLContextFunction(nullptr, nullptr, nullptr));
}
} // namespace CertTrustTestFile
