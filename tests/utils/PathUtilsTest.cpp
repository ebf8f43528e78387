/*
 * Checks the path helpers on fixed cases: separator normalisation for wide and UTF-8 strings,
 * component-wise relative paths and prefix tests, and glob detection with the glob's literal base.
 * It also checks the exception each UTF-8 entry point throws on invalid input. Finally it checks
 * that PathLess orders by unsigned bytes and acts as a boost thread interruption point.
 */
#include "common/utils/PathUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

namespace PathUtilsTestFile
{

namespace
{
TEST(PathUtils, NormalizePathSeparators)
{
    struct Case
    {
        std::wstring in;
        std::wstring out;
    };
    // Runs of '/' and '\\' collapse to one '/', and a trailing separator is kept. '.' and '..'
    // segments and non-ASCII characters pass unchanged.
    const Case cases[] = {
        {L"a\\\\b//c\\", L"a/b/c/"},
        {L"//srv/x", L"/srv/x"},
        {L"", L""},
        {L"\\/\\/", L"/"},
        {L"a/./../b", L"a/./../b"},
        {L"\u00E9\\x", L"\u00E9/x"},
    };
    for (const Case& c : cases) {
        std::wstring s = c.in;
        NormalizePathSeparators(s);
        EXPECT_EQ(s, c.out);
    }
    // The UTF-8 variant works on the encoded bytes and leaves the two-byte character intact.
    std::string utf8 = "\xC3\xA9\\\\x//y";
    NormalizePathSeparatorsUtf8(utf8);
    EXPECT_EQ(utf8, "\xC3\xA9/x/y");
}

TEST(PathUtils, MakeRelativePath)
{
    struct Case
    {
        std::string path;
        std::string base;
        std::string out;
    };
    // Matching is by whole components after both sides are normalised, so '/bc/x' is not under
    // '/b'. A path equal to the base, or outside it, comes back unchanged rather than empty.
    const Case cases[] = {
        {"/b/sub/x.log", "/b", "sub/x.log"},
        {"/b/sub/x.log", "/b/", "sub/x.log"},
        {"/b/sub/x.log", "/b/.", "sub/x.log"},
        {"/b/sub/x.log", "\\b", "sub/x.log"},
        {"/bc/x", "/b", "/bc/x"},
        {"/c/x.log", "/b", "/c/x.log"},
        {"/b", "/b", "/b"},
        {"/b//x", "/b", "x"},
        {"\\b\\\\c", "/b", "c"},
        {"/b/x", "/b/x/y", "/b/x"},
        {"rel/a/b", "rel", "a/b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MakeRelativePath(c.path, c.base), c.out) << c.path << " from " << c.base;
}

TEST(PathUtils, PathStartsWith)
{
    struct Case
    {
        std::string path;
        std::string base;
        bool out;
    };
    // '/b' counts as starting with '/b/' because separators are normalised first, while a relative
    // 'b' does not start with the absolute '/b'.
    const Case cases[] = {
        {"/b/sub", "/b", true},   {"/b", "/b/", true},      {"/b", "/b/sub", false},
        {"/bc", "/b", false},     {"/b/", "/b", true},      {"\\b\\c", "/b", true},
        {"/b/./c", "/b", true},   {"b", "/b", false},       {"/", "/", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PathStartsWith(c.path, c.base), c.out) << c.path << " / " << c.base;
}

TEST(PathUtils, GlobsAndPrefixes)
{
    EXPECT_TRUE(HasGlobCharacters("logs/*.log"));
    EXPECT_TRUE(HasGlobCharacters("x?"));
    EXPECT_FALSE(HasGlobCharacters("logs/a.log"));
    // The base stops before the first component holding '*' or '?'. With no glob the whole
    // normalised path is returned, and a glob in the first component gives an empty base.
    EXPECT_EQ(GetGlobBase("/var/log/*/x?.log"), "/var/log");
    EXPECT_EQ(GetGlobBase("/var//log/a.log"), "/var/log/a.log");
    EXPECT_EQ(GetGlobBase("*.log"), "");

    // The first argument is the prefix; equal paths count as prefixes.
    EXPECT_TRUE(misc::IsPathPrefix("/a/b", "/a/b/c"));
    EXPECT_TRUE(misc::IsPathPrefix("/a/b", "/a/b"));
    EXPECT_FALSE(misc::IsPathPrefix("/a/b/c", "/a/b"));
    EXPECT_FALSE(misc::IsPathPrefix("/a/bc", "/a/b"));
}

TEST(PathUtils, InvalidUtf8Throws)
{
    const std::string bad = "a\xFF";
    // Each entry point given the invalid byte must throw boost::system::system_error carrying the
    // codecvt message; returning normally is a failure.
    const std::function<void()> calls[] = {
        [&] { Utf8ToWidePath(bad); },
        [&] { std::string s = bad; NormalizePathSeparatorsUtf8(s); },
        [&] { MakeRelativePath(bad, "/b"); },
        [&] { PathStartsWith(bad, "/b"); },
        [&] { HasGlobCharacters(bad); },
        [&] { GetGlobBase(bad); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_STREQ(e.what(), "boost::filesystem::path codecvt to wstring: error");
        }
    }
    // Empty input converts to empty, and valid two-byte UTF-8 becomes one wide character.
    EXPECT_EQ(Utf8ToWidePath(""), L"");
    EXPECT_EQ(Utf8ToWidePath("/x/\xC3\xA9"), L"/x/\u00E9");
}

TEST(PathUtils, PathLessOrdersBytesUnsignedAndIsInterruptible)
{
    std::vector<boost::filesystem::path> names = {"\xC3\xA9.log", "a.log", "B.log", "a"};
    std::sort(names.begin(), names.end(), PathLess());
    // Bytes compare unsigned: 'B' sorts before 'a', and a name sorts before longer names it
    // begins. The lead byte 0xC3 sorts after all ASCII.
    const std::vector<boost::filesystem::path> expected = {"B.log", "a", "a.log", "\xC3\xA9.log"};
    EXPECT_EQ(names, expected);

    bool interrupted = false;
    boost::thread worker([&] {
        try {
            // Wait until the interruption request is pending, then compare.
            while (!boost::this_thread::interruption_requested())
                boost::this_thread::yield();
            // The request is already pending here, so this call throws boost::thread_interrupted
            // only if PathLess checks for interruption.
            PathLess()(boost::filesystem::path("a"), boost::filesystem::path("b"));
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    // interrupted is read only after join, which orders the read after the worker's write.
    worker.interrupt();
    worker.join();
    EXPECT_TRUE(interrupted);
}
} // namespace
} // namespace PathUtilsTestFile
