// The process-wide registry of built-in parser prototypes.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/parsers/BaseParser.h"

using ParserRegistry = std::map<std::wstring, BaseParser::Ptr>;

// The registry, created on the first call; every built-in parser is
// registered then (RegisterBuiltinParsers).
ParserRegistry& GetParserRegistry();

// Stores the prototype under the name and names it. Throws std::runtime_error
// "Cannot register NULL parser", "Cannot register unnamed parser" or
// "Duplicate built in parser registration".
void RegisterParser(const wchar_t* name, BaseParser::Ptr prototype);

// Registers every built-in parser, one line each. Called by the first
// GetParserRegistry, so a statically linked program cannot lose a parser.
void RegisterBuiltinParsers();

// Creates the prototype of parser class P with its defaults and registers it
// when enabled.
template <typename P>
class ParserRegistrar
{
public:
    ParserRegistrar(const wchar_t* name, bool enabled)
    {
        if (enabled)
            RegisterParser(name, std::make_shared<P>());
    }
};
