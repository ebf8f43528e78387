/*
 * Turns a wide-character stream into tokens for the filter-expression parser, one per NextToken
 * call, leaving the token's UTF-8 text in _text and a number's value in _intValue or _realValue.
 * Single-character operators return their own character code; two-character operators, keywords,
 * identifiers, strings and numbers return Token codes above 127. Lookahead is one character, given
 * back with putback. Integer constants must fit the signed 64-bit range or ExprException is
 * thrown.
 */
#include "common/expr/ExprLexer.h"

#include "common/expr/ExprException.h"
#include "common/utils/TextUtils.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cwctype>
#include <limits>

namespace
{
const char* const kOutOfBounds =
    "integer constant is out of bounds, max allowed values is 9223372036854775807";

// ASCII only, so a non-ASCII letter is an invalid character.
bool IsAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// Accumulates one digit into a value that must stay within the signed 64-bit range.
void AddDigit(uint64_t& value, unsigned base, unsigned digit)
{
    const uint64_t max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (value > (max - digit) / base)
        throw ExprException(kOutOfBounds);
    value = value * base + digit;
}
} // namespace

// Lookup is case-sensitive, so "AND" is an identifier.
ExprLexer::ExprLexer()
{
    _keywords["and"] = TokAnd;
    _keywords["or"] = TokOr;
    _keywords["not"] = TokNot;
}

void ExprLexer::SetInput(std::wistream* input)
{
    _input = input;
    _token = TokNone;
}

// Unlike operator>> this does not skip whitespace; it returns false at end of input or on a stream
// error.
bool ExprLexer::Get(wchar_t& ch)
{
    if (!_input || !*_input)
        return false;
    std::wistream::int_type c = _input->get();
    if (c == std::wistream::traits_type::eof() || !*_input)
        return false;
    ch = std::wistream::traits_type::to_char_type(c);
    return true;
}

void ExprLexer::PutBack(wchar_t ch)
{
    _input->putback(ch);
}

// Characters that are no Unicode scalar value are dropped.
void ExprLexer::Append(wchar_t wc)
{
    uint32_t c = static_cast<uint32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return;
    misc::AppendCodePointUtf8(_text, c);
}

int ExprLexer::NextToken()
{
    _text.clear();
    wchar_t ch = 0;
    // Leading whitespace is skipped here; no input, or nothing left, yields TokEnd.
    if (!_input || !(*_input >> ch))
        return _token = TokEnd;

    wchar_t next = 0;
    switch (ch) {
    // A lone '!' or '=' is an error; only "!=" and "==" exist.
    case L'!':
        if (!Get(next) || next != L'=')
            throw ExprException("= character expected");
        _text = "!=";
        return _token = TokNE;
    case L'=':
        if (!Get(next) || next != L'=')
            throw ExprException("= expected");
        _text = "==";
        return _token = TokEQ;
    // '<' or '>' becomes TokLE or TokGE when '=' follows; otherwise the lookahead is given back
    // and the character's own code is returned.
    case L'<':
    case L'>':
        Append(ch);
        if (Get(next)) {
            if (next == L'=') {
                _text.push_back('=');
                return _token = (ch == L'<' ? TokLE : TokGE);
            }
            PutBack(next);
        }
        return _token = static_cast<int>(ch);
    case L'&':
    case L'(':
    case L')':
    case L'-':
    case L'^':
    case L'~':
    case L'|':
        Append(ch);
        return _token = static_cast<int>(ch);
    case L'"':
        for (;;) {
            if (!Get(next))
                throw ExprException("unterminated character string");
            if (next == L'"')
                break;
            if (next == L'\\') {
                if (!Get(next))
                    throw ExprException("unterminated character string");
                if (next == L'r')
                    next = L'\r';
                else if (next == L't')
                    next = L'\t';
                else if (next == L'n')
                    next = L'\n';
            }
            Append(next);
        }
        return _token = TokString;
    default:
        break;
    }

    if (IsAsciiLetter(ch) || ch == L'_') {
        Append(ch);
        while (Get(next)) {
            if (IsAsciiLetter(next) || IsDigit(next) || next == L'_') {
                Append(next);
            } else {
                PutBack(next);
                break;
            }
        }
        // Keywords are checked only after the whole word is read, so "order" is an identifier.
        auto kw = _keywords.find(_text);
        return _token = (kw != _keywords.end() ? kw->second : TokIdent);
    }
    if (IsDigit(ch)) {
        ReadNumber(ch);
        return _token;
    }
    throw ExprException("Invalid character");
}

void ExprLexer::ReadNumber(wchar_t first)
{
    Append(first);
    wchar_t next = 0;
    // Only lowercase "0x" starts hex; "0x" with no digits gives integer 0, and 0x8000000000000000
    // throws.
    if (first == L'0') {
        if (Get(next)) {
            if (next == L'x') {
                _text.push_back('x');
                uint64_t value = 0;
                while (Get(next)) {
                    int d = HexDigit(next);
                    if (d < 0) {
                        PutBack(next);
                        break;
                    }
                    Append(next);
                    AddDigit(value, 16, static_cast<unsigned>(d));
                }
                _intValue = static_cast<int64_t>(value);
                _token = TokInt;
                return;
            }
            PutBack(next);
        }
    }
    // A second dot ends the number, so "1.2.3" lexes 1.2 and the next call meets '.' as an invalid
    // character.
    bool seenDot = false;
    while (Get(next)) {
        if (IsDigit(next) || (next == L'.' && !seenDot)) {
            seenDot = seenDot || next == L'.';
            Append(next);
        } else {
            PutBack(next);
            break;
        }
    }
    if (seenDot) {
        double value = 0.0;
        auto res = std::from_chars(_text.data(), _text.data() + _text.size(), value);
        if (res.ec == std::errc::result_out_of_range) {
            // from_chars reports underflow too; only overflow is an error.
            errno = 0;
            double v = std::strtod(_text.c_str(), nullptr);
            if (std::isinf(v))
                throw ExprException("Numeric constant is ill formed.");
            value = v;
        } else if (res.ec != std::errc()) {
            throw ExprException("Numeric constant is ill formed.");
        }
        _realValue = value;
        _token = TokReal;
        return;
    }
    uint64_t value = 0;
    // A decimal without a dot is summed digit by digit, so "007" is 7 and 9223372036854775808
    // throws.
    for (char c : _text)
        AddDigit(value, 10, static_cast<unsigned>(c - '0'));
    _intValue = static_cast<int64_t>(value);
    _token = TokInt;
}
