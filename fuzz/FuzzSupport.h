// Helpers shared by the fuzz targets: cutting an input into parts and running
// an entry through a configured parser as the importer would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/core/Config.h"
#include "common/parsers/ParserManager.h"
#include "common/utils/TextUtils.h"

namespace fuzz
{
inline std::string Text(const uint8_t* data, size_t size)
{
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The text cut at NUL bytes into exactly count parts: the last part keeps the
// rest (NUL bytes included), missing parts are empty.
inline std::vector<std::string> Split(const std::string& text, size_t count)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() + 1 < count) {
        const size_t nul = text.find('\0', start);
        if (nul == std::string::npos)
            break;
        parts.push_back(text.substr(start, nul - start));
        start = nul + 1;
    }
    parts.push_back(start <= text.size() ? text.substr(start) : std::string());
    parts.resize(count);
    return parts;
}

// Text as an entry reaches the parsers: decoded (bad bytes replaced) and
// encoded again as UTF-8.
inline std::string EntryText(const std::string& bytes)
{
    return misc::WideToUtf8(misc::Utf8ToWide(bytes, misc::InvalidUtf8::Replace));
}

// Configures "[parser|fuzzed]" with base_parser=base and the option lines
// (which may add further sections), then parses the entry with it, or with
// the built-in parser itself when the section fails.
inline void ParseEntry(const std::string& base, const std::string& optionLines, const std::string& entry)
{
    static ParserManager manager;
    Config manifest("[parser|fuzzed]\nbase_parser=" + base + "\n" + optionLines);
    StripCommentedKeys(manifest);
    manager.ReadConfiguration(manifest);
    std::unique_ptr<ParseExecutor> executor = manager.CreateParseExecutor(L"fuzzed", L"");
    if (!executor)
        executor = manager.CreateParseExecutor(misc::Utf8ToWide(base), L"");
    if (executor)
        executor->Execute(EntryText(entry));
}
} // namespace fuzz
