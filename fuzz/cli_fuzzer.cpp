// Command-line options: the input cut at NUL bytes is the argument vector.
// It is parsed into the options store, every option queried, the names
// checked, the values cleaned and blanked for the console as the front end
// does and passwords hidden.
#include <cstring>
#include <list>
#include <stdexcept>

#include "FuzzSupport.h"
#include "common/utils/CommandLineOptions.h"
#include "sbimporter/ImporterMain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> parts = fuzz::Split(fuzz::Text(data, size), 64);
    std::vector<std::string> args{"tidewarden-importer"};
    for (const std::string& part : parts) {
        if (!part.empty())
            args.push_back(part);
    }
    std::vector<std::vector<char>> storage;
    for (const std::string& a : args)
        storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    try {
        CommandLineOptions::Parse(argc, argv.data());
    } catch (const std::runtime_error&) {
        return 0;
    }
    const std::list<std::string> names = CommandLineOptions::GetNames();
    for (const std::string& name : names) {
        CommandLineOptions::IsSet(name);
        CommandLineOptions::ValueCount(name);
        misc::BlankControlCharacters(misc::Utf8ToWide(name));
        try {
            if (CommandLineOptions::HasValue(name)) {
                for (size_t i = 0; i < 3; ++i) {
                    std::string bytes = CommandLineOptions::GetValue(name, i);
                    std::wstring value = misc::Utf8ToWide(bytes);
                    StripQuotes(value);
                    misc::BlankControlCharacters(value, misc::LineFeeds::Keep);
                    StripTrailingSlashes(bytes);
                }
            }
        } catch (const std::runtime_error&) {
        }
    }
    std::wstring unknown;
    ValidateOptionNames(names, unknown);
    HidePasswordArguments(argc, argv.data());
    return 0;
}
