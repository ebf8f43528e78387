// LTSV parser: any bytes as one log entry, through the whole field parser
// pipeline, once quietly and once with the debug warnings composed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/utility/string_ref.hpp>

#include "common/parsers/LTSVParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::shared_ptr<LTSVParser> quiet = std::make_shared<LTSVParser>();
    static const std::shared_ptr<LTSVParser> loud = [] {
        auto parser = std::make_shared<LTSVParser>();
        parser->SetName(L"fuzz");
        parser->SetDebug(true);
        return parser;
    }();
    const std::string entry(reinterpret_cast<const char*>(data), size);
    const boost::string_ref input(entry);
    for (const auto& parser : {quiet, loud}) {
        for (const ParsedField& field : parser->Parse(input, std::string())) {
            // Every value is a slice of the entry.
            if (!field.raw.empty() && (field.raw.data() < entry.data() ||
                                       field.raw.data() + field.raw.size() > entry.data() + entry.size()))
                __builtin_trap();
        }
    }
    return 0;
}
