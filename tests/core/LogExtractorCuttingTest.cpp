// Where the log extractor cuts entries: whatever the marker and wherever the
// buffer fills end, every character of the text reaches exactly one entry,
// long entries go on in pieces, and a marker that fails or scans far costs
// neither text nor quadratic time.
#include "common/core/LogExtractor.h"

#include "tests/core/LogExtractorTestSupport.h"
#include "tests/support/ExtractorReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace LogExtractorCuttingTestFile
{

using namespace extractortest;
using namespace extractorref;

namespace
{
// Every character but the trimmed blanks and controls, in order, once.
void ExpectConserved(const std::vector<std::wstring>& entries, const std::wstring& text, const std::string& label)
{
    std::wstring joined;
    for (const std::wstring& e : entries) {
        ASSERT_FALSE(e.empty()) << label;
        ASSERT_LE(e.size(), LogExtractor::kMaxEntryLength) << label;
        ASSERT_FALSE(IsTrimmable(e.front()) || IsTrimmable(e.back())) << label;
        joined += e;
    }
    const std::wstring expected = WithoutTrimmables(text);
    const std::wstring got = WithoutTrimmables(joined);
    if (got == expected)
        return;
    const size_t at = static_cast<size_t>(
        std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(std::min(got.size(), expected.size())),
                      expected.begin())
            .first -
        got.begin());
    ADD_FAILURE() << label << ": " << got.size() << " characters arrived, " << expected.size()
                  << " expected; first difference at " << at;
}

// About `size` characters of log text: dated lines (LF and CRLF), indented
// continuation lines, blank lines, undated lines, non-ASCII words and, now and
// then, a line longer than an entry may be.
std::wstring MixedLog(size_t size, unsigned seed)
{
    static const wchar_t* const words[] = {L"alpha", L"FATAL", L"ERROR", L"INFO", L"b\u00E9ta", L"x",
                                           L"2024-",  L"a_b",   L"42",    L"\u20AC", L"\U0001F600", L"q:"};
    std::mt19937 rng(seed);
    auto someWords = [&](size_t n) {
        std::wstring out;
        for (size_t i = 0; i < n; ++i)
            out += std::wstring(i ? L" " : L"") + words[rng() % (sizeof(words) / sizeof(words[0]))];
        return out;
    };
    std::wstring text;
    for (int line = 0; text.size() < size; ++line) {
        const unsigned pick = rng() % 40;
        if (pick < 18) {
            text += L"2024-05-" + std::to_wstring(10 + line % 20) + L" 12:00:" + std::to_wstring(10 + line % 50) +
                    L" " + someWords(1 + rng() % 12) + (rng() % 4 ? L"\n" : L"\r\n");
        } else if (pick < 26) {
            text += L"\tat com.example.Handler.run(Handler.java:" + std::to_wstring(line) + L")\n";
        } else if (pick < 30) {
            text += rng() % 2 ? L"\n" : L"   \r\n";
        } else if (pick < 39) {
            text += someWords(rng() % 20) + L"\n";
        } else {
            std::wstring longLine;
            while (longLine.size() < 17000 + rng() % 25000)
                longLine += someWords(30) + L" ";
            text += longLine + L"\n";
        }
    }
    return text;
}

Collected ExtractWide(const std::wstring& marker, const std::wstring& text)
{
    return Extract(marker, Utf8(text));
}
} // namespace

TEST(LogExtractorCuttingTest, EveryCharacterReachesOneEntryWhateverTheMarkerAndTheFillEnds)
{
    struct Case
    {
        const char* name;
        std::wstring marker;
        bool exact; // matches are short: the entries are those of the uncut text
    };
    const Case cases[] = {
        {"line start", L"^", true},
        {"line start by the engine", L"(?:^)", true},
        {"date", L"^\\d{4}-\\d{2}-\\d{2}", true},
        {"look-ahead", L"(?=\\d{4}-\\d{2}-\\d{2} )", true},
        {"look-behind", L"(?<=\\n)(?=\\d{4}-)", true},
        {"word boundary", L"\\b", true},
        {"line end", L"$", true},
        {"alternation with an empty branch", L"\\d{4}-|", true},
        {"line feed", L"\\n", true},
        {"level words", L"FATAL|ERROR|INFO", true},
        {"never matches", L"^NEVER", true},
        // "." crosses lines: a match may run far, so only conservation holds
        {"greedy run or word boundary", L".*FATAL|\\b", false},
    };
    // The text is shifted by a first line of this many characters, so that
    // the fills end at other places.
    const size_t shifts[] = {0, 1, 2, 255, 256, 640, 4095, 16383, 16384, 20000, 32767};
    const std::wstring log = MixedLog(110000, 7);
    for (const Case& c : cases) {
        for (size_t shift : shifts) {
            const std::wstring text = std::wstring(shift, L'#') + L"\n" + log;
            const std::string label = std::string(c.name) + ", shift " + std::to_string(shift);
            const std::vector<std::wstring> entries = ExtractWide(c.marker, text).All();
            ExpectConserved(entries, text, label);
            if (c.exact) {
                EXPECT_TRUE(entries == ReferenceEntries(c.marker, text)) << label;
            }
        }
    }
}

