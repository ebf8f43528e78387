// Text helpers: ASCII classes and case, Base64 and hex codecs, the UTF-8
// codec used everywhere, UTF-8 counting and cutting, number formatting and
// version strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace misc
{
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
} // namespace misc
