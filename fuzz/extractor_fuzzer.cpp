// Log extractor: the first byte picks an event marker from a table, the second
// a first line that shifts where the read buffer's fills end, the third how
// long the text is made by repeating the rest of the input (UTF-8) to that
// length, on a logarithmic scale: most texts are short, one in seventeen
// crosses a fill end. Every character of the text but the trimmed blanks and
// controls must reach exactly one entry, in order, and every entry must be
// trimmed and at most 16384 characters long; for markers with short matches
// the entries must be those of the text cut in one piece, without buffers.
// Aborts when one of these fails.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "common/core/LogExtractor.h"
#include "common/utils/TextUtils.h"
#include "tests/support/ExtractorReference.h"

using namespace extractorref;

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
    // Each cap keeps an input near a tenth of a second in the sanitizer build
    // (there "\X+QQQ|" costs some 0.1 ms per character: it searches 640
    // characters for each), so that a round runs thousands of inputs.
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
    {L".*FATAL|\\b", false, 2048},
    {L"^(\\w+\\s?)+:", false, 2048},
    {L"\\X+QQQ|", false, 1024},
    {L"(a|aa)+$", false, 4096},
};

// Eight steps to a doubling, up to 122880 characters (3.75 fills); below 120
// the text is the rest of the input once. The mean, some 6000 characters,
// keeps a round at thousands of inputs where a linear scale (a mean of 65,000)
// ran a few hundred.
size_t TextLength(uint8_t b)
{
    return ((size_t{8} + b % 8) << (b / 8)) >> 18;
}

[[noreturn]] void Fail(const char* what, const wchar_t* marker, size_t length)
{
    std::fprintf(stderr, "extractor_fuzzer: %s (marker %ls, %zu characters)\n", what, marker, length);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const Marker& marker = kMarkers[data[0] % (sizeof(kMarkers) / sizeof(kMarkers[0]))];
    const std::wstring piece =
        misc::Utf8ToWide(std::string(reinterpret_cast<const char*>(data + 3), size - 3), misc::InvalidUtf8::Replace);
    size_t length = std::max(piece.size(), TextLength(data[2]));
    if (marker.maxLength)
        length = std::min(length, marker.maxLength);
    // The first line takes at most half the text, so the rest still shows.
    std::wstring text = std::wstring(std::min(static_cast<size_t>(data[1]) * 131, length / 2), L'#') + L"\n";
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
    if (got != WithoutTrimmables(text))
        Fail("characters lost, repeated or reordered", marker.text, text.size());
    if (marker.exact && entries != ReferenceEntries(marker.text, text))
        Fail("entries differ from those of the uncut text", marker.text, text.size());
    return 0;
}
