// Wildcard patterns matched against a whole text in time linear in the text
// (times the pattern's length), whatever the pattern: the text is run through
// the pattern's automaton one character at a time with the set of positions
// reached so far, so nothing backtracks.
#pragma once

#include <string>
#include <vector>

class GlobPattern
{
public:
    // "*" any run of characters, "?" any one character, all else literal.
    static GlobPattern Mask(const std::wstring& pattern);
    // "/**" nothing or a "/" and any run after it (any number of folder
    // levels), other "**" any run, "*" a run without "/", "?" any one
    // character, all else literal; scanned left to right. The first
    // `literal` characters are all literal.
    static GlobPattern Directory(const std::wstring& pattern, size_t literal = 0);
    // "*" a run without "/", "?" any one character, all else literal.
    static GlobPattern Path(const std::wstring& pattern);

    // True when the whole text matches.
    bool Matches(const std::wstring& text) const;
    // True when the whole text matches, or the text followed by `separator`
    // and some run of characters does.
    bool MatchesOrBelow(const std::wstring& text, wchar_t separator) const;

private:
    enum class Op : unsigned char
    {
        Literal,  // the character c
        One,      // any one character
        Run,      // any run, possibly empty
        RunNoSlash, // any run without "/", possibly empty
        SlashGate // skips itself and the Run after it, or takes a "/" into that Run
    };
    struct Step
    {
        Op op;
        wchar_t c;
    };

    // "*" the given run, "?" any one character, all else literal.
    static GlobPattern Simple(const std::wstring& pattern, Op star);

    void Add(Op op, wchar_t c = 0);
    // Adds the positions reachable without taking a character.
    void Close(std::vector<char>& states) const;
    // The positions reached after the whole text; false when none is.
    bool Run(const std::wstring& text, std::vector<char>& states) const;
    // Moves the positions over one character; false when none is left.
    bool Advance(wchar_t ch, std::vector<char>& states, std::vector<char>& next) const;

    std::vector<Step> _steps;
};
