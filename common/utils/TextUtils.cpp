#include "common/utils/TextUtils.h"

#include <cstring>

namespace misc
{
namespace
{
constexpr wchar_t kReplacement = 0xFFFD;

inline bool IsCont(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

// Length of the valid sequence at p (1..4), or 0 when the lead byte at p does
// not start a complete well-formed sequence.
inline size_t DecodeOne(const unsigned char* p, const unsigned char* end, uint32_t& cp)
{
    const unsigned char b0 = p[0];
    const size_t avail = static_cast<size_t>(end - p);
    if (b0 < 0xC2)
        return 0; // continuation byte or overlong two-byte lead
    if (b0 < 0xE0) {
        if (avail < 2 || !IsCont(p[1]))
            return 0;
        cp = (uint32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
        return 2;
    }
    if (b0 < 0xF0) {
        if (avail < 3)
            return 0;
        const unsigned char b1 = p[1];
        // E0 needs A0..BF (no overlong), ED needs 80..9F (no surrogates)
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        if (b1 < lo || b1 > hi || !IsCont(p[2]))
            return 0;
        cp = (uint32_t(b0 & 0x0F) << 12) | (uint32_t(b1 & 0x3F) << 6) | (p[2] & 0x3F);
        return 3;
    }
    if (b0 < 0xF5) {
        if (avail < 4)
            return 0;
        const unsigned char b1 = p[1];
        // F0 needs 90..BF (no overlong), F4 needs 80..8F (max U+10FFFF)
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (b1 < lo || b1 > hi || !IsCont(p[2]) || !IsCont(p[3]))
            return 0;
        cp = (uint32_t(b0 & 0x07) << 18) | (uint32_t(b1 & 0x3F) << 12) |
             (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        return 4;
    }
    return 0;
}
} // namespace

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
        const size_t n = DecodeOne(p, end, cp);
        if (n == 0) {
            if (mode == InvalidUtf8::Replace)
                *dst++ = kReplacement;
            ++p; // only the bad byte goes
            continue;
        }
        *dst++ = static_cast<wchar_t>(cp);
        p += n;
    }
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

void AppendCodePointUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        return;
    }
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        cp = kReplacement;
    char buf[4];
    size_t n;
    if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(buf, n);
}

void AppendWideToUtf8(std::string& out, const wchar_t* data, size_t len)
{
    out.reserve(out.size() + len);
    for (size_t i = 0; i < len; ++i)
        AppendCodePointUtf8(out, static_cast<uint32_t>(data[i]));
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
