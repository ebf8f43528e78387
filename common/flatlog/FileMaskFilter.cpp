#include "common/flatlog/FileMaskFilter.h"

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
    for (const std::wstring& mask : SplitMasks(masks, dropBlanksAfterSeparator)) {
        if (!first)
            out += L'|';
        first = false;
        for (wchar_t c : mask) {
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

std::vector<std::wstring> FileMaskFilter::SplitMasks(const std::wstring& masks, bool dropBlanksAfterSeparator)
{
    std::wstring normalized = masks;
    NormalizePathSeparators(normalized);
    std::vector<std::wstring> out(1);
    bool afterSeparator = false;
    for (wchar_t c : normalized) {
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
    return MatchesAny(_include, normalized) && !MatchesAny(_exclude, normalized);
}

void CheckMaskList(const std::wstring& masks)
{
    boost::wregex check(FileMaskFilter::ToRegex(masks, false));
}
