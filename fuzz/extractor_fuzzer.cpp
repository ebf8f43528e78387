// Log extractor: the first byte picks an event marker from a table, the second
// a first line that shifts where the read buffer's fills end, the third how
// long the text is made by repeating the rest of the input (UTF-8) to that
// length. Every character of the text but the trimmed blanks and controls
// must reach exactly one entry, in order, and every entry must be trimmed and
// at most 16384 characters long; for markers with short matches the entries
// must be those of the text cut in one piece, without buffers. Aborts when
// one of these fails.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "common/core/LogExtractor.h"
#include "common/utils/TextUtils.h"

namespace
{
struct Marker
{
    const wchar_t* text;
    bool exact;       // matches are short: compare with the uncut text
    // Of the text, for markers that cost much per character: one that runs to
    // the end of its search window from every position (".*FATAL" where no
    // word boundary follows), or that backtracks without reaching the
    // library's limit (some 10^5 steps per window); sanitizers multiply that.
    size_t maxLength;
};

const Marker kMarkers[] = {
    {L"^", true, 0},
    {L"(?:^)", true, 0},
    {L"^\\d{4}-\\d{2}-\\d{2}", true, 0},
    {L"(?=\\d{4}-\\d{2}-\\d{2} )", true, 0},
    {L"(?<=\\n)(?=\\d{4}-)", true, 0},
    {L"\\b", true, 0},
    {L"$", true, 0},
    {L"\\d{4}-|", true, 0},
    {L"\\n", true, 0},
    {L"FATAL|ERROR|INFO", true, 0},
    {L"(?<=ERROR: )\\w", true, 0},
    {L"\\r?\\n(?=\\S)", true, 0},
    {L".*FATAL|\\b", false, 40000},
    {L"^(\\w+\\s?)+:", false, 16384},
    {L"\\X+QQQ|", false, 8192},
    {L"(a|aa)+$", false, 16384},
};

const size_t kLengthUnit = 512;

bool IsTrimmable(wchar_t c)
{
    return (c >= 0 && c <= 0x20) || c == 0x7F;
}

bool IsLineSeparator(wchar_t c)
{
    const unsigned low = static_cast<unsigned>(c) & 0xFFFF;
    return c == L'\n' || c == L'\r' || c == L'\f' || low == 0x85 || low == 0x2028 || low == 0x2029;
}

[[noreturn]] void Fail(const char* what, const wchar_t* marker, size_t length)
{
    std::fprintf(stderr, "extractor_fuzzer: %s (marker %ls, %zu characters)\n", what, marker, length);
    std::abort();
}

// The entries of the text cut in one piece (see LogExtractor::Run).
std::vector<std::wstring> ReferenceEntries(const std::wstring& marker, const std::wstring& text)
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
        first = std::min(first, s);
        cuts.push_back(s);
        from = std::max(static_cast<size_t>(m[0].second - b), s + 1);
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
        for (;;) {
            while (p < cuts[i + 1] && IsTrimmable(text[p]))
                ++p;
            if (cuts[i + 1] - p <= LogExtractor::kMaxEntryLength)
                break;
            push(p, p + LogExtractor::kMaxEntryLength);
            p += LogExtractor::kMaxEntryLength;
        }
        push(p, cuts[i + 1]);
    }
    return entries;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const Marker& marker = kMarkers[data[0] % (sizeof(kMarkers) / sizeof(kMarkers[0]))];
    const std::wstring piece =
        misc::Utf8ToWide(std::string(reinterpret_cast<const char*>(data + 3), size - 3), misc::InvalidUtf8::Replace);
    std::wstring text = std::wstring(static_cast<size_t>(data[1]) * 131, L'#') + L"\n";
    size_t length = std::max(piece.size(), static_cast<size_t>(data[2]) * kLengthUnit);
    if (marker.maxLength)
        length = std::min(length, marker.maxLength);
    while (!piece.empty() && text.size() < length)
        text += piece;
    if (marker.maxLength && text.size() > marker.maxLength)
        text.resize(marker.maxLength);

    std::vector<std::wstring> entries;
    LogExtractor extractor(marker.text, [&entries](std::list<std::wstring>& list) {
        for (std::wstring& e : list)
            entries.push_back(std::move(e));
    });
    extractor.SetRetryCount(0);
    std::wistringstream in(text);
    extractor.Run(in);

    std::wstring got;
    for (const std::wstring& e : entries) {
        if (e.empty() || e.size() > LogExtractor::kMaxEntryLength || IsTrimmable(e.front()) ||
            IsTrimmable(e.back()))
            Fail("an entry is empty, too long or not trimmed", marker.text, text.size());
        for (wchar_t c : e)
            if (!IsTrimmable(c))
                got.push_back(c);
    }
    std::wstring expected;
    for (wchar_t c : text)
        if (!IsTrimmable(c))
            expected.push_back(c);
    if (got != expected)
        Fail("characters lost, repeated or reordered", marker.text, text.size());
    if (marker.exact && entries != ReferenceEntries(marker.text, text))
        Fail("entries differ from those of the uncut text", marker.text, text.size());
    return 0;
}
