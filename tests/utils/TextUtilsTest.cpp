/*
 * Tests the text helpers from common/utils/TextUtils.h. These cover the UTF-8 and wide-string
 * codec on well-formed, malformed and out-of-range input, character classes and case mapping,
 * trimming and blanking of control characters, Base64 and hex conversion, conversion through a
 * UTF-8 facet, and cutting and counting UTF-8 characters. Byte sets, thousands grouping and
 * version strings are tested as well. Most tests are tables of cases run through shared checks,
 * with R standing for the U+FFFD replacement character that bad bytes decode to.
 */
#include "common/utils/TextUtils.h"

#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>
#include <string>

namespace TextUtilsTestFile
{

namespace
{
// Builds the string byte by byte from ints, so values above 0x7F and zero land exactly where
// listed.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

const wchar_t R = 0xFFFD;

TEST(Utf8Codec, DecodesWellFormedText)
{
    struct Case
    {
        std::string in;
        std::wstring out;
    };
    // Code points at the edges of the one-, two-, three- and four-byte ranges and on both sides of
    // the surrogate gap must round-trip, and ValidUtf8Prefix must cover all of them. The length-3
    // case keeps its embedded zero byte.
    const Case cases[] = {
        {"", L""},
        {"plain ascii text, longer than eight bytes", L"plain ascii text, longer than eight bytes"},
        {Bytes({0x61, 0xC3, 0xA9}), L"a\u00E9"},
        {Bytes({0xC2, 0x80}), std::wstring(1, 0x80)},
        {Bytes({0xDF, 0xBF}), std::wstring(1, 0x7FF)},
        {Bytes({0xE0, 0xA0, 0x80}), std::wstring(1, 0x800)},
        {Bytes({0xE4, 0xB8, 0xAD}), L"\u4E2D"},
        {Bytes({0xED, 0x9F, 0xBF}), std::wstring(1, 0xD7FF)},
        {Bytes({0xEE, 0x80, 0x80}), std::wstring(1, 0xE000)},
        {Bytes({0xEF, 0xBF, 0xBF}), std::wstring(1, 0xFFFF)},
        {Bytes({0xF0, 0x90, 0x80, 0x80}), std::wstring(1, 0x10000)},
        {Bytes({0xF0, 0x9F, 0x98, 0x80}), std::wstring(1, 0x1F600)},
        {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), std::wstring(1, 0x10FFFF)},
        {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(misc::Utf8ToWide(c.in), c.out) << "input size " << c.in.size();
        EXPECT_EQ(misc::Utf8ToWide(c.in, misc::InvalidUtf8::Drop), c.out);
        EXPECT_EQ(misc::WideToUtf8(c.out), c.in);
        EXPECT_EQ(misc::ValidUtf8Prefix(c.in.data(), c.in.size()), c.in.size());
    }
}

// Each bad byte is replaced (or dropped) on its own, and decoding resumes at
// the very next byte.
TEST(Utf8Codec, MalformedInputOneBadByteAtATime)
{
    struct Case
    {
        const char* what;
        std::string in;
        std::wstring replaced;
        std::wstring dropped;
    };
    // Overlong forms, surrogates and values past U+10FFFF give one replacement per byte rather
    // than one per sequence. In 'valid after invalid', the first C3 is cut short by another lead
    // byte, so only that byte is replaced and the following pair decodes. In 'bad second
    // continuation', the lead is replaced, 'A' is kept and the stray AD gets its own replacement.
    const Case cases[] = {
        {"bad lead byte then line feed", Bytes({0xC3, '\n', 'x'}), {R, L'\n', L'x'}, L"\nx"},
        {"lone continuation", Bytes({'a', 0x80, 'b'}), {L'a', R, L'b'}, L"ab"},
        {"two continuations", Bytes({0xBF, 0x80}), {R, R}, L""},
        {"overlong two-byte slash", Bytes({0xC0, 0xAF}), {R, R}, L""},
        {"overlong C1", Bytes({0xC1, 0xBF}), {R, R}, L""},
        {"overlong three-byte", Bytes({0xE0, 0x80, 0xAF}), {R, R, R}, L""},
        {"overlong four-byte", Bytes({0xF0, 0x80, 0x80, 0xAF}), {R, R, R, R}, L""},
        {"surrogate D800", Bytes({0xED, 0xA0, 0x80}), {R, R, R}, L""},
        {"surrogate DFFF", Bytes({0xED, 0xBF, 0xBF, 'z'}), {R, R, R, L'z'}, L"z"},
        {"above U+10FFFF", Bytes({0xF4, 0x90, 0x80, 0x80}), {R, R, R, R}, L""},
        {"F5 lead", Bytes({0xF5, 0x80, 0x80, 0x80}), {R, R, R, R}, L""},
        {"FF byte", Bytes({'a', 0xFF, 'b'}), {L'a', R, L'b'}, L"ab"},
        {"truncated at end (2 of 3)", Bytes({'a', 0xE4, 0xB8}), {L'a', R, R}, L"a"},
        {"truncated at end (3 of 4)", Bytes({0xF0, 0x9F, 0x98}), {R, R, R}, L""},
        {"truncated by ascii", Bytes({0xE4, 0xB8, 'A'}), {R, R, L'A'}, L"A"},
        {"bad second continuation", Bytes({0xE4, 0x41, 0xAD}), {R, L'A', R}, L"A"},
        {"valid after invalid", Bytes({0xC3, 0xC3, 0xA9}), {R, 0xE9}, {0xE9}},
        {"bad byte inside ascii run", Bytes({'a', 'b', 'c', 'd', 'e', 'f', 'g', 0x80, 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'}),
         {L'a', L'b', L'c', L'd', L'e', L'f', L'g', R, L'h', L'i', L'j', L'k', L'l', L'm', L'n', L'o'},
         L"abcdefghijklmno"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(misc::Utf8ToWide(c.in), c.replaced) << c.what;
        EXPECT_EQ(misc::Utf8ToWide(c.in.data(), c.in.size(), misc::InvalidUtf8::Drop), c.dropped) << c.what;
        // Repaired as UTF-8: the same replacements, the text before kept.
        std::string repaired = "x";
        misc::AppendRepairedUtf8(repaired, c.in.data(), c.in.size());
        EXPECT_EQ(repaired, "x" + misc::WideToUtf8(c.replaced)) << c.what;
        // Every case holds a bad byte, so the valid prefix must stop short of the full size.
        EXPECT_LT(misc::ValidUtf8Prefix(c.in.data(), c.in.size()), c.in.size()) << c.what;
    }
}

TEST(Utf8Codec, AppendKeepsExistingText)
{
    std::wstring out = L"x";
    // The append forms add to the end of the given string instead of replacing it.
    misc::AppendUtf8ToWide(out, "\xC3\xA9", 2);
    EXPECT_EQ(out, L"x\u00E9");
    std::string narrow = "y";
    misc::AppendWideToUtf8(narrow, L"\u00E9", 1);
    EXPECT_EQ(narrow, "y\xC3\xA9");
}

TEST(Utf8Codec, EncodesInvalidCodePointsAsReplacement)
{
    struct Case
    {
        std::wstring in;
        std::string out;
    };
    // Surrogates, values past U+10FFFF and a wchar_t of -1 all become the three-byte UTF-8 form of
    // U+FFFD. The literal is split before 'b' because \xBDb would otherwise be read as one longer
    // hex escape.
    const Case cases[] = {
        {std::wstring(1, 0xD800), "\xEF\xBF\xBD"},
        {std::wstring(1, 0xDFFF), "\xEF\xBF\xBD"},
        {std::wstring(1, 0x110000), "\xEF\xBF\xBD"},
        {std::wstring(1, static_cast<wchar_t>(-1)), "\xEF\xBF\xBD"},
        {std::wstring{L'a', static_cast<wchar_t>(0xD83D), L'b'}, "a\xEF\xBF\xBD" "b"},
        {L"\u00E9\u4E2D", "\xC3\xA9\xE4\xB8\xAD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(misc::WideToUtf8(c.in), c.out);
    // Long ASCII runs between other characters.
    std::wstring wide;
    std::string utf8;
    // Runs of 0, 1, 255, 256, 257 and 600 'a' characters are each followed by é and a lone
    // surrogate, so ASCII stretches of many lengths end next to encoded and replaced characters.
    for (size_t run : {0, 1, 255, 256, 257, 600}) {
        wide += std::wstring(run, L'a') + L"\u00E9" + static_cast<wchar_t>(0xD800);
        utf8 += std::string(run, 'a') + "\xC3\xA9\xEF\xBF\xBD";
    }
    EXPECT_EQ(misc::WideToUtf8(wide), utf8);
}

TEST(TextUtils, CharacterClassesAndCase)
{
    // Only ASCII letters and digits count, so 233 and 1000 fall outside.
    EXPECT_FALSE(misc::IsAlpha(233));
    EXPECT_FALSE(misc::IsAlpha(-1));
    EXPECT_FALSE(misc::IsAlpha(0x10041)); // high bits must not alias 'A'
    EXPECT_TRUE(misc::IsAlpha('z'));
    EXPECT_TRUE(misc::IsAlnum('7'));
    EXPECT_FALSE(misc::IsAlnum('_'));
    EXPECT_FALSE(misc::IsAlnum(1000));
    // Case mapping affects only ASCII: Ä and é stay as they are, 0x10041 is not lowered, and the
    // UTF-8 bytes of é pass through ToUpper unchanged.
    EXPECT_EQ(misc::ToLower(L"\u00C4BC"), L"\u00C4bc");
    EXPECT_EQ(misc::ToUpper(L"a\u00E9z"), L"A\u00E9Z");
    EXPECT_EQ(misc::ToLower(std::wstring(1, 0x10041)), std::wstring(1, 0x10041));
    EXPECT_EQ(misc::ToUpper(std::string("ab_\xC3\xA9z")), "AB_\xC3\xA9Z");
}

TEST(TextUtils, TrimBlanks)
{
    struct Case
    {
        std::wstring in;
        std::wstring out;
    };
    // Trimming happens only at the ends and removes only the six ASCII blanks shown in the second
    // case.
    const Case cases[] = {
        {L"", L""},
        {L" \t\n\r\v\f", L""},
        {L" \tkey = value \r\n", L"key = value"},
        {L"inner  blanks", L"inner  blanks"},
        // Only ASCII blanks: a no-break space and an ideographic space stay.
        {L"\u00A0x\u3000", L"\u00A0x\u3000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(misc::TrimBlanks(c.in), c.out) << misc::WideToUtf8(c.in);
}

TEST(TextUtils, BlankControlCharacters)
{
    using misc::LineFeeds;
    struct Case
    {
        std::wstring in;
        LineFeeds lineFeeds;
        std::wstring out;
    };
    // Each control character becomes one space, so positions do not shift. With Keep only '\n'
    // survives, while '\r', vertical tab, form feed and the rest are still blanked.
    const Case cases[] = {
        {L"", LineFeeds::Blank, L""},
        {L"plain name.log", LineFeeds::Blank, L"plain name.log"},
        // A screen-clearing escape sequence and a forged line.
        {L"a\x1B[2Jb.log", LineFeeds::Blank, L"a [2Jb.log"},
        {L"a\rConnection successfully established.", LineFeeds::Blank, L"a Connection successfully established."},
        {L"a\nb\r\n", LineFeeds::Blank, L"a b  "},
        {L"a\nb\r\n", LineFeeds::Keep, L"a\nb \n"},
        // Every C0 character, DEL and every C1 character, at both ends of each range.
        {std::wstring(L"\x00\x01\t\x1F\x7F\x80\x85\x9B\x9F", 9), LineFeeds::Blank, std::wstring(9, L' ')},
        {std::wstring(L"\x00\t\x0B\x0C\x1B\x7F\x9B", 7), LineFeeds::Keep, std::wstring(7, L' ')},
        // The first characters past each range are text.
        {L" ~\u00A0\u00E9\u4E2D", LineFeeds::Blank, L" ~\u00A0\u00E9\u4E2D"},
        {std::wstring(1, static_cast<wchar_t>(0x1F600)), LineFeeds::Blank,
         std::wstring(1, static_cast<wchar_t>(0x1F600))},
    };
    for (const Case& c : cases)
        EXPECT_EQ(misc::BlankControlCharacters(c.in, c.lineFeeds), c.out) << misc::WideToUtf8(c.in);
}

TEST(TextUtils, Base64)
{
    struct Case
    {
        std::string in;
        std::string out;
    };
    // 20 zero bytes are six full 3-byte groups (24 characters) plus 2 leftover bytes, which take 4
    // more characters with one '=' pad, for 28 in all.
    const Case cases[] = {
        {"", ""},
        {"M", "TQ=="},
        {"Ma", "TWE="},
        {"Man", "TWFu"},
        {std::string(20, '\0'), "AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
        {"\xFF\xFE\xFD", "//79"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(misc::Base64Encode(reinterpret_cast<const unsigned char*>(c.in.data()), static_cast<int>(c.in.size())),
                  c.out);
        EXPECT_EQ(misc::Base64Decode(c.out), c.in);
    }
    const unsigned char data[] = {1, 2, 3};
    // A negative length or a null pointer encodes to nothing. A single character carries only 6
    // bits, less than one byte, so it decodes to nothing.
    EXPECT_EQ(misc::Base64Encode(data, -5), "");
    EXPECT_EQ(misc::Base64Encode(nullptr, 3), "");
    EXPECT_EQ(misc::Base64Decode("T"), "");
}

TEST(TextUtils, HexifyAndUnhexify)
{
    // The cases show sixteen uppercase digits, zero-padded.
    EXPECT_EQ(misc::Hexify(0), "0000000000000000");
    EXPECT_EQ(misc::Hexify(255), "00000000000000FF");
    EXPECT_EQ(misc::Hexify(0xFEDCBA9876543210ULL), "FEDCBA9876543210");
    // Reads len digits starting at pos in either letter case; a zero length gives 0.
    EXPECT_EQ(misc::Unhexify("xx1Fzz", 2, 2), 31u);
    EXPECT_EQ(misc::Unhexify("xx1fzz", 2, 2), 31u);
    EXPECT_EQ(misc::Unhexify("abc", 1, 0), 0u);
    // 17 digits make 68 bits, so the leading 1 falls off the top of the 64-bit result.
    EXPECT_EQ(misc::Unhexify("11223344556677889", 0, 17), 0x1223344556677889ULL);

    struct Bad
    {
        std::string text;
        size_t pos;
        size_t len;
        const char* message;
    };
    // These cases cover a range past the end, a non-hex digit and a start beyond the text, each of
    // which must throw. They also cover lengths or starts near SIZE_MAX: 1 + SIZE_MAX wraps to 0
    // and must still be rejected.
    const Bad bad[] = {
        {"xx1Fzz", 2, 5, "Unhexify: invalid arguments."},
        {"1G", 0, 2, "Cannot unhexify 1G string."},
        {"ab", 3, 0, "Unhexify: invalid arguments."},
        {"ab", 1, static_cast<size_t>(-1), "Unhexify: invalid arguments."},
        {"ab", static_cast<size_t>(-1), 2, "Unhexify: invalid arguments."},
    };
    for (const Bad& b : bad) {
        try {
            misc::Unhexify(b.text, b.pos, b.len);
            ADD_FAILURE() << "no exception for " << b.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
}

TEST(TextUtils, ToWideStringThroughFacet)
{
    // A truncated sequence and an invalid byte raise boost::system::system_error with different
    // messages, which are matched exactly.
    EXPECT_EQ(ToWideString("", misc::Utf8Facet()), L"");
    EXPECT_EQ(ToWideString("ok\xC3\xA9", misc::Utf8Facet()), L"ok\u00E9");
    struct Bad
    {
        std::string in;
        const char* message;
    };
    const Bad bad[] = {
        {"a\xC3", "boost::filesystem::path codecvt to wstring: partial"},
        {"a\xFF" "b", "boost::filesystem::path codecvt to wstring: error"},
    };
    for (const Bad& b : bad) {
        try {
            ToWideString(b.in, misc::Utf8Facet());
            ADD_FAILURE() << "no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
}

TEST(TextUtils, CountingAndCutting)
{
    // é counts as one character although it takes two bytes.
    EXPECT_EQ(CountUtf8Chars("a\xC3\xA9"), 2u);
    EXPECT_EQ(CountUtf8Chars(""), 0u);

    struct Case
    {
        std::string in;
        size_t max;
        bool anyway;
        std::string out;
    };
    // max is a byte limit, and a cut that would split a character backs up to the previous
    // boundary. With anyway false, text made only of continuation bytes has no boundary and stays
    // whole; with anyway true it is cut at max bytes. The four-byte character cannot fit in 3
    // bytes, so only 'a' is left.
    const Case cases[] = {
        {"a\xC3\xA9", 2, false, "a"},
        {"a\xC3\xA9", 3, false, "a\xC3\xA9"},
        {"a\xC3\xA9", 10, false, "a\xC3\xA9"},
        {"abc", 1, false, "a"},
        {"abc", 0, false, ""},
        {"\x80\x80\x80\x80\x80\x80\x80\x80", 7, false, "\x80\x80\x80\x80\x80\x80\x80\x80"},
        {"\x80\x80\x80\x80\x80\x80\x80\x80", 7, true, "\x80\x80\x80\x80\x80\x80\x80"},
        {"\x80\x80\x80", 1, true, "\x80"},
        {"a\xF0\x9F\x98\x80", 3, false, "a"},
    };
    for (const Case& c : cases) {
        std::string s = c.in;
        CutUtf8AtBoundary(s, c.max, c.anyway);
        EXPECT_EQ(s, c.out) << c.max;
    }
}

TEST(TextUtils, Utf8CharCounter)
{
    const std::string text = "a\xC3\xA9";
    misc::Utf8CharCounter counter(text);
    EXPECT_EQ(counter.CharsBefore(2), 2u); // the cut character counts
    EXPECT_EQ(counter.CharsBefore(1), 1u); // restart
    EXPECT_EQ(counter.CharsBefore(3), 2u);
    // Offsets past the end count the whole text.
    EXPECT_EQ(counter.CharsBefore(100), 2u);

    const std::string ascii = "abcdef";
    misc::Utf8CharCounter a(ascii);
    // Asking for a smaller offset after a larger one also works on ASCII text.
    EXPECT_EQ(a.CharsBefore(5), 5u);
    EXPECT_EQ(a.CharsBefore(2), 2u);
    EXPECT_EQ(a.CharsBefore(6), 6u);
}

TEST(TextUtils, MakeCharSet)
{
    // The explicit length 4 keeps the embedded zero byte, where a plain C string would end.
    const misc::CharSet set = misc::MakeCharSet(std::string("a\x00\xFF?", 4));
    for (int b = 0; b < 256; ++b) {
        const bool expected = b == 'a' || b == 0 || b == 0xFF || b == '?';
        EXPECT_EQ(set.Contains(static_cast<unsigned char>(b)), expected) << b;
    }
    // Byte b is bit b % 64 of word b / 64, so 0 is bit 0 of word 0.
    EXPECT_EQ(set.words[3] >> 63, 1u); // 0xFF is bit 63 of word 3
    EXPECT_EQ(set.words[0] & 1u, 1u);
}

TEST(TextUtils, FormatWithThousands)
{
    EXPECT_EQ(misc::FormatWithThousands(1234567), "1,234,567");
    EXPECT_EQ(misc::FormatWithThousands(999), "999");
    EXPECT_EQ(misc::FormatWithThousands(1000), "1,000");
    EXPECT_EQ(misc::FormatWithThousands(0), "0");
    // The largest 64-bit unsigned value still gets all its groups.
    EXPECT_EQ(misc::FormatWithThousands(18446744073709551615ULL), "18,446,744,073,709,551,615");
}

TEST(TextUtils, Versions)
{
    const std::vector<int> v1234 = {1, 2, 3, 4};
    // Spaces, dashes, underscores, slashes, and repeated or surrounding separators all split
    // components the same way.
    for (const char* text : {"1.2.3.4", "1 2 3 4", "1-2_3/4", " 1..2.3.4 "})
        EXPECT_EQ(misc::ParseVersionString(text), v1234) << text;

    struct Bad
    {
        const char* text;
        const char* message;
    };
    // Fewer than four components, more than four, or text after the fourth throw runtime_error,
    // and the messages are matched exactly.
    const Bad bad[] = {
        {"1.2.3", "Not enough components in the version string: 1.2.3"},
        {"", "Not enough components in the version string: "},
        {"1.2.3.4.5", "The provided version string has more than4components: 1.2.3.4.5"},
        {"1.2.3.4.x", "The provided version string has more than4components: 1.2.3.4.x"},
    };
    for (const Bad& b : bad) {
        try {
            misc::ParseVersionString(b.text);
            ADD_FAILURE() << b.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
    // A non-numeric component among the four, or one too large for int, raises
    // boost::bad_lexical_cast instead.
    EXPECT_THROW(misc::ParseVersionString("1.2.x.4"), boost::bad_lexical_cast);
    EXPECT_THROW(misc::ParseVersionString("1.2.99999999999.4"), boost::bad_lexical_cast);

    // Components compare as numbers, so 3 is below 10. Equal versions are not less, and a version
    // without four parts throws.
    EXPECT_TRUE(misc::IsVersionLess({1, 2, 3, 4}, {1, 2, 10, 0}));
    EXPECT_FALSE(misc::IsVersionLess({1, 2, 10, 0}, {1, 2, 3, 4}));
    EXPECT_FALSE(misc::IsVersionLess(v1234, v1234));
    try {
        misc::IsVersionLess({1, 2, 3}, v1234);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid format for the first or the second version.");
    }
    EXPECT_TRUE(misc::IsVersionStringLess("1.2.3.4", "1.2.3.5"));
    EXPECT_FALSE(misc::IsVersionStringLess("1.2.3.5", "1.2.3.4"));
    EXPECT_TRUE(misc::IsNewerThanOwnVersion("999999.0.0.0"));
    EXPECT_FALSE(misc::IsNewerThanOwnVersion("0.0.0.0"));
}
} // namespace
} // namespace TextUtilsTestFile
