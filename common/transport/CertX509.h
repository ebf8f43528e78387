// One X.509 certificate: comparisons, name entries, the text shown to the user
// with its fingerprints, PEM files. Owns or borrows an OpenSSL X509.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

class CertX509
{
public:
    // An empty certificate (owned); IsValid is false.
    CertX509();
    enum Mode
    {
        Borrow,  // a certificate that OpenSSL owns, not freed here
        Copy     // X509_dup of it, owned
    };
    explicit CertX509(X509* x509, Mode mode = Borrow);
    virtual ~CertX509();

    // Copies are made only through Assign.
    CertX509(const CertX509&) = delete;
    CertX509& operator=(const CertX509&) = delete;

    // Drops the own certificate and takes a duplicate of the other's.
    void Assign(const CertX509& other);

    bool IsValid() const;
    bool IsEqual(const CertX509& other) const;
    bool IsSameIssuer(const CertX509& other) const;
    bool IsSamePublicKey(const CertX509& other) const;
    bool IsSelfSigned() const;

    X509* Get() const { return _x509; }
    X509_NAME* GetSubjectName() const;
    X509_NAME* GetIssuerName() const;
    // Raw bytes of every entry with the NID, in a sorted set.
    static std::set<std::string> GetNameEntries(X509_NAME* name, int nid);
    // The server names the certificate is made for: its subject alternative
    // names (DNS names and IP addresses), or its common names when it has none.
    std::vector<std::string> GetServerNames() const;
    // The certificate is made for this host name or IP address.
    bool MatchesHost(const std::string& host) const;

    // OpenSSL's text of the certificate (without public key and signature
    // dump unless full), then the SHA-1 and SHA-256 fingerprint lines.
    std::string ToString(bool full) const;
    // "%02X:" per byte without the last ':'.
    static std::string ToHexString(const unsigned char* data, size_t length);
    // "debug" record with ToString (full at debug level 2).
    void Log() const;

    bool WritePem(const std::string& path, const char* mode) const;
    // Replaces the certificate with the first one of a PEM file; on failure the
    // object holds none.
    void ReadPem(const std::string& path);

    // Text accessors.
    std::string NameToOneLine(X509_NAME* name) const;
    std::string GetSerialHex() const;
    static std::string Asn1TimeToString(const ASN1_TIME* time);
    std::string GetPublicKeyHex() const;
    bool SetSubjectName(X509_NAME* name);
    bool SetIssuerName(X509_NAME* name);

    // Certificate making.
    static EVP_PKEY* GenerateRsaKey();  // 2048 bits, exponent 65537; caller frees
    static bool WritePrivateKeyPem(EVP_PKEY* key, const std::string& path);
    bool SetSerialNumber(long serial);
    bool SetValidity(long notBeforeDays, long notAfterDays);  // days from now
    bool AddSubjectEntries(const std::string& c, const std::string& o, const std::string& cn);
    bool AddIssuerEntries(const std::string& c, const std::string& o, const std::string& cn);
    bool AddExtension(int nid, const std::string& value);
    bool Sign(EVP_PKEY* publicKey, EVP_PKEY* privateKey);  // version 3, SHA-256

private:
    void Release();

    X509* _x509;
    bool _owned;
};
