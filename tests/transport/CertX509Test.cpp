/*
 * Checks the certificate wrapper against sources outside it: fingerprints and subject lines from
 * the openssl command, raw certificates read straight through OpenSSL's PEM reader, and log text
 * captured in a temporary folder. One shared set of generated test certificates supplies every
 * input. The helpers read a file either as a wrapper (Load) or as a bare X509 that the test owns
 * (RawCert). Each test loads its own objects, but the log-level test changes the logger's debug
 * level and leaves the last value, -1, set.
 */
#include "common/transport/CertX509.h"

#include "common/utils/Logger.h"
#include "tests/support/LogFolder.h"
#include "tests/support/TestCerts.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace CertX509TestFile
{

using testsupport::LogFolder;

namespace fs = boost::filesystem;

namespace
{

// The certificate set is built on first use and then shared by every test in the file;
// function-local static initialisation builds it only once.
TestCerts& Certs()
{
    static TestCerts certs;
    return certs;
}

// Reads the first certificate of a PEM file as a raw X509 (test side).
struct RawCert
{
    // When the file cannot be opened or holds no PEM certificate, x509 stays null, so tests check
    // it before use.
    explicit RawCert(const std::string& path)
    {
        FILE* f = fopen(path.c_str(), "rb");
        if (f)
        {
            x509 = PEM_read_X509(f, nullptr, nullptr, nullptr);
            fclose(f);
        }
    }
    // X509_free accepts null, so a failed read needs no special case here.
    ~RawCert() { X509_free(x509); }
    X509* x509 = nullptr;
};

// ReadPem's result is not checked here; callers test IsValid, and the error cases need an object
// back even when reading fails.
std::unique_ptr<CertX509> Load(const std::string& path)
{
    auto c = std::make_unique<CertX509>();
    c->ReadPem(path);
    return c;
}

}  // namespace

// Each byte prints as two upper-case hex digits, and the digits are joined by colons. The length
// argument limits how many bytes are used, so 2 of the 3 bytes give "0A:FF" and a length of zero
// gives an empty string.
TEST(CertX509Test, ToHexString)
{
    const unsigned char bytes[] = {0x0A, 0xFF, 0x00};
    EXPECT_EQ("0A:FF", CertX509::ToHexString(bytes, 2));
    EXPECT_EQ("0A:FF:00", CertX509::ToHexString(bytes, 3));
    EXPECT_EQ("", CertX509::ToHexString(bytes, 0));
}

TEST(CertX509Test, FingerprintsEqualTheOpensslCommand)
{
    for (const auto& file : {Certs().LeafA().cert, Certs().SelfSigned().cert, Certs().WeakLeaf().cert})
    {
        auto cert = Load(file);
        ASSERT_TRUE(cert->IsValid()) << file;
        const std::string sha1 = TestCerts::Fingerprint(file, "sha1");
        const std::string sha256 = TestCerts::Fingerprint(file, "sha256");
        // Colon-separated hex takes three characters per byte, minus one for the missing last
        // colon: SHA-1's 20 bytes give 59 and SHA-256's 32 bytes give 95.
        ASSERT_EQ(59u, sha1.size());
        ASSERT_EQ(95u, sha256.size());
        // Both the short and the full text must end with exactly these two lines, so anything
        // printed after the fingerprints breaks this test.
        const std::string tail = "    SHA1 Fingerprint   : " + sha1 + "\n    SHA-256 Fingerprint: " + sha256 + "\n";
        for (bool full : {false, true})
        {
            const std::string text = cert->ToString(full);
            ASSERT_GT(text.size(), tail.size());
            EXPECT_EQ(tail, text.substr(text.size() - tail.size())) << file << " full=" << full;
        }
    }
}

TEST(CertX509Test, ShortTextLeavesOutPublicKeyAndSignatureDump)
{
    auto cert = Load(Certs().LeafA().cert);
    const std::string shortText = cert->ToString(false);
    const std::string fullText = cert->ToString(true);
    EXPECT_NE(std::string::npos, shortText.find("Subject: CN=localhost\n"));
    EXPECT_NE(std::string::npos, shortText.find("Issuer: CN=Test CA A\n"));
    // The short form still names the subject and issuer, but it leaves out the key and signature
    // sections that only the full form prints.
    EXPECT_EQ(std::string::npos, shortText.find("Subject Public Key Info"));
    EXPECT_EQ(std::string::npos, shortText.find("Signature Value:\n"));
    EXPECT_NE(std::string::npos, fullText.find("Subject Public Key Info"));
    EXPECT_NE(std::string::npos, fullText.find("Signature Value:\n"));
}

TEST(CertX509Test, Comparisons)
{
    // equal means the same certificate, sameIssuer compares issuer names and sameKey compares
    // public keys. A self-signed pair with one key but another CN therefore differs in issuer
    // while sharing the key.
    struct Case
    {
        const char* what;
        std::string a, b;
        bool equal, sameIssuer, sameKey;
    };
    const TestCerts& c = Certs();
    const Case cases[] = {
        {"same file", c.LeafA().cert, c.LeafA().cert, true, true, true},
        {"two leaves of CA A", c.LeafA().cert, c.LeafA2().cert, false, true, false},
        {"leaves of A and B", c.LeafA().cert, c.LeafB().cert, false, false, false},
        {"self-signed, same key", c.SelfSigned().cert, c.SelfSignedSameKey().cert, false, true, true},
        {"self-signed, new key", c.SelfSigned().cert, c.SelfSignedNewKey().cert, false, true, false},
        {"self-signed, other CN", c.SelfSigned().cert, c.SelfSignedOtherCn().cert, false, false, true},
    };
    for (const auto& k : cases)
    {
        auto a = Load(k.a);
        auto b = Load(k.b);
        EXPECT_EQ(k.equal, a->IsEqual(*b)) << k.what;
        EXPECT_EQ(k.sameIssuer, a->IsSameIssuer(*b)) << k.what;
        EXPECT_EQ(k.sameKey, a->IsSamePublicKey(*b)) << k.what;
    }
    // A default-constructed wrapper holds no certificate, and every comparison with it answers
    // false rather than failing.
    CertX509 empty;
    auto leaf = Load(c.LeafA().cert);
    EXPECT_FALSE(empty.IsEqual(*leaf));
    EXPECT_FALSE(empty.IsSameIssuer(*leaf));
    EXPECT_FALSE(empty.IsSamePublicKey(*leaf));
}

TEST(CertX509Test, SelfSignedAndNameEntries)
{
    struct Case
    {
        std::string file;
        bool selfSigned;
        const char* cn;
    };
    const TestCerts& c = Certs();
    const Case cases[] = {
        {c.SelfSigned().cert, true, "localhost"},
        {c.SelfSignedOtherCn().cert, true, "other.example"},
        {c.CaA().cert, true, "Test CA A"},
        {c.LeafA().cert, false, "localhost"},
        {c.Expired().cert, false, "localhost"},
    };
    for (const auto& k : cases)
    {
        auto cert = Load(k.file);
        EXPECT_EQ(k.selfSigned, cert->IsSelfSigned()) << k.file;
        // GetNameEntries returns every entry of the given NID as a set, so a subject with one CN
        // yields one element and a subject with no organization yields an empty set.
        EXPECT_EQ(std::set<std::string>{k.cn}, CertX509::GetNameEntries(cert->GetSubjectName(), NID_commonName));
        EXPECT_TRUE(CertX509::GetNameEntries(cert->GetSubjectName(), NID_organizationName).empty());
    }
    // With no certificate loaded, IsSelfSigned is false.
    EXPECT_FALSE(CertX509().IsSelfSigned());
}

TEST(CertX509Test, AssignMakesAnIndependentCopy)
{
    CertX509 pinned;
    EXPECT_FALSE(pinned.IsValid());
    {
        RawCert raw(Certs().LeafA().cert);
        ASSERT_NE(nullptr, raw.x509);
        CertX509 borrowed(raw.x509);
        EXPECT_TRUE(borrowed.IsValid());
        // Assign must take its own copy: after this block the raw certificate is freed, yet pinned
        // stays valid and equal to a fresh load.
        pinned.Assign(borrowed);
    }  // the borrowed certificate and its owner are gone
    ASSERT_TRUE(pinned.IsValid());
    auto again = Load(Certs().LeafA().cert);
    EXPECT_TRUE(pinned.IsEqual(*again));

    RawCert raw(Certs().LeafB().cert);
    // With the Copy flag the wrapper holds a different X509 pointer from the one passed in.
    CertX509 copy(raw.x509, CertX509::Copy);
    EXPECT_NE(raw.x509, copy.Get());
    EXPECT_TRUE(copy.IsValid());
}

TEST(CertX509Test, PemFilesAndTheirErrors)
{
    LogFolder log(L"test");
    // unique_path fills each % with a random hex digit, so separate runs do not collide in the
    // shared folder.
    const fs::path dir = fs::path(Certs().Folder()) / fs::unique_path("pem-%%%%");
    fs::create_directories(dir);
    const std::string out = (dir / "localhost.crt").string();

    auto leaf = Load(Certs().LeafA().cert);
    ASSERT_TRUE(leaf->WritePem(out, "wb"));
    auto back = Load(out);
    EXPECT_TRUE(back->IsEqual(*leaf));
    std::ifstream in(out);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ("-----BEGIN CERTIFICATE-----", first);

    // Each failure below must write a log record; the records are matched word for word at the
    // end, file paths included.
    auto notCert = Load(Certs().NotACert());
    EXPECT_FALSE(notCert->IsValid());
    const std::string missing = (dir / "missing.crt").string();
    auto none = Load(missing);
    EXPECT_FALSE(none->IsValid());
    const std::string badOut = (dir / "no-such-folder" / "x.crt").string();
    // Writing into a folder that does not exist must fail rather than create the folder.
    EXPECT_FALSE(leaf->WritePem(badOut, "wb"));

    const std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("Failed to load Local certificate '" + Certs().NotACert() + "' ."));
    EXPECT_NE(std::string::npos,
              text.find("Cannot open certificate file " + missing + " for read: No such file or directory"));
    EXPECT_NE(std::string::npos,
              text.find("Cannot opening file " + badOut + " for write: No such file or directory"));
}

