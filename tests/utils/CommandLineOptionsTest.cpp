/*
 * Checks the command-line parser, whose results live in static state that each successful Parse
 * replaces. Option names start with "--", the words after an option are its values, and asking for
 * a missing option or value throws std::runtime_error with a fixed message. ParseArgs builds a
 * C-style argv with the program name first, ErrorOf turns a thrown message into a string, and
 * ValuesOf reads values by index until one throws. Every check therefore reads whatever the last
 * successful parse left behind.
 */
#include "common/utils/CommandLineOptions.h"

#include <functional>
#include <map>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace CommandLineOptionsTestFile
{

namespace
{
// argv ends with a null pointer, as a C main receives it, while argc counts only the program name
// and the arguments. The strings stay alive in args until Parse returns.
void ParseArgs(std::vector<std::string> args)
{
    args.insert(args.begin(), "tidewarden-importer");
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    CommandLineOptions::Parse(static_cast<int>(args.size()), argv.data());
}

std::string ErrorOf(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    // Returned when nothing is thrown, so a missing error shows up as a mismatch instead of a
    // pass.
    return "<no error>";
}

std::vector<std::string> ValuesOf(const std::string& name)
{
    std::vector<std::string> values;
    if (!CommandLineOptions::HasValue(name))
        return values;
    // Stops at the first index that throws, so an option with two values yields exactly two.
    for (size_t i = 0;; ++i)
    {
        try
        {
            values.push_back(CommandLineOptions::GetValue(name, i));
        }
        catch (const std::runtime_error&)
        {
            return values;
        }
    }
}
} // namespace

TEST(CommandLineOptionsTest, ParsesNamesAndValues)
{
    struct Case
    {
        std::vector<std::string> args;
        std::list<std::string> names;
        std::map<std::string, std::vector<std::string>> values;
    };
    // Names come back sorted, and a bare "--" is an option with an empty name. "-" alone, an empty
    // word and a word with a leading space all count as values.
    const Case cases[] = {
        {{}, {}, {}},
        {{"--source", "a", "b", "--debug_level", "2", "--no_ssl"},
         {"debug_level", "no_ssl", "source"},
         {{"source", {"a", "b"}}, {"debug_level", {"2"}}, {"no_ssl", {}}}},
        {{"--tags", "-"}, {"tags"}, {{"tags", {"-"}}}},
        {{"--tags", ""}, {"tags"}, {{"tags", {""}}}},
        {{"--debug_level", " -1"}, {"debug_level"}, {{"debug_level", {" -1"}}}},
        {{"--"}, {""}, {{"", {}}}},
        {{"--b", "x", "--a", "--\xC3\xA9"}, {"a", "b", "\xC3\xA9"}, {{"a", {}}, {"b", {"x"}}, {"\xC3\xA9", {}}}},
    };
    for (const auto& c : cases)
    {
        ASSERT_NO_THROW(ParseArgs(c.args));
        EXPECT_EQ(CommandLineOptions::GetNames(), c.names);
        for (const auto& v : c.values)
        {
            EXPECT_TRUE(CommandLineOptions::IsSet(v.first)) << v.first;
            EXPECT_EQ(CommandLineOptions::HasValue(v.first), !v.second.empty()) << v.first;
            EXPECT_EQ(ValuesOf(v.first), v.second) << v.first;
            EXPECT_EQ(CommandLineOptions::ValueCount(v.first), v.second.size()) << v.first;
        }
        EXPECT_FALSE(CommandLineOptions::IsSet("x"));
    }
}

TEST(CommandLineOptionsTest, ParseErrors)
{
    struct Case
    {
        std::vector<std::string> args;
        const char* error;
    };
    // A word that starts with "-" but not "--" cannot be a value, so "-1" after --port fails.
    // Repeating an option fails too. Bytes such as \xFF that cannot be UTF-8 are dropped from
    // names and messages.
    const Case cases[] = {
        {{"x"}, "-- expected before \"x\"."},
        {{"--port", "-1"}, "-- expected before \"-1\"."},
        {{"-"}, "-- expected before \"-\"."},
        {{""}, "-- expected before \"\"."},
        {{"-source", "a"}, "-- expected before \"-source\"."},
        {{"--a", "1", "--a", "2"}, "Duplicated parameter. The option --a is given more than once."},
        {{"--source", "a", "--port", "1", "--source"},
         "Duplicated parameter. The option --source is given more than once."},
        {{"--", "--"}, "Duplicated parameter. The option -- is given more than once."},
        {{"--n\xFF", "--n\xFF"}, "Duplicated parameter. The option --n is given more than once."},
        {{"\xFFx"}, "-- expected before \"x\"."},
        {{"--a", "-\xE9z"}, "-- expected before \"-z\"."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf([&] { ParseArgs(c.args); }), c.error);
}

TEST(CommandLineOptionsTest, ValueErrors)
{
    ParseArgs({"--source", "a", "b", "--no_ssl"});
    struct Case
    {
        std::function<void()> call;
        const char* error;
    };
    // GetValue reports a set option that has no values differently from an index past the end.
    // HasValue and ValueCount also throw for an option that was never given.
    const Case cases[] = {
        {[] { CommandLineOptions::GetValue("no_ssl", 0); }, "Value not found for the specified option: no_ssl"},
        {[] { CommandLineOptions::GetValue("source", 2); }, "\"source\" option does not have 2-th value."},
        {[] { CommandLineOptions::GetValue("port", 0); }, "The specified option is not set: port"},
        {[] { CommandLineOptions::HasValue("port"); }, "The specified option is not set: port"},
        {[] { CommandLineOptions::ValueCount("port"); }, "The specified option is not set: port"},
        {[] { CommandLineOptions::GetValue("p\xFFort", 0); }, "The specified option is not set: port"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf(c.call), c.error);
    EXPECT_EQ(CommandLineOptions::GetValue("source", 1), "b");
}

TEST(CommandLineOptionsTest, FailedParseKeepsPreviousContent)
{
    ParseArgs({"--a", "1"});
    // A failed parse leaves the options of the earlier parse untouched; only a successful parse,
    // even an empty one, replaces them.
    EXPECT_THROW(ParseArgs({"--b", "2", "-x"}), std::runtime_error);
    EXPECT_EQ(CommandLineOptions::GetValue("a", 0), "1");
    EXPECT_FALSE(CommandLineOptions::IsSet("b"));
    ParseArgs({});
    EXPECT_TRUE(CommandLineOptions::GetNames().empty());
    EXPECT_FALSE(CommandLineOptions::IsSet("a"));
}
} // namespace CommandLineOptionsTestFile
