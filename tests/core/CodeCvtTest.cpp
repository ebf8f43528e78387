/*
 * Tests the wide-character conversion facets for UTF-8 and for UTF-16 in both byte orders.
 * Decoding is checked with replacement and without it, with cut or split input and with full
 * output; encoding, length, choosing a facet by charset name and reading wide file streams are
 * checked too. In() makes one in() call with a chosen output room, and FeedBytewise() replays a
 * stream buffer that offers one more byte at a time. Le(), Be() and U8() return shared facets
 * built with replacement on and U+FFFD as the replacement character. Every per-stream value, such
 * as byte order or stray bytes, lives in the caller's mbstate_t.
 */
#include "common/core/CodeCvt.h"

#include "common/utils/TextUtils.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace CodeCvtTestFile
{

namespace
{
using Facet = std::codecvt<wchar_t, char, std::mbstate_t>;
using Result = std::codecvt_base::result;

// Each int is cast to char, so values from 0x80 to 0xFF keep their bit pattern even where char is
// signed.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

// The result code, the text written up to toNext, and the input bytes taken (fromNext minus the
// start).
struct InResult
{
    Result result;
    std::wstring out;
    size_t consumed;
};

// The buffer holds room+1 elements but only room are offered, so with room 0 data() still points
// to storage. The state is passed by reference so that callers can chain calls over the pieces of
// one stream.
InResult In(const Facet& f, std::mbstate_t& state, const std::string& in, size_t room = 64)
{
    std::vector<wchar_t> buf(room + 1);
    const char* fromNext = nullptr;
    wchar_t* toNext = nullptr;
    Result r = f.in(state, in.data(), in.data() + in.size(), fromNext, buf.data(), buf.data() + room, toNext);
    return {r, std::wstring(buf.data(), toNext), static_cast<size_t>(fromNext - in.data())};
}

// Feeds the input one byte at a time, as a stream buffer does: bytes the facet
// leaves unconsumed are offered again with the next byte.
std::wstring FeedBytewise(const Facet& f, const std::string& in, std::string* leftover = nullptr)
{
    // One state serves the whole feed, so a byte order or a stray byte held by the facet carries
    // over to the next byte.
    std::mbstate_t state{};
    std::wstring out;
    std::string pending;
    for (char c : in) {
        pending.push_back(c);
        InResult r = In(f, state, pending);
        EXPECT_NE(r.result, std::codecvt_base::error);
        out += r.out;
        // Only what was taken is dropped; a valid prefix stays pending. For E2 82 AC, the first
        // two calls take 0 bytes and the third takes 3 bytes and yields U+20AC.
        pending.erase(0, r.consumed);
    }
    // Whatever is still pending is a sequence cut at the end of the input, which no call
    // completed.
    if (leftover)
        *leftover = pending;
    return out;
}

const twagent::CodeCvtUTF16LE& Le()
{
    // A function-local static is built once and shared by every test; it holds no per-stream state
    // of its own.
    static twagent::CodeCvtUTF16LE f(true, 0xFFFD, 1);
    return f;
}
const twagent::CodeCvtUTF16BE& Be()
{
    static twagent::CodeCvtUTF16BE f(true, 0xFFFD, 1);
    return f;
}
const CodeCvtUTF8& U8()
{
    static CodeCvtUTF8 f(true, 0xFFFD, 1);
    return f;
}
} // namespace

// Replacement works per byte: a cut, overlong, surrogate or out-of-range sequence yields one
// U+FFFD for each byte it spans. Any ASCII byte after it decodes normally, and a UTF-8 byte-order
// mark comes out as U+FEFF.
TEST(CodeCvtTest, Utf8DecodesAndReplacesOneBadByteAtATime)
{
    struct Case
    {
        const char* name;
        std::string in;
        std::wstring out;
    };
    const Case cases[] = {
        {"ascii and two-byte", Bytes({0x41, 0xC3, 0xA9}), L"A\u00E9"},
        {"stray continuation byte", Bytes({0x80, 0x41}), L"\uFFFDA"},
        {"FE and FF", Bytes({0xFE, 0xFF, 0x0A}), L"\uFFFD\uFFFD\n"},
        {"cut sequence before ascii", Bytes({0xE2, 0x82, 0x41}), L"\uFFFD\uFFFDA"},
        {"bad lead keeps the line feed", Bytes({0x61, 0xE9, 0x0A, 0x62}), L"a\uFFFD\nb"},
        {"four bytes", Bytes({0xF0, 0x9F, 0x98, 0x80}), L"\U0001F600"},
        {"three bytes", Bytes({0xE2, 0x82, 0xAC}), L"\u20AC"},
        {"overlong slash", Bytes({0xC0, 0xAF}), L"\uFFFD\uFFFD"},
        {"overlong three-byte", Bytes({0xE0, 0x80, 0xAF}), L"\uFFFD\uFFFD\uFFFD"},
        {"surrogate", Bytes({0xED, 0xA0, 0x80}), L"\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), L"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"five-byte form", Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}), L"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"long ascii run", std::string("0123456789abcdefghij"), L"0123456789abcdefghij"},
        {"byte-order mark is text here", Bytes({0xEF, 0xBB, 0xBF, 0x41}), L"\uFEFFA"},
    };
    for (const Case& c : cases) {
        std::mbstate_t state{};
        InResult r = In(U8(), state, c.in);
        EXPECT_EQ(r.result, std::codecvt_base::ok) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.consumed, c.in.size()) << c.name;
        // Feeding one byte at a time must give the same text. This holds only if the facet waits
        // on a valid prefix (takes 0 bytes) instead of replacing it early.
        EXPECT_EQ(FeedBytewise(U8(), c.in), c.out) << c.name << " (1-byte feeds)";
    }
}

