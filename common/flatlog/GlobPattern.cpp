/*
 * Compiles wildcard patterns into a list of steps and matches text by tracking every reachable
 * step position at once. Each factory feeds Add, which collapses repeated runs. Run sets position
 * 0, applies Close for moves that take no character, and calls Advance once per character over a
 * flag vector with one entry per step plus one for the end. Matches checks the end flag;
 * MatchesOrBelow also tries one separator.
 */
#include "common/flatlog/GlobPattern.h"

#include <algorithm>

GlobPattern GlobPattern::Mask(const std::wstring& pattern)
{
    return Simple(pattern, Op::Run);
}

GlobPattern GlobPattern::Directory(const std::wstring& pattern, size_t literal)
{
    GlobPattern glob;
    const size_t n = pattern.size();
    size_t i = 0;
    // The protected prefix is added as literals even when it holds "*" or "?".
    for (; i < n && i < literal; ++i)
        glob.Add(Op::Literal, pattern[i]);
    while (i < n) {
        const wchar_t c = pattern[i];
        if (c == L'/' && i + 2 < n && pattern[i + 1] == L'*' && pattern[i + 2] == L'*') {
            glob.Add(Op::SlashGate);
            glob.Add(Op::Run);
            i += 3;
        } else if (c == L'*' && i + 1 < n && pattern[i + 1] == L'*') {
            glob.Add(Op::Run);
            i += 2;
        } else {
            if (c == L'*')
                glob.Add(Op::RunNoSlash);
            else if (c == L'?')
                glob.Add(Op::One);
            else
                glob.Add(Op::Literal, c);
            ++i;
        }
    }
    return glob;
}

GlobPattern GlobPattern::Path(const std::wstring& pattern)
{
    return Simple(pattern, Op::RunNoSlash);
}

GlobPattern GlobPattern::Simple(const std::wstring& pattern, Op star)
{
    GlobPattern glob;
    for (wchar_t c : pattern) {
        if (c == L'*')
            glob.Add(star);
        else if (c == L'?')
            glob.Add(Op::One);
        else
            glob.Add(Op::Literal, c);
    }
    return glob;
}

void GlobPattern::Add(Op op, wchar_t c)
{
    // A run right after a run of the same kind adds nothing (unless the
    // first one belongs to a "/**").
    const size_t n = _steps.size();
    if ((op == Op::Run || op == Op::RunNoSlash) && n > 0 && _steps[n - 1].op == op &&
        (n < 2 || _steps[n - 2].op != Op::SlashGate))
        return;
    _steps.push_back(Step{op, c});
}

void GlobPattern::Close(std::vector<char>& states) const
{
    // Every move without a character goes forward, so one pass in order
    // reaches them all.
    const size_t m = _steps.size();
    for (size_t i = 0; i < m; ++i) {
        if (!states[i])
            continue;
        switch (_steps[i].op) {
        case Op::Run:
        case Op::RunNoSlash:
            // Skipping a run is what lets "*" match nothing; SlashGate jumps over its Run to i +
            // 2, which Directory always adds right after it, so i + 2 stays within the vector.
            states[i + 1] = 1;
            break;
        case Op::SlashGate:
            states[i + 2] = 1;
            break;
        default:
            break;
        }
    }
}

bool GlobPattern::Advance(wchar_t ch, std::vector<char>& states, std::vector<char>& next) const
{
    const size_t m = _steps.size();
    // next is reused across characters; it is cleared here and swapped in below, so the old states
    // become the next buffer.
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    // The end position m has no step, so a match already complete dies on any further character.
    for (size_t i = 0; i < m; ++i) {
        if (!states[i])
            continue;
        const Step& step = _steps[i];
        switch (step.op) {
        case Op::Literal:
            if (ch == step.c)
                next[i + 1] = 1, any = true;
            break;
        case Op::One:
            next[i + 1] = 1, any = true;
            break;
        case Op::Run:
            next[i] = 1, any = true;
            break;
        case Op::RunNoSlash:
            if (ch != L'/')
                next[i] = 1, any = true;
            break;
        case Op::SlashGate:
            if (ch == L'/')
                next[i + 1] = 1, any = true;
            break;
        }
    }
    states.swap(next);
    Close(states);
    return any;
}

bool GlobPattern::Run(const std::wstring& text, std::vector<char>& states) const
{
    states.assign(_steps.size() + 1, 0);
    std::vector<char> next(_steps.size() + 1, 0);
    states[0] = 1;
    Close(states);
    // Stops at the first character that leaves no position, so a hopeless text costs only its
    // prefix.
    for (wchar_t ch : text)
        if (!Advance(ch, states, next))
            return false;
    return true;
}

bool GlobPattern::Matches(const std::wstring& text) const
{
    std::vector<char> states;
    // Example: Mask("*.log") has five steps; "a.log" leaves position 5 set, while "a.lo" stops
    // short at 4.
    return Run(text, states) && states[_steps.size()] != 0;
}

bool GlobPattern::MatchesOrBelow(const std::wstring& text, wchar_t separator) const
{
    std::vector<char> states;
    if (!Run(text, states))
        return false;
    if (states[_steps.size()])
        return true;
    // Every step takes some character or none, so from any position left
    // after the separator a run of characters reaches the end.
    std::vector<char> next(_steps.size() + 1, 0);
    return Advance(separator, states, next);
}
