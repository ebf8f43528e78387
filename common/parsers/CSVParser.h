// The "csv" parser: delimiter-separated columns named from a configured list;
// double quotes enclose a column that holds delimiters or line breaks.
#pragma once

#include <string>
#include <vector>

#include <boost/utility/string_ref.hpp>

#include "common/parsers/BaseParser.h"

class CSVParser : public FieldParser
{
public:
    // No fields; the delimiter ",".
    CSVParser();
    CSVParser(const CSVParser& other) = default;

    BaseParser::Ptr Clone() const override;
    // "fields" (comma list; an empty name drops its column) and "delimiter"
    // (optionally between double quotes, with backslash escapes).
    void Configure(Configurator& configurator) override;
    // Throws ConfigError "Missed required " for "fields" or "delimiter".
    void CheckRequiredOptions() const override;
    // One field per named column, in column order; nothing when the columns
    // do not match the fields (a warning with "debug" on).
    ParsedFieldList DoParse(boost::string_ref input) const override;

    // Throws ConfigError for fewer than two names or only empty names.
    void SetFields(const std::vector<std::string>& fields);
    // Decodes the option's escapes and keeps the UTF-8 bytes.
    void SetDelimiter(const std::wstring& value);

    const std::vector<std::string>& GetFields() const { return _fields; }
    const std::string& GetDelimiter() const { return _delimiter; }

private:
    std::vector<std::string> _fields; // lower-cased; "" drops the column
    std::string _delimiter;
};
