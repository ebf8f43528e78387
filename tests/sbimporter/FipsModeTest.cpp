/*
 * Checks FipsModeSet and FipsModulePath, running each probe in a forked child whose OpenSSL starts
 * afresh under its own OPENSSL_MODULES and OPENSSL_CONF. The cases are no module at all, a fips.so
 * that is no shared library, a provider compiled from kFakeProviderSource that fails to start or
 * offers nothing, and one that works. Probe turns the call into one line of text, which the child
 * sends back through a pipe. Tests that need the compiled provider are skipped when cc fails.
 */
#include "sbimporter/FipsMode.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include <boost/filesystem.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "tests/support/WaitUntil.h"

namespace FipsModeTestFile
{

namespace fs = boost::filesystem;

namespace
{
// A provider module built at test time. It registers SHA-256 (computed with
// the low-level functions) under "fips=yes"; OFFER=0 registers nothing and
// INIT_OK=0 makes the module refuse to start, like a failed self-test.
const char* const kFakeProviderSource = R"(
#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <string.h>

static void *sha_new(void *prov) { (void)prov; return calloc(1, sizeof(SHA256_CTX)); }
static void sha_free(void *c) { free(c); }
static void *sha_dup(void *c) { void *d = malloc(sizeof(SHA256_CTX)); if (d) memcpy(d, c, sizeof(SHA256_CTX)); return d; }
static int sha_init(void *c, const OSSL_PARAM p[]) { (void)p; return SHA256_Init((SHA256_CTX *)c); }
static int sha_update(void *c, const unsigned char *in, size_t n) { return SHA256_Update((SHA256_CTX *)c, in, n); }
static int sha_final(void *c, unsigned char *out, size_t *outl, size_t outsz)
{
    if (outsz < 32) return 0;
    *outl = 32;
    return SHA256_Final(out, (SHA256_CTX *)c);
}
static int sha_get_params(OSSL_PARAM params[])
{
    OSSL_PARAM *p;
    if ((p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_BLOCK_SIZE)) != NULL && !OSSL_PARAM_set_size_t(p, 64)) return 0;
    if ((p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_SIZE)) != NULL && !OSSL_PARAM_set_size_t(p, 32)) return 0;
    return 1;
}
static const OSSL_DISPATCH sha_fns[] = {
    {OSSL_FUNC_DIGEST_NEWCTX, (void (*)(void))sha_new},
    {OSSL_FUNC_DIGEST_FREECTX, (void (*)(void))sha_free},
    {OSSL_FUNC_DIGEST_DUPCTX, (void (*)(void))sha_dup},
    {OSSL_FUNC_DIGEST_INIT, (void (*)(void))sha_init},
    {OSSL_FUNC_DIGEST_UPDATE, (void (*)(void))sha_update},
    {OSSL_FUNC_DIGEST_FINAL, (void (*)(void))sha_final},
    {OSSL_FUNC_DIGEST_GET_PARAMS, (void (*)(void))sha_get_params},
    {0, NULL}};
static const OSSL_ALGORITHM digests[] = {{"SHA2-256:SHA256", "provider=fips,fips=yes", sha_fns, "test"},
                                         {NULL, NULL, NULL, NULL}};
static const OSSL_ALGORITHM *query(void *prov, int id, int *no_cache)
{
    (void)prov;
    *no_cache = 0;
    return (OFFER && id == OSSL_OP_DIGEST) ? digests : NULL;
}
static void teardown(void *prov) { (void)prov; }
static const OSSL_DISPATCH prov_fns[] = {{OSSL_FUNC_PROVIDER_TEARDOWN, (void (*)(void))teardown},
                                         {OSSL_FUNC_PROVIDER_QUERY_OPERATION, (void (*)(void))query},
                                         {0, NULL}};
int OSSL_provider_init(const OSSL_CORE_HANDLE *h, const OSSL_DISPATCH *in, const OSSL_DISPATCH **out, void **ctx)
{
    (void)in;
    if (!INIT_OK) return 0;
    *out = prov_fns;
    *ctx = (void *)h;
    return 1;
}
)";

class FipsModeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A unique folder per test, removed again in TearDown.
        _folder = fs::temp_directory_path() / fs::unique_path("fips-%%%%-%%%%");
        fs::create_directories(_folder);
        // A configuration without providers, so the machine's own file plays no part.
        _emptyConf = Write("empty.cnf", "# nothing\n");
    }
    void TearDown() override { fs::remove_all(_folder); }

    // Creates missing parent folders, so names such as "garbage/fips.so" work, writes the bytes
    // unchanged and returns the full path.
    std::string Write(const std::string& name, const std::string& content)
    {
        const fs::path path = _folder / name;
        fs::create_directories(path.parent_path());
        std::ofstream(path.string(), std::ios::binary) << content;
        return path.string();
    }

    // Builds the test provider as <folder>/<name>/fips.so; false when no C
    // compiler is at hand.
    bool BuildProvider(const std::string& name, int offer, int initOk)
    {
        const std::string source = Write("provider.c", kFakeProviderSource);
        fs::create_directories(_folder / name);
        // Each build gets its own folder but the fixed name fips.so, so one OPENSSL_MODULES value
        // selects one variant.
        const std::string module = (_folder / name / "fips.so").string();
        // OFFER and INIT_OK become the macros the provider source tests; the compiler's output is
        // discarded.
        const std::string command = "cc -shared -fPIC -w -DOFFER=" + std::to_string(offer) +
                                    " -DINIT_OK=" + std::to_string(initOk) + " -o '" + module + "' '" + source +
                                    "' -lcrypto >/dev/null 2>&1";
        // False when the command fails or leaves no module behind.
        return std::system(command.c_str()) == 0 && fs::exists(module);
    }

    // Runs the body in a child process whose OpenSSL starts afresh under the
    // given environment; returns what the body returned.
    static std::string InChild(const std::map<std::string, std::string>& env,
                               const std::function<std::string()>& body)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return "pipe failed";
        const pid_t pid = fork();
        // In the child, the environment is set before the body touches OpenSSL, the result is
        // sent, and _exit leaves without running atexit handlers or flushing stdio buffers
        // inherited from the test process.
        if (pid == 0) {
            close(fds[0]);
            for (const auto& kv : env)
                setenv(kv.first.c_str(), kv.second.c_str(), 1);
            const std::string out = body();
            ssize_t ignored = write(fds[1], out.data(), out.size());
            (void)ignored;
            _exit(0);
        }
        // Closing the parent's write end means read returns 0 once the child exits, which ends the
        // loop.
        close(fds[1]);
        std::string result;
        char buffer[4096];
        // One deadline bounds the whole exchange, not each read.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testsupport::kWaitBoundMs);
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            // When the deadline has passed or poll timed out or failed, the child is killed and
            // "<timeout>" is appended, so the expected line cannot match.
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                kill(pid, SIGKILL);
                result += "<timeout>";
                break;
            }
            const ssize_t n = read(fds[0], buffer, sizeof(buffer));
            if (n <= 0)
                break;
            result.append(buffer, static_cast<size_t>(n));
        }
        close(fds[0]);
        int status = 0;
        // Reaps the child; its exit status is not checked.
        waitpid(pid, &status, 0);
        return result;
    }

    // FipsModeSet(1) and what follows it, as one line of text:
    // "<result> <installed|not-installed> sha256=<0|1> md5=<0|1> err=<first error>".
    static std::string Probe()
    {
        // Starts as Installed, so "not-installed" in the line can only come from FipsModeSet
        // writing it.
        FipsProviderState state = FipsProviderState::Installed;
        const int result = FipsModeSet(1, &state);
        char reason[256] = "";
        // Only the first queued error is kept; the queue is then cleared so the fetches below
        // start with no errors.
        const unsigned long error = ERR_get_error();
        if (error)
            ERR_error_string_n(error, reason, sizeof(reason));
        ERR_clear_error();
        // Fetches from the default library context with no property query, so what is found
        // depends on the properties FipsModeSet left. Errors from a failed fetch are cleared, and
        // the pointer is only tested against null after being freed.
        auto fetches = [](const char* name) {
            EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
            EVP_MD_free(md);
            ERR_clear_error();
            return md ? "1" : "0";
        };
        std::string line = std::to_string(result);
        line += state == FipsProviderState::Installed ? " installed" : " not-installed";
        line += std::string(" sha256=") + fetches("SHA256") + " md5=" + fetches("MD5");
        line += std::string(" err=") + reason;
        return line;
    }

    fs::path _folder;
    std::string _emptyConf;
};

TEST_F(FipsModeTest, ProviderNotInstalledLeavesOpenSslAsItWas)
{
    // An empty modules folder: nothing to load. The error queue is left empty
    // and the fips property unset, so every algorithm stays usable.
    fs::create_directories(_folder / "none");
    const std::string line =
        InChild({{"OPENSSL_MODULES", (_folder / "none").string()}, {"OPENSSL_CONF", _emptyConf}}, Probe);
    // Result 0, state not installed, both digests available and no error.
    EXPECT_EQ(line, "0 not-installed sha256=1 md5=1 err=");
}

