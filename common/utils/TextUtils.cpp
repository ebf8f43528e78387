/*
 * Implements text helpers: ASCII classes and case, Base64 and hex codecs, version comparison, and
 * a UTF-8 codec built around DecodeUtf8Multi from the header. AppendUtf8ToWide and ValidUtf8Prefix
 * walk text with an eight-byte ASCII fast path around that decoder, while EncodeCodePointUtf8
 * serves AppendCodePointUtf8 and AppendWideToUtf8 in the other direction. Utf8CharCounter keeps
 * its scan position between calls, so rising offsets cost one pass in total.
 */
#include "common/utils/TextUtils.h"

#include "common/utils/HostInfo.h"

#include <cctype>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/path_traits.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/tokenizer.hpp>

namespace
{
// A byte of the form 10xxxxxx never starts a character; the counting and cutting code below relies
// on this test.
inline bool IsUtf8Continuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}
} // namespace

// Empty text returns at once; otherwise the whole range goes through Boost's path conversion with
// the caller's facet.
std::wstring ToWideString(const std::string& text, const std::codecvt<wchar_t, char, std::mbstate_t>& facet)
{
    std::wstring result;
    if (text.empty())
        return result;
    boost::filesystem::path_traits::convert(text.data(), text.data() + text.size(), result, facet);
    return result;
}

// Each byte that is not a continuation counts once, so a stray invalid byte also counts as a
// character; "é" (C3 A9) gives 1.
size_t CountUtf8Chars(const std::string& text)
{
    size_t n = 0;
    for (unsigned char b : text)
        n += !IsUtf8Continuation(b);
    return n;
}

// Walks back from maxBytes to the nearest byte that starts a character and cuts before it, so a
// character straddling the limit is dropped whole. Example: "aé" is 61 C3 A9; with maxBytes 2,
// text[2] is a continuation and text[1] is not, so the result is "a". text[maxBytes] exists
// because the text is longer than maxBytes. If no start byte is found, the text is cut at maxBytes
// only with cutAnyway and otherwise stays longer.
void CutUtf8AtBoundary(std::string& text, size_t maxBytes, bool cutAnyway)
{
    if (text.size() <= maxBytes)
        return;
    // Look at positions maxBytes, maxBytes-1, ... (six at most).
    for (size_t i = 0; i < 6 && i <= maxBytes; ++i) {
        const size_t pos = maxBytes - i;
        if (!IsUtf8Continuation(static_cast<unsigned char>(text[pos]))) {
            text.resize(pos);
            return;
        }
    }
    if (cutAnyway)
        text.resize(maxBytes);
}

