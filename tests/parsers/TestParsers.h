// Small stand-ins for parser tests: a configurator over a list of options and
// a field parser over "name=value" tokens.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/parsers/BaseParser.h"
#include "common/parsers/ParserRegistry.h"
#include "common/utils/TextUtils.h"

// Options given in order; parsers looked up among the given ones, then in
// the registry.
class TestConfigurator : public BaseParser::Configurator
{
public:
    TestConfigurator() = default;
    TestConfigurator(std::initializer_list<std::pair<std::wstring, std::wstring>> options) : _options(options) {}

    void AddOption(const std::wstring& key, const std::wstring& value) { _options.emplace_back(key, value); }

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
        auto it = _parsers.find(name);
        if (it != _parsers.end())
            return it->second;
        const ParserRegistry& registry = GetParserRegistry();
        auto builtin = registry.find(name);
        if (builtin != registry.end())
            return builtin->second;
        throw std::runtime_error("Unknown parser " + misc::WideToUtf8(name));
    }

    void Warn(const std::wstring& text) override { _warnings.push_back(text); }

    void AddParser(const std::wstring& name, BaseParser::Ptr parser) { _parsers[name] = std::move(parser); }
    // What the parsers configured through this configurator warned of.
    const std::vector<std::wstring>& Warnings() const { return _warnings; }

private:
    std::vector<std::pair<std::wstring, std::wstring>> _options;
    std::vector<std::wstring> _warnings;
    std::map<std::wstring, BaseParser::Ptr> _parsers;
};

// Tokens separated by the separator character:
//   name=value   a slice-only field (the value's slice, blanks kept)
//   name:=value  a string value (copied, blanks kept), no slice
//   name#=123    an int64 value with its slice
// A token without "=" gives an unnamed slice-only field.
class TokenFieldParser : public FieldParser
{
public:
    explicit TokenFieldParser(char separator = ';', bool requiresFields = false)
        : _separator(separator), _requiresFields(requiresFields)
    {
    }
    TokenFieldParser(const TokenFieldParser& other) = default;

    BaseParser::Ptr Clone() const override { return std::make_shared<TokenFieldParser>(*this); }

    void Configure(Configurator& configurator) override
    {
        FieldParser::Configure(configurator);
        std::wstring value;
        if (configurator.GetOption(L"fields", value))
            _hasFields = true;
    }

    void CheckRequiredOptions() const override
    {
        if (_requiresFields && !_hasFields)
            throw ConfigError(L"Missing required ", L"fields", "");
    }

    ParsedFieldList DoParse(boost::string_ref input) const override
    {
        ParsedFieldList out;
        size_t pos = 0;
        while (pos <= input.size()) {
            size_t end = pos;
            while (end < input.size() && input[end] != _separator)
                ++end;
            boost::string_ref token = input.substr(pos, end - pos);
            if (!token.empty()) {
                size_t eq = token.find('=');
                if (eq == boost::string_ref::npos) {
                    out.emplace_back(std::string(), Value(), token);
                } else if (eq > 0 && token[eq - 1] == ':') {
                    boost::string_ref v = token.substr(eq + 1);
                    out.emplace_back(token.substr(0, eq - 1).to_string(), Value(v.to_string()));
                } else if (eq > 0 && token[eq - 1] == '#') {
                    boost::string_ref v = token.substr(eq + 1);
                    out.emplace_back(token.substr(0, eq - 1).to_string(), Value(std::stoll(v.to_string())), v);
                } else {
                    out.emplace_back(token.substr(0, eq).to_string(), Value(), token.substr(eq + 1));
                }
            }
            if (end == input.size())
                break;
            pos = end + 1;
        }
        return out;
    }

private:
    char _separator;
    bool _requiresFields;
    bool _hasFields = false;
};

// Registers the stand-ins once under "tokens" (no required options) and
// "tokensreq" (requires "fields").
inline void RegisterTestParsers()
{
    ParserRegistry& registry = GetParserRegistry();
    if (registry.count(L"tokens") == 0)
        RegisterParser(L"tokens", std::make_shared<TokenFieldParser>(';'));
    if (registry.count(L"tokensreq") == 0)
        RegisterParser(L"tokensreq", std::make_shared<TokenFieldParser>(';', true));
    if (registry.count(L"commas") == 0)
        RegisterParser(L"commas", std::make_shared<TokenFieldParser>(','));
}

// The text of a field: its string value or its slice.
inline std::string FieldText(const ParsedField& field)
{
    if (field.value.GetType() == Value::String)
        return field.value.GetString();
    if (field.value.IsEmpty())
        return field.raw.to_string();
    return ValueToUtf8String(field.value);
}
