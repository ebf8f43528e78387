/*
 * Keeps the process-wide map of built-in parser prototypes. The map is created on the first
 * GetParserRegistry call under a recursive mutex, filled by RegisterBuiltinParsers, and deleted at
 * static destruction by gRegistryHolder.
 */
#include "common/parsers/ParserRegistry.h"

#include <mutex>
#include <stdexcept>

#include "common/parsers/AutoParser.h"
#include "common/parsers/CLFParser.h"
#include "common/parsers/CSVParser.h"
#include "common/parsers/JSONParser.h"
#include "common/parsers/KVParser.h"
#include "common/parsers/LTSVParser.h"
#include "common/parsers/RegexParser.h"
#include "common/parsers/SyslogParser.h"
#include "common/parsers/TimestampParser.h"

namespace
{
// Zero-initialised, so the registry can be reached at any point of start-up.
ParserRegistry* gRegistry = nullptr;

// Its destructor runs during static destruction, freeing the registry and resetting the pointer.
struct RegistryHolder
{
    ~RegistryHolder()
    {
        delete gRegistry;
        gRegistry = nullptr;
    }
} gRegistryHolder;

// A function-local static, so the mutex exists even when the registry is first reached during
// another file's static initialisation.
std::recursive_mutex& RegistryMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}
} // namespace

void RegisterBuiltinParsers()
{
    ParserRegistrar<AutoParser>(L"auto", true);
    ParserRegistrar<CSVParser>(L"csv", true);
    ParserRegistrar<CLFParser>(L"clf", true);
    ParserRegistrar<KVParser>(L"kvp", true);
    ParserRegistrar<LTSVParser>(L"ltsv", true);
    ParserRegistrar<SyslogParser>(L"syslog", true);
    ParserRegistrar<JSONParser>(L"json", true);
    ParserRegistrar<RegexParser>(L"regex", true);
    ParserRegistrar<TimestampValueParser>(L"timestamp", true);
}

ParserRegistry& GetParserRegistry()
{
    std::lock_guard<std::recursive_mutex> lock(RegistryMutex());
    // gRegistry is set before RegisterBuiltinParsers runs. Its nested calls, which take the
    // recursive mutex again on the same thread, therefore see a non-null pointer and return the
    // map being filled instead of recursing.
    if (gRegistry == nullptr) {
        gRegistry = new ParserRegistry;
        RegisterBuiltinParsers();
    }
    return *gRegistry;
}

void RegisterParser(const wchar_t* name, BaseParser::Ptr prototype)
{
    if (!prototype)
        throw std::runtime_error("Cannot register NULL parser");
    if (name == nullptr || *name == L'\0')
        throw std::runtime_error("Cannot register unnamed parser");
    ParserRegistry& registry = GetParserRegistry();
    // operator[] creates an empty slot for a new name, so a non-empty slot means the name was
    // already registered.
    BaseParser::Ptr& slot = registry[name];
    if (slot)
        throw std::runtime_error("Duplicate built in parser registration");
    prototype->SetName(name);
    slot = std::move(prototype);
}
