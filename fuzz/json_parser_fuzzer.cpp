// JSON parser: any bytes as one entry, read by the built-in parser (every
// value) and by one that selects values by paths.
#include <cstddef>
#include <cstdint>
#include <string>

#include "StructuredParserFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using fuzzsupport::FixedConfigurator;
    static const BaseParser::Ptr builtin = GetParserRegistry().at(L"json");
    static const BaseParser::Ptr selective = fuzzsupport::MakeParser(
        L"json", FixedConfigurator(FixedConfigurator::Options{{L"fields", L"a.#.b, c.*, #.x, items#, 0#, k.l.m"}}));

    const std::string entry(reinterpret_cast<const char*>(data), size);
    fuzzsupport::RunEntry(builtin, entry);
    fuzzsupport::RunEntry(selective, entry);
    return 0;
}
