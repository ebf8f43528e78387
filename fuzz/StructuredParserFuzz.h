// Shared by the syslog, JSON and regex parser targets: user parsers built from
// built-in prototypes with fixed options, and one entry run through a parser
// the way a section runs it.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/parsers/BaseParser.h"
#include "common/parsers/ParserManager.h"
#include "common/parsers/ParserRegistry.h"

namespace fuzzsupport
{
// Options given as pairs; parsers found among the given ones or the built-ins.
class FixedConfigurator : public BaseParser::Configurator
{
public:
    using Options = std::vector<std::pair<std::wstring, std::wstring>>;
    using Parsers = std::vector<std::pair<std::wstring, BaseParser::Ptr>>;

    explicit FixedConfigurator(Options options, Parsers parsers = Parsers())
        : _options(std::move(options)), _parsers(std::move(parsers))
    {
    }

    bool GetOption(const std::wstring& key, std::wstring& value) override
    {
        for (const auto& option : _options) {
            if (option.first == key) {
                value = option.second;
                return true;
            }
        }
        return false;
    }

    BaseParser::Ptr GetParser(const std::wstring& name) override
    {
        for (const auto& parser : _parsers) {
            if (parser.first == name)
                return parser.second;
        }
        const ParserRegistry& registry = GetParserRegistry();
        auto builtin = registry.find(name);
        if (builtin == registry.end())
            throw std::runtime_error("unknown parser");
        return builtin->second;
    }

    void Warn(const std::wstring&) override {}

private:
    Options _options;
    Parsers _parsers;
};

// A clone of the built-in, named and configured.
inline BaseParser::Ptr MakeParser(const wchar_t* builtin, FixedConfigurator configurator)
{
    BaseParser::Ptr parser = GetParserRegistry().at(builtin)->Clone();
    parser->SetName(std::wstring(L"fuzz_") + builtin);
    parser->Configure(configurator);
    parser->CheckRequiredOptions();
    return parser;
}

// The parser's fields of the entry, and the attributes an event would get.
inline void RunEntry(const BaseParser::Ptr& parser, const std::string& entry)
{
    const ParsedFieldList fields = parser->Parse(entry, std::string());
    const char* begin = entry.data();
    const char* end = begin + entry.size();
    for (const ParsedField& field : fields) {
        // A slice that is not empty lies in the entry or in a field's value.
        if (!field.raw.empty() && (field.raw.data() < begin || field.raw.data() + field.raw.size() > end)) {
            bool inValue = false;
            for (const ParsedField& other : fields) {
                if (other.value.GetType() == Value::String) {
                    const std::string& s = other.value.GetString();
                    if (field.raw.data() >= s.data() && field.raw.data() + field.raw.size() <= s.data() + s.size())
                        inValue = true;
                }
            }
            if (!inValue)
                __builtin_trap();
        }
    }
    ParseExecutor executor(parser);
    executor.Execute(entry);
}
} // namespace fuzzsupport