TEST(CodeCvtTest, Utf8CutSequenceAtTheEndIsPartialAtItsLeadByte)
{
    // Each input is 'A' followed by an unfinished sequence, so consumed stops at the lead byte: 1.
    const std::string cuts[] = {Bytes({0x41, 0xE2, 0x82}), Bytes({0x41, 0xC3}), Bytes({0x41, 0xF0, 0x9F, 0x98})};
    for (const std::string& in : cuts) {
        std::mbstate_t state{};
        InResult r = In(U8(), state, in);
        EXPECT_EQ(r.result, std::codecvt_base::partial);
        EXPECT_EQ(r.out, L"A");
        EXPECT_EQ(r.consumed, 1u);
    }
    // a prefix that can no longer become well-formed is not waited for
    std::mbstate_t state{};
    InResult r = In(U8(), state, Bytes({0xE0, 0x80}));
    EXPECT_EQ(r.result, std::codecvt_base::ok);
    EXPECT_EQ(r.out, L"\uFFFD\uFFFD");
}

TEST(CodeCvtTest, Utf8WithoutReplaceStopsWithError)
{
    // With false as the first argument the facet reports an error instead of replacing. It stops
    // before 0x80, having taken only 'A'.
    CodeCvtUTF8 strict(false, 0xFFFD, 1);
    std::mbstate_t state{};
    InResult r = In(strict, state, Bytes({0x41, 0x80, 0x42}));
    EXPECT_EQ(r.result, std::codecvt_base::error);
    EXPECT_EQ(r.out, L"A");
    EXPECT_EQ(r.consumed, 1u);
}

TEST(CodeCvtTest, Utf8FullOutputIsPartial)
{
    std::mbstate_t state{};
    // A room of 5 for 16 bytes: five characters are written and five bytes taken. Partial here
    // means the output is full, not that the input is bad.
    InResult r = In(U8(), state, "abcdefghijklmnop", 5);
    EXPECT_EQ(r.result, std::codecvt_base::partial);
    EXPECT_EQ(r.out, L"abcde");
    EXPECT_EQ(r.consumed, 5u);
}

TEST(CodeCvtTest, Utf8AgreesWithTheProjectDecoderOnRandomBytes)
{
    // The fixed seed makes the 2000 rounds repeatable. The pool mixes ASCII, continuation bytes,
    // lead bytes and bytes never valid in UTF-8, and each input is 0 to 11 bytes long.
    std::mt19937 rng(12345);
    const int pool[] = {0x00, 0x0A, 0x41, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0,
                        0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF, 0x82, 0x90, 0x8F};
    for (int round = 0; round < 2000; ++round) {
        std::string in;
        const int len = static_cast<int>(rng() % 12);
        for (int i = 0; i < len; ++i)
            in.push_back(static_cast<char>(pool[rng() % (sizeof(pool) / sizeof(pool[0]))]));
        std::string leftover;
        std::wstring out = FeedBytewise(U8(), in, &leftover);
        // a cut sequence at the very end is left to the caller
        out += misc::Utf8ToWide(leftover);
        // ASSERT stops at the first round that differs from misc::Utf8ToWide, which serves as the
        // reference decoder.
        ASSERT_EQ(out, misc::Utf8ToWide(in)) << "round " << round;
    }
}