TEST(LogExtractorCuttingTest, EntriesThatCrossFillEndsArriveWhole)
{
    // A look-behind marker sees the line feed before the fill's first
    // character; "$" and "\b" at a fill's end wait for the next fill.
    struct Case
    {
        const char* name;
        std::wstring marker;
        std::wstring lead; // what the entries begin with
    };
    const Case cases[] = {
        {"look-behind", L"(?<=\\n)(?=\\d{4}-)", L""},
        {"line end", L"$", L""},
        {"word boundary before the date", L"\\b(?=\\d{4}-)", L""},
    };
    for (const Case& c : cases) {
        std::wstring text = L"header\n";
        std::vector<std::wstring> expected{L"header"};
        for (int i = 0; text.size() < 107776; ++i) {
            const std::wstring entry = L"2024-05-06 entry " + std::to_wstring(i) + L" " + std::wstring(i % 97 + 1, L'y') +
                                       L"\n  detail " + std::to_wstring(i);
            text += entry + L"\n";
            expected.push_back(entry);
        }
        std::vector<std::wstring> got = ExtractWide(c.marker, text).All();
        if (std::string(c.name) == "line end") {
            // "$" cuts before each line feed: every line is an entry
            expected.clear();
            for (size_t p = 0, q; p < text.size(); p = q + 1) {
                q = text.find(L'\n', p);
                std::wstring line = text.substr(p, q - p);
                line.erase(0, line.find_first_not_of(L' '));
                expected.push_back(line);
            }
        }
        ASSERT_EQ(got.size(), expected.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], expected[i]) << c.name << " entry " << i;
    }
}

TEST(LogExtractorCuttingTest, LongEntriesGoOnInPiecesAndAreCounted)
{
    struct Case
    {
        const char* name;
        std::wstring marker;
        std::wstring text;
        std::vector<size_t> lengths;
        uint64_t continued;
    };
    const std::wstring x40k(40000, L'x');
    const Case cases[] = {
        {"40,000-character line", L"^", x40k, {16384, 16384, 7232}, 1},
        {"long line between short ones", L"^", L"a\n" + x40k + L"\nb", {1, 16384, 16384, 7232, 1}, 1},
        {"two long lines", L"^", x40k + L"\n" + x40k, {16384, 16384, 7232, 16384, 16384, 7232}, 2},
        {"exactly 16384", L"^", std::wstring(16384, L'x') + L"\ny", {16384, 1}, 0},
        {"16385", L"^", std::wstring(16385, L'x'), {16384, 1}, 1},
        {"blanks at a piece's end are trimmed", L"^", std::wstring(16384, L'x') + L"   \t" + std::wstring(10, L'y'),
         {16384, 10}, 1},
        {"only blanks after the limit", L"^", std::wstring(16384, L'x') + L"     ", {16384}, 0},
        {"date marker", L"^\\d{4}-", L"2024-01-01 " + x40k + L"\n2024-01-02 b", {16384, 16384, 7243, 12}, 1},
        {"long text before the first match", L"^\\d{4}-", x40k + L"\n2024-01-02 b", {16384, 16384, 7232, 12}, 1},
        {"multi-line entry", L"^START", L"START\n" + std::wstring(20000, L'z') + L"\nmore", {16384, 3627}, 1},
    };
    for (const Case& c : cases) {
        Collected got;
        LogExtractor ex(c.marker, CollectInto(got));
        ex.SetRetryCount(0);
        ByteTextBuf buf(Utf8(c.text), MakeCharsetLocale(L"UTF-8"));
        std::wistream in(&buf);
        ex.Run(in);
        std::vector<size_t> lengths;
        for (const std::wstring& e : got.All())
            lengths.push_back(e.size());
        EXPECT_EQ(lengths, c.lengths) << c.name;
        EXPECT_EQ(ex.ContinuedEntries(), c.continued) << c.name;
        ExpectConserved(got.All(), c.text, c.name);
    }
}

