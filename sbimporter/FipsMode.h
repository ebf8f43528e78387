// FIPS mode over OpenSSL 3 providers, with the contract of OpenSSL 1.0's
// FIPS_mode_set.
#pragma once

#include <string>

enum class FipsProviderState
{
    Installed,    // loaded already, or a module file is there to load
    NotInstalled  // no "fips" module anywhere OpenSSL would look
};

// Switches the default library context to FIPS mode (onoff 1) or back
// (onoff 0). Returns 1 on success. On failure returns 0 and leaves the reason
// first in OpenSSL's error queue; *state then tells whether a FIPS provider
// is installed at all (a provider that is not installed leaves the error
// queue empty). The "fips=yes" default property is only ever set with the
// "fips" provider loaded and is taken back when the confirming fetch fails.
int FipsModeSet(int onoff, FipsProviderState* state = nullptr);

// Where OpenSSL would load the "fips" module from: the module named by the
// configuration file's "fips" provider section, else "fips.so" in
// OPENSSL_MODULES or the built-in modules folder.
std::string FipsModulePath();
