/*
 * Wraps one OpenSSL X509 object that it either owns, and then frees, or borrows from OpenSSL. It
 * offers comparisons, name and alternative-name extraction, the text shown to the user with its
 * fingerprints, PEM reading and writing, and the steps to build and sign a new certificate. Most
 * methods check _x509 for null first, so an empty object gives false, an empty string or an empty
 * list instead of reaching OpenSSL. A certificate is built on a default-constructed object:
 * serial, validity, names and extensions are set first, then Sign adds the version and public key
 * and signs. Printed text is collected in memory BIOs and copied out by BioText.
 */
#include "common/transport/CertX509.h"

#include "common/utils/Logger.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace
{

// Deleter for unique_ptr, so a FILE opened here is closed on every early return.
struct FileCloser
{
    void operator()(FILE* f) const
    {
        if (f)
            fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Deleter for unique_ptr, so every memory BIO is freed on each return path.
struct BioFree
{
    void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The collected bytes are not NUL-terminated, so the length from BIO_get_mem_data bounds the copy;
// an empty BIO gives an empty string.
std::string BioText(BIO* bio)
{
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    return len > 0 && data ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// Loc -1 and set 0 append the entry as a new last RDN; the value's size is passed, so bytes after
// an embedded NUL are kept.
bool AddNameEntry(X509_NAME* name, const char* field, int type, const std::string& value)
{
    return X509_NAME_add_entry_by_txt(name, field, type, reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
}

}  // namespace

// X509_new gives a certificate with no public key, so IsValid stays false until Sign sets one.
CertX509::CertX509()
    : _x509(X509_new())
    , _owned(true)
{
}

// Copy duplicates the certificate and owns the result; Borrow keeps the pointer and never frees
// it, so the caller must keep it alive longer than this object.
CertX509::CertX509(X509* x509, Mode mode)
    : _x509(mode == Copy && x509 ? X509_dup(x509) : x509)
    , _owned(mode == Copy)
{
}

CertX509::~CertX509()
{
    Release();
}

// Only an owned certificate is freed, but the pointer is cleared in both cases, so a second
// Release or any later accessor sees an empty object.
void CertX509::Release()
{
    if (_owned && _x509)
        X509_free(_x509);
    _x509 = nullptr;
}

void CertX509::Assign(const CertX509& other)
{
    if (&other == this)
        return;
    // The duplicate is made before Release; a null source leaves this object empty, and the result
    // is owned even when the other object only borrowed.
    X509* copy = other._x509 ? X509_dup(other._x509) : nullptr;
    Release();
    _x509 = copy;
    _owned = true;
}

// Holding a certificate is not enough: it must also carry a public key.
bool CertX509::IsValid() const
{
    return _x509 != nullptr && X509_get0_pubkey(_x509) != nullptr;
}

bool CertX509::IsEqual(const CertX509& other) const
{
    // An empty certificate compares equal to anything in X509_cmp.
    return IsValid() && other.IsValid() && X509_cmp(_x509, other._x509) == 0;
}

bool CertX509::IsSameIssuer(const CertX509& other) const
{
    return IsValid() && other.IsValid() && X509_issuer_name_cmp(_x509, other._x509) == 0;
}

// Unlike IsEqual, this does not go through IsValid; a missing key on either side gives false.
bool CertX509::IsSamePublicKey(const CertX509& other) const
{
    if (!_x509 || !other._x509)
        return false;
    const EVP_PKEY* a = X509_get0_pubkey(_x509);
    const EVP_PKEY* b = X509_get0_pubkey(other._x509);
    return a && b && EVP_PKEY_eq(a, b) == 1;
}

// Asks whether the certificate could have issued itself (its issuer name matches its subject and
// its key usage allows it); the signature is not verified here.
bool CertX509::IsSelfSigned() const
{
    return _x509 && X509_check_issued(_x509, _x509) == X509_V_OK;
}

// The name belongs to the certificate: it must not be freed and becomes invalid after Release.
X509_NAME* CertX509::GetSubjectName() const
{
    return _x509 ? X509_get_subject_name(_x509) : nullptr;
}

X509_NAME* CertX509::GetIssuerName() const
{
    return _x509 ? X509_get_issuer_name(_x509) : nullptr;
}

std::set<std::string> CertX509::GetNameEntries(X509_NAME* name, int nid)
{
    std::set<std::string> entries;
    if (!name)
        return entries;
    // Each search restarts after the last index found, so every entry with the NID is visited
    // once; equal values collapse in the set and empty ones are skipped.
    for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i))
    {
        X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
        if (!data)
            continue;
        const unsigned char* bytes = ASN1_STRING_get0_data(data);
        int len = ASN1_STRING_length(data);
        if (bytes && len > 0)
            entries.insert(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len)));
    }
    return entries;
}

// Example: bytes {0x0A, 0xFF} give "0A:FF": two digits and a colon per byte, then the last colon
// is removed. Null data or zero length gives an empty string.
std::string CertX509::ToHexString(const unsigned char* data, size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    if (!data)
        return out;
    // Three characters per byte is one more than the final length, so the string never
    // reallocates.
    out.reserve(length * 3);
    for (size_t i = 0; i < length; ++i)
    {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0F];
        out += ':';
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

std::string CertX509::ToString(bool full) const
{
    std::string text;
    if (_x509)
    {
        BioPtr bio(BIO_new(BIO_s_mem()));
        // Zero flags print everything; otherwise the public key and the signature dump are left
        // out.
        unsigned long flags = full ? 0 : (X509_FLAG_NO_PUBKEY | X509_FLAG_NO_SIGDUMP);
        if (bio && X509_print_ex(bio.get(), _x509, 0, flags) == 1)
            text = BioText(bio.get());
    }
    // EVP_MAX_MD_SIZE fits any digest. On an empty object, or when a digest fails, the labels
    // below are still written with empty values.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    std::string sha1, sha256;
    if (_x509 && X509_digest(_x509, EVP_sha1(), md, &len) == 1)
        sha1 = ToHexString(md, len);
    len = 0;
    if (_x509 && X509_digest(_x509, EVP_sha256(), md, &len) == 1)
        sha256 = ToHexString(md, len);
    text += "    SHA1 Fingerprint   : " + sha1;
    text += "\n    SHA-256 Fingerprint: " + sha256;
    text += "\n";
    return text;
}

void CertX509::Log() const
{
    if (!Logger::DebugEnabled())
        return;
    const std::string text = ToString(Logger::Debug2Enabled());
    LOG_DEBUG << Utf8Text{text};
}

bool CertX509::WritePem(const std::string& path, const char* mode) const
{
    // The mode goes to fopen unchanged, so the caller decides between overwriting and appending.
    FilePtr f(fopen(path.c_str(), mode));
    if (!f)
    {
        const std::string reason = strerror(errno);
        LOG_ERROR << L"Cannot opening file " << Utf8Text{path} << L" for write: " << Utf8Text{reason};
        return false;
    }
    if (!_x509 || PEM_write_X509(f.get(), _x509) != 1)
    {
        LOG_ERROR << L"Cannot write certificate to file.";
        return false;
    }
    // release() hands the FILE to fclose so the deleter cannot close it twice; a failing close can
    // mean buffered PEM data never reached the file.
    if (fclose(f.release()) != 0)
    {
        LOG_ERROR << L"Cannot write certificate to file.";
        return false;
    }
    return true;
}

void CertX509::ReadPem(const std::string& path)
{
    // The old certificate is dropped first, so after any failure below the object is empty and
    // owned.
    Release();
    _owned = true;
    FilePtr f(fopen(path.c_str(), "rb"));
    if (!f)
    {
        const std::string reason = strerror(errno);
        LOG_ERROR << L"Cannot open certificate file " << Utf8Text{path} << L" for read: " << Utf8Text{reason};
        return;
    }
    // Only the first certificate in the file is read.
    _x509 = PEM_read_X509(f.get(), nullptr, nullptr, nullptr);
    if (!_x509)
        LOG_ERROR << L"Failed to load Local certificate '" << Utf8Text{path} << L"' .";
}

std::string CertX509::NameToOneLine(X509_NAME* name) const
{
    if (!name)
        return std::string();
    BioPtr bio(BIO_new(BIO_s_mem()));
    // XN_FLAG_ONELINE prints every entry of the name on one line; a print error gives an empty
    // string.
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE) < 0)
        return std::string();
    return BioText(bio.get());
}

