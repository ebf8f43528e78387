#include "common/flatlog/FileMaskFilter.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <string>

namespace
{
std::string Narrow(const std::wstring& w)
{
    return std::string(w.begin(), w.end());
}
} // namespace

TEST(FileMaskFilterTest, MaskListsBecomeExpressions)
{
    struct Case
    {
        std::wstring masks;
        std::wstring regex;
    };
    const Case cases[] = {
        {L"*.log*;*.txt*", L".*\\.log.*|.*\\.txt.*"},
        {L";*.zip;*.gz;*.bz2;*.7z", L"|.*\\.zip|.*\\.gz|.*\\.bz2|.*\\.7z"},
        {L"a (1).log; b?.txt", L"a \\(1\\)\\.log|b.\\.txt"},
        {L"x.log ;  \ty.log", L"x\\.log |y\\.log"},
        {L"logs\\\\a.log", L"logs\\/a\\.log"},
        {L"^$|()[]{}+", L"\\^\\$\\|\\(\\)\\[\\]\\{\\}\\+"},
        {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileMaskFilter::ToRegex(c.masks), c.regex) << Narrow(c.masks);
    EXPECT_EQ(FileMaskFilter::ToRegex(L"a; b", false), L"a| b");
}

TEST(FileMaskFilterTest, Matches)
{
    struct Case
    {
        std::wstring include;
        std::wstring exclude;
        std::wstring name;
        bool taken;
    };
    const std::wstring logs = L"*.log*;*.txt*";
    const std::wstring archives = L";*.zip;*.gz;*.bz2;*.7z";
    const Case cases[] = {
        {logs, archives, L"app.log", true},
        {logs, archives, L"app.log.1", true},
        {logs, archives, L"notes.txt.bak", true},
        {logs, archives, L"dir/sub/app.log", true}, // "*" spans separators
        {logs, archives, L"dir\\app.log", true},
        {logs, archives, L"APP.LOG", false}, // case-sensitive
        {logs, archives, L"app.lo", false},
        {logs, archives, L"x.log.zip", false},
        {logs, archives, L"a.log.gz", false},
        {logs, archives, L"x.7z", false},
        {logs, archives, L"", false},
        {L"b?.txt", L"", L"b1.txt", true},
        {L"b?.txt", L"", L"b12.txt", false},
        {L"b?.txt", L"", L"b.txt", false},
        {L"a+(1).log", L"", L"a+(1).log", true}, // every other character is literal
        {L"a+(1).log", L"", L"aa(1).log", false},
        {L"a+(1).log", L"", L"a+1.log", false},
        {L"x.log ;y.log", L"", L"x.log", false}, // a blank before ";" stays
        {L"x.log ;y.log", L"", L"y.log", true},
        {L"x.log; y.log", L"", L"y.log", true}, // blanks after ";" go
        {L"*", L"", L"anything", true},
        {L"*", L"", L"", false}, // an empty exclude list excludes the empty text
        {L"*", L"*.tmp", L"a.tmp", false},
    };
    for (const Case& c : cases) {
        FileMaskFilter filter(c.include, c.exclude);
        EXPECT_EQ(filter.Matches(c.name), c.taken) << Narrow(c.include) << " / " << Narrow(c.name);
    }
}

// Every mask list compiles, and what it compiles to takes the characters of
// regular expressions literally (blanks after ";" are kept by this check).
TEST(FileMaskFilterTest, CheckMaskListCompiles)
{
    struct Case
    {
        std::wstring masks;
        std::wstring name;
        bool matches;
    };
    const Case cases[] = {
        {L"*.log*;(x)[y]{z}", L"(x)[y]{z}", true},
        {L"*.log*;(x)[y]{z}", L"xyz", false},
        {L"*.log*;(x)[y]{z}", L"a.log.1", true},
        {L"a+b|c^$.txt", L"a+b|c^$.txt", true},
        {L"a+b|c^$.txt", L"aab", false},
        {L"(;[;{;\\", L"[", true},
        {L"a; b", L" b", true},
        {L"a; b", L"b", false},
        {L"??", L"ab", true},
        {L"??", L"abc", false},
        {L"", L"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.masks) + " / " + Narrow(c.name));
        EXPECT_NO_THROW(CheckMaskList(c.masks));
        const boost::wregex compiled(FileMaskFilter::ToRegex(c.masks, false));
        EXPECT_EQ(boost::regex_match(c.name, compiled), c.matches);
    }
}
