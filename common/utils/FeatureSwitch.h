// Features of the runtime switched on or off from the environment: the
// variable "COBBLE_AGENT_" + the feature's name in upper case, and
// "COBBLE_AGENT_ALL_FEATURES_ENABLED" for every feature that is off by
// default. The known features are evaluated once, before main.
#pragma once

#include <string>

// True when the variable's value, trimmed of white space, is "1" or "on" in
// any case; an unset variable counts as empty.
bool IsEnvTrue(const std::string& name);

// A feature on by default is off only when its variable is "0" or "off" (any
// case, trimmed). A feature off by default is on when its variable, or else
// "COBBLE_AGENT_ALL_FEATURES_ENABLED", is true as IsEnvTrue says.
bool IsFeatureEnabled(const char* name, bool onByDefault);

// The known features, as the environment set them when the program started.
struct FeatureSwitches
{
    static bool ScriptedInput(); // "ScriptedInput", off by default
    static bool Globbing();      // "Globbing", on by default
};
