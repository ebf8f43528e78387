// CSV parser: the first byte picks fields and delimiter from a table (and
// whether the debug warnings are composed); the rest is one log entry.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/utility/string_ref.hpp>

#include "common/parsers/CSVParser.h"

namespace
{
// One row of the table: column names and the delimiter text, written in escaped form such as
// "\\t". An empty name stands for a column that the check below does not count.
struct Setting
{
    std::vector<std::string> fields;
    const wchar_t* delimiter;
};

// Eight rows that MakeParsers builds twice, first with debug off and then on, giving 16 parsers.
// For example, first byte 9 picks row 1 with debug on.
const Setting kSettings[] = {
    {{"a", "b"}, L","},
    {{"time", "", "host", "status"}, L","},
    {{"x", "y", "z"}, L"\\t"},
    {{"x", "y"}, L"||"},
    {{"a", "a", "b"}, L";"},
    {{"a", "b", "c", "d", "e", "f", "g", "h"}, L"\\s"},
    {{"", "b"}, L"\\\""},
    {{"a", "b"}, L"\\r\\n"},
};

std::vector<std::shared_ptr<CSVParser>> MakeParsers()
{
    std::vector<std::shared_ptr<CSVParser>> parsers;
    for (int debug = 0; debug < 2; ++debug) {
        for (const Setting& setting : kSettings) {
            auto parser = std::make_shared<CSVParser>();
            parser->SetName(L"fuzz");
            parser->SetFields(setting.fields);
            parser->SetDelimiter(setting.delimiter);
            parser->SetDebug(debug != 0);
            parsers.push_back(parser);
        }
    }
    return parsers;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<std::shared_ptr<CSVParser>> parsers = MakeParsers();
    if (size == 0)
        return 0;
    // The first byte alone picks the parser, and the rest of the input is the entry whatever its
    // bytes.
    const CSVParser& parser = *parsers[data[0] % parsers.size()];
    const std::string entry(reinterpret_cast<const char*>(data + 1), size - 1);
    const ParsedFieldList fields = parser.Parse(entry, std::string());
    // Counts the non-empty column names. For example, {"time", "", "host", "status"} gives 3.
    const size_t named = [&parser] {
        size_t n = 0;
        for (const std::string& f : parser.GetFields())
            n += f.empty() ? 0 : 1;
        return n;
    }();
    // All or nothing: one field per named column.
    if (!fields.empty() && fields.size() != named)
        __builtin_trap();
    return 0;
}