TEST(CodeCvtTest, Utf8Encodes)
{
    struct Case
    {
        std::wstring in;
        std::string out;
    };
    const Case cases[] = {
        {L"A\u00E9", Bytes({0x41, 0xC3, 0xA9})},
        {L"\u20AC", Bytes({0xE2, 0x82, 0xAC})},
        {L"\U0001F600", Bytes({0xF0, 0x9F, 0x98, 0x80})},
    };
    for (const Case& c : cases) {
        std::mbstate_t state{};
        char buf[32];
        const wchar_t* fromNext;
        char* toNext;
        EXPECT_EQ(U8().out(state, c.in.data(), c.in.data() + c.in.size(), fromNext, buf, buf + sizeof buf, toNext),
                  std::codecvt_base::ok);
        EXPECT_EQ(std::string(buf, toNext), c.out);
    }
    std::mbstate_t state{};
    const std::wstring smile = L"\U0001F600";
    // Three bytes of room for a four-byte character: the result is partial and toNext stays at
    // buf, so no part of the character is written.
    char buf[3];
    const wchar_t* fromNext;
    char* toNext;
    EXPECT_EQ(U8().out(state, smile.data(), smile.data() + 1, fromNext, buf, buf + 3, toNext),
              std::codecvt_base::partial);
    EXPECT_EQ(toNext, buf);
}

TEST(CodeCvtTest, Utf16DecodesWithAndWithoutByteOrderMark)
{
    struct Case
    {
        const char* name;
        bool little; // facet: UTF-16LE (mode 5) or UTF-16BE (mode 4)
        std::string in;
        std::wstring out;
    };
    // A mark in either order overrides the facet's default and is dropped. Without a mark, 41 00
    // is 'A' to the LE facet but U+4100 to the BE facet. Only the first mark is dropped, and an
    // unpaired surrogate becomes one U+FFFD while the unit after it decodes normally.
    const Case cases[] = {
        {"LE facet, LE mark", true, Bytes({0xFF, 0xFE, 0x41, 0x00}), L"A"},
        {"BE facet, LE mark", false, Bytes({0xFF, 0xFE, 0x41, 0x00}), L"A"},
        {"LE facet, BE mark", true, Bytes({0xFE, 0xFF, 0x00, 0x41}), L"A"},
        {"BE facet, BE mark", false, Bytes({0xFE, 0xFF, 0x00, 0x41}), L"A"},
        {"LE facet, no mark", true, Bytes({0x41, 0x00}), L"A"},
        {"BE facet, no mark", false, Bytes({0x41, 0x00}), L"\u4100"},
        {"mark only", true, Bytes({0xFF, 0xFE}), L""},
        {"second mark is text", true, Bytes({0xFF, 0xFE, 0xFF, 0xFE}), L"\uFEFF"},
        {"surrogate pair", false, Bytes({0xD8, 0x3D, 0xDE, 0x00}), L"\U0001F600"},
        {"surrogate pair LE", true, Bytes({0x3D, 0xD8, 0x00, 0xDE}), L"\U0001F600"},
        {"lone low surrogate", false, Bytes({0xDE, 0x00}), L"\uFFFD"},
        {"high surrogate, then text", false, Bytes({0xD8, 0x3D, 0x00, 0x41}), L"\uFFFDA"},
        {"high surrogate, then line feed", true, Bytes({0x3D, 0xD8, 0x0A, 0x00, 0x62, 0x00}), L"\uFFFD\nb"},
        {"two high surrogates then low", false, Bytes({0xD8, 0x3D, 0xD8, 0x3D, 0xDE, 0x00}), L"\uFFFD\U0001F600"},
        {"CRLF lines", true, Bytes({0xFF, 0xFE, 0x61, 0x00, 0x0D, 0x00, 0x0A, 0x00, 0x62, 0x00}), L"a\r\nb"},
    };
    for (const Case& c : cases) {
        // Both facets are used through the base codecvt reference, so one loop runs the cases for
        // either byte order.
        const Facet& f = c.little ? static_cast<const Facet&>(Le()) : static_cast<const Facet&>(Be());
        std::mbstate_t state{};
        InResult r = In(f, state, c.in);
        EXPECT_EQ(r.result, std::codecvt_base::ok) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.consumed, c.in.size()) << c.name;
        EXPECT_EQ(FeedBytewise(f, c.in), c.out) << c.name << " (1-byte feeds)";
    }
}

