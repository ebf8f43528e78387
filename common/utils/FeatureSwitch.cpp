#include "common/utils/FeatureSwitch.h"

#include <cstdlib>

#include "common/utils/TextUtils.h"

namespace
{
bool IsAsciiSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The variable's value trimmed of white space at both ends, lower-cased;
// empty when the variable is not set.
std::string Value(const std::string& name)
{
    const char* raw = std::getenv(name.c_str());
    std::string value = raw ? raw : "";
    size_t begin = 0;
    size_t end = value.size();
    while (begin < end && IsAsciiSpace(value[begin]))
        ++begin;
    while (end > begin && IsAsciiSpace(value[end - 1]))
        --end;
    return misc::ToLower(value.substr(begin, end - begin));
}

const char kPrefix[] = "COBBLE_AGENT_";

// Both are evaluated during static initialisation, ScriptedInput first; a unit
// that asks earlier gets the same answer (each is evaluated once, on first use).
struct EvaluateAtStart
{
    EvaluateAtStart()
    {
        FeatureSwitches::ScriptedInput();
        FeatureSwitches::Globbing();
    }
} sEvaluateAtStart;
} // namespace

bool IsEnvTrue(const std::string& name)
{
    const std::string value = Value(name);
    return value == "1" || value == "on";
}

bool IsFeatureEnabled(const char* name, bool onByDefault)
{
    const std::string variable = misc::ToUpper(kPrefix + std::string(name ? name : ""));
    if (onByDefault)
    {
        const std::string value = Value(variable);
        return value != "0" && value != "off";
    }
    return IsEnvTrue(variable) || IsEnvTrue(std::string(kPrefix) + "ALL_FEATURES_ENABLED");
}

bool FeatureSwitches::ScriptedInput()
{
    static const bool enabled = IsFeatureEnabled("ScriptedInput", false);
    return enabled;
}

bool FeatureSwitches::Globbing()
{
    static const bool enabled = IsFeatureEnabled("Globbing", true);
    return enabled;
}
