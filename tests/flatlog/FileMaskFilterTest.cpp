/*
 * Tests FileMaskFilter, which turns a ";"-separated list of wildcard masks into one regular
 * expression and matches names against an include list and an exclude list. They check the
 * conversion by ToRegex: "*" becomes ".*", "?" becomes ".", other metacharacters are escaped and
 * blanks after ";" are dropped. They also check matching, that CheckMaskList accepts every list,
 * that FindProblems names masks that keep a trailing blank or hold " #", and the wording
 * MaskProblemText builds from a problem, a key and a section.
 */
#include "common/flatlog/FileMaskFilter.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace FileMaskFilterTestFile
{

namespace
{
// Each wide character is cut to a char, which is enough for the ASCII test texts shown in failure
// messages.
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
    // A leading ";" yields an empty alternative, as in "|.*\\.zip". A blank or tab after ";" is
    // dropped, but the blank in "x.log " stays. Two backslashes become one escaped "/", and an
    // empty list gives an empty expression.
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
    // Passing false keeps the blank after ";", so "a; b" becomes "a| b".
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
    // The leading ";" adds an empty mask, so the empty name is excluded (the "" case below).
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
        // A filter is built for each case from its include and exclude lists.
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
        // Every list must pass CheckMaskList, even the ones made only of regex metacharacters.
        EXPECT_NO_THROW(CheckMaskList(c.masks));
        // Compiled with blanks after ";" kept, so "a; b" matches " b" but not "b".
        const boost::wregex compiled(FileMaskFilter::ToRegex(c.masks, false));
        EXPECT_EQ(boost::regex_match(c.name, compiled), c.matches);
    }
}

// The masks that likely do not say what was meant: a blank before ";" stays
// in the mask, and "#" after a blank begins no comment inside a value. Blanks
// after ";" go, so they are no problem; a mask is named once.
TEST(FileMaskFilterTest, FindProblems)
{
    using Kind = MaskProblem::Kind;
    struct Named
    {
        Kind kind;
        std::wstring mask;
    };
    struct Case
    {
        std::wstring masks;
        std::vector<Named> problems;
    };
    // Each problem holds its mask as written, up to its ";". A mask that repeats is reported once,
    // and the last mask without a trailing blank raises nothing. A mask left empty after dropped
    // blanks, as in "a; ;b", is no problem.
    const Case cases[] = {
        {L"a.log ; b.log", {{Kind::EndsWithBlank, L"a.log "}}},
        {L"Apache* ; Linux* ; Mac*", {{Kind::EndsWithBlank, L"Apache* "}, {Kind::EndsWithBlank, L"Linux* "}}},
        {L"*.log # all logs", {{Kind::HoldsComment, L"*.log # all logs"}}},
        {L"x.log\t;y.log", {{Kind::EndsWithBlank, L"x.log\t"}}},
        {L"*.log # old ;*.txt", {{Kind::HoldsComment, L"*.log # old "}}}, // one problem per mask
        {L"a.log ;a.log ;b", {{Kind::EndsWithBlank, L"a.log "}}},
        {L"logs\\a.log ;b", {{Kind::EndsWithBlank, L"logs\\a.log "}}}, // as written
        {L"a.log; b.log;  c.log", {}},
        {L"*.log*;*.txt*", {}},
        {L"#*#;.#*", {}},           // "#" without a blank before it
        {L"*.log; # all logs", {}}, // a mask of its own, after the blanks that go
        {L"a; ;b", {}},
        {L"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.masks));
        const std::vector<MaskProblem> problems = FileMaskFilter::FindProblems(c.masks);
        // The size is asserted first, so the loop below never indexes past the expected list.
        ASSERT_EQ(problems.size(), c.problems.size());
        for (size_t i = 0; i < problems.size(); ++i) {
            EXPECT_EQ(problems[i].kind, c.problems[i].kind) << i;
            EXPECT_EQ(problems[i].mask, c.problems[i].mask) << i;
        }
    }
}

TEST(FileMaskFilterTest, MaskProblemTextNamesMaskKeySectionAndWhy)
{
    // The text names the mask with its trailing blank, then the key and the section, then why the
    // mask will not match as intended.
    EXPECT_EQ(Narrow(MaskProblemText({MaskProblem::Kind::EndsWithBlank, L"a.log "}, L"exclude", L"filelog|app")),
              "Mask \"a.log \" of key \"exclude\" in section [filelog|app] ends with a blank, which stays part of the "
              "mask (only blanks after \";\" are dropped): it matches only names that end with that blank.");
    EXPECT_EQ(Narrow(MaskProblemText({MaskProblem::Kind::HoldsComment, L"*.log # all"}, L"include", L"filelog|x")),
              "Mask \"*.log # all\" of key \"include\" in section [filelog|x] has \"#\" after a blank, which begins no "
              "comment inside a value (only a whole line can be a comment): the whole text is the mask, so it "
              "matches only names that hold it.");
}
} // namespace FileMaskFilterTestFile