TEST_F(FipsModeTest, BrokenProviderIsRefusedWithTheReasonFirst)
{
    // A file named like the module that no loader can open. The cases below reach it through the
    // modules folder, through a configuration naming it, and through one that also activates it;
    // the configurations activate the default provider beside it.
    const std::string garbage = Write("garbage/fips.so", "this is no shared library\n");
    const std::string garbageDir = (_folder / "garbage").string();
    struct Case
    {
        const char* name;
        std::map<std::string, std::string> env;
    };
    const Case cases[] = {
        {"modules folder", {{"OPENSSL_MODULES", garbageDir}, {"OPENSSL_CONF", _emptyConf}}},
        {"configured module",
         {{"OPENSSL_CONF", Write("named.cnf", "openssl_conf = init\n[init]\nproviders = prov\n[prov]\n"
                                              "default = def\nfips = fips_sect\n[def]\nactivate = 1\n"
                                              "[fips_sect]\nmodule = " + garbage + "\n")}}},
        {"configured and activated",
         {{"OPENSSL_CONF", Write("active.cnf", "openssl_conf = init\n[init]\nproviders = prov\n[prov]\n"
                                               "default = def\nfips = fips_sect\n[def]\nactivate = 1\n"
                                               "[fips_sect]\nmodule = " + garbage + "\nactivate = 1\n")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = InChild(c.env, Probe);
        // rfind at position 0 tests that the line starts with this text: refused, state installed,
        // both digests still there, and an error first in the queue.
        EXPECT_EQ(line.rfind("0 installed sha256=1 md5=1 err=error:", 0), 0u) << line;
        // The reason must come from OpenSSL's loader for shared objects.
        EXPECT_NE(line.find("DSO support routines"), std::string::npos) << line;
    }
}

TEST_F(FipsModeTest, ModuleThatLoadsButRefusesOrOffersNothingIsRefused)
{
    // "selftest" offers SHA-256 but fails to start; "empty" starts but offers no algorithm.
    if (!BuildProvider("selftest", 1, 0) || !BuildProvider("empty", 0, 1))
        GTEST_SKIP() << "no C compiler to build the test provider";
    struct Case
    {
        const char* folder;
    };
    const Case cases[] = {{"selftest"}, {"empty"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const std::string line = InChild(
            {{"OPENSSL_MODULES", (_folder / c.folder).string()}, {"OPENSSL_CONF", _emptyConf}}, Probe);
        // Refused with a reason; the property was taken back, SHA-256 still works.
        EXPECT_EQ(line.rfind("0 installed sha256=1", 0), 0u) << line;
        // In both cases some error reason must be reported.
        EXPECT_NE(line.find("err=error:"), std::string::npos) << line;
    }
}

TEST_F(FipsModeTest, WorkingProviderSwitchesToFipsAlgorithmsOnly)
{
    if (!BuildProvider("good", 1, 1))
        GTEST_SKIP() << "no C compiler to build the test provider";
    // Besides Probe, the child checks which provider SHA256 now comes from, that it digests
    // correctly, and that switching off brings MD5 back.
    const std::string line = InChild(
        {{"OPENSSL_MODULES", (_folder / "good").string()}, {"OPENSSL_CONF", _emptyConf}}, [] {
            std::string out = Probe();
            // The digest now comes from the "fips" provider and is right.
            unsigned char digest[32];
            unsigned int length = 0;
            EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
            // Checks the 32-byte length, then the first and last bytes against the well-known
            // SHA-256 of "abc".
            const bool ok = md && EVP_Digest("abc", 3, digest, &length, md, nullptr) == 1 && length == 32;
            out += std::string(" from=") + (md ? OSSL_PROVIDER_get0_name(EVP_MD_get0_provider(md)) : "none");
            out += ok && digest[0] == 0xba && digest[31] == 0xad ? " digest=ok" : " digest=bad";
            EVP_MD_free(md);
            // Switching off again brings the default algorithms back.
            out += FipsModeSet(0) == 1 ? " off=1" : " off=0";
            EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
            out += md5 ? " md5=1" : " md5=0";
            EVP_MD_free(md5);
            return out;
        });
    // With the mode on: result 1, MD5 unavailable because the module offers only SHA-256, and
    // SHA256 comes from the provider named "fips" with a correct digest. Switched off again, MD5
    // is back.
    EXPECT_EQ(line, "1 installed sha256=1 md5=0 err= from=fips digest=ok off=1 md5=1");
}

TEST_F(FipsModeTest, ModulePathFollowsConfigurationThenEnvironment)
{
    // A configuration whose fips section names a module yields that path as written; the path does
    // not have to exist.
    const std::string named = Write("path.cnf", "openssl_conf = init\n[init]\nproviders = prov\n[prov]\n"
                                                "fips = fips_sect\n[fips_sect]\nmodule = /opt/x/fips-3.so\n");
    EXPECT_EQ(InChild({{"OPENSSL_CONF", named}}, [] { return FipsModulePath(); }), "/opt/x/fips-3.so");
    // With no module named, the path is the OPENSSL_MODULES folder joined with fips.so.
    EXPECT_EQ(InChild({{"OPENSSL_CONF", _emptyConf}, {"OPENSSL_MODULES", "/m"}}, [] { return FipsModulePath(); }),
              "/m/fips.so");
}
} // namespace
} // namespace FipsModeTestFile
