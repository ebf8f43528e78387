/*
 * Builds a fixed set of keys and certificates with the openssl command in a temporary folder: two
 * root CAs, leaves signed by them, self-signed certificates, and chains through intermediates of
 * CA A. Each certificate is <name>.crt with its key in <name>.key, and Get maps a name to that
 * pair. The constructor's order matters, since each signing step reads files earlier steps wrote;
 * every openssl call goes through RunOpenssl, which forks and execs it without a shell.
 */
#include "tests/support/TestCerts.h"

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

using testsupport::ReadFile;
using testsupport::WriteFile;

namespace
{

// The subject alternative names shared by localhost leaves, through leaf.ext, and by
// MakeSelfSigned's certificates.
const char* const kSan = "subjectAltName=DNS:localhost,IP:127.0.0.1";

}  // namespace

int TestCerts::RunOpenssl(const std::vector<std::string>& args, std::string* output)
{
    // Everything the child needs is prepared before fork.
    std::vector<std::string> all{"openssl"};
    all.insert(all.end(), args.begin(), args.end());
    // argv points into the strings of `all`, which must outlive execvp, and ends with the nullptr
    // execvp requires.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    // O_CLOEXEC keeps the pipe out of any other program this process starts; dup2 below clears it
    // on the child's copies.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
    {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0)
    {
        // Standard input comes from /dev/null, so openssl never waits on the terminal for input.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        execvp("openssl", argv.data());
        // Reached only when exec fails; 127 comes back as the exit status, and _exit skips atexit
        // handlers and the copied stdio buffers.
        _exit(127);
    }
    // The parent closes its write end so read returns 0 once the child's copies are closed at its
    // exit.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;)
    {
        // Reads until end of file, retrying a read interrupted by a signal; any other error ends
        // the loop with what was read so far.
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (output)
        *output += out;
    // A child killed by a signal gives -1, as a failed pipe or fork does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string TestCerts::Fingerprint(const std::string& certFile, const std::string& digest)
{
    std::string out;
    if (RunOpenssl({"x509", "-in", certFile, "-noout", "-fingerprint", "-" + digest}, &out) != 0)
        throw std::runtime_error("openssl fingerprint failed: " + out);
    // The value is everything after the first '=', with trailing line endings stripped.
    auto eq = out.find('=');
    if (eq == std::string::npos)
        throw std::runtime_error("unexpected openssl output: " + out);
    std::string value = out.substr(eq + 1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r'))
        value.pop_back();
    return value;
}

void TestCerts::Openssl(const std::vector<std::string>& args)
{
    std::string out;
    int rc = RunOpenssl(args, &out);
    if (rc != 0)
    {
        std::string cmd = "openssl";
        for (auto& a : args)
            cmd += " " + a;
        // The message names the whole command, its status and openssl's combined output.
        throw std::runtime_error("'" + cmd + "' failed (" + std::to_string(rc) + "): " + out);
    }
}

void TestCerts::MakeKey(const std::string& name, bool weakRsa)
{
    std::string key = _folder + "/" + name + ".key";
    // weakRsa gives a 1024-bit RSA key, else a P-256 EC key, written to <name>.key.
    if (weakRsa)
        Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", key});
    else
        Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key});
}

void TestCerts::MakeCa(const std::string& name, const std::string& cn)
{
    MakeKey(name, false);
    Openssl({"req", "-x509", "-new", "-key", _folder + "/" + name + ".key", "-subj", "/CN=" + cn,
             "-days", "30", "-set_serial", "1", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out",
             _folder + "/" + name + ".crt"});
}

void TestCerts::MakeIntermediate(const std::string& name, const std::string& cn, const std::string& ext, int days)
{
    MakeKey(name, false);
    const std::string csr = _folder + "/" + name + ".csr";
    Openssl({"req", "-new", "-key", _folder + "/" + name + ".key", "-subj", "/CN=" + cn, "-out", csr});
    // Always signed by caA, so caA must exist first; the serial is 500 plus the name's length:
    // interA 506, interNotCa 510, interExpired 512. A days of -1 makes it expired.
    Openssl({"x509", "-req", "-in", csr, "-CA", _folder + "/caA.crt", "-CAkey", _folder + "/caA.key", "-set_serial",
             std::to_string(500 + static_cast<int>(name.size())), "-days", std::to_string(days), "-extfile",
             _folder + "/" + ext, "-out", _folder + "/" + name + ".crt"});
}

void TestCerts::MakeChain(const std::string& name, const std::string& intermediate, int serial)
{
    MakeKey(name, false);
    // The leaf goes to <name>Only.crt, signed by the intermediate, and MakeLeaf copies <name>.key
    // to <name>Only.key.
    MakeLeaf(name + "Only", name, intermediate, serial, 30);
    // The chain file is the leaf followed by the intermediate, using the leaf's key in <name>.key.
    WriteFile(_folder + "/" + name + ".crt",
              ReadFile(_folder + "/" + name + "Only.crt") + ReadFile(_folder + "/" + intermediate + ".crt"));
}

void TestCerts::MakeSelfSigned(const std::string& name, const std::string& keyName,
                               const std::string& subject, int serial)
{
    // "req -x509" adds no keyUsage, so OpenSSL treats the result as self-signed.
    Openssl({"req", "-x509", "-new", "-key", _folder + "/" + keyName + ".key", "-subj", subject,
             "-days", "30", "-set_serial", std::to_string(serial), "-addext", kSan, "-out",
             _folder + "/" + name + ".crt"});
    // Copying the key lets Get(name) find a key file for a certificate that reused another's key,
    // as selfSameKey reuses self.key.
    if (keyName != name)
        boost::filesystem::copy_file(_folder + "/" + keyName + ".key", _folder + "/" + name + ".key",
                                     boost::filesystem::copy_option::overwrite_if_exists);
}

void TestCerts::MakeLeaf(const std::string& name, const std::string& keyName, const std::string& ca,
                         int serial, int days, const std::string& host)
{
    const std::string csr = _folder + "/" + name + ".csr";
    // The CN is the host; the extension file depends only on whether the host is localhost: any
    // other host gets other.ext, whose SAN is other.example.
    Openssl({"req", "-new", "-key", _folder + "/" + keyName + ".key", "-subj", "/CN=" + host,
             "-out", csr});
    Openssl({"x509", "-req", "-in", csr, "-CA", _folder + "/" + ca + ".crt", "-CAkey",
             _folder + "/" + ca + ".key", "-set_serial", std::to_string(serial), "-days",
             std::to_string(days), "-extfile", _folder + (host == "localhost" ? "/leaf.ext" : "/other.ext"), "-out",
             _folder + "/" + name + ".crt"});
    if (keyName != name)
        boost::filesystem::copy_file(_folder + "/" + keyName + ".key", _folder + "/" + name + ".key",
                                     boost::filesystem::copy_option::overwrite_if_exists);
}

TestCerts::TestCerts()
{
    // The extension files come first, since each MakeLeaf and MakeIntermediate reads one; _folder
    // is already set because _temp is declared before it.
    WriteFile(_folder + "/leaf.ext",
              "basicConstraints=CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n" +
                  std::string(kSan) + "\n");
    WriteFile(_folder + "/other.ext", "basicConstraints=CA:FALSE\n"
                                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                      "extendedKeyUsage=serverAuth\n"
                                      "subjectAltName=DNS:other.example\n");
    WriteFile(NotACert(), "this is not a certificate\n");
    // The CAs precede the leaves, and each leaf's key precedes its MakeLeaf, which signs with
    // those files.
    MakeCa("caA", "Test CA A");
    MakeCa("caB", "Test CA B");
    MakeKey("leafA", false);
    MakeLeaf("leafA", "leafA", "caA", 100, 30);
    MakeKey("leafA2", false);
    MakeLeaf("leafA2", "leafA2", "caA", 101, 30);
    MakeKey("leafB", false);
    MakeLeaf("leafB", "leafB", "caB", 200, 30);
    MakeKey("expired", false);
    // A days of -1 sets the end of validity a day before the start, so the certificate is expired
    // from the moment it is made.
    MakeLeaf("expired", "expired", "caA", 102, -1);
    MakeKey("otherName", false);
    MakeLeaf("otherName", "otherName", "caA", 104, 30, "other.example");
    MakeKey("weak", true);
    MakeLeaf("weak", "weak", "caA", 103, 30);
    MakeKey("self", false);
    MakeSelfSigned("self", "self", "/CN=localhost", 300);
    // selfSameKey and selfOtherCn reuse self.key, and MakeSelfSigned copies it under their own
    // names.
    MakeSelfSigned("selfSameKey", "self", "/CN=localhost", 301);
    MakeKey("selfNewKey", false);
    MakeSelfSigned("selfNewKey", "selfNewKey", "/CN=localhost", 302);
    MakeSelfSigned("selfOtherCn", "self", "/CN=other.example", 303);
    MakeKey("selfWeak", true);
    MakeSelfSigned("selfWeak", "selfWeak", "/CN=localhost", 304);
    WriteFile(BundleAB(), ReadFile(_folder + "/caA.crt") + ReadFile(_folder + "/caB.crt"));

    WriteFile(_folder + "/inter.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    // The same key usage as inter.ext but with CA:FALSE, for a chain whose middle certificate is
    // not a CA.
    WriteFile(_folder + "/notca.ext", "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    MakeIntermediate("interA", "Test Intermediate A", "inter.ext", 30);
    MakeIntermediate("interExpired", "Test Intermediate Expired", "inter.ext", -1);
    MakeIntermediate("interNotCa", "Test Intermediate Not CA", "notca.ext", 30);
    MakeChain("chainLeaf", "interA", 600);
    MakeChain("chainExpInter", "interExpired", 601);
    MakeChain("chainNotCa", "interNotCa", 602);
}

TestCerts::Pair TestCerts::MakeSelfSignedCert(const std::string& name, const std::string& cn, const std::string& san)
{
    MakeKey(name, false);
    // The serial is fixed at 400 for every certificate made here.
    std::vector<std::string> args{"req", "-x509", "-new", "-key", _folder + "/" + name + ".key", "-subj", "/CN=" + cn,
                                  "-days", "30", "-set_serial", "400"};
    // An empty san adds no subjectAltName extension at all.
    if (!san.empty())
        args.insert(args.end(), {"-addext", "subjectAltName=" + san});
    args.insert(args.end(), {"-out", _folder + "/" + name + ".crt"});
    Openssl(args);
    return Get(name);
}

TestCerts::~TestCerts() = default;

TestCerts::Pair TestCerts::Get(const std::string& name) const
{
    // Only builds the paths; nothing checks that the files exist.
    return Pair{_folder + "/" + name + ".crt", _folder + "/" + name + ".key"};
}
