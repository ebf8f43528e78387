// Text helpers: ASCII classes and case, Base64 and hex codecs, the UTF-8
// codec used everywhere, UTF-8 counting and cutting, number formatting and
// version strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <locale>
#include <string>
#include <vector>

// Narrow text converted to wide text through the given facet in one call;
// malformed or cut input throws boost::system::system_error.
std::wstring ToWideString(const std::string& text, const std::codecvt<wchar_t, char, std::mbstate_t>& facet);
// Number of bytes that are not UTF-8 continuation bytes.
size_t CountUtf8Chars(const std::string& text);
// Cuts text to at most maxBytes on a character boundary (see the .cpp).
void CutUtf8AtBoundary(std::string& text, size_t maxBytes, bool cutAnyway);

namespace misc
{
// The process-wide UTF-8 facet (Boost's utf8_codecvt_facet) used by ToWideString callers.
const std::codecvt<wchar_t, char, std::mbstate_t>& Utf8Facet();

// ASCII-only character classes; any code outside 0..127 is false.
bool IsAlpha(int c);
bool IsAlnum(int c);
// A-Z <-> a-z; every other character is kept (whatever the C locale).
std::wstring ToLower(const std::wstring& s);
std::wstring ToUpper(const std::wstring& s);
std::string ToLower(std::string s);
std::string ToUpper(std::string s);
// The text without its leading and trailing blanks (space, \t, \n, \r, \v, \f).
std::wstring TrimBlanks(const std::wstring& s);
// Whether BlankControlCharacters keeps line feeds (texts of several lines).
enum class LineFeeds
{
    Blank,
    Keep
};
// The text with each C0 and C1 control character (tab, carriage return and
// ESC included) and DEL made a space, so that outside words can neither drive
// a terminal nor start a line of their own. Line feeds are blanked too unless
// kept.
std::wstring BlankControlCharacters(std::wstring s, LineFeeds lineFeeds = LineFeeds::Blank);

// Standard Base64 with "=" padding and no line breaks; empty for length <= 0.
std::string Base64Encode(const unsigned char* data, int length);
std::string Base64Decode(const std::string& text);
// 16 upper-case hex digits.
std::string Hexify(uint64_t value);
// len hex digits from pos; throws std::runtime_error on bad bounds or digits.
uint64_t Unhexify(const std::string& text, size_t pos, size_t len);

// 256-bit byte set: byte b is bit (b % 64) of word (b / 64).
struct CharSet
{
    uint64_t words[4] = {0, 0, 0, 0};
    bool Contains(unsigned char b) const { return (words[b >> 6] >> (b & 63)) & 1u; }
    void Add(unsigned char b) { words[b >> 6] |= uint64_t(1) << (b & 63); }
};
CharSet MakeCharSet(const std::string& bytes);

// Turns byte offsets of one UTF-8 text into character offsets; offsets may
// come in any order, growing offsets are served by one forward scan.
class Utf8CharCounter
{
public:
    explicit Utf8CharCounter(const std::string& text) : _text(&text) {}
    size_t CharsBefore(size_t byteOffset);

private:
    const std::string* _text;
    size_t _bytePos = 0;
    size_t _charCount = 0;
};

// Digit grouping with "," every three digits.
class Thousands_numpunct : public std::numpunct<char>
{
protected:
    char do_thousands_sep() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};
std::string FormatWithThousands(uint64_t value);

// Four numbers: major, minor, patch, build.
std::vector<int> ParseVersionString(const std::string& text);
bool IsVersionLess(const std::vector<int>& a, const std::vector<int>& b);
bool IsVersionStringLess(const std::string& a, const std::string& b);
// True when the program's own version is less than the given one.
bool IsNewerThanOwnVersion(const std::string& version);

// What the UTF-8 decoder does with a byte that does not start a valid sequence.
enum class InvalidUtf8
{
    Replace, // each bad byte becomes U+FFFD
    Drop     // each bad byte is dropped
};

// Decodes UTF-8; a bad byte is replaced or dropped one at a time, and decoding
// goes on with the very next byte.
std::wstring Utf8ToWide(const char* data, size_t len, InvalidUtf8 mode = InvalidUtf8::Replace);
std::wstring Utf8ToWide(const std::string& s, InvalidUtf8 mode = InvalidUtf8::Replace);
// Appends the decoded text to out.
void AppendUtf8ToWide(std::wstring& out, const char* data, size_t len,
                      InvalidUtf8 mode = InvalidUtf8::Replace);

// Encodes wide text as UTF-8; surrogates and values past U+10FFFF become U+FFFD.
std::string WideToUtf8(const wchar_t* data, size_t len);
std::string WideToUtf8(const std::wstring& s);
void AppendWideToUtf8(std::string& out, const wchar_t* data, size_t len);
// Appends one code point as UTF-8 (invalid ones as U+FFFD).
void AppendCodePointUtf8(std::string& out, uint32_t cp);
// Writes one code point as UTF-8 into out (room for 4 bytes), invalid ones as
// U+FFFD; returns the number of bytes written.
size_t EncodeCodePointUtf8(uint32_t cp, char* out);
// Decodes the sequence at p (p < end): its length (1..4) with its code point,
// or 0 when p does not start a complete well-formed sequence.
size_t DecodeUtf8Sequence(const char* p, const char* end, uint32_t& cp);
// The length of the longest well-formed UTF-8 beginning of the text: len
// when all of it is well-formed.
size_t ValidUtf8Prefix(const char* data, size_t len);
// Appends the text with each byte that does not begin a well-formed sequence
// replaced by U+FFFD, one byte at a time.
void AppendRepairedUtf8(std::string& out, const char* data, size_t len);
// Decodes the multi-byte sequence at p (p < end, *p >= 0x80): its length
// (2..4) with its code point, 0 when the lead byte does not start a
// well-formed sequence (no overlongs, surrogates or values past U+10FFFF), or
// -1 when the bytes up to end are a well-formed but cut prefix.
inline int DecodeUtf8Multi(const unsigned char* p, const unsigned char* end, uint32_t& cp)
{
    const auto isCont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    const unsigned char b0 = p[0];
    const std::ptrdiff_t avail = end - p;
    if (b0 < 0xC2)
        return 0;
    if (b0 < 0xE0) {
        if (avail < 2)
            return -1;
        if (!isCont(p[1]))
            return 0;
        cp = (uint32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (b0 < 0xF0) {
        // E0 needs A0..BF (no overlong), ED needs 80..9F (no surrogates)
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        if (avail >= 3) {
            if (p[1] < lo || p[1] > hi || !isCont(p[2]))
                return 0;
            cp = (uint32_t(b0 & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
            return 3;
        }
        return avail < 2 || (p[1] >= lo && p[1] <= hi) ? -1 : 0;
    }
    if (b0 < 0xF5) {
        // F0 needs 90..BF (no overlong), F4 needs 80..8F (max U+10FFFF)
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (avail >= 4) {
            if (p[1] < lo || p[1] > hi || !isCont(p[2]) || !isCont(p[3]))
                return 0;
            cp = (uint32_t(b0 & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) | (uint32_t(p[2] & 0x3F) << 6) |
                 (p[3] & 0x3F);
            return 4;
        }
        if (avail >= 2 && (p[1] < lo || p[1] > hi))
            return 0;
        return avail >= 3 && !isCont(p[2]) ? 0 : -1;
    }
    return 0;
}
} // namespace misc
