/*
 * Decides whether to trust the server certificate of HTTPS requests made through libcurl with
 * OpenSSL, keeping one pinned certificate per host as a PEM file in a folder. The constructor
 * reads the pin and Setup sets the request's TLS options. For each new TLS context, libcurl calls
 * SSLContextFunction, which attaches the object to the SSL_CTX, installs VerifyCallback and loads
 * CA certificates. OpenSSL then calls VerifyCallback for each chain certificate, which reaches
 * Verify and Judge; these may ask the user and replace the pin, which SaveCertificate writes
 * later. The static sLastLoadedCaPath and sVerificationFailed carry state between connections, so
 * a CA file that failed once can be passed over for the OS locations.
 */
#include "common/transport/CertTrust.h"

#include "common/transport/TransportException.h"
#include "common/utils/Logger.h"

#include <boost/filesystem.hpp>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>

namespace fs = boost::filesystem;

// CheckCommonName and VerifySelfSigned expect this subject common name when the configured ssl_cn
// is empty.
const char* const SSLVerifyContext::kDefaultCommonName = "Tidewarden Appliance";
const char* const SSLVerifyContext::kCipherList =
    "HIGH:!aNULL:!ADH:!EXP:!MD5:!RC4:!3DES:!CAMELLIA:!PSK:!SRP:!eNULL:!EXPORT:!LOW:@STRENGTH:!SHA:!DH";
const char* const SSLVerifyContext::kCaPathEnvVar = "TWAGENT_SSL_CA_PATH";

// Set by LoadLocations on every successful load; LoadDefaultCaBundle compares it with the
// environment variable to tell whether that file was the one in use.
std::string SSLVerifyContext::sLastLoadedCaPath;
// Set by Judge when it rejects a changed or self-signed leaf, and cleared when LoadDefaultCaBundle
// falls back to the OS locations, so each failure causes at most one fallback.
bool SSLVerifyContext::sVerificationFailed = false;
SSLVerifyContext::UntrustedFunctionType SSLVerifyContext::sUntrustedHandler = nullptr;

