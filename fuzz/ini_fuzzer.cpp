// INI reader: any bytes as a configuration text (comments kept), every
// problem put in words, then the tree written back and read again.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common/core/Config.h"
#include "common/utils/IniParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    boost::property_tree::wptree tree;
    ParseIniText(text, tree, [](const IniProblem& problem) { ManifestProblemText(problem); });

    std::wostringstream out;
    WriteIniTree(out, tree, L"");
    std::wistringstream again(out.str());
    boost::property_tree::wptree reread;
    try
    {
        IniFileParser parser(again, reread, &SectionNameCheck, true, false);
    }
    catch (const std::exception&)
    {
    }

    Config config(text);
    StripCommentedKeys(config.GetTree());
    return 0;
}
