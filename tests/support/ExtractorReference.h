// How the log extractor's entries should come out, worked out on the whole
// text at once: shared by the extractor's tests and its fuzz target.
#pragma once

#include "common/core/LogExtractor.h"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/regex.hpp>

namespace extractorref
{
// Blanks and controls trimmed from entry edges.
inline bool IsTrimmable(wchar_t c)
{
    return (c >= 0 && c <= 0x20) || c == 0x7F;
}

inline bool IsLineSeparator(wchar_t c)
{
    const unsigned low = static_cast<unsigned>(c) & 0xFFFF;
    return c == L'\n' || c == L'\r' || c == L'\f' || low == 0x85 || low == 0x2028 || low == 0x2029;
}

inline std::wstring WithoutTrimmables(const std::wstring& text)
{
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text)
        if (!IsTrimmable(c))
            out.push_back(c);
    return out;
}

// The entries of `text` cut in one piece, without buffers or windows: an entry
// starts at each match (searched on one character further after an empty
// match), text before the first match is cut at line starts, and an entry
// longer than 16384 characters goes on in pieces of 16384 from its first
// character that is not trimmed.
inline std::vector<std::wstring> ReferenceEntries(const std::wstring& marker, const std::wstring& text)
{
    const wchar_t* const b = text.data();
    const wchar_t* const e = b + text.size();
    std::vector<size_t> cuts{0};
    const boost::wregex re(marker);
    boost::match_results<const wchar_t*> m;
    size_t first = text.size();
    for (size_t from = 0; from <= text.size();) {
        if (!boost::regex_search(b + from, e, m, re, boost::match_default, b))
            break;
        const size_t s = static_cast<size_t>(m[0].first - b);
        const size_t end = static_cast<size_t>(m[0].second - b);
        first = std::min(first, s);
        cuts.push_back(s);
        from = std::max(end, s + 1);
    }
    for (size_t p = 1; p < first; ++p) {
        const wchar_t c = text[p - 1];
        if (IsLineSeparator(c) && !(c == L'\r' && text[p] == L'\n'))
            cuts.push_back(p);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    cuts.push_back(text.size());

    std::vector<std::wstring> entries;
    auto push = [&](size_t from, size_t to) {
        while (from < to && IsTrimmable(text[from]))
            ++from;
        while (to > from && IsTrimmable(text[to - 1]))
            --to;
        if (from < to)
            entries.emplace_back(text, from, to - from);
    };
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        size_t p = cuts[i];
        const size_t end = cuts[i + 1];
        for (;;) {
            while (p < end && IsTrimmable(text[p]))
                ++p;
            if (end - p <= LogExtractor::kMaxEntryLength)
                break;
            push(p, p + LogExtractor::kMaxEntryLength);
            p += LogExtractor::kMaxEntryLength;
        }
        push(p, end);
    }
    return entries;
}
} // namespace extractorref
