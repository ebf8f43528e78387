#include "common/flatlog/DirectoryPattern.h"

#include "common/flatlog/FileMaskFilter.h"
#include "common/utils/PathUtils.h"

#include <boost/algorithm/string/replace.hpp>

namespace
{
std::wstring NormalizedAndEscaped(const std::wstring& pattern)
{
    std::wstring text = pattern;
    NormalizePathSeparators(text);
    return misc::EscapeRegexChars(text);
}

bool WholeMatch(const std::wstring& path, const boost::wregex& regex)
{
    std::wstring normalized = path;
    NormalizePathSeparators(normalized);
    return boost::regex_match(normalized, regex);
}
} // namespace

std::wstring DirectoryPattern::ToRegex(const std::wstring& pattern)
{
    std::wstring text = NormalizedAndEscaped(pattern);
    boost::algorithm::replace_all(text, L"\\/\\*\\*", L"(\\/[^\\/]*)*");
    boost::algorithm::replace_all(text, L"\\*\\*", L".*");
    boost::algorithm::replace_all(text, L"\\*", L"[^\\/]*");
    boost::algorithm::replace_all(text, L"\\?", L".");
    return text;
}

DirectoryPattern::DirectoryPattern(const std::wstring& pattern) : _regex(ToRegex(pattern)) {}

bool DirectoryPattern::Matches(const std::wstring& path) const
{
    return WholeMatch(path, _regex);
}

std::wstring PathPattern::ToRegex(const std::wstring& pattern)
{
    std::wstring text = NormalizedAndEscaped(pattern);
    boost::algorithm::replace_all(text, L"\\*", L"[^\\/]*");
    boost::algorithm::replace_all(text, L"\\?", L".");
    return text;
}

PathPattern::PathPattern(const std::wstring& pattern) : _regex(ToRegex(pattern)) {}

bool PathPattern::Matches(const std::wstring& path) const
{
    return WholeMatch(path, _regex);
}