TEST(CodeCvtTest, Utf16ByteOrderIsKeptInTheState)
{
    std::mbstate_t state{};
    // The BE facet meets a little-endian mark here, and the state records that order.
    InResult r = In(Be(), state, Bytes({0xFF, 0xFE, 0x41, 0x00}));
    EXPECT_EQ(r.out, L"A");
    // later input of the same stream keeps the little-endian order
    r = In(Be(), state, Bytes({0x42, 0x00}));
    EXPECT_EQ(r.out, L"B");
    // a fresh state takes the facet's default again
    std::mbstate_t fresh{};
    EXPECT_EQ(In(Be(), fresh, Bytes({0x42, 0x00})).out, L"\u4200");
}

TEST(CodeCvtTest, Utf16KeepsStrayBytesInTheStateAcrossCalls)
{
    std::mbstate_t state{};
    // one byte: kept, reported as consumed
    InResult r = In(Le(), state, Bytes({0x41}));
    EXPECT_EQ(r.result, std::codecvt_base::ok);
    EXPECT_EQ(r.consumed, 1u);
    EXPECT_EQ(r.out, L"");
    // the next byte completes the unit
    r = In(Le(), state, Bytes({0x00}));
    EXPECT_EQ(r.result, std::codecvt_base::ok);
    EXPECT_EQ(r.out, L"A");

    // a surrogate pair split 1 + 2 + 1
    std::mbstate_t s2{};
    EXPECT_EQ(In(Be(), s2, Bytes({0xD8})).out, L"");
    // 3D completes D83D and DE starts the low unit. In the next call 00 completes DE00, which
    // makes U+1F600 with the high unit, and 00 41 then gives 'A'.
    EXPECT_EQ(In(Be(), s2, Bytes({0x3D, 0xDE})).out, L"");
    r = In(Be(), s2, Bytes({0x00, 0x00, 0x41}));
    EXPECT_EQ(r.out, L"\U0001F600A");
    EXPECT_EQ(r.result, std::codecvt_base::ok);

    // an odd tail behind whole units is left to the caller
    std::mbstate_t s3{};
    // Behind whole units the odd byte is not stored but left untaken (consumed 2), so the caller
    // offers it again.
    r = In(Le(), s3, Bytes({0x41, 0x00, 0x42}));
    EXPECT_EQ(r.result, std::codecvt_base::partial);
    EXPECT_EQ(r.out, L"A");
    EXPECT_EQ(r.consumed, 2u);
}

TEST(CodeCvtTest, Utf16WithoutRoomConsumesNothing)
{
    std::mbstate_t state{};
    In(Le(), state, Bytes({0x41}));
    // With no room, nothing is taken even though the state holds 0x41. The state is therefore
    // unchanged, and the retry gives 0x41+00 = 'A', then 42 00 = 'B'.
    InResult r = In(Le(), state, Bytes({0x00, 0x42, 0x00}), 0);
    EXPECT_EQ(r.result, std::codecvt_base::partial);
    EXPECT_EQ(r.consumed, 0u);
    r = In(Le(), state, Bytes({0x00, 0x42, 0x00}));
    EXPECT_EQ(r.out, L"AB");
}

TEST(CodeCvtTest, Utf16WithoutReplaceStopsWithError)
{
    twagent::CodeCvtUTF16BE strict(false, 0xFFFD, 1);
    std::mbstate_t state{};
    // 00 41 decodes to 'A'; DE00 is a lone low surrogate, so the strict facet stops after 2 bytes.
    InResult r = In(strict, state, Bytes({0x00, 0x41, 0xDE, 0x00}));
    EXPECT_EQ(r.result, std::codecvt_base::error);
    EXPECT_EQ(r.out, L"A");
    EXPECT_EQ(r.consumed, 2u);
}

TEST(CodeCvtTest, Utf16Encodes)
{
    std::mbstate_t state{};
    const std::wstring in = L"A\U0001F600";
    char buf[16];
    const wchar_t* fromNext;
    char* toNext;
    // Big-endian output writes no mark and encodes U+1F600 as the pair D83D DE00.
    EXPECT_EQ(Be().out(state, in.data(), in.data() + in.size(), fromNext, buf, buf + sizeof buf, toNext),
              std::codecvt_base::ok);
    EXPECT_EQ(std::string(buf, toNext), Bytes({0x00, 0x41, 0xD8, 0x3D, 0xDE, 0x00}));

    std::mbstate_t le{};
    EXPECT_EQ(Le().out(le, in.data(), in.data() + 1, fromNext, buf, buf + sizeof buf, toNext), std::codecvt_base::ok);
    EXPECT_EQ(std::string(buf, toNext), Bytes({0x41, 0x00}));

    std::mbstate_t s1{};
    // Three bytes of room cannot hold a four-byte pair, so the result is partial.
    EXPECT_EQ(Be().out(s1, in.data() + 1, in.data() + 2, fromNext, buf, buf + 3, toNext),
              std::codecvt_base::partial);
    const std::wstring bad(1, static_cast<wchar_t>(0xD800));
    std::mbstate_t s2{};
    // A lone high surrogate in the wide input cannot be encoded and gives an error.
    EXPECT_EQ(Be().out(s2, bad.data(), bad.data() + 1, fromNext, buf, buf + sizeof buf, toNext),
              std::codecvt_base::error);
}

