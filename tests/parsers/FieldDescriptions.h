// Parser output as short texts, for tables of expected fields.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/utility/string_ref.hpp>

#include "common/parsers/BaseParser.h"
#include "TestParsers.h"

namespace fielddesc
{
using Strings = std::vector<std::string>;

// "name:'text'@offset+length" for a slice-only field; "name:\"value\"" for a
// string, "name:int:N" for an integer and "name:time:ISO" for a time, each
// with "@offset+length" when the field keeps a slice of the input. A slice
// elsewhere shows "@elsewhere"; a null slice shows nothing.
inline std::string Describe(const ParsedField& field, boost::string_ref input)
{
    std::string where;
    const char* p = field.raw.data();
    std::less_equal<const char*> le;
    if (p != nullptr && le(input.data(), p) && le(p, input.data() + input.size()))
        where = "@" + std::to_string(p - input.data()) + "+" + std::to_string(field.raw.size());
    else if (p != nullptr)
        where = "@elsewhere";
    switch (field.value.GetType()) {
    case Value::Empty:
        return field.name + ":'" + field.raw.to_string() + "'" + where;
    case Value::String:
        return field.name + ":\"" + field.value.GetString() + "\"" + where;
    case Value::Int64:
        return field.name + ":int:" + ValueToUtf8String(field.value) + where;
    case Value::Time:
        return field.name + ":time:" + ValueToString(field.value) + where;
    default:
        return field.name + ":" + ValueToUtf8String(field.value) + where;
    }
}

inline Strings DescribeAll(const ParsedFieldList& fields, boost::string_ref input)
{
    Strings out;
    for (const ParsedField& field : fields)
        out.push_back(Describe(field, input));
    return out;
}

// A user parser based on a built-in, named and configured from the options.
template <typename P>
std::shared_ptr<P> MakeUserParser(const wchar_t* base, const wchar_t* name, TestConfigurator configurator)
{
    auto parser = std::dynamic_pointer_cast<P>(GetParserRegistry().at(base)->Clone());
    parser->SetName(name);
    parser->Configure(configurator);
    parser->CheckRequiredOptions();
    return parser;
}
} // namespace fielddesc
