/*
 * Turns FIPS mode on or off for OpenSSL's default library context. It loads the "fips" provider
 * when needed, sets the fips=yes default property and proves the setting with a SHA256 fetch.
 * FipsModulePath works out where the module would come from, through the configuration file and
 * the modules folder, so that a failed load can be told apart as a missing install. Every failure
 * leaves its reason on OpenSSL's error queue, except the one where no module file exists.
 */
#include "sbimporter/FipsMode.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

namespace
{
bool FileExists(const std::string& path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

std::string ModulesFolder()
{
    const char* env = std::getenv("OPENSSL_MODULES");
    if (env && *env)
        return env;
    const char* dir = OPENSSL_info(OPENSSL_INFO_MODULES_DIR);
    return dir ? dir : "";
}

// The "module" value of the configuration's "fips" provider section, empty
// when the configuration names none. Errors of the read are not kept.
std::string ConfiguredModule()
{
    std::string result;
    // The mark lets the errors from finding and parsing the configuration be dropped on both
    // return paths, so the caller's error queue is left as it was.
    ERR_set_mark();
    char* file = CONF_get1_default_config_file();
    if (!file) {
        ERR_pop_to_mark();
        return result;
    }
    std::unique_ptr<CONF, decltype(&NCONF_free)> conf(NCONF_new(nullptr), &NCONF_free);
    if (conf && NCONF_load(conf.get(), file, nullptr) > 0) {
        auto get = [&](const char* section, const char* key) -> std::string {
            const char* v = NCONF_get_string(conf.get(), section, key);
            return v ? v : "";
        };
        // Follows the chain openssl_conf, then its providers section, then the fips entry, then
        // that section's module value; an empty link anywhere stops the walk with an empty result.
        const std::string init = get(nullptr, "openssl_conf");
        const std::string providers = init.empty() ? "" : get(init.c_str(), "providers");
        const std::string fips = providers.empty() ? "" : get(providers.c_str(), "fips");
        if (!fips.empty())
            result = get(fips.c_str(), "module");
    }
    OPENSSL_free(file);
    ERR_pop_to_mark();
    return result;
}

bool ConfirmFetch()
{
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md)
        return false;
    EVP_MD_free(md);
    return true;
}
} // namespace

std::string FipsModulePath()
{
    std::string module = ConfiguredModule();
    if (module.empty())
        module = "fips.so";
    // An absolute module path is used as given; a relative one is joined to the modules folder,
    // e.g. no configured module and OPENSSL_MODULES=/opt/m give "/opt/m/fips.so".
    if (module[0] == '/')
        return module;
    const std::string folder = ModulesFolder();
    return folder.empty() ? module : folder + "/" + module;
}

int FipsModeSet(int onoff, FipsProviderState* state)
{
    if (state)
        *state = FipsProviderState::Installed;
    if (onoff == 0)
        return EVP_default_properties_enable_fips(nullptr, 0) == 1 ? 1 : 0;

    if (!OSSL_PROVIDER_available(nullptr, "fips")) {
        // Checked before the load so that a failed load can be classed: with no module file the
        // load's errors are cleared and NotInstalled is reported, and with one they stay for the
        // caller.
        const bool installed = FileExists(FipsModulePath());
        // Kept loaded for the rest of the process, like the mode itself.
        if (!OSSL_PROVIDER_load(nullptr, "fips")) {
            if (!installed) {
                ERR_clear_error();
                if (state)
                    *state = FipsProviderState::NotInstalled;
            }
            return 0;
        }
        // Encoders and decoders once the default provider is out of reach.
        if (!OSSL_PROVIDER_available(nullptr, "base") && !OSSL_PROVIDER_load(nullptr, "base"))
            return 0;
    }
    if (EVP_default_properties_enable_fips(nullptr, 1) != 1)
        return 0;
    if (!ConfirmFetch()) {
        // Keep the reason first; taking the property back must not bury it.
        const unsigned long reason = ERR_peek_error();
        EVP_default_properties_enable_fips(nullptr, 0);
        // A fetch can fail without queueing an error, so one is raised and the caller still finds
        // a reason first on the queue.
        if (reason == 0)
            ERR_raise_data(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM, "SHA256 is not available in FIPS mode");
        return 0;
    }
    return 1;
}
