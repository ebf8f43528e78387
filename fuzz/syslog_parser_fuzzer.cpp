// Syslog parser: any bytes as one entry, read by the built-in parser and by
// one that takes structured data and decodes the message as key=value pairs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "StructuredParserFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using fuzzsupport::FixedConfigurator;
    static const BaseParser::Ptr builtin = GetParserRegistry().at(L"syslog");
    static const BaseParser::Ptr kv = fuzzsupport::MakeParser(L"kvp", FixedConfigurator(FixedConfigurator::Options{{L"fields", L"*"}}));
    static const BaseParser::Ptr full = fuzzsupport::MakeParser(
        L"syslog", FixedConfigurator(FixedConfigurator::Options{{L"extract_sd", L"yes"}, {L"message_decoder", L"kv"}},
                          FixedConfigurator::Parsers{{L"kv", kv}}));

    const std::string entry(reinterpret_cast<const char*>(data), size);
    fuzzsupport::RunEntry(builtin, entry);
    fuzzsupport::RunEntry(full, entry);
    return 0;
}