namespace
{
// Verification errors that a trusted CA certificate would cure.
bool IsUnknownIssuer(int error)
{
    // Verify passes this as the handler's unknownIssuer flag: each of these four errors means a
    // missing trusted issuer rather than a bad certificate.
    return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
           error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE || error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
}

// LoadDefaultCaBundle uses the first entry of each list that exists, and may pass both a file and
// a folder to OpenSSL together.
const char* const kOsCaFiles[] = {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/certs/ca-certificates.crt"};
const char* const kOsCaFolders[] = {"/etc/pki/tls/certs", "/etc/ssl/certs"};

bool IsRegularFile(const std::string& path)
{
    // The error_code overload makes a missing or unreadable path answer false instead of throwing.
    boost::system::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool IsFolder(const std::string& path)
{
    boost::system::error_code ec;
    return fs::is_directory(path, ec);
}

// curl_easy_setopt that throws CurlException on failure.
template <typename T>
void SetCurlOption(CURL* curl, CURLoption option, T parameter)
{
    // Any code other than CURLE_OK throws, so the constructor and every Set* override can throw
    // CurlException.
    CURLcode rc = curl_easy_setopt(curl, option, parameter);
    if (rc != CURLE_OK)
        throw CurlException(rc);
}

}  // namespace

SSLVerifyContext::SSLVerifyContext(const ConnectionOptions& options, const std::string& certificateFolder,
                                   const AcceptCertificateFunctionType& acceptCallback)
    : _hostname(options.hostname)
    , _sslCn(options.ssl_cn)
    , _caBundlePath(options.ssl_ca_path.string())
    , _fallbackToOsCaPath(options.ssl_fallback_to_os_ca_path)
    , _acceptMode(options.SslAcceptMode)
    , _certificateFile((fs::path(certificateFolder) / GetCertificateFileName(options.hostname)).string())
    , _certificateChanged(false)
    , _caFileSet(false)
    , _acceptCallback(acceptCallback)
{
    boost::system::error_code ec;
    // create_directories is called without an error_code, so a folder it cannot create throws out
    // of the constructor.
    if (!fs::exists(certificateFolder, ec) || ec)
        fs::create_directories(certificateFolder);

    if (IsRegularFile(_certificateFile))
    {
        // Judge treats a stored certificate that is not valid as no pin at all, that is, as a
        // first contact.
        _storedCertificate.ReadPem(_certificateFile);
        if (_storedCertificate.IsValid())
        {
            LOG_DEBUG << L"Loaded certificate for '" << Utf8Text{_hostname} << L"'";
            _storedCertificate.Log();
        }
    }
    else
    {
        LOG_DEBUG << L"There isn't saved certificate for '" << Utf8Text{_hostname} << L"'.";
    }
}

SSLVerifyContext::~SSLVerifyContext() = default;

std::string SSLVerifyContext::GetCertificateFileName(const std::string& hostname)
{
    std::string name = hostname;
    // Only the first '/' and the first '\' are replaced; for example, "a/b/c" becomes "a-b/c.crt".
    auto slash = name.find('/');
    if (slash != std::string::npos)
        name[slash] = '-';
    auto backslash = name.find('\\');
    if (backslash != std::string::npos)
        name[backslash] = '-';
    return name + ".crt";
}

void SSLVerifyContext::Setup()
{
    SetVerifyPeer(true);
    SetVerifyHost(true);
    SetCipherList(kCipherList);
    // With no configured bundle, _caFileSet stays false, so LoadCaBundle later loads the
    // environment or OS locations into the SSL_CTX.
    if (_caBundlePath.empty())
    {
        SetCaInfo(nullptr);
    }
    else if (IsRegularFile(_caBundlePath))
    {
        try
        {
            SetCaInfo(_caBundlePath.c_str());
        }
        catch (const std::runtime_error& e)
        {
            LOG_ERROR << L"Cannot set root CA bundle " << Utf8Text{_caBundlePath} << L". Error: "
                      << Utf8Text{std::string(e.what())};
            SetCaInfo(nullptr);
        }
        _caFileSet = true;
    }
    else
    {
        // A configured path that is not a readable regular file is only logged; _caFileSet stays
        // false, so the default locations are loaded instead.
        LOG_ERROR << L"Cannot set root CA bundle " << Utf8Text{_caBundlePath}
                  << L". File doesn't exist or access is denied.";
    }
    // The CA folder option gets null; any folder that is used comes from LoadDefaultCaBundle
    // through the SSL_CTX.
    SetCaPath(nullptr);
}

void SSLVerifyContext::LoadCaBundle(SSL_CTX* sslContext)
{
    // Runs only when Setup did not hand a CA file to libcurl; a failed default load is logged, and
    // the handshake goes on with whatever the context already trusts.
    if (!_caFileSet && !LoadDefaultCaBundle(sslContext))
        LOG_WARNING << L"Trusted CA certificates are not loaded. Cannot verify certificates signed by any trusted CA for '"
                    << Utf8Text{_hostname} << L"'.";
}

bool SSLVerifyContext::LoadLocations(SSL_CTX* sslContext, const char* file, const char* folder)
{
    // Used for logging and for sLastLoadedCaPath; when both are given the file is recorded, so a
    // later match with the environment variable compares against the file.
    const std::string location = file ? file : (folder ? folder : "");
    if (SSL_CTX_load_verify_locations(sslContext, file, folder) == 1)
    {
        sLastLoadedCaPath = location;
        LOG_DEBUG << L"Loaded trusted root CA certificates from: " << Utf8Text{location};
        return true;
    }
    LOG_ERROR << L"Cannot load trusted root CA bundle from: " << Utf8Text{location};
    return false;
}

bool SSLVerifyContext::LoadDefaultCaBundle(SSL_CTX* sslContext)
{
    const char* env = std::getenv(kCaPathEnvVar);
    if (env)
    {
        const std::string value = env;
        // Example: the variable names "/x/ca.pem", it was the last path loaded, Judge has since
        // rejected a certificate, and fallback is allowed; the OS locations are then tried and the
        // flag is cleared. With fallback off, the same file is loaded again by the next branch.
        if (value == sLastLoadedCaPath && sVerificationFailed && _fallbackToOsCaPath)
        {
            LOG_WARNING << L"SSL_CA_PATH_ENV_VAR_NAME is set, however the previous attempt to verify failed, "
                           L"falling back to OS default CA path.";
            sVerificationFailed = false;
        }
        else if (IsRegularFile(value))
        {
            LOG_TRACE << L"Using CA path provided by '" << kCaPathEnvVar << L"' environment variable: "
                      << Utf8Text{value};
            return LoadLocations(sslContext, value.c_str(), nullptr);
        }
        else if (_fallbackToOsCaPath)
        {
            LOG_WARNING << L"SSL_CA_PATH_ENV_VAR_NAME is set, however it is not a regular file or doesn't exist, "
                           L"falling back to OS default CA path.";
            sVerificationFailed = false;
        }
        else
        {
            // The variable names no regular file and fallback is off: nothing is loaded, and the
            // caller only warns.
            LOG_ERROR << L"Cannot find trusted root CA bundle file. Please use configuration 'server' section "
                         L"'ssl_ca_path' key to specify correct path.";
            return false;
        }
    }

    const char* file = nullptr;
    for (const char* candidate : kOsCaFiles)
        if (IsRegularFile(candidate))
        {
            file = candidate;
            break;
        }
    const char* folder = nullptr;
    for (const char* candidate : kOsCaFolders)
        if (IsFolder(candidate))
        {
            folder = candidate;
            break;
        }
    // The OS search gives up only when neither a bundle file nor a folder exists.
    if (!file && !folder)
    {
        LOG_ERROR << L"Cannot find trusted root CA bundle file. Please use configuration 'server' section "
                     L"'ssl_ca_path' key to specify correct path.";
        return false;
    }
    return LoadLocations(sslContext, file, folder);
}

void SSLVerifyContext::PinCopyOf(const CertX509& cert)
{
    _storedCertificate.Assign(cert);
    // Marks the pin as unsaved, so SaveCertificate writes it after a successful answer.
    _certificateChanged = true;
}

bool SSLVerifyContext::Verify(bool preverified, X509_STORE_CTX* storeContext)
{
    // These two are reset for each certificate, but _refusal is filled only while it is empty, so
    // the first refusal stays until ClearRefusal.
    _declined = false;
    _wrongName.clear();
    const bool accepted = Judge(preverified, storeContext);
    if (!accepted && _refusal.empty())
    {
        const int error = X509_STORE_CTX_get_error(storeContext);
        // The handler is told only about a name mismatch or an OpenSSL error; a user's "no" and a
        // rejected pin change are not reported to it.
        if (_declined)
            _refusal = "the certificate was not accepted";
        else if (!_wrongName.empty())
        {
            _refusal = _wrongName;
            if (sUntrustedHandler)
                sUntrustedHandler(_refusal.c_str(), false);
        }
        else if (!preverified && error != X509_V_OK)
        {
            _refusal = X509_verify_cert_error_string(error);
            if (sUntrustedHandler)
                sUntrustedHandler(_refusal.c_str(), IsUnknownIssuer(error));
        }
        else
            _refusal = "the certificate does not match the one pinned for this server";
    }
    return accepted;
}

bool SSLVerifyContext::Judge(bool preverified, X509_STORE_CTX* storeContext)
{
    X509* current = X509_STORE_CTX_get_current_cert(storeContext);
    const int depth = X509_STORE_CTX_get_error_depth(storeContext);
    const int error = X509_STORE_CTX_get_error(storeContext);
    CertX509 cert(current);

    LOG_DEBUG << L"SSL Context pre-verify is: " << (preverified ? 1 : 0) << L" depth is: " << depth;
    cert.Log();

    // A self-signed leaf is not logged as a warning here, because the self-signed path below
    // handles it.
    if (!preverified && error != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)
        LOG_WARNING << L"Certificate pre-verify error = " << error << L" while trying connect to '"
                    << Utf8Text{_hostname} << L"'. " << X509_verify_cert_error_string(error);

    // In accept mode 2 every certificate at every depth is accepted: the leaf is pinned when it
    // differs, and libcurl's own checks are switched off so they do not refuse it later.
    if (_acceptMode == 2)
    {
        if (depth == 0 && (!_storedCertificate.IsValid() || !_storedCertificate.IsEqual(cert)))
            PinCopyOf(cert);
        SetVerifyHost(false);
        SetVerifyPeer(false);
        LOG_WARNING << L"Config 'ssl_accept_any key' is yes, so accepting certificate recevied from '"
                    << Utf8Text{_hostname} << L"'.";
        return true;
    }
    // Only the leaf (depth 0) goes through the pin rules; for issuers, OpenSSL's own verdict
    // stands.
    if (depth > 0)
        return preverified;

    bool selfSigned;
    // Four cases: verified by OpenSSL with no self-signed error, it counts as self-signed only if
    // it is self-signed and carries the expected common name (that is, it was installed as a
    // trusted root); verified despite that error, it follows the CA path; unverified for another
    // reason, it is rejected; unverified only for being self-signed, it follows the self-signed
    // path.
    if (preverified && error != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)
    {
        selfSigned = cert.IsSelfSigned() && CheckCommonName(cert);
        if (selfSigned)
        {
            LOG_DEBUG << L"Pre-verify is true for self-signed certificate received from '" << Utf8Text{_hostname}
                      << L"'. Is the peer certificate installed in the Trusted Root store?. Verifying as a "
                         L"self-signed certificate.";
        }
    }
    else if (preverified)
        selfSigned = false;
    else if (error != X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)
        return false;
    else
        selfSigned = true;

    if (!selfSigned)
    {
        // Host verification would refuse a CA-signed certificate of another
        // server after the handshake anyway; said here, the reason names what
        // it is made for. (A self-signed one accepted before is judged by its
        // common name.)
        if (!cert.IsSelfSigned() && !cert.MatchesHost(_hostname))
        {
            // Names are joined as "a, b"; a certificate with none is reported as having "no server
            // name".
            std::string names;
            for (const std::string& name : cert.GetServerNames())
                names += (names.empty() ? "" : ", ") + name;
            _wrongName = "it is made for " + (names.empty() ? std::string("no server name") : names) + ", not for " +
                         _hostname;
            LOG_WARNING << L"Certificate received from '" << Utf8Text{_hostname} << L"' is not made for it: "
                        << Utf8Text{_wrongName};
            return false;
        }
        // The first CA-signed certificate from a host is pinned without asking, because OpenSSL
        // has already verified it.
        if (!_storedCertificate.IsValid())
        {
            LOG_DEBUG << L"Cannot find stored certificate for '" << Utf8Text{_hostname}
                      << L"', assuming this is first time ";
            PinCopyOf(cert);
            return true;
        }
        if (_storedCertificate.IsEqual(cert))
            return true;
        LOG_DEBUG << L"Server '" << Utf8Text{_hostname} << L"' certificate changed...";
        // A changed CA-signed certificate replaces the pin only when VerifyCaSigned agrees;
        // otherwise the failure flag lets the next CA load fall back.
        if (VerifyCaSigned(cert))
        {
            PinCopyOf(cert);
            return true;
        }
        sVerificationFailed = true;
        return false;
    }

    if (!VerifySelfSigned(cert))
    {
        sVerificationFailed = true;
        return false;
    }
    // A self-signed certificate that passes VerifySelfSigned is accepted as it stands when it
    // equals the pin; otherwise it replaces the pin or becomes the first one.
    if (_storedCertificate.IsValid() && _storedCertificate.IsEqual(cert))
        return true;
    if (_storedCertificate.IsValid())
    {
        LOG_DEBUG << L"Accepting new self signed certificate (replacing old one) received from '" << Utf8Text{_hostname}
                  << L"'.";
    }
    else
    {
        LOG_DEBUG << L"This is first time connect to '" << Utf8Text{_hostname} << L"', accepting self signed certificate.";
    }
    PinCopyOf(cert);
    return true;
}

bool SSLVerifyContext::VerifyCaSigned(const CertX509& cert)
{
    // Checks in order: a self-signed pin gives way to any CA-signed one, and peer and host checks
    // are turned back on; accept mode 1 accepts any change; the same issuer is accepted; anything
    // else goes to the user, or is rejected when there is no callback.
    if (_storedCertificate.IsValid() && _storedCertificate.IsSelfSigned())
    {
        LOG_DEBUG << L"Stored server certificate for '" << Utf8Text{_hostname}
                  << L"' is self signed, going to accept new one, which is signed by trusted CA.";
        SetVerifyHost(true);
        SetVerifyPeer(true);
        return true;
    }
    if (_acceptMode == 1)
    {
        LOG_DEBUG << L"ssl_accept_any_trusted = 1, so accepting.";
        return true;
    }
    if (_storedCertificate.IsValid() && _storedCertificate.IsSameIssuer(cert))
    {
        LOG_DEBUG << L"Received from '" << Utf8Text{_hostname}
                  << L"' certificate is signed by same issuer as stored certificate, accepting.";
        return true;
    }
    LOG_ERROR << L"Issuer changed for certificate received from '" << Utf8Text{_hostname} << L"', rejecting connection.";
    // AskUser rather than Ask is used here, so libcurl's checks stay on for a certificate that
    // OpenSSL has already verified.
    return _acceptCallback ? AskUser(cert, "Server certificate issuer changed.") : false;
}

bool SSLVerifyContext::VerifySelfSigned(const CertX509& cert)
{
    // Both mismatches, a CA-signed pin or a changed public key, return the user's answer at once:
    // Ask turns off both libcurl checks, and the common name is not tested.
    if (_storedCertificate.IsValid() && !_storedCertificate.IsSelfSigned())
    {
        LOG_ERROR << L"Rejecting peer self signed certificate received from '" << Utf8Text{_hostname}
                  << L"'. Have a previously received certificate which is signed by trusted CA.";
        return Ask(cert, "Received self signed certificate. Have a previously received certificate which is signed by "
                         "trusted CA.");
    }
    if (_storedCertificate.IsValid() && !_storedCertificate.IsSamePublicKey(cert))
    {
        LOG_ERROR << L"Rejecting peer self signed certificate received from '" << Utf8Text{_hostname}
                  << L"'. Public key doesn't match previously stored certificate's key.";
        LOG_TRACE << L"If you are using load balancing on the server side, make sure all nodes of the cluster use "
                     L"the same certificate. Please, refer the documentation topic: \"Ledgerwatch Agents Reject "
                     L"Self-signed Certificate\"";
        return Ask(cert, "Received self signed certificate. Public key doesn't match previously stored certificate's key.");
    }
    // First contact: the user decides before anything is trusted.
    if (!_storedCertificate.IsValid() && !AskUser(cert, "Received self signed certificate."))
        return false;

    // When the common name matches, only the host check is dropped; when it does not, the host
    // check stays on, so libcurl still compares the host name or IP. Peer verification is dropped
    // in both cases, since no CA signs the certificate.
    if (CheckCommonName(cert))
    {
        SetVerifyHost(false);
        LOG_DEBUG << L"Accepting self signed certificate with subject name: '"
                  << Utf8Text{std::string(_sslCn.empty() ? kDefaultCommonName : _sslCn)} << L"' received from '"
                  << Utf8Text{_hostname} << L"'.";
    }
    else if (!_sslCn.empty())
    {
        LOG_WARNING << L"Common name of certificate received from '" << Utf8Text{_hostname}
                    << L"' server doesn't match with the configured value: '" << Utf8Text{_sslCn}
                    << L"', will be checked for correct hostname/ip.";
    }
    SetVerifyPeer(false);
    return true;
}

bool SSLVerifyContext::AskUser(const CertX509& cert, const char* warning)
{
    if (!_acceptCallback)
        return false;
    // The prompt runs inside OpenSSL's handshake: nothing may leave it.
    try
    {
        const bool accepted = _acceptCallback(cert, warning);
        // _declined is set only when the callback answers; an exception leaves it false, so Verify
        // reports the pin-mismatch reason instead.
        _declined = !accepted;
        return accepted;
    }
    catch (const std::exception& e)
    {
        LOG_ERROR << L"Certificate acceptance failed: " << Utf8Text{std::string(e.what())};
    }
    catch (...)
    {
        LOG_ERROR << L"Certificate acceptance failed.";
    }
    return false;
}

bool SSLVerifyContext::Ask(const CertX509& cert, const char* warning)
{
    if (!AskUser(cert, warning))
        return false;
    // libcurl's own checks would refuse the certificate the user just accepted, so both are turned
    // off for this request.
    SetVerifyHost(false);
    SetVerifyPeer(false);
    return true;
}

bool SSLVerifyContext::CheckCommonName(const CertX509& cert) const
{
    const std::string expected = _sslCn.empty() ? std::string(kDefaultCommonName) : _sslCn;
    // Any common-name entry of the subject may match; the comparison is exact and case-sensitive.
    return CertX509::GetNameEntries(cert.GetSubjectName(), NID_commonName).count(expected) != 0;
}

void SSLVerifyContext::SaveCertificate()
{
    // If the write fails, _certificateChanged stays true, so a later call tries again.
    if (_certificateChanged && _storedCertificate.IsValid() && _storedCertificate.WritePem(_certificateFile, "wb"))
        _certificateChanged = false;
}

// ---------------------------------------------------------------------------

CurlSSLVerify::CurlSSLVerify(CURL* curl, const ConnectionOptions& options, const std::string& certificateFolder,
                             const AcceptCertificateFunctionType& acceptCallback)
    : SSLVerifyContext(options, certificateFolder, acceptCallback)
    , _curl(curl)
{
    if (Logger::DebugEnabled())
    {
        // Set without SetCurlOption, so a failure here is ignored rather than thrown.
        curl_easy_setopt(_curl, CURLOPT_DEBUGFUNCTION, CurlDebugCallback);
        curl_easy_setopt(_curl, CURLOPT_VERBOSE, 1L);
    }
    // The pointer is cast to the base class first so that the void* given to SSLContextFunction is
    // exactly the SSLVerifyContext* it casts back to.
    SetCurlOption(_curl, CURLOPT_SSL_CTX_DATA, static_cast<SSLVerifyContext*>(this));
    SetCurlOption(_curl, CURLOPT_SSL_CTX_FUNCTION, SSLContextFunction);
}

CurlSSLVerify::~CurlSSLVerify()
{
    // Removing the hook stops libcurl from calling SSLContextFunction with a pointer to this
    // destroyed object on a later handshake of the same handle.
    if (_curl)
        curl_easy_setopt(_curl, CURLOPT_SSL_CTX_FUNCTION, nullptr);
}

void CurlSSLVerify::SetVerifyPeer(bool on)
{
    SetCurlOption(_curl, CURLOPT_SSL_VERIFYPEER, on ? 1L : 0L);
}

void CurlSSLVerify::SetVerifyHost(bool on)
{
    // libcurl's value 2 checks that the certificate names the host; 0 turns the check off.
    SetCurlOption(_curl, CURLOPT_SSL_VERIFYHOST, on ? 2L : 0L);
}

void CurlSSLVerify::SetCipherList(const char* list)
{
    SetCurlOption(_curl, CURLOPT_SSL_CIPHER_LIST, list);
}

void CurlSSLVerify::SetCaInfo(const char* path)
{
    SetCurlOption(_curl, CURLOPT_CAINFO, path);
}

void CurlSSLVerify::SetCaPath(const char* path)
{
    SetCurlOption(_curl, CURLOPT_CAPATH, path);
}

int CurlSSLVerify::GetExDataIndex()
{
    static std::mutex mutex;
    // One index is allocated for the whole process, under the mutex, the first time it is asked
    // for; every SSL_CTX stores its context under that same index.
    static int index = -1;
    std::lock_guard<std::mutex> lock(mutex);
    if (index < 0)
        index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int CurlSSLVerify::VerifyCallback(int preverified, X509_STORE_CTX* storeContext)
{
    try
    {
        SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(storeContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
        SSL_CTX* sslContext = ssl ? SSL_get_SSL_CTX(ssl) : nullptr;
        // The context is found from the store's SSL, then its SSL_CTX, then the ex-data slot that
        // SSLContextFunction filled; if any link is missing, the certificate is rejected.
        auto* context =
            sslContext ? static_cast<SSLVerifyContext*>(SSL_CTX_get_ex_data(sslContext, GetExDataIndex())) : nullptr;
        if (!context)
            return 0;
        return context->Verify(preverified != 0, storeContext) ? 1 : 0;
    }
    catch (const std::exception& e)
    {
        // Logging can itself throw, and nothing may unwind through OpenSSL, so even the log call
        // is guarded.
        try
        {
            LOG_ERROR << L"Certificate verification failed: " << Utf8Text{std::string(e.what())};
        }
        catch (...)
        {
        }
    }
    catch (...)
    {
    }
    return 0;
}

CURLcode SSLContextFunction(CURL* /*curl*/, void* sslContext, void* userPointer)
{
    try
    {
        if (!userPointer)
        {
            LOG_ERROR << L"SSLContextFunction called with invalid param == NULL";
            return CURLE_BAD_FUNCTION_ARGUMENT;
        }
        auto* context = static_cast<SSLVerifyContext*>(userPointer);
        auto* ctx = static_cast<SSL_CTX*>(sslContext);
        // Attaching the context must come before installing the callback, because VerifyCallback
        // rejects any certificate whose SSL_CTX carries no context.
        if (SSL_CTX_set_ex_data(ctx, CurlSSLVerify::GetExDataIndex(), context) != 1)
            return CURLE_BAD_FUNCTION_ARGUMENT;
        // With SSL_VERIFY_PEER and a callback, the callback's return value, not OpenSSL's
        // preverify result, decides each certificate.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, CurlSSLVerify::VerifyCallback);
        context->LoadCaBundle(ctx);
        return CURLE_OK;
    }
    catch (...)
    {
        // Any exception aborts the transfer instead of escaping into libcurl.
        return CURLE_ABORTED_BY_CALLBACK;
    }
}

int CurlDebugCallback(CURL* /*curl*/, curl_infotype type, char* data, size_t size, void* /*userPointer*/)
{
    try
    {
        const wchar_t* transfer = nullptr;
        switch (type)
        {
        case CURLINFO_TEXT:
        {
            std::string text(data ? data : "", data ? size : 0);
            // Only the first newline is removed, so a message with several lines keeps the rest.
            auto lf = text.find('\n');
            if (lf != std::string::npos)
                text.erase(lf, 1);
            LOG_DEBUG << L"libcurl == Info: " << Utf8Text{text};
            break;
        }
        case CURLINFO_HEADER_IN:
            transfer = L"<= Recv header";
            break;
        case CURLINFO_HEADER_OUT:
            transfer = L"=> Send header";
            break;
        case CURLINFO_DATA_IN:
            transfer = L"<= Recv data";
            break;
        case CURLINFO_DATA_OUT:
            transfer = L"=> Send data";
            break;
        case CURLINFO_SSL_DATA_IN:
            transfer = L"<= Recv SSL data";
            break;
        case CURLINFO_SSL_DATA_OUT:
            transfer = L"=> Send SSL data";
            break;
        default:
            break;
        }
        // For headers and data, only the direction and byte count are logged, never the content;
        // the callback always returns 0.
        if (transfer)
        {
            LOG_DEBUG << L"libcurl " << transfer << L", " << size << L" bytes";
        }
    }
    catch (...)
    {
    }
    return 0;
}
