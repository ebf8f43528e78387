/*
 * Parses argv into a static map from each option name to its list of values and answers lookups
 * from that map. Parse builds a new map and swaps it in only after the whole command line is
 * accepted, so an error leaves the previous options in place. Lookups go through Values, which
 * throws for an option that was never given. Names and arguments pass through Clean before they go
 * into error messages.
 */
#include "common/utils/CommandLineOptions.h"

#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include "common/utils/TextUtils.h"

namespace
{
using OptionMap = std::map<std::string, std::vector<std::string>>;

// Written only by the swap at the end of Parse; no lock guards it.
OptionMap sOptions;

// Malformed UTF-8 is dropped from texts that go into messages.
std::string Clean(const std::string& text)
{
    return misc::WideToUtf8(misc::Utf8ToWide(text, misc::InvalidUtf8::Drop));
}

// A value list ends at any argument of two or more bytes that starts with '-'. So "-5" is taken as
// the next option, and Parse then rejects it because it does not start with "--".
bool StartsOption(const char* arg) { return std::strlen(arg) >= 2 && arg[0] == '-'; }

const std::vector<std::string>& Values(const std::string& name)
{
    auto it = sOptions.find(name);
    if (it == sOptions.end())
        throw std::runtime_error("The specified option is not set: " + Clean(name));
    return it->second;
}
} // namespace

void CommandLineOptions::Parse(int argc, const char* const* argv)
{
    OptionMap options;
    int i = 1;
    while (i < argc)
    {
        const char* arg = argv[i] ? argv[i] : "";
        // Example: "--port 80 81" gives the name "port" with the values {"80", "81"}; an argument
        // before the first option is rejected here.
        if (std::strlen(arg) < 2 || arg[0] != '-' || arg[1] != '-')
            throw std::runtime_error("-- expected before \"" + Clean(arg) + "\".");
        // "--" alone gives the empty name.
        std::string name(arg + 2);
        if (options.count(name))
            throw std::runtime_error("Duplicated parameter. The option --" + Clean(name) + " is given more than once.");
        std::vector<std::string>& values = options[name];
        for (++i; i < argc; ++i)
        {
            const char* value = argv[i] ? argv[i] : "";
            if (StartsOption(value))
                break;
            values.push_back(value);
        }
    }
    sOptions.swap(options);
}

bool CommandLineOptions::IsSet(const std::string& name) { return sOptions.count(name) != 0; }

bool CommandLineOptions::HasValue(const std::string& name) { return !Values(name).empty(); }

size_t CommandLineOptions::ValueCount(const std::string& name) { return Values(name).size(); }

std::string CommandLineOptions::GetValue(const std::string& name, size_t index)
{
    const std::vector<std::string>& values = Values(name);
    if (values.empty())
        throw std::runtime_error("Value not found for the specified option: " + Clean(name));
    // The index in the message counts from 0, as in the argument.
    if (index >= values.size())
        throw std::runtime_error("\"" + Clean(name) + "\" option does not have " + std::to_string(index) +
                                 "-th value.");
    return values[index];
}

std::list<std::string> CommandLineOptions::GetNames()
{
    std::list<std::string> names;
    for (const auto& option : sOptions)
        names.push_back(option.first);
    return names;
}