TEST(CodeCvtTest, Utf16Length)
{
    std::mbstate_t state{};
    const std::string in = Bytes({0xFF, 0xFE, 0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE, 0x42, 0x00});
    // With at most 2 characters: the mark (2 bytes) + 'A' (2) + the pair U+1F600 (4) = 8. The mark
    // counts in bytes but not as a character, and the pair counts as one character.
    EXPECT_EQ(Le().length(state, in.data(), in.data() + in.size(), 2), 8);
    std::mbstate_t s2{};
    // A lone byte makes no whole character, so its length is 0.
    EXPECT_EQ(Le().length(s2, in.data(), in.data() + 1, 5), 0);
}

TEST(CodeCvtTest, MakeCharsetLocalePicksTheFacetByExactName)
{
    struct Case
    {
        const wchar_t* name;
        const char* facet;
    };
    // Names are matched exactly and case-sensitively; a lowercase, empty or unknown name falls
    // back to UTF-8.
    const Case cases[] = {
        {L"UTF-16LE", "le"}, {L"UTF-16BE", "be"}, {L"UTF-8", "utf8"},
        {L"utf-16le", "utf8"}, {L"", "utf8"}, {L"LATIN1", "utf8"},
    };
    for (const Case& c : cases) {
        std::locale loc = MakeCharsetLocale(c.name);
        const Facet& f = std::use_facet<Facet>(loc);
        // The dynamic_cast chain names the type of the installed facet; "other" would flag a facet
        // of none of the three types.
        const std::string kind = dynamic_cast<const twagent::CodeCvtUTF16LE*>(&f)   ? "le"
                                 : dynamic_cast<const twagent::CodeCvtUTF16BE*>(&f) ? "be"
                                 : dynamic_cast<const CodeCvtUTF8*>(&f)             ? "utf8"
                                                                                    : "other";
        EXPECT_EQ(kind, c.facet);
    }
}

TEST(CodeCvtTest, WideFileStreamsDecodeThroughTheLocale)
{
    struct Case
    {
        const wchar_t* charset;
        std::string bytes;
        std::wstring text;
    };
    std::string longUtf16;
    std::wstring longText;
    // 30000 bytes made of 6-byte groups, each a little-endian surrogate pair and a line feed, far
    // longer than the other cases.
    for (int i = 0; i < 5000; ++i) {
        longUtf16 += Bytes({0x3D, 0xD8, 0x00, 0xDE, 0x0A, 0x00});
        longText += L"\U0001F600\n";
    }
    const Case cases[] = {
        {L"UTF-16LE", Bytes({0xFF, 0xFE, 0x61, 0x00, 0x0D, 0x00, 0x0A, 0x00, 0x62, 0x00}), L"a\r\nb"},
        {L"UTF-16BE", Bytes({0x00, 0x61, 0x00, 0x0A, 0x00, 0x62}), L"a\nb"},
        {L"UTF-8", Bytes({0x61, 0xC3, 0xA9, 0xFF, 0x0A, 0x62}), L"a\u00E9\uFFFD\nb"},
        {L"UTF-16LE", longUtf16, longText},
    };
    testsupport::TempFolder folder("tw-codecvt");
    const std::string path = folder.File("stream_test.txt");
    for (const Case& c : cases) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << c.bytes;
        }
        std::wifstream in;
        // The locale is imbued before open so that the file buffer decodes with this facet from
        // the first byte. Binary mode keeps CR LF as bytes, so "a\r\nb" survives.
        in.imbue(MakeCharsetLocale(c.charset));
        in.open(path, std::ios::binary);
        ASSERT_TRUE(in.is_open());
        // The extra parentheses make this a variable built from two iterators rather than a
        // function declaration.
        std::wstring got((std::istreambuf_iterator<wchar_t>(in)), std::istreambuf_iterator<wchar_t>());
        EXPECT_EQ(got, c.text);
    }
}
} // namespace CodeCvtTestFile
