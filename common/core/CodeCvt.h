// Code-conversion facets for log text: UTF-8 and UTF-16 (either byte order)
// to wide characters. Malformed input becomes a replacement character instead
// of stopping the stream; all per-stream progress lives in the caller's state.
#pragma once

#include <cstddef>
#include <cwchar>
#include <locale>
#include <string>

// UTF-8 <-> wide. Decoding follows the project's UTF-8 rules (misc::Utf8ToWide):
// every byte that does not start a well-formed sequence (stray continuation
// bytes, overlong forms, surrogates, values past U+10FFFF, cut sequences) gives
// one replacement character and decoding goes on with the very next byte. A
// well-formed prefix at the end of the input is left unconsumed (`partial`).
class CodeCvtUTF8 : public std::codecvt<wchar_t, char, std::mbstate_t>
{
public:
    explicit CodeCvtUTF8(bool replaceInvalid = true, wchar_t replacementChar = 0xFFFD, std::size_t refs = 0);
    ~CodeCvtUTF8() override;

protected:
    // Wide to UTF-8, one to six bytes a character; values past 0x7FFFFFFF are refused.
    result do_out(state_type& state, const wchar_t* from, const wchar_t* fromEnd, const wchar_t*& fromNext,
                  char* to, char* toEnd, char*& toNext) const override;
    result do_unshift(state_type& state, char* to, char* toEnd, char*& toNext) const override;
    result do_in(state_type& state, const char* from, const char* fromEnd, const char*& fromNext, wchar_t* to,
                 wchar_t* toEnd, wchar_t*& toNext) const override;
    int do_encoding() const noexcept override { return 0; }
    bool do_always_noconv() const noexcept override { return false; }
    // Bytes that do_in would consume for at most `max` characters.
    int do_length(state_type& state, const char* from, const char* end, std::size_t max) const override;
    int do_max_length() const noexcept override { return 6; }

    bool _replaceInvalid;
    wchar_t _replacementChar;
};

namespace twagent
{
// ConsumeHeader: a byte-order mark at the start is consumed and sets the order;
// LittleEndian: the order taken when there is none.
enum CodeCvtMode
{
    LittleEndian = 1,
    ConsumeHeader = 4
};

// UTF-16 <-> wide. The state keeps, in its first four bytes, the byte order
// (bits 0-1 of byte 0: 0 unknown, 1 little-, 2 big-endian), the number of
// input bytes kept from an earlier call (bits 2-3) and those bytes.
// A unit that is not part of a valid surrogate pair gives one replacement
// character; the unit after a lone high surrogate is decoded on its own.
template <typename Elem, unsigned long Maxcode, CodeCvtMode Mode>
class CodeCvtUTF16 : public std::codecvt<Elem, char, std::mbstate_t>
{
public:
    using Base = std::codecvt<Elem, char, std::mbstate_t>;
    using result = typename Base::result;
    using state_type = std::mbstate_t;

    explicit CodeCvtUTF16(bool replaceInvalid = true, Elem replacementChar = 0xFFFD, std::size_t refs = 0)
        : Base(refs), _replaceInvalid(replaceInvalid), _replacementChar(replacementChar)
    {
    }
    ~CodeCvtUTF16() override = default;

protected:
    result do_out(state_type& state, const Elem* from, const Elem* fromEnd, const Elem*& fromNext, char* to,
                  char* toEnd, char*& toNext) const override;
    result do_unshift(state_type& state, char* to, char* toEnd, char*& toNext) const override;
    result do_in(state_type& state, const char* from, const char* fromEnd, const char*& fromNext, Elem* to,
                 Elem* toEnd, Elem*& toNext) const override;
    int do_encoding() const noexcept override { return -1; }
    bool do_always_noconv() const noexcept override { return false; }
    int do_length(state_type& state, const char* from, const char* end, std::size_t max) const override;
    int do_max_length() const noexcept override { return 6; }

    // Decodes whole units (no kept bytes); `order` is the byte order in and out.
    result DecodeUnits(unsigned& order, const unsigned char* from, const unsigned char* fromEnd,
                       const unsigned char*& fromNext, Elem* to, Elem* toEnd, Elem*& toNext) const;

    bool _replaceInvalid;
    Elem _replacementChar;
};

using CodeCvtUTF16BE = CodeCvtUTF16<wchar_t, 0x10FFFF, CodeCvtMode(ConsumeHeader)>;
using CodeCvtUTF16LE = CodeCvtUTF16<wchar_t, 0x10FFFF, CodeCvtMode(ConsumeHeader | LittleEndian)>;

extern template class CodeCvtUTF16<wchar_t, 0x10FFFF, CodeCvtMode(ConsumeHeader)>;
extern template class CodeCvtUTF16<wchar_t, 0x10FFFF, CodeCvtMode(ConsumeHeader | LittleEndian)>;
} // namespace twagent

// How many input bytes of a character not yet complete the state holds, taken
// in by one of the facets above (the UTF-16 ones keep such bytes in the state;
// the UTF-8 one leaves them unconsumed: always 0).
size_t PartialInputBytes(const std::codecvt<wchar_t, char, std::mbstate_t>& facet, const std::mbstate_t& state);

// The state to go on with at a character boundary after `state`: what the
// facet settled (the UTF-16 byte order) stays, kept input bytes are dropped.
std::mbstate_t StateAtBoundary(const std::codecvt<wchar_t, char, std::mbstate_t>& facet, const std::mbstate_t& state);

// A copy of the global locale with the wide converter for the named character
// set: "UTF-16LE" and "UTF-16BE" (exact, case-sensitive) give the UTF-16
// facets, any other name the UTF-8 one. Invalid input decodes to U+FFFD.
std::locale MakeCharsetLocale(const std::wstring& charset);
