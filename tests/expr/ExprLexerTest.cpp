/*
 * Tests the tokenizer on its own. Lex feeds a wide string to an ExprLexer and writes each token's
 * code, followed by its integer value, its real value or its text, until the end token or an
 * exception. In the tables, names are 128, integers 129, reals 130 and strings 131; the
 * two-character comparisons and the lower-case keywords follow from 132, and single-character
 * operators use their own character code.
 */
#include "common/expr/ExprException.h"
#include "common/expr/ExprLexer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace ExprLexerTestFile
{

namespace
{
// Tokens as "code:text" (integers "129=value"), ending with an error text or "end".
std::string Lex(const std::wstring& text)
{
    std::wistringstream in(text);
    ExprLexer lexer;
    // The input must be set before the first NextToken call.
    lexer.SetInput(&in);
    std::string out;
    try {
        for (;;) {
            int t = lexer.NextToken();
            if (t == ExprLexer::TokEnd)
                return out + "end";
            out += std::to_string(t);
            if (t == ExprLexer::TokInt)
                out += "=" + std::to_string(lexer._intValue);
            else if (t == ExprLexer::TokReal)
                out += "=" + std::to_string(lexer._realValue);
            else
                out += ":" + lexer._text;
            out += " ";
        }
    } catch (const ExprException& e) {
        // Tokens read before the error are kept, so "1.2.3" shows the real 1.2 and then the error.
        return out + "!" + e.what();
    }
}
} // namespace

TEST(ExprLexer, TokenTable)
{
    struct Case
    {
        const wchar_t* input;
        const char* expected;
    };
    // Only lower-case keywords are recognised, and other spellings are names. Only a lower-case 0x
    // starts hex, and 0x alone is 0. There is no exponent syntax, so 1e5 is 1 followed by the name
    // e5. An unknown escape drops its backslash, so \q yields q. Integers stop at 2^63-1 =
    // 9223372036854775807.
    const Case cases[] = {
        {L"a>=b", "128:a 132:>= 128:b end"},
        {L"a> =b", "128:a 62:> != expected"},
        {L"x<", "128:x 60:< end"},
        {L"x <= y != z == w", "128:x 133:<= 128:y 134:!= 128:z 135:== 128:w end"},
        {L"!x", "!= character expected"},
        {L"!", "!= character expected"},
        {L"not x", "138:not 128:x end"},
        {L"a and b or c", "128:a 137:and 128:b 136:or 128:c end"},
        {L"Or AND Not", "128:Or 128:AND 128:Not end"},
        {L"& ( ) - ^ ~ |", "38:& 40:( 41:) 45:- 94:^ 126:~ 124:| end"},
        {L"_x1_y", "128:_x1_y end"},
        {L"0x", "129=0 end"},
        {L"0x1f 0xAB", "129=31 129=171 end"},
        {L"0x7FFFFFFFFFFFFFFF", "129=9223372036854775807 end"},
        {L"0x8000000000000000",
         "!integer constant is out of bounds, max allowed values is 9223372036854775807"},
        {L"9223372036854775807", "129=9223372036854775807 end"},
        {L"9223372036854775808",
         "!integer constant is out of bounds, max allowed values is 9223372036854775807"},
        {L"007", "129=7 end"},
        {L"1.", "130=1.000000 end"},
        {L"2.5", "130=2.500000 end"},
        {L".5", "!Invalid character"},
        {L"1.2.3", "130=1.200000 !Invalid character"},
        {L"12abc", "129=12 128:abc end"},
        {L"0X1F", "129=0 128:X1F end"},
        {L"1e5", "129=1 128:e5 end"},
        {L"\"a\\qb\"", "131:aqb end"},
        {L"\"a\\nb\\t\\r\\\"\\\\\"", "131:a\nb\t\r\"\\ end"},
        {L"\"multi\nline\"", "131:multi\nline end"},
        {L"\"abc", "!unterminated character string"},
        {L"\"abc\\", "!unterminated character string"},
        {L"a+b", "128:a !Invalid character"},
        {L"a*b", "128:a !Invalid character"},
        {L"'a'", "!Invalid character"},
        {L"a = b", "128:a != expected"},
        {L"", "end"},
        {L" \t\r\n ", "end"},
        {L"\"caf\u00e9\"", "131:caf\xc3\xa9 end"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Lex(c.input), c.expected) << "input: " << std::string(c.input, c.input + wcslen(c.input));
}

TEST(ExprLexer, HugeRealIsIllFormedButTinyRealIsNot)
{
    // A 401-digit integer part is beyond the double range and is refused. A fraction with 400
    // zeros underflows to 0 and is accepted.
    EXPECT_EQ(Lex(L"1" + std::wstring(400, L'0') + L".0"), "!Numeric constant is ill formed.");
    std::string tiny = Lex(L"0." + std::wstring(400, L'0') + L"1");
    EXPECT_EQ(tiny, "130=0.000000 end");
}
} // namespace ExprLexerTestFile
