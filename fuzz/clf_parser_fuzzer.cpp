// Common log format parser: the first byte picks a format from a table (and
// whether the debug warnings are composed); the rest is one log entry. The
// last row of the table takes the format from the input itself: the text up
// to the first line feed is compiled, the text after it is the entry.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/utility/string_ref.hpp>

#include "common/parsers/CLFParser.h"

namespace
{
const char* const kFormats[] = {
    CLFParser::kDefaultFormat,
    "%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-agent}i\"",
    "[%{u}t] [%m:%l] [pid %{pid}P:tid %{tid}P] %E: [client %a] %M",
    "%{%Y/%m/%d %H:%M:%S}t [%{level}e] %{pid}P#%{tid}P: %M",
    "[%{%d/%b/%Y:%H:%M:%S}t.%{msec_frac}t] %U%q %{local}p %D %T",
    "%{msec}t %a %A %B %I %O %k %X %{c}C %{x}x %%",
    "%{usec}t|%v|%V|%H|%f|%R|%L|%S|%i|%{o1}o|%n",
    "%{sec}t \\\"%r\\\" %s\\t%b \\q",
};

std::vector<std::shared_ptr<CLFParser>> MakeParsers()
{
    std::vector<std::shared_ptr<CLFParser>> parsers;
    for (int debug = 0; debug < 2; ++debug) {
        for (const char* format : kFormats) {
            auto parser = std::make_shared<CLFParser>();
            parser->SetName(L"fuzz");
            parser->CompileFormat(format);
            parser->SetDebug(debug != 0);
            parsers.push_back(parser);
        }
    }
    return parsers;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<std::shared_ptr<CLFParser>> parsers = MakeParsers();
    if (size == 0)
        return 0;
    const size_t pick = data[0] % (parsers.size() + 2);
    std::string entry(reinterpret_cast<const char*>(data + 1), size - 1);
    if (pick < parsers.size()) {
        parsers[pick]->Parse(entry, std::string());
        return 0;
    }
    const size_t lineEnd = entry.find('\n');
    const std::string format = entry.substr(0, lineEnd);
    entry = lineEnd == std::string::npos ? std::string() : entry.substr(lineEnd + 1);
    CLFParser parser;
    parser.SetName(L"fuzz");
    parser.SetDebug(pick == parsers.size() + 1);
    try {
        parser.CompileFormat(format);
    } catch (const BaseParser::ConfigError&) {
        return 0;
    }
    parser.Parse(entry, std::string());
    return 0;
}
