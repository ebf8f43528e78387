// Certificates for TLS tests, made at run time with the openssl command in a
// temporary folder (removed by the destructor).
#pragma once

#include <string>
#include <vector>

#include "tests/support/TempFolder.h"

class TestCerts
{
public:
    struct Pair
    {
        std::string cert;  // PEM certificate file
        std::string key;   // PEM private key file
    };

    // Makes every certificate below; throws std::runtime_error when the
    // openssl command fails. Takes well under a second (EC keys).
    TestCerts();
    ~TestCerts();
    TestCerts(const TestCerts&) = delete;
    TestCerts& operator=(const TestCerts&) = delete;

    const std::string& Folder() const { return _folder; }

    // Test CA A and B (CN "Test CA A" / "Test CA B"), with keyCertSign.
    Pair CaA() const { return Get("caA"); }
    Pair CaB() const { return Get("caB"); }
    // Leaves for CN=localhost, SAN localhost and 127.0.0.1.
    Pair LeafA() const { return Get("leafA"); }         // signed by A
    Pair LeafA2() const { return Get("leafA2"); }       // signed by A, other key and serial
    Pair LeafB() const { return Get("leafB"); }         // signed by B
    Pair Expired() const { return Get("expired"); }     // signed by A, expired
    Pair OtherName() const { return Get("otherName"); } // signed by A, CN and SAN other.example only
    Pair WeakLeaf() const { return Get("weak"); }       // signed by A, 1024-bit RSA key
    // Self-signed (no keyUsage), CN=localhost, SAN localhost and 127.0.0.1.
    Pair SelfSigned() const { return Get("self"); }
    Pair SelfSignedSameKey() const { return Get("selfSameKey"); }   // same key, new serial
    Pair SelfSignedNewKey() const { return Get("selfNewKey"); }     // same subject, other key
    Pair SelfSignedOtherCn() const { return Get("selfOtherCn"); }   // CN=other.example, same SAN
    Pair SelfSignedWeak() const { return Get("selfWeak"); }         // 1024-bit RSA
    // One more self-signed certificate (new EC key, no keyUsage) in the folder:
    // subject "/CN=<cn>", subjectAltName as given ("" for none).
    Pair MakeSelfSignedCert(const std::string& name, const std::string& cn, const std::string& san);
    // Chains through an intermediate CA of CA A: the certificate file holds the
    // leaf (CN=localhost, SAN localhost and 127.0.0.1) followed by the
    // intermediate, as a server presents them.
    Pair ChainLeaf() const { return Get("chainLeaf"); }                  // intermediate valid
    Pair ChainLeafExpiredInter() const { return Get("chainExpInter"); }  // intermediate expired
    Pair ChainLeafNotCaInter() const { return Get("chainNotCa"); }       // "intermediate" without CA:TRUE
    // A file holding CA A and CA B.
    std::string BundleAB() const { return _folder + "/bundleAB.pem"; }
    // A text file that holds no certificate.
    std::string NotACert() const { return _folder + "/notacert.txt"; }

    // "openssl x509 -noout -fingerprint -<digest>" of a certificate file: the
    // colon-separated upper-case value after '='. digest: "sha1" or "sha256".
    static std::string Fingerprint(const std::string& certFile, const std::string& digest);

    // Runs "openssl" with the arguments (no shell); returns the exit status and
    // appends standard output and error to *output when given.
    static int RunOpenssl(const std::vector<std::string>& args, std::string* output = nullptr);

private:
    Pair Get(const std::string& name) const;
    void MakeKey(const std::string& name, bool weakRsa);
    void MakeSelfSigned(const std::string& name, const std::string& keyName,
                        const std::string& subject, int serial);
    void MakeCa(const std::string& name, const std::string& cn);
    void MakeIntermediate(const std::string& name, const std::string& cn, const std::string& ext, int days);
    void MakeChain(const std::string& name, const std::string& intermediate, int serial);
    void MakeLeaf(const std::string& name, const std::string& keyName, const std::string& ca,
                  int serial, int days, const std::string& host = "localhost");
    void Openssl(const std::vector<std::string>& args);

    testsupport::TempFolder _temp{"tw-certs"};
    const std::string _folder = _temp.Path().string();
};
