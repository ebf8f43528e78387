/*
 * Tests how directory patterns become regular expressions and how they match folder paths. ToRegex
 * is checked on its exact output and Matches on whole paths. MatchesOrBelow is checked on expected
 * answers and against a reference built from Matches on a few deeper paths. The constructor's
 * second argument is checked as a count of leading characters taken literally.
 */
#include "common/flatlog/DirectoryPattern.h"

#include <gtest/gtest.h>

#include <string>

namespace DirectoryPatternTestFile
{

namespace
{
// Converts each wide character straight to a char, so only ASCII patterns read correctly in
// failure messages.
std::string Narrow(const std::wstring& w)
{
    return std::string(w.begin(), w.end());
}
} // namespace

TEST(DirectoryPatternTest, PatternsBecomeExpressions)
{
    struct Case
    {
        std::wstring pattern;
        std::wstring regex;
    };
    const Case cases[] = {
        {L"/data/b.zip/**", L"\\/data\\/b\\.zip(\\/[^\\/]*)*"},
        {L"/src/var/*/log?", L"\\/src\\/var\\/[^\\/]*\\/log."},
        {L"**", L".*"},
        {L"a**b", L"a.*b"},
        {L"\\logs\\*", L"\\/logs\\/[^\\/]*"},
        {L"a;b(1)", L"a;b\\(1\\)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DirectoryPattern::ToRegex(c.pattern), c.regex) << Narrow(c.pattern);
}

TEST(DirectoryPatternTest, Matches)
{
    struct Case
    {
        std::wstring pattern;
        std::wstring path;
        bool matches;
    };
    // Matching takes the whole path and is case-sensitive. A backslash in the path counts as a
    // separator, and the trailing folder group accepts the bare folder with or without a final
    // "/".
    const Case cases[] = {
        {L"/src/**", L"/src", true},
        {L"/src/**", L"/src/", true},
        {L"/src/**", L"/src/a/b", true},
        {L"/src/**", L"\\src\\a", true},
        {L"/src/**", L"/srcx", false},
        {L"/src/**", L"/other/src", false},
        {L"/src/var/*/log?", L"/src/var/x/log1", true},
        {L"/src/var/*/log?", L"/src/var/x/y/log1", false},
        {L"/src/var/*/log?", L"/src/var/x/log", false},
        {L"**", L"", true},
        {L"**", L"/any/folder", true},
        {L"/a?b", L"/a/b", true}, // "?" is any one character, a separator included
        {L"a**b", L"a/x/y/b", true},
        {L"logs", L"logs", true},
        {L"logs", L"Logs", false},
        {L"logs", L"logs/sub", false},
    };
    for (const Case& c : cases) {
        DirectoryPattern pattern(c.pattern);
        EXPECT_EQ(pattern.Matches(c.path), c.matches) << Narrow(c.pattern) << " / " << Narrow(c.path);
    }
}

// Whether a section's directory can match a folder or one below it: the
// answer agrees with the pattern matched against the folder and against
// folders below it of a few levels.
TEST(DirectoryPatternTest, MatchesOrBelow)
{
    struct Case
    {
        std::wstring pattern;
        std::wstring path;
        bool matches;
    };
    const Case cases[] = {
        {L"/b/var/log/current/**", L"/b/var/log/current", true},
        {L"/b/var/log/current/**", L"/b/var/log/latest", false},
        {L"/b/var/log/current/**", L"/b/var/log", true},
        {L"/b/cur1", L"/b/cur1", true},
        {L"/b/cur1", L"/b/cur2", false},
        {L"/b/cur1", L"/b/cur", false}, // "/b/cur/..." never gives "/b/cur1"
        {L"/b/l1.zip", L"/b/l1.zip/sub", false},
        {L"/b/b*/**", L"/b/bb", true},
        {L"/b/b*/**", L"/b/zz", false},
        {L"/b/b*/**", L"/b/bb.tgz", true},
        {L"/b/*/x", L"/b/a", true},
        {L"/b/*/x", L"/b/a/y", false},
        {L"/b/**/x", L"/b/a/y", true},
        {L"**", L"/anything", true},
        {L"/b/a?c", L"/b/a", true}, // "?" takes the separator
    };
    for (const Case& c : cases) {
        DirectoryPattern pattern(c.pattern);
        EXPECT_EQ(pattern.MatchesOrBelow(c.path), c.matches) << Narrow(c.pattern) << " / " << Narrow(c.path);
        bool reference = pattern.Matches(c.path);
        // The reference only tries seven deeper spellings, so it can prove that false would be
        // wrong but not that true is. That is why it is checked one way only.
        for (const wchar_t* below : {L"/x", L"/1", L"/x/x", L"/c", L"/a/x", L"/y/x", L"/x.zip/x"})
            reference = reference || pattern.Matches(c.path + below);
        if (reference) {
            EXPECT_TRUE(pattern.MatchesOrBelow(c.path)) << Narrow(c.pattern) << " / " << Narrow(c.path);
        }
    }
}

TEST(DirectoryPatternTest, PathPatternHasNoFolderSpanning)
{
    // Here "**" becomes two single-folder wildcards in a row, so exactly one folder must stand
    // between "/a" and the file.
    EXPECT_EQ(PathPattern::ToRegex(L"/a/**/*.log"), L"\\/a\\/[^\\/]*[^\\/]*\\/[^\\/]*\\.log");
    PathPattern pattern(L"/a/*.log");
    EXPECT_TRUE(pattern.Matches(L"/a/x.log"));
    EXPECT_FALSE(pattern.Matches(L"/a/b/x.log"));
}

// A folder spelt at the pattern's start (the source's own path) is matched
// as it is spelt: its "*", "**" and "?" are characters, and what follows it
// keeps its wildcards.
TEST(DirectoryPatternTest, ALiteralStartHoldsNoWildcard)
{
    struct Case
    {
        std::wstring pattern;
        size_t literal;
        std::wstring path;
        bool matches;
        bool below;
    };
    const Case cases[] = {
        {L"/t/**/b/p/**", 7, L"/t/**/b/p/x", true, true},
        {L"/t/**/b/p/**", 7, L"/t/**/b/q/b/p", false, false},
        {L"/t/**/b/p/**", 0, L"/t/**/b/q/b/p", true, true}, // the same as a pattern
        {L"/t/**/b/p/**", 7, L"/t/**/b", false, true},
        {L"/t/**/b/**", 7, L"/t/**/b", true, true},
        {L"/t/**/b/**", 7, L"/t/x/b", false, false},
        {L"/t/a?/b/*", 7, L"/t/a?/b/x", true, true},
        {L"/t/a?/b/*", 7, L"/t/ax/b/x", false, false},
        {L"/t/a*", 5, L"/t/a*", true, true},
        {L"/t/a*", 5, L"/t/abc", false, false},
    };
    for (const Case& c : cases) {
        const DirectoryPattern pattern(c.pattern, c.literal);
        EXPECT_EQ(pattern.Matches(c.path), c.matches) << Narrow(c.pattern) << " / " << Narrow(c.path);
        EXPECT_EQ(pattern.MatchesOrBelow(c.path), c.below) << Narrow(c.pattern) << " / " << Narrow(c.path);
    }
}
} // namespace DirectoryPatternTestFile
