/*
 * Turns ";"-separated file-name mask lists into glob matchers, regular-expression text and
 * warnings. SplitMasks normalises path separators and cuts the list with CutMasks. The constructor
 * turns each mask of the include and exclude lists into a GlobPattern, and Matches normalises the
 * path the same way before testing both lists. ToRegex builds the matching expression text, which
 * CheckMaskList compiles (keeping blanks) only to see whether boost::wregex throws. FindProblems
 * cuts the list without normalising, so a reported mask shows the separators as typed.
 */
#include "common/flatlog/FileMaskFilter.h"

#include <algorithm>

#include <boost/regex.hpp>

#include "common/utils/PathUtils.h"

namespace
{
const wchar_t kSpecialChars[] = L"\\^.$|()[]{}*+?/";

inline bool IsSpecial(wchar_t c)
{
    for (const wchar_t* p = kSpecialChars; *p; ++p)
        if (*p == c)
            return true;
    return false;
}

// iswspace in the "C" locale.
inline bool IsBlank(wchar_t c)
{
    return c == L' ' || (c >= L'\t' && c <= L'\r');
}
} // namespace

namespace misc
{
std::wstring EscapeRegexChars(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size() * 2);
    for (wchar_t c : text) {
        if (IsSpecial(c))
            out.push_back(L'\\');
        out.push_back(c);
    }
    return out;
}
} // namespace misc

std::wstring FileMaskFilter::ToRegex(const std::wstring& masks, bool dropBlanksAfterSeparator)
{
    std::wstring out;
    out.reserve(masks.size() * 2);
    bool first = true;
    // An empty list still yields one empty mask, so the result is then empty; "a;" gives "a|",
    // whose empty branch matches the empty text.
    for (const std::wstring& mask : SplitMasks(masks, dropBlanksAfterSeparator)) {
        if (!first)
            out += L'|';
        first = false;
        for (wchar_t c : mask) {
            // Example: "a?*.log" becomes "a..*\.log": "?" and "*" turn into expression syntax and
            // the literal "." is escaped.
            if (c == L'?') {
                out += L'.';
            } else if (c == L'*') {
                out += L".*";
            } else {
                if (IsSpecial(c))
                    out += L'\\';
                out += c;
            }
        }
    }
    return out;
}

namespace
{
// The masks of a list cut at ";", the blanks right after each ";" dropped
// when asked.
std::vector<std::wstring> CutMasks(const std::wstring& masks, bool dropBlanksAfterSeparator)
{
    // Starts with one empty mask, so an empty list gives one empty mask and ";;" gives an empty
    // mask between its separators.
    std::vector<std::wstring> out(1);
    bool afterSeparator = false;
    for (wchar_t c : masks) {
        // afterSeparator stays set while blanks are skipped, so every blank in a row after ";" is
        // dropped; blanks at the very start of the list and before a ";" are kept.
        if (afterSeparator && dropBlanksAfterSeparator && IsBlank(c))
            continue;
        afterSeparator = c == L';';
        if (afterSeparator)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

bool HoldsComment(const std::wstring& mask)
{
    for (size_t i = 1; i < mask.size(); ++i)
        if (mask[i] == L'#' && IsBlank(mask[i - 1]))
            return true;
    return false;
}
} // namespace

std::vector<std::wstring> FileMaskFilter::SplitMasks(const std::wstring& masks, bool dropBlanksAfterSeparator)
{
    std::wstring normalized = masks;
    NormalizePathSeparators(normalized);
    return CutMasks(normalized, dropBlanksAfterSeparator);
}

std::vector<MaskProblem> FileMaskFilter::FindProblems(const std::wstring& masks)
{
    // The masks as written: the separators a problem shows are the user's.
    std::vector<MaskProblem> problems;
    // A mask with "#" after a blank stays HoldsComment even when it also ends with a blank; an
    // empty mask, or one ending in a non-blank, is skipped.
    for (const std::wstring& mask : CutMasks(masks, true)) {
        MaskProblem problem{MaskProblem::Kind::HoldsComment, mask};
        if (!HoldsComment(mask)) {
            if (mask.empty() || !IsBlank(mask.back()))
                continue;
            problem.kind = MaskProblem::Kind::EndsWithBlank;
        }
        // Duplicates are found by mask text alone, so "a ;a " yields a single EndsWithBlank entry.
        const bool said = std::any_of(problems.begin(), problems.end(),
                                      [&mask](const MaskProblem& p) { return p.mask == mask; });
        if (!said)
            problems.push_back(problem);
    }
    return problems;
}

std::wstring MaskProblemText(const MaskProblem& problem, const std::wstring& key, const std::wstring& sectionName)
{
    const std::wstring named =
        L"Mask \"" + problem.mask + L"\" of key \"" + key + L"\" in section [" + sectionName + L"] ";
    if (problem.kind == MaskProblem::Kind::EndsWithBlank)
        return named + L"ends with a blank, which stays part of the mask (only blanks after \";\" are dropped): "
                       L"it matches only names that end with that blank.";
    return named + L"has \"#\" after a blank, which begins no comment inside a value (only a whole line can be "
                   L"a comment): the whole text is the mask, so it matches only names that hold it.";
}

namespace
{
std::vector<GlobPattern> MaskGlobs(const std::wstring& masks)
{
    std::vector<GlobPattern> globs;
    for (const std::wstring& mask : FileMaskFilter::SplitMasks(masks))
        globs.push_back(GlobPattern::Mask(mask));
    return globs;
}
} // namespace

FileMaskFilter::FileMaskFilter(const std::wstring& include, const std::wstring& exclude)
    : _include(MaskGlobs(include)), _exclude(MaskGlobs(exclude))
{
}

bool FileMaskFilter::MatchesAny(const std::vector<GlobPattern>& masks, const std::wstring& text)
{
    for (const GlobPattern& mask : masks) {
        if (mask.Matches(text))
            return true;
    }
    return false;
}

bool FileMaskFilter::Matches(const std::wstring& path) const
{
    std::wstring normalized = path;
    NormalizePathSeparators(normalized);
    // An empty include string gives one empty mask, so it admits only an empty path; an empty
    // exclude string likewise excludes only an empty path.
    return MatchesAny(_include, normalized) && !MatchesAny(_exclude, normalized);
}

void CheckMaskList(const std::wstring& masks)
{
    // The expression is built and dropped: only its construction, which throws on invalid syntax,
    // matters here.
    boost::wregex check(FileMaskFilter::ToRegex(masks, false));
}
