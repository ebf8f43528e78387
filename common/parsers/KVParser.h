// The "kvp" parser: key=value pairs separated by delimiter bytes, values bare
// or between double quotes.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include <boost/utility/string_ref.hpp>

#include "common/parsers/BaseParser.h"
#include "common/utils/TextUtils.h"

class KVParser : public FieldParser
{
public:
    // Delimiters space, CR, LF, TAB, "," and ";"; no keys taken until
    // "fields" is set.
    KVParser();
    KVParser(const KVParser& other) = default;

    BaseParser::Ptr Clone() const override;
    // "fields" ("*" or a comma list of keys) and "delimiter" (bare or
    // between double quotes, with backslash escapes).
    void Configure(Configurator& configurator) override;
    // Throws ConfigError "Missing required" "fields" when no key is taken.
    void CheckRequiredOptions() const override;
    // The fields in input order; a repeated key gives repeated fields.
    ParsedFieldList DoParse(boost::string_ref input) const override;

    // Decodes the delimiter text (escapes as the "delimiter" option) and
    // keeps its UTF-8 bytes.
    void SetDelimiters(const std::wstring& text);
    // For embedding parsers: take every key that is a valid field name.
    void SetAllFields(bool allFields) { _allFields = allFields; }

    // Whether the pair of the lower-cased key becomes a field; in list mode
    // the key is replaced by its configured field name.
    bool CheckFieldName(std::string& key) const;
    // The position of the closing double quote in the text after an opening
    // one, or npos.
    size_t ParseQuotedValue(boost::string_ref text) const;
    // Writes the value without its escapes into out (empty on entry): a
    // backslash before a double quote or a backslash is dropped; every other
    // backslash stays as written. True when an escape was found.
    static bool Unescape(boost::string_ref slice, std::string& out);

    const std::string& GetDelimiters() const { return _delimiters; }
    const std::map<std::string, std::string>& GetFields() const { return _fields; }
    bool IsAllFields() const { return _allFields; }

private:
    bool IsDelimiter(char c) const { return _delimiterSet.Contains(static_cast<unsigned char>(c)); }

    std::string _delimiters;
    misc::CharSet _delimiterSet;
    std::map<std::string, std::string> _fields; // configured key -> field name
    bool _allFields = false;
};
