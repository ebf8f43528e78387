/*
 * Turns folder and path wildcard patterns into either a regular-expression string or a GlobPattern
 * matcher, normalising separators both in the pattern and in every path tested, so that "/" is the
 * only separator either one sees.
 */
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

std::wstring Normalized(const std::wstring& path)
{
    std::wstring normalized = path;
    NormalizePathSeparators(normalized);
    return normalized;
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

DirectoryPattern::DirectoryPattern(const std::wstring& pattern, size_t literal)
    : _glob(GlobPattern::Directory(Normalized(pattern), literal))
{
}

bool DirectoryPattern::Matches(const std::wstring& path) const
{
    return _glob.Matches(Normalized(path));
}

bool DirectoryPattern::MatchesOrBelow(const std::wstring& path) const
{
    // "/" is passed because both pattern and path were normalised to it.
    return _glob.MatchesOrBelow(Normalized(path), L'/');
}

std::wstring PathPattern::ToRegex(const std::wstring& pattern)
{
    std::wstring text = NormalizedAndEscaped(pattern);
    boost::algorithm::replace_all(text, L"\\*", L"[^\\/]*");
    boost::algorithm::replace_all(text, L"\\?", L".");
    return text;
}

PathPattern::PathPattern(const std::wstring& pattern) : _glob(GlobPattern::Path(Normalized(pattern))) {}

bool PathPattern::Matches(const std::wstring& path) const
{
    return _glob.Matches(Normalized(path));
}
