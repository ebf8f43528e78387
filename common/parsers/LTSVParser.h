// The "ltsv" parser: TAB-separated items "label:value", one field per item
// with a value; a malformed item makes the whole entry yield nothing.
#pragma once

#include <string>

#include <boost/utility/string_ref.hpp>

#include "common/parsers/BaseParser.h"

class LTSVParser : public FieldParser
{
public:
    LTSVParser() = default;
    LTSVParser(const LTSVParser& other) = default;

    BaseParser::Ptr Clone() const override;
    // No options of its own.
    void CheckRequiredOptions() const override {}
    // Slice-only fields named after the normalised labels, in item order; an
    // empty list for a malformed entry (a warning with "debug" on).
    ParsedFieldList DoParse(boost::string_ref input) const override;

private:
    enum class Failure
    {
        EmptyLabel,
        BadCharacters,
        RefusedName,
        Duplicate
    };
    void ReportFailure(Failure failure, boost::string_ref input, size_t itemStart, const std::string& message) const;
};

// True when every byte is an ASCII letter, digit, "_", "." or "-".
bool IsValidLtsvLabel(boost::string_ref label);
// The bytes as a debug record shows them: TAB as "<TAB>", other control bytes
// and bytes that are not valid UTF-8 as "\xHH", line breaks kept.
std::wstring ShowTabs(boost::string_ref bytes);
