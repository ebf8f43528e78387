// One-line descriptions of parsed fields for table-driven parser tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/utility/string_ref.hpp>

#include "common/parsers/BaseParser.h"
#include "common/parsers/ParserRegistry.h"
#include "TestParsers.h"

// "name:'text'@offset+length" for a slice-only field; "name:\"text\"" for a
// string value; "name:<type> <text>" for other values (type as
// Value::TypeName, a time without "Z"). A slice inside the input adds
// "@offset+length", a slice elsewhere "@elsewhere".
inline std::string DescribeField(const ParsedField& field, boost::string_ref input)
{
    std::string where;
    const char* p = field.raw.data();
    std::less_equal<const char*> le;
    if (p != nullptr && le(input.data(), p) && le(p, input.data() + input.size()))
        where = "@" + std::to_string(p - input.data()) + "+" + std::to_string(field.raw.size());
    else if (p != nullptr)
        where = "@elsewhere";
    if (field.value.IsEmpty())
        return field.name + ":'" + field.raw.to_string() + "'" + where;
    if (field.value.GetType() == Value::String)
        return field.name + ":\"" + field.value.GetString() + "\"" + where;
    return field.name + ":" + Value::TypeName(field.value.GetType()) + " " + ValueToString(field.value) + where;
}

inline std::vector<std::string> DescribeFields(const ParsedFieldList& fields, boost::string_ref input)
{
    std::vector<std::string> out;
    for (const ParsedField& field : fields)
        out.push_back(DescribeField(field, input));
    return out;
}

// A user parser cloned from a built-in, named and configured from the options
// (a configuration error passes through).
template <typename P>
std::shared_ptr<P> MakeUserParser(const wchar_t* builtin, const wchar_t* name, TestConfigurator configurator)
{
    auto parser = std::dynamic_pointer_cast<P>(GetParserRegistry().at(builtin)->Clone());
    parser->SetName(name);
    parser->Configure(configurator);
    parser->CheckRequiredOptions();
    return parser;
}

// The same, named "p".
template <typename P>
std::shared_ptr<P> MakeConfiguredParser(const wchar_t* builtin, const TestConfigurator& options)
{
    return MakeUserParser<P>(builtin, L"p", options);
}
