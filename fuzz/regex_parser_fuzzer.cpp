// Regex parser: the first byte picks a format from a small table, the other
// bytes are the entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "StructuredParserFuzz.h"

namespace
{
const wchar_t* const kFormats[] = {
    L"^(?<timestamp>\\S+ \\S+) +(?<level>[A-Z]+) +\\[(?<thread>[^\\]]+)\\] (?<logger>\\S+) - (?<msg>.*)$",
    L"ip=(?<ClientIP>\\S+) user=(?<user>\\w+)",
    L"(?<a>x)?(?<b>y*)z",
    L"(?<a>x)|(?<a>y)",
    L"(?< ip >[0-9.]+)",
    L"(?<=id=)(?<id>\\d+)",
    L"^(?<host>\\S+) \\S+ (?<user>\\S+) \\[(?<time>[^\\]]+)\\] \"(?<request>[^\"]*)\" (?<status>\\d{3})",
    L"(?<word>(\\w+\\s?)+)!",
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using fuzzsupport::FixedConfigurator;
    static const std::vector<BaseParser::Ptr> parsers = [] {
        std::vector<BaseParser::Ptr> list;
        for (const wchar_t* format : kFormats)
            list.push_back(fuzzsupport::MakeParser(L"regex", FixedConfigurator(FixedConfigurator::Options{{L"format", format}})));
        return list;
    }();
    if (size == 0)
        return 0;
    const BaseParser::Ptr& parser = parsers[data[0] % parsers.size()];
    const std::string entry(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        fuzzsupport::RunEntry(parser, entry);
    } catch (const std::runtime_error&) {
        // Boost gives up on searches that grow too complex.
    }
    return 0;
}
