// The process-wide store of the command line: "--name value..." arguments
// parsed once, then queried by name.
#pragma once

#include <cstddef>
#include <list>
#include <string>

class CommandLineOptions
{
public:
    // Replaces the store with the options of arguments 1 to argc - 1. Throws
    // std::runtime_error on a malformed command line and then keeps the
    // previous content.
    static void Parse(int argc, const char* const* argv);
    // True when the option was given, with or without values.
    static bool IsSet(const std::string& name);
    // True when the option was given with at least one value; throws when it
    // was not given.
    static bool HasValue(const std::string& name);
    // The number of values given to the option; throws when it was not given.
    static size_t ValueCount(const std::string& name);
    // A copy of the value at index (0 = first); throws when the option was not
    // given, has no values or has no value at that index.
    static std::string GetValue(const std::string& name, size_t index);
    // The names of all given options, in byte order.
    static std::list<std::string> GetNames();
};
