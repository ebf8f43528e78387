// File-name masks: ";"-separated wildcard lists where "*" is any run of
// characters (separators included) and "?" any one character.
#pragma once

#include <string>
#include <vector>

#include "common/flatlog/GlobPattern.h"

namespace misc
{
// Puts a backslash before each of \^.$|()[]{}*+?/ in the text.
std::wstring EscapeRegexChars(const std::wstring& text);
} // namespace misc

// A mask of a list that likely does not say what its writer meant. It is
// matched as written all the same.
struct MaskProblem
{
    enum class Kind
    {
        EndsWithBlank, // a blank before ";" stays part of the mask
        HoldsComment,  // "#" after a blank begins no comment inside a value
    };
    Kind kind;
    std::wstring mask; // as written, less the blanks dropped after ";"
};

class FileMaskFilter
{
public:
    // Builds the include and the exclude matchers.
    FileMaskFilter(const std::wstring& include, const std::wstring& exclude);

    // True when the whole text (separators normalised) matches an include mask
    // and no exclude mask. Masks are matched as globs, in time linear in the
    // text, exactly as their ToRegex expressions would match it.
    bool Matches(const std::wstring& path) const;

    // The expression of a mask list: separators normalised, regular-expression
    // characters escaped, "?" -> ".", "*" -> ".*", blanks right after ";"
    // dropped (when asked), ";" -> "|".
    static std::wstring ToRegex(const std::wstring& masks, bool dropBlanksAfterSeparator = true);

    // The masks of a list after the same normalisation, split at ";".
    static std::vector<std::wstring> SplitMasks(const std::wstring& masks, bool dropBlanksAfterSeparator = true);

    // The masks of a list that end with a blank or hold "#" after a blank, in
    // the list's order, each once (a mask with both holds a comment).
    static std::vector<MaskProblem> FindProblems(const std::wstring& masks);

private:
    static bool MatchesAny(const std::vector<GlobPattern>& masks, const std::wstring& text);

    std::vector<GlobPattern> _include;
    std::vector<GlobPattern> _exclude;
};

// The warning for a mask problem of a section's key ("include", "exclude"):
// names the mask, the key, the section and why it likely does not match.
std::wstring MaskProblemText(const MaskProblem& problem, const std::wstring& key, const std::wstring& sectionName);

// Compiles the mask list once (without the blank removal); an invalid
// expression throws boost::regex_error.
void CheckMaskList(const std::wstring& masks);
