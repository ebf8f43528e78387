// Tokenizer of filter expressions, read from a wide input stream.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>

class ExprLexer
{
public:
    // Codes start at 128 so single-character operator tokens can use their own character code.
    enum Token
    {
        TokNone = 0,
        TokIdent = 128,
        TokInt = 129,
        TokReal = 130,
        TokString = 131,
        TokGE = 132,
        TokLE = 133,
        TokNE = 134,
        TokEQ = 135,
        TokOr = 136,
        TokAnd = 137,
        TokNot = 138,
        TokEnd = 139
    };

    ExprLexer();

    void SetInput(std::wistream* input);
    int NextToken();

    // Public state the parser reads after each NextToken: the token code, its UTF-8 text, and a
    // number's value.
    std::wistream* _input = nullptr;
    int _token = TokNone;
    std::string _text;  // UTF-8
    int64_t _intValue = 0;
    double _realValue = 0.0;
    std::map<std::string, int> _keywords;

private:
    bool Get(wchar_t& ch);
    void PutBack(wchar_t ch);
    void Append(wchar_t ch);
    void ReadNumber(wchar_t first);
};
