#include "common/flatlog/GlobPattern.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "common/flatlog/DirectoryPattern.h"
#include "common/flatlog/FileMaskFilter.h"
#include "common/utils/PathUtils.h"

namespace GlobPatternTestFile
{

namespace
{
std::string Narrow(const std::wstring& w)
{
    std::string out;
    for (wchar_t c : w)
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '#';
    return out;
}

// Every text of up to maxLength characters of the alphabet.
std::vector<std::wstring> AllTexts(const std::wstring& alphabet, size_t maxLength)
{
    std::vector<std::wstring> out{L""};
    size_t begin = 0;
    for (size_t length = 1; length <= maxLength; ++length) {
        const size_t end = out.size();
        for (size_t i = begin; i < end; ++i)
            for (wchar_t c : alphabet)
                out.push_back(out[i] + c);
        begin = end;
    }
    return out;
}

// The whole-text match of the expression each pattern stands for: how names
// were matched before the automaton replaced the regular expressions.
bool RegexMatch(const std::wstring& text, const boost::wregex& regex)
{
    std::wstring normalized = text;
    NormalizePathSeparators(normalized);
    return boost::regex_match(normalized, regex);
}

// Compares a matcher with the expression of every pattern over every name.
void Compare(const std::vector<std::wstring>& patterns, const std::vector<std::wstring>& names,
             const std::function<std::wstring(const std::wstring&)>& toRegex,
             const std::function<bool(const std::wstring&, const std::wstring&)>& matches)
{
    size_t differences = 0;
    for (const std::wstring& pattern : patterns) {
        const boost::wregex regex(toRegex(pattern));
        for (const std::wstring& name : names) {
            const bool expected = RegexMatch(name, regex);
            if (matches(pattern, name) != expected && ++differences <= 20)
                ADD_FAILURE() << "pattern '" << Narrow(pattern) << "' name '" << Narrow(name) << "': expected "
                              << expected;
        }
    }
    EXPECT_EQ(differences, 0u);
}

// Characters that a regular expression could treat apart from others.
const std::wstring kOddNames[] = {L"\n", L"\r", L"a\nb", L"\r\n", std::wstring(1, L'\0'), L"\u2028", L"\u0085",
                                  L"\x0c", L".", L"a.b", L"\u00e9", L"\U0001F600", L"//", L"\\", L"a\\b", L" ",
                                  L"-", L"$", L"^"};
} // namespace

// Mask lists as the include and the exclude list of a filter.
TEST(GlobPatternTest, MasksMatchAsTheirExpressions)
{
    std::vector<std::wstring> patterns = AllTexts(L"a*?;/", 4);
    for (const wchar_t* extra : {L"a; b", L"x ;y", L"*.log*;*.txt*", L";*.zip;*.gz", L"a\\\\b", L"\\*",
                                 L"(x)[y]{z}", L"a.b", L"^a$", L"a+", L"*\n*", L"?\r?", L"\u00e9*"})
        patterns.push_back(extra);
    std::vector<std::wstring> names = AllTexts(L"ab/", 4);
    names.insert(names.end(), std::begin(kOddNames), std::end(kOddNames));
    for (const wchar_t* extra : {L"a; b", L"x ", L"y", L"b", L"app.log.1", L"a.zip", L"(x)[y]{z}", L"a.b", L"^a$",
                                 L"a+", L"\\a", L"a\\b", L"a/b"})
        names.push_back(extra);
    Compare(patterns, names, [](const std::wstring& p) { return FileMaskFilter::ToRegex(p); },
            [](const std::wstring& p, const std::wstring& n) { return FileMaskFilter(p, L"\u0001").Matches(n); });
    // The empty name is always left out (an empty exclude list excludes it).
    names.erase(names.begin());
    Compare(patterns, names, [](const std::wstring& p) { return FileMaskFilter::ToRegex(p); },
            [](const std::wstring& p, const std::wstring& n) { return !FileMaskFilter(L"*", p).Matches(n); });
}

TEST(GlobPatternTest, DirectoryPatternsMatchAsTheirExpressions)
{
    std::vector<std::wstring> patterns = AllTexts(L"a*?/", 4);
    for (const std::wstring& p : AllTexts(L"*/", 5))
        patterns.push_back(p);
    for (const wchar_t* extra : {L"\\logs\\*", L"a;b(1)", L"/**/**", L"***/**", L"/***", L"a/**b", L"**/",
                                 L"/src/var/*/log?", L"\\\\**", L"a.b", L"*\n"})
        patterns.push_back(extra);
    std::vector<std::wstring> names = AllTexts(L"ab/", 5);
    names.insert(names.end(), std::begin(kOddNames), std::end(kOddNames));
    Compare(patterns, names, [](const std::wstring& p) { return DirectoryPattern::ToRegex(p); },
            [](const std::wstring& p, const std::wstring& n) { return DirectoryPattern(p).Matches(n); });
    Compare(patterns, names, [](const std::wstring& p) { return PathPattern::ToRegex(p); },
            [](const std::wstring& p, const std::wstring& n) { return PathPattern(p).Matches(n); });
}

// Names and patterns that make a backtracking matcher give up (Boost.Regex
// throws "The complexity of matching the regular expression exceeded
// predefined bounds") or take exponential time are answered at once.
TEST(GlobPatternTest, HostileNamesAreAnswered)
{
    const std::wstring dashes = std::wstring(120, L'-') + L".txt";
    EXPECT_FALSE(FileMaskFilter(L"*-*-*.log", L"").Matches(dashes));
    EXPECT_TRUE(FileMaskFilter(L"*-*-*.txt", L"").Matches(dashes));
    EXPECT_TRUE(FileMaskFilter(L"*", L"*-*-*-*-*-*-*.log").Matches(std::wstring(5000, L'-')));

    const std::wstring as(20000, L'a');
    EXPECT_FALSE(FileMaskFilter(L"*a*a*a*a*a*a*a*a*b", L"").Matches(as));
    EXPECT_TRUE(FileMaskFilter(L"*a*a*a*a*a*a*a*a*", L"").Matches(as));
    EXPECT_FALSE(FileMaskFilter(std::wstring(3000, L'*') + L"b", L"").Matches(as));

    std::wstring deep;
    for (int i = 0; i < 2000; ++i)
        deep += L"/a";
    EXPECT_FALSE(DirectoryPattern(L"**a**a**a**a**a**b").Matches(deep));
    EXPECT_TRUE(DirectoryPattern(L"/**/a/**/a/**").Matches(deep));
    EXPECT_FALSE(DirectoryPattern(L"/**/*/*/*/*/*/b").Matches(deep));
    EXPECT_FALSE(PathPattern(L"/*a*a*a*a*a*b").Matches(L"/" + as));
}
} // namespace GlobPatternTestFile