namespace
{
// `size` characters of 'x' without a line break, then "\nend"; positions count characters.
class LongLineBuf : public std::wstreambuf
{
public:
    explicit LongLineBuf(size_t size) : _size(size), _chunk(8192, L'x') {}

protected:
    int_type underflow() override
    {
        if (_served >= _size + 4)
            return traits_type::eof();
        size_t n = std::min(_chunk.size(), _size - std::min(_size, _served));
        std::wstring* source = &_chunk;
        if (n == 0) {
            _tail = std::wstring(L"\nend").substr(_served - _size);
            source = &_tail;
            n = _tail.size();
        }
        _consumed = _served;
        _served += n;
        setg(&(*source)[0], &(*source)[0], &(*source)[0] + n);
        return traits_type::to_int_type(*gptr());
    }
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override
    {
        return pos_type(off_type(_consumed + (gptr() ? gptr() - eback() : 0)));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override { return pos; }

private:
    size_t _size;
    std::wstring _chunk;
    std::wstring _tail;
    size_t _served = 0;
    size_t _consumed = 0;
};
} // namespace

TEST(LogExtractorCuttingTest, FiftyMegabyteLineArrivesWholeInPieces)
{
    const size_t size = 50000000;
    std::vector<size_t> lengths;
    size_t xs = 0;
    LogExtractor ex(L"^", [&](std::list<std::wstring>& entries) {
        for (const std::wstring& e : entries) {
            lengths.push_back(e.size());
            xs += static_cast<size_t>(std::count(e.begin(), e.end(), L'x'));
        }
    });
    ex.SetRetryCount(0);
    LongLineBuf buf(size);
    std::wistream in(&buf);
    ex.Run(in);
    ASSERT_EQ(lengths.size(), size / LogExtractor::kMaxEntryLength + 2);
    for (size_t i = 0; i + 2 < lengths.size(); ++i)
        ASSERT_EQ(lengths[i], LogExtractor::kMaxEntryLength) << i;
    EXPECT_EQ(lengths[lengths.size() - 2], size % LogExtractor::kMaxEntryLength);
    EXPECT_EQ(lengths.back(), 3u); // "end"
    EXPECT_EQ(xs, size);
    EXPECT_EQ(ex.ContinuedEntries(), 1u);
}

TEST(LogExtractorCuttingTest, TextWithoutAMatchArrivesLineByLine)
{
    struct Case
    {
        const char* name;
        std::wstring marker;
        size_t headerLines; // before the first match, crossing several fills
        bool dated;         // dated entries follow
    };
    const Case cases[] = {
        {"header before the first date", L"^\\d{4}-\\d{2}-\\d{2}", 5000, true},
        {"marker never matches", L"^\\d{4}-\\d{2}-\\d{2}", 5000, false},
        {"look-ahead never matches", L"(?=NEVER)", 3000, false},
    };
    for (const Case& c : cases) {
        std::wstring text;
        std::vector<std::wstring> expected;
        for (size_t i = 0; i < c.headerLines; ++i) {
            expected.push_back(L"header line " + std::to_wstring(i));
            text += L"  " + expected.back() + (i % 3 ? L"\n" : L"\r\n");
        }
        if (c.dated) {
            for (int i = 0; i < 100; ++i) {
                expected.push_back(L"2024-05-06 entry " + std::to_wstring(i) + L"\n  continued");
                text += expected.back() + L"\n";
            }
        }
        Collected got;
        LogExtractor ex(c.marker, CollectInto(got));
        ex.SetRetryCount(0);
        ByteTextBuf buf(Utf8(text), MakeCharsetLocale(L"UTF-8"));
        std::wistream in(&buf);
        ex.Run(in);
        EXPECT_TRUE(got.All() == expected) << c.name << ": " << got.All().size() << " entries";
        EXPECT_EQ(ex.ContinuedEntries(), 0u) << c.name;
        EXPECT_EQ(ex.MarkerError(), "") << c.name;
    }
}

TEST(LogExtractorCuttingTest, MarkerFailingAtRunTimeCutsTheRestAtLineStarts)
{
    // "(\w+\s?)+" tries every way to split a run of words: on lines without a
    // colon the regular-expression library gives up with an error.
    struct Case
    {
        const char* name;
        size_t matchingLines; // "key: value" lines first
        size_t wordBytes;     // then word lines without a colon
    };
    const Case cases[] = {
        {"fails on the first search", 0, 198 * 1024},
        {"fails after some entries", 300, 100 * 1024},
    };
    for (const Case& c : cases) {
        std::wstring text;
        std::vector<std::wstring> expected;
        for (size_t i = 0; i < c.matchingLines; ++i) {
            expected.push_back(L"key" + std::to_wstring(i) + L": value");
            text += expected.back() + L"\n";
        }
        for (size_t i = 0; text.size() < c.wordBytes; ++i) {
            expected.push_back(L"alpha beta gamma delta epsilon " + std::to_wstring(i));
            text += expected.back() + L"\n";
        }
        Collected got;
        LogExtractor ex(L"^(\\w+\\s?)+:", CollectInto(got));
        ex.SetRetryCount(0);
        ByteTextBuf buf(Utf8(text), MakeCharsetLocale(L"UTF-8"));
        std::wistream in(&buf);
        try {
            ex.Run(in);
        } catch (const std::exception& e) {
            FAIL() << c.name << ": " << e.what();
        }
        EXPECT_TRUE(got.All() == expected) << c.name << ": " << got.All().size() << " entries";
        EXPECT_FALSE(ex.MarkerError().empty()) << c.name;
        const bool reason = ex.MarkerError().find("stack space") != std::string::npos ||
                            ex.MarkerError().find("complexity") != std::string::npos;
        EXPECT_TRUE(reason) << ex.MarkerError();
    }
}

TEST(LogExtractorCuttingTest, MarkerThatScansAheadFromEveryPositionStaysLinear)
{
    // At each position "\X+QQQ" runs to the end of what the search sees before
    // the empty branch matches: searched over whole fills, 128 KB took more
    // than two minutes. ".*FATAL" does the same where no word boundary lets
    // "\b" match, and "(\w+\s?)+" backtracks through every split of a line's
    // words. The bound is a safety net, far above the second or so that each
    // cut takes.
    struct Case
    {
        const char* name;
        std::wstring marker;
        std::wstring (*line)(int i);
    };
    const Case cases[] = {
        {"scan ahead", L"\\X+QQQ|",
         [](int i) { return L"word " + std::to_wstring(i) + (i % 10 ? L" " : L"\n"); }},
        {"greedy run without word boundaries", L".*FATAL|\\b",
         [](int i) {
             return L"2024-05-06 12:00:01 ERROH " + std::wstring(120 + i % 7, L'\uFFFD') + L".(ep_beta) " +
                    std::to_wstring(i) + L"\n";
         }},
        {"backtracking words without a colon", L"^(\\w+\\s?)+:",
         [](int i) {
             return L"alpha beta a beta ga\uFFFD\uFFFDmma delta epsilon zeta eta " + std::to_wstring(i) + L"\n";
         }},
    };
    for (const Case& c : cases) {
        std::wstring text;
        for (int i = 0; text.size() < 128 * 1024; ++i)
            text += c.line(i);
        // The run owns what it uses: past the bound it is left running.
        struct RunState
        {
            std::wstring marker;
            std::wstring text;
            Collected got;
            uint64_t searched = 0;
        };
        auto state = std::make_shared<RunState>();
        state->marker = c.marker;
        state->text = text;
        ASSERT_TRUE(FinishesWithin(std::chrono::seconds(60), [state] {
            LogExtractor ex(state->marker, CollectInto(state->got));
            ex.SetRetryCount(0);
            ByteTextBuf buf(Utf8(state->text), MakeCharsetLocale(L"UTF-8"));
            std::wistream in(&buf);
            ex.Run(in);
            state->searched = ex.SearchedCharacters();
        })) << c.name;
        ExpectConserved(state->got.All(), text, c.name);
        // the text handed to the regular-expression engine grows with the text
        EXPECT_LE(state->searched, 1024 * text.size()) << c.name;
    }
}
} // namespace LogExtractorCuttingTestFile
