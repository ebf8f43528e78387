// The "regex" parser: each named group of a regular expression (Perl syntax,
// "(?<name>...)") that takes part in the first match becomes a field.
#pragma once

#include <string>
#include <vector>

#include <boost/regex.hpp>
#include <boost/utility/string_ref.hpp>

#include "common/parsers/BaseParser.h"

class RegexParser : public FieldParser
{
public:
    // No format: usable only as the base of a parser that sets one.
    RegexParser() = default;
    // Copies the format and the names; the compiled expression is shared.
    RegexParser(const RegexParser& other) = default;
    RegexParser& operator=(const RegexParser&) = delete;

    BaseParser::Ptr Clone() const override;
    // The common options, then "format": compiled (Boost.Regex's error
    // passes through) and scanned for group names.
    void Configure(Configurator& configurator) override;
    // Throws ConfigError without a format or without named groups.
    void CheckRequiredOptions() const override;
    // One slice field per named group that took part in the first match, in
    // format order; no match gives no fields.
    ParsedFieldList DoParse(boost::string_ref input) const override;

    const std::string& GetFormat() const { return _format; }
    const std::vector<std::string>& GetFieldNames() const { return _fieldNames; }
    const std::vector<std::string>& GetGroupNames() const { return _groupNames; }

private:
    std::string _format;
    std::vector<std::string> _fieldNames; // lower-cased, trimmed
    std::vector<std::string> _groupNames; // as written, for the lookup
    boost::regex _regex;
};