namespace misc
{
const std::codecvt<wchar_t, char, std::mbstate_t>& Utf8Facet()
{
    // Never destroyed: callers may convert during static destruction.
    static const auto* facet = new boost::filesystem::detail::utf8_codecvt_facet(1);
    return *facet;
}

bool IsAlpha(int c)
{
    // The range check keeps codes past 127 false under any locale and keeps negative values away
    // from std::isalpha.
    return c >= 0 && c <= 127 && std::isalpha(c);
}

bool IsAlnum(int c)
{
    return c >= 0 && c <= 127 && std::isalnum(c);
}

std::wstring ToLower(const std::wstring& s)
{
    std::wstring r(s);
    for (wchar_t& c : r)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return r;
}

std::wstring ToUpper(const std::wstring& s)
{
    std::wstring r(s);
    for (wchar_t& c : r)
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
    return r;
}

std::string ToLower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string ToUpper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::wstring TrimBlanks(const std::wstring& s)
{
    auto blank = [](wchar_t c) {
        return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\v' || c == L'\f';
    };
    // All-blank text gives an empty string, because b meets e.
    size_t b = 0, e = s.size();
    while (b < e && blank(s[b]))
        ++b;
    while (e > b && blank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::wstring BlankControlCharacters(std::wstring s, LineFeeds lineFeeds)
{
    // Negative values, possible where wchar_t is signed, are left unchanged.
    for (wchar_t& c : s)
        if (((c >= 0 && c < 0x20) || (c >= 0x7F && c < 0xA0)) && !(c == L'\n' && lineFeeds == LineFeeds::Keep))
            c = L' ';
    return s;
}

namespace
{
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return 0; // outside the alphabet: taken as zero bits
}

// -1 marks a non-hex character, which Unhexify turns into an exception.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}
} // namespace

// Each full group of three bytes becomes four characters; a tail of one or two bytes is
// zero-padded and marked with "==" or "=". Example: "Ma" (4D 61) is the tail 0x4D6100, whose 6-bit
// indices 19, 22 and 4 give "TWE" plus "=".
std::string Base64Encode(const unsigned char* data, int length)
{
    std::string out;
    if (data == nullptr || length <= 0)
        return out;
    const size_t len = static_cast<size_t>(length);
    out.reserve(4 * len / 3 + 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back(kBase64Alphabet[v & 63]);
    }
    const size_t rest = len - i;
    if (rest == 1) {
        const uint32_t v = uint32_t(data[i]) << 16;
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        out.push_back(kBase64Alphabet[(v >> 18) & 63]);
        out.push_back(kBase64Alphabet[(v >> 12) & 63]);
        out.push_back(kBase64Alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

// Trailing '=' are dropped, then every character is decoded unchecked. Groups of four give three
// bytes, a tail of three gives two, a tail of two gives one, and a lone tail character gives
// nothing. Example: "TWE=" leaves "TWE", v = 19<<18 | 22<<12 | 4<<6, giving 'M' and 'a'.
std::string Base64Decode(const std::string& text)
{
    size_t len = text.size();
    while (len > 0 && text[len - 1] == '=')
        --len;
    std::string out;
    out.reserve(len * 3 / 4 + 3);
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        const uint32_t v = (uint32_t(Base64Value(text[i])) << 18) | (uint32_t(Base64Value(text[i + 1])) << 12) |
                           (uint32_t(Base64Value(text[i + 2])) << 6) | uint32_t(Base64Value(text[i + 3]));
        out.push_back(static_cast<char>((v >> 16) & 0xFF));
        out.push_back(static_cast<char>((v >> 8) & 0xFF));
        out.push_back(static_cast<char>(v & 0xFF));
    }
    const size_t rest = len - i;
    if (rest >= 2) {
        uint32_t v = (uint32_t(Base64Value(text[i])) << 18) | (uint32_t(Base64Value(text[i + 1])) << 12);
        if (rest == 3)
            v |= uint32_t(Base64Value(text[i + 2])) << 6;
        out.push_back(static_cast<char>((v >> 16) & 0xFF));
        if (rest == 3)
            out.push_back(static_cast<char>((v >> 8) & 0xFF));
    }
    return out;
}

// Fills the 16 digits from the right, one nibble each, so leading zeros stay: 255 gives
// "00000000000000FF".
std::string Hexify(uint64_t value)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out(16, '0');
    for (int i = 15; i >= 0; --i) {
        out[static_cast<size_t>(i)] = digits[value & 0xF];
        value >>= 4;
    }
    return out;
}

uint64_t Unhexify(const std::string& text, size_t pos, size_t len)
{
    // Written as len > size - pos so pos + len cannot wrap; pos equal to the size with len 0 is
    // allowed and gives 0.
    if (pos > text.size() || len > text.size() - pos)
        throw std::runtime_error("Unhexify: invalid arguments.");
    uint64_t value = 0;
    for (size_t i = pos; i < pos + len; ++i) {
        const int d = HexValue(text[i]);
        if (d < 0)
            throw std::runtime_error("Cannot unhexify " + text.substr(pos, len) + " string.");
        // Each digit shifts in four bits: "1F" gives 1, then 0x10 | 15 = 31.
        value = (value << 4) | static_cast<uint64_t>(d);
    }
    return value;
}

CharSet MakeCharSet(const std::string& bytes)
{
    CharSet set;
    for (unsigned char b : bytes)
        set.Add(b);
    return set;
}

// The counter holds only a pointer and caches its position and count, so the text must outlive it
// and stay unchanged between calls. An earlier offset restarts the scan unless no continuation
// byte has been passed, when byte and character offsets coincide. For "é" (C3 A9) and offset 1,
// the scan counts C3, steps over A9 to position 2 and returns 1.
size_t Utf8CharCounter::CharsBefore(size_t byteOffset)
{
    if (byteOffset < _bytePos) {
        if (_bytePos == _charCount)
            return byteOffset; // everything scanned so far is ASCII
        _bytePos = 0;
        _charCount = 0;
    }
    const std::string& text = *_text;
    const size_t stop = byteOffset < text.size() ? byteOffset : text.size();
    for (; _bytePos < stop; ++_bytePos)
        _charCount += !IsUtf8Continuation(static_cast<unsigned char>(text[_bytePos]));
    // An offset inside a character: step over the rest of it.
    while (_bytePos < text.size() && IsUtf8Continuation(static_cast<unsigned char>(text[_bytePos])))
        ++_bytePos;
    return _charCount;
}

// The locale is built once and owns the numpunct object; 1234567 gives "1,234,567".
std::string FormatWithThousands(uint64_t value)
{
    static const std::locale loc(std::locale(), new Thousands_numpunct);
    std::ostringstream os;
    os.imbue(loc);
    os << value;
    return os.str();
}

std::vector<int> ParseVersionString(const std::string& text)
{
    std::vector<int> version;
    boost::tokenizer<> tokens(text);
    for (const std::string& token : tokens) {
        if (version.size() == 4)
            throw std::runtime_error("The provided version string has more than" + std::to_string(4) +
                                     "components: " + text);
        version.push_back(boost::lexical_cast<int>(token));
    }
    if (version.size() < 4)
        throw std::runtime_error("Not enough components in the version string: " + text);
    return version;
}

// Compares the four fields left to right and stops at the first difference: {1,2,10,0} against
// {1,3,0,0} is less at the second field. Equal versions are not less.
bool IsVersionLess(const std::vector<int>& a, const std::vector<int>& b)
{
    if (a.size() != 4 || b.size() != 4)
        throw std::runtime_error("Invalid format for the first or the second version.");
    for (size_t i = 0; i < 4; ++i) {
        if (a[i] < b[i])
            return true;
        if (a[i] > b[i])
            return false;
    }
    return false;
}

bool IsVersionStringLess(const std::string& a, const std::string& b)
{
    // b is parsed before a, so when both are bad the exception names b.
    const std::vector<int> vb = ParseVersionString(b);
    const std::vector<int> va = ParseVersionString(a);
    return IsVersionLess(va, vb);
}

bool IsNewerThanOwnVersion(const std::string& version)
{
    // The own version is the left operand, so the result is true only when the given version is
    // strictly greater.
    return IsVersionLess(ParseVersionString(GetVersionString()), ParseVersionString(version));
}

namespace
{
constexpr wchar_t kReplacement = 0xFFFD;
} // namespace

// Writes into out in place: eight-byte ASCII runs are copied while no high bit is set, and other
// non-ASCII bytes go through DecodeUtf8Multi. A sequence cut at the end (-1) is handled like a bad
// byte, one byte at a time. Example: "a" E2 82 gives 'a', then U+FFFD for E2 (cut) and U+FFFD for
// 82 (lone continuation).
void AppendUtf8ToWide(std::wstring& out, const char* data, size_t len, InvalidUtf8 mode)
{
    if (len == 0)
        return;
    const size_t base = out.size();
    // Never more characters than bytes.
    out.resize(base + len);
    wchar_t* dst = &out[base];
    wchar_t* const dstStart = dst;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* const end = p + len;
    while (p < end) {
        // ASCII run, eight bytes at a time.
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ULL)
                break;
            for (int i = 0; i < 8; ++i)
                dst[i] = static_cast<wchar_t>(p[i]);
            dst += 8;
            p += 8;
        }
        if (p >= end)
            break;
        if (*p < 0x80) {
            *dst++ = static_cast<wchar_t>(*p++);
            continue;
        }
        uint32_t cp = 0;
        const int n = DecodeUtf8Multi(p, end, cp);
        if (n <= 0) {
            if (mode == InvalidUtf8::Replace)
                *dst++ = kReplacement;
            ++p; // only the bad byte goes
            continue;
        }
        *dst++ = static_cast<wchar_t>(cp);
        p += n;
    }
    // Shrinks the oversized buffer to the characters actually written.
    out.resize(base + static_cast<size_t>(dst - dstStart));
}

std::wstring Utf8ToWide(const char* data, size_t len, InvalidUtf8 mode)
{
    std::wstring out;
    AppendUtf8ToWide(out, data, len, mode);
    return out;
}

std::wstring Utf8ToWide(const std::string& s, InvalidUtf8 mode)
{
    return Utf8ToWide(s.data(), s.size(), mode);
}

// Code points below 0x80, 0x800 and 0x10000 take one, two and three bytes, the rest four. Example:
// U+20AC gives E2 82 AC.
size_t EncodeCodePointUtf8(uint32_t cp, char* out)
{
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = kReplacement;
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

void AppendCodePointUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        return;
    }
    char buf[4];
    out.append(buf, EncodeCodePointUtf8(cp, buf));
}