TEST(CertX509Test, LogWritesTheTextOnlyAtDebugLevels)
{
    auto leaf = Load(Certs().LeafA().cert);
    const std::string sha1 = TestCerts::Fingerprint(Certs().LeafA().cert, "sha1");
    struct Case
    {
        int level;
        bool logged, full;
    };
    // Level 0 logs nothing, level 1 logs the short text, and levels 2 and -1 log the full text.
    // The fingerprint shows that logging happened at all, and the key section shows that the full
    // form was used.
    const Case cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {-1, true, true}};
    for (const auto& c : cases)
    {
        LogFolder log(L"test");
        Logger::SetDebugLevel(c.level);
        leaf->Log();
        const std::string text = log.Text();
        EXPECT_EQ(c.logged, text.find(sha1) != std::string::npos) << c.level;
        EXPECT_EQ(c.full, text.find("Subject Public Key Info") != std::string::npos) << c.level;
    }
}

TEST(CertX509Test, MadeCertificateReadsBackWithOpenssl)
{
    EVP_PKEY* key = CertX509::GenerateRsaKey();
    ASSERT_NE(nullptr, key);
    CertX509 cert;
    // 4660 is 0x1234, which GetSerialHex must print as "1234".
    ASSERT_TRUE(cert.SetSerialNumber(4660));
    ASSERT_TRUE(cert.SetValidity(0, 30));
    ASSERT_TRUE(cert.AddSubjectEntries("DE", "Tidewarden", "appliance.local"));
    ASSERT_TRUE(cert.AddIssuerEntries("DE", "Tidewarden", "appliance.local"));
    ASSERT_TRUE(cert.AddExtension(NID_basic_constraints, "critical,CA:TRUE"));
    // Signing with one key as both subject and issuer key, with matching subject and issuer names,
    // makes the certificate self-signed.
    ASSERT_TRUE(cert.Sign(key, key));
    EXPECT_TRUE(cert.IsValid());
    EXPECT_TRUE(cert.IsSelfSigned());
    EXPECT_EQ("1234", cert.GetSerialHex());
    EXPECT_EQ("C = DE, O = Tidewarden, CN = appliance.local", cert.NameToOneLine(cert.GetSubjectName()));

    const std::string file = Certs().Folder() + "/made.crt";
    const std::string keyFile = Certs().Folder() + "/made.key";
    ASSERT_TRUE(cert.WritePem(file, "wb"));
    ASSERT_TRUE(CertX509::WritePrivateKeyPem(key, keyFile));
    EVP_PKEY_free(key);
    std::string out;
    // Having the openssl command read both files back shows that the PEM output can be used
    // outside this code.
    EXPECT_EQ(0, TestCerts::RunOpenssl({"x509", "-in", file, "-noout", "-subject"}, &out));
    EXPECT_EQ("subject=C = DE, O = Tidewarden, CN = appliance.local\n", out);
    out.clear();
    EXPECT_EQ(0, TestCerts::RunOpenssl({"pkey", "-in", keyFile, "-noout"}, &out)) << out;
}
} // namespace CertX509TestFile