std::string CertX509::GetSerialHex() const
{
    const ASN1_INTEGER* serial = _x509 ? X509_get0_serialNumber(_x509) : nullptr;
    // Going through a BIGNUM lets serials longer than a long print in full, as hex without
    // separators: serial 4096 gives "1000".
    BIGNUM* bn = serial ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr;
    if (!bn)
        return std::string();
    char* hex = BN_bn2hex(bn);
    std::string out = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
}

std::string CertX509::Asn1TimeToString(const ASN1_TIME* time)
{
    if (!time)
        return std::string();
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), time) != 1)
        return std::string();
    return BioText(bio.get());
}

// The key is encoded as a DER SubjectPublicKeyInfo, then shown as colon-separated hex; i2d_PUBKEY
// allocates der, and it is freed here.
std::string CertX509::GetPublicKeyHex() const
{
    EVP_PKEY* key = _x509 ? X509_get0_pubkey(_x509) : nullptr;
    if (!key)
        return std::string();
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    if (len <= 0)
        return std::string();
    std::string out = ToHexString(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    return out;
}

bool CertX509::SetSubjectName(X509_NAME* name)
{
    return _x509 && name && X509_set_subject_name(_x509, name) == 1;
}

bool CertX509::SetIssuerName(X509_NAME* name)
{
    return _x509 && name && X509_set_issuer_name(_x509, name) == 1;
}

// Null on failure; otherwise the caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* CertX509::GenerateRsaKey()
{
    return EVP_RSA_gen(2048);  // public exponent 65537
}

bool CertX509::WritePrivateKeyPem(EVP_PKEY* key, const std::string& path)
{
    if (!key)
        return false;
    FilePtr f(fopen(path.c_str(), "wb"));
    if (!f)
    {
        const std::string reason = strerror(errno);
        LOG_ERROR << L"Cannot opening file " << Utf8Text{path} << L" for write: " << Utf8Text{reason};
        return false;
    }
    // Written without a cipher or passphrase, so the key is stored unencrypted.
    return PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

bool CertX509::SetSerialNumber(long serial)
{
    return _x509 && ASN1_INTEGER_set(X509_get_serialNumber(_x509), serial) == 1;
}

bool CertX509::SetValidity(long notBeforeDays, long notAfterDays)
{
    // Each bound is an offset in days from the current time, converted to seconds: (0, 365) sets
    // notBefore to now and notAfter 31536000 seconds later.
    return _x509 && X509_gmtime_adj(X509_getm_notBefore(_x509), notBeforeDays * 86400L) &&
           X509_gmtime_adj(X509_getm_notAfter(_x509), notAfterDays * 86400L);
}

bool CertX509::AddSubjectEntries(const std::string& c, const std::string& o, const std::string& cn)
{
    X509_NAME* name = GetSubjectName();
    // Entries are added as C, O, then CN, and the chain stops at the first failure, so a partial
    // name can remain.
    return name && AddNameEntry(name, "C", MBSTRING_UTF8, c) && AddNameEntry(name, "O", MBSTRING_UTF8, o) &&
           AddNameEntry(name, "CN", MBSTRING_UTF8, cn);
}

bool CertX509::AddIssuerEntries(const std::string& c, const std::string& o, const std::string& cn)
{
    X509_NAME* name = GetIssuerName();
    return name && AddNameEntry(name, "C", MBSTRING_ASC, c) && AddNameEntry(name, "O", MBSTRING_ASC, o) &&
           AddNameEntry(name, "CN", MBSTRING_ASC, cn);
}

bool CertX509::AddExtension(int nid, const std::string& value)
{
    if (!_x509)
        return false;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject, as for a self-signed certificate, so
    // extensions that refer to the issuer resolve against itself. The value uses OpenSSL's
    // configuration syntax, such as "critical,CA:TRUE" for basic constraints.
    X509V3_set_ctx(&ctx, _x509, _x509, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext)
        return false;
    // X509_add_ext stores its own copy, so the local extension is freed whether or not the add
    // succeeded.
    bool ok = X509_add_ext(_x509, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

bool CertX509::Sign(EVP_PKEY* publicKey, EVP_PKEY* privateKey)
{
    // Version value 2 means X.509 v3. The public key must be set before X509_sign so that the
    // signature covers it. X509_sign returns the signature size, hence the test > 0.
    return _x509 && publicKey && privateKey && X509_set_version(_x509, 2) == 1 &&
           X509_set_pubkey(_x509, publicKey) == 1 && X509_sign(_x509, privateKey, EVP_sha256()) > 0;
}

std::vector<std::string> CertX509::GetServerNames() const
{
    std::vector<std::string> names;
    if (!_x509)
        return names;
    GENERAL_NAMES* alt =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(_x509, NID_subject_alt_name, nullptr, nullptr));
    if (alt)
    {
        for (int i = 0; i < sk_GENERAL_NAME_num(alt); ++i)
        {
            const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alt, i);
            // Only DNS and IP entries are collected; other kinds, such as e-mail addresses, are
            // skipped.
            if (entry->type == GEN_DNS)
            {
                const ASN1_STRING* dns = entry->d.dNSName;
                names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                   static_cast<size_t>(ASN1_STRING_length(dns)));
            }
            else if (entry->type == GEN_IPADD)
            {
                const ASN1_OCTET_STRING* ip = entry->d.iPAddress;
                const int length = ASN1_STRING_length(ip);
                char text[INET6_ADDRSTRLEN] = {};
                if ((length == 4 || length == 16) &&
                    inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text, sizeof(text)))
                    names.emplace_back(text);
            }
        }
        GENERAL_NAMES_free(alt);
    }
    // The common names are used whenever no DNS or IP entry was found, even when an
    // alternative-name extension exists with other kinds only.
    if (names.empty())
    {
        for (const std::string& cn : GetNameEntries(X509_get_subject_name(_x509), NID_commonName))
            names.push_back(cn);
    }
    return names;
}

bool CertX509::MatchesHost(const std::string& host) const
{
    if (!_x509)
        return false;
    // OpenSSL's host-name match is tried first, then the exact IP match; both look at the
    // alternative names and, when there are none, at the subject.
    if (X509_check_host(_x509, host.c_str(), host.size(), 0, nullptr) == 1 ||
        X509_check_ip_asc(_x509, host.c_str(), 0) == 1)
        return true;
    // Without alternative names, a common name equal to an address names it.
    const std::vector<std::string> names = GetServerNames();
    // The last try compares exact strings, which also matches an address written as a common name.
    return std::find(names.begin(), names.end(), host) != names.end();
}
