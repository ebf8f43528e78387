// Option readers shared by the parsers: delimiter sets and configured field
// names. The yes/no, JSON-object and list readers are members of
// BaseParser::Configurator (BaseParser.h).
#pragma once

#include <string>

#include "common/parsers/BaseParser.h"

// Decodes a delimiter option with backslash escapes (\" \' \\ \a \b \f \n \r
// \s \t \v); throws BaseParser::ConfigError for raw control characters, an
// unknown or trailing escape and an unescaped quote.
std::wstring ParseDelimiterOption(const std::wstring& value, const std::wstring& optionName);

// A configured field name made usable: characters other than ASCII letters,
// digits and "_" become "_", a leading "_" is added when needed, the result is
// lower-cased UTF-8. Throws BaseParser::ConfigError when CheckFieldName refuses
// the result; a repaired name is noted in a "trace" record.
std::string SanitizeFieldName(const BaseParser& parser, const std::wstring& name, const std::wstring& optionName);
