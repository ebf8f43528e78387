// Server certificate trust and pinning for HTTPS requests made with libcurl
// (OpenSSL flavour). One CurlSSLVerify is attached per connection attempt:
//
//   delete old; auto* v = new CurlSSLVerify(curl, options, certFolder, accept);
//   v->Setup();                       // TLS options of the request
//   ... perform the request ...       // libcurl calls SSLContextFunction, OpenSSL
//                                     // calls CurlSSLVerify::VerifyCallback
//   if (200 <= status && status <= 399)
//       v->SaveCertificate();         // writes a newly accepted pin
//
// The destructor unhooks the object from the easy handle. Nothing thrown
// inside the callbacks leaves them (they answer "reject" instead).
#pragma once

#include "common/transport/CertX509.h"
#include "common/transport/ConnectionOptions.h"

#include <string>

#include <boost/function.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>

// Asks the user whether to accept a certificate; the warning is shown first.
using AcceptCertificateFunctionType = boost::function<bool(const CertX509&, const char*)>;

class SSLVerifyContext
{
public:
    // Expected common name of a self-signed certificate when ssl_cn is empty.
    static const char* const kDefaultCommonName;
    static const char* const kCipherList;
    static const char* const kCaPathEnvVar;  // "TWAGENT_SSL_CA_PATH"

    // Creates the certificate folder when missing (a failure is thrown) and
    // reads the host's pinned certificate from it.
    SSLVerifyContext(const ConnectionOptions& options, const std::string& certificateFolder,
                     const AcceptCertificateFunctionType& acceptCallback);
    virtual ~SSLVerifyContext();
    SSLVerifyContext(const SSLVerifyContext&) = delete;
    SSLVerifyContext& operator=(const SSLVerifyContext&) = delete;

    // TLS options of one request: peer and host verification on, cipher list,
    // the configured CA bundle file.
    void Setup();
    // Judges one certificate of the chain; true accepts it. The first refusal
    // of a handshake is kept as its reason.
    bool Verify(bool preverified, X509_STORE_CTX* storeContext);
    // Why the certificate of the last request was refused ("unable to get
    // local issuer certificate"); empty when none was.
    const std::string& GetRefusal() const { return _refusal; }
    void ClearRefusal() { _refusal.clear(); }
    // Writes the pinned certificate when it changed; call after a 2xx/3xx answer.
    void SaveCertificate();
    // Loads the trusted CA certificates into a new TLS context (unless the
    // configured file was handed to libcurl).
    void LoadCaBundle(SSL_CTX* sslContext);
    bool LoadDefaultCaBundle(SSL_CTX* sslContext);

    bool VerifyCaSigned(const CertX509& cert);
    bool VerifySelfSigned(const CertX509& cert);
    bool CheckCommonName(const CertX509& cert) const;

    // Host name with its first '/' and first '\' replaced by '-', plus ".crt".
    static std::string GetCertificateFileName(const std::string& hostname);

    const std::string& GetCertificateFile() const { return _certificateFile; }
    const CertX509& GetStoredCertificate() const { return _storedCertificate; }
    bool IsCertificateChanged() const { return _certificateChanged; }

    virtual void SetVerifyPeer(bool on) = 0;
    virtual void SetVerifyHost(bool on) = 0;
    virtual void SetCipherList(const char* list) = 0;
    virtual void SetCaInfo(const char* path) = 0;
    virtual void SetCaPath(const char* path) = 0;

    // Process-wide; used by the control thread only.
    static std::string sLastLoadedCaPath;
    static bool sVerificationFailed;
    // When set, called with the reason as a certificate fails verification
    // without a question to the user (an unknown CA, an expired certificate,
    // another server's name): the program may end the run there when nobody
    // could ever make it trusted. unknownIssuer: a CA certificate given to
    // the program would make it trusted.
    using UntrustedFunctionType = void (*)(const char* reason, bool unknownIssuer);
    static UntrustedFunctionType sUntrustedHandler;

protected:
    bool Judge(bool preverified, X509_STORE_CTX* storeContext);
    bool Ask(const CertX509& cert, const char* warning);
    bool AskUser(const CertX509& cert, const char* warning);
    bool LoadLocations(SSL_CTX* sslContext, const char* file, const char* folder);
    void PinCopyOf(const CertX509& cert);

    std::string _hostname;
    std::string _sslCn;
    std::string _caBundlePath;
    bool _fallbackToOsCaPath;
    int _acceptMode;
    std::string _certificateFile;
    CertX509 _storedCertificate;
    bool _certificateChanged;
    bool _caFileSet;
    AcceptCertificateFunctionType _acceptCallback;
    std::string _refusal;
    bool _declined = false; // the user answered no during the current judgement
    std::string _wrongName;  // why the certificate names another server, when it does
};

class CurlSSLVerify : public SSLVerifyContext
{
public:
    // Installs the TLS context hook on the easy handle (and, at a non-zero debug
    // level, the debug callback); throws CurlException when libcurl refuses.
    CurlSSLVerify(CURL* curl, const ConnectionOptions& options, const std::string& certificateFolder,
                  const AcceptCertificateFunctionType& acceptCallback);
    ~CurlSSLVerify() override;

    void SetVerifyPeer(bool on) override;
    void SetVerifyHost(bool on) override;
    void SetCipherList(const char* list) override;
    void SetCaInfo(const char* path) override;
    void SetCaPath(const char* path) override;

    // Index under which an SSL_CTX carries its SSLVerifyContext.
    static int GetExDataIndex();
    // OpenSSL's verify callback: 1 accepts, 0 rejects.
    static int VerifyCallback(int preverified, X509_STORE_CTX* storeContext);

private:
    CURL* _curl;
};

// libcurl's CURLOPT_SSL_CTX_FUNCTION; the user pointer is the SSLVerifyContext.
CURLcode SSLContextFunction(CURL* curl, void* sslContext, void* userPointer);
// libcurl's CURLOPT_DEBUGFUNCTION: info texts and sizes only, never data.
int CurlDebugCallback(CURL* curl, curl_infotype type, char* data, size_t size, void* userPointer);