// Cut and ill-formed sequences both give 0, so callers cannot tell them apart.
size_t DecodeUtf8Sequence(const char* p, const char* end, uint32_t& cp)
{
    const unsigned char b0 = static_cast<unsigned char>(*p);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    const int n = DecodeUtf8Multi(reinterpret_cast<const unsigned char*>(p),
                                  reinterpret_cast<const unsigned char*>(end), cp);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// Stops at the first byte that starts no complete well-formed sequence; a sequence cut by len
// counts as bad, so "ab" C3 gives 2.
size_t ValidUtf8Prefix(const char* data, size_t len)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* const end = p + len;
    while (p < end) {
        // ASCII eight bytes at a time.
        if (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, sizeof(word));
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                continue;
            }
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        uint32_t cp = 0;
        const int n = DecodeUtf8Multi(p, end, cp);
        if (n <= 0)
            break;
        p += n;
    }
    return static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(data));
}

// Alternates between copying the longest valid run and replacing the single byte that stopped it;
// "a" FF "b" becomes "a" EF BF BD "b".
void AppendRepairedUtf8(std::string& out, const char* data, size_t len)
{
    const char* p = data;
    const char* const end = data + len;
    while (p < end) {
        const size_t valid = ValidUtf8Prefix(p, static_cast<size_t>(end - p));
        out.append(p, valid);
        p += valid;
        if (p < end) {
            AppendCodePointUtf8(out, 0xFFFD);
            ++p;
        }
    }
}

void AppendWideToUtf8(std::string& out, const wchar_t* data, size_t len)
{
    out.reserve(out.size() + len);
    size_t i = 0;
    while (i < len) {
        // ASCII runs go through a small buffer, a whole run per append.
        char ascii[256];
        size_t n = 0;
        while (i < len && n < sizeof(ascii) && static_cast<uint32_t>(data[i]) < 0x80)
            ascii[n++] = static_cast<char>(data[i++]);
        // An empty run means the current character is not ASCII, so it alone is encoded; a
        // negative wchar_t converts to a value past U+10FFFF and becomes U+FFFD.
        if (n > 0)
            out.append(ascii, n);
        else
            AppendCodePointUtf8(out, static_cast<uint32_t>(data[i++]));
    }
}

std::string WideToUtf8(const wchar_t* data, size_t len)
{
    std::string out;
    AppendWideToUtf8(out, data, len);
    return out;
}

std::string WideToUtf8(const std::wstring& s)
{
    return WideToUtf8(s.data(), s.size());
}
} // namespace misc
