// Folder patterns of file-log channels: "**" spans any number of folder
// levels, "*" stays within one folder name, "?" is any one character.
#pragma once

#include <string>

#include "common/flatlog/GlobPattern.h"

class DirectoryPattern
{
public:
    // The first `literal` characters of the pattern (a folder spelt as it
    // is, such as the source's own path) hold no wildcard.
    explicit DirectoryPattern(const std::wstring& pattern, size_t literal = 0);

    // True when the whole folder path (separators normalised) matches, as
    // the ToRegex expression would, in time linear in the path.
    bool Matches(const std::wstring& path) const;
    // True when the folder path or some folder below it matches.
    bool MatchesOrBelow(const std::wstring& path) const;

    // "/**" -> "(\/[^\/]*)*", other "**" -> ".*", "*" -> "[^\/]*", "?" -> ".",
    // every other regular-expression character literal.
    static std::wstring ToRegex(const std::wstring& pattern);

private:
    GlobPattern _glob;
};

// As DirectoryPattern without the "**" rules.
class PathPattern
{
public:
    explicit PathPattern(const std::wstring& pattern);
    bool Matches(const std::wstring& path) const;
    static std::wstring ToRegex(const std::wstring& pattern);

private:
    GlobPattern _glob;
};
