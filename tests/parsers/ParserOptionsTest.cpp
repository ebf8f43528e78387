/*
 * Tests the readers for parser options: yes/no flags, JSON objects that become key pairs or
 * conditional decoder definitions, separated lists, delimiter escapes, and field-name sanitizing.
 * Each reader gets its input from a TestConfigurator built from key/value pairs, or from a plain
 * wide string. ErrorOf runs one reader call and turns a thrown ConfigError into its message, while
 * also checking the error's prefix and option fields, so a table can hold success and failure
 * cases side by side.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/parsers/ParserOptions.h"
#include "tests/support/LogCapture.h"
#include "TestParsers.h"

namespace ParserOptionsTestFile
{

using testsupport::LogCapture;

using Pairs = BaseParser::Configurator::Pairs;

namespace
{
// The error text of a reader call, or "" when it succeeds.
template <typename F>
std::string ErrorOf(F&& f, const wchar_t* option = nullptr, const wchar_t* prefix = L"Error in ")
{
    // Returns "" when nothing is thrown, so an expected empty message means success; a null option
    // skips the check of _option, and the prefix defaults to the general "Error in " form.
    try {
        f();
    } catch (const BaseParser::ConfigError& e) {
        EXPECT_EQ(e._prefix, prefix);
        if (option) {
            EXPECT_EQ(e._option, option);
        }
        return e.what();
    }
    return "";
}

TEST(ParserOptionsTest, YesNo)
{
    struct Case
    {
        const wchar_t* value;
        int expected; // 1 true, 0 false, -1 error
    };
    // The match ignores case ("YES", "No") but nothing else: a leading space, "true", "on", "2"
    // and an empty value are all refused.
    const Case cases[] = {{L"YES", 1}, {L"1", 1},     {L"yes", 1},  {L"No", 0},  {L"0", 0},   {L"no", 0},
                          {L"true", -1}, {L"on", -1}, {L"", -1},    {L" yes", -1}, {L"2", -1}};
    for (const Case& c : cases) {
        TestConfigurator configurator({{L"debug", c.value}});
        bool result = false;
        std::string error = ErrorOf([&] { result = configurator.GetYesNoOption(L"debug", false); }, L"debug");
        if (c.expected < 0) {
            EXPECT_EQ(error, "Only 'yes', 1, 'no' or 0 are acceptable.");
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(result, c.expected == 1);
        }
    }
    // With the key absent, the reader returns the given default instead of failing.
    TestConfigurator none;
    EXPECT_TRUE(none.GetYesNoOption(L"debug", true));
    EXPECT_FALSE(none.GetYesNoOption(L"debug", false));
}

TEST(ParserOptionsTest, JsonObject)
{
    struct Case
    {
        const wchar_t* key;
        const wchar_t* value;
        Pairs pairs;
        size_t definitions;
        const char* error;
    };
    // The cases show that duplicate keys are kept in order, and that reading replaces what was in
    // pairs before: the "old" entry never survives. On failure, the members read before the bad
    // one stay, as with a/b before 'c'. A nested object becomes a definition only under
    // field_decoder; under field_rename it is a type error.
    const Case cases[] = {
        {L"field_rename", L"{\"a\":\"b\",\"a\":\"c\"}", {{L"a", L"b"}, {L"a", L"c"}}, 0, ""},
        {L"field_rename", L" { } ", {}, 0, ""},
        {L"field_rename", L"[1]", {}, 0, "JSON object expected."},
        {L"field_rename", L"{\"a\":1}", {}, 0, "Value of 'a' is not a string."},
        {L"field_rename", L"{\"a\":\"b\",\"c\":1}", {{L"a", L"b"}}, 0, "Value of 'c' is not a string."},
        {L"field_rename", L"", {}, 0, "The document is empty."},
        {L"field_rename", L"   ", {}, 0, "The document is empty."},
        {L"field_rename", L"{\"a\":\"b\"} x", {}, 0, "The document root must not be followed by other values."},
        {L"field_rename", L"{\"a\":\"b\"", {}, 0, "Missing a comma or '}' after an object member."},
        {L"field_rename", L"{\"msg\":{\"level\":{}}}", {}, 0, "Value of 'msg' is not a string."},
        {L"field_decoder", L"{\"msg\":{\"level\":{\"error\":\"p1\",\"warn\":\"p2\"}},\"x\":\"p3\"}", {{L"x", L"p3"}}, 1,
         ""},
        {L"field_decoder", L"{\"msg\":{\"level\":{}}}", {}, 1, ""},
        {L"field_decoder", L"{\"msg\":{\"a\":{},\"b\":{}}}", {}, 0,
         "More than one conditional field is listed for the field: 'msg'. Only one conditional field can be used."},
        {L"field_decoder", L"{\"msg\":{\"level\":\"x\"}}", {}, 0,
         "JSON object expected as a condition for conditional parsing."},
        {L"field_decoder", L"{\"msg\":{}}", {}, 0, "JSON object expected as a condition for conditional parsing."},
        {L"field_decoder", L"{\"msg\":{\"level\":{\"e\":1}}}", {}, 0, "Value of 'msg' is not a string."},
        {L"field_decoder", L"{\"caf\u00e9\":1}", {}, 0, "Value of 'caf\xC3\xA9' is not a string."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(misc::WideToUtf8(c.value));
        TestConfigurator configurator({{c.key, c.value}});
        Pairs pairs{{L"old", L"stuff"}};
        std::vector<ConditionalDecoderDefinition> definitions;
        // The EXPECT_TRUE is only reached when the reader does not throw; a present option must
        // return true.
        std::string error = ErrorOf([&] { EXPECT_TRUE(configurator.GetJsonObjectOption(c.key, pairs, &definitions)); },
                                    c.key);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(pairs, c.pairs);
        EXPECT_EQ(definitions.size(), c.definitions);
    }
}

// A field_decoder nested deeper than the bound is an option error, not a
// stack overflow.
TEST(ParserOptionsTest, DeeplyNestedJsonIsAnOptionError)
{
    // One input is 300000 nested arrays at the root, the other 100000 under a member; both must
    // stop at the depth limit with an option error.
    const std::wstring texts[] = {std::wstring(300000, L'['), L"{\"m\":" + std::wstring(100000, L'[')};
    for (const std::wstring& text : texts) {
        TestConfigurator configurator({{L"field_decoder", text}});
        Pairs pairs;
        std::vector<ConditionalDecoderDefinition> definitions;
        EXPECT_EQ(ErrorOf([&] { configurator.GetJsonObjectOption(L"field_decoder", pairs, &definitions); },
                          L"field_decoder"),
                  "The document is nested deeper than 256 levels.");
    }
}

TEST(ParserOptionsTest, ConditionalDefinition)
{
    LogCapture log;
    // The condition object maps values of field "Level" to parser names for field "Msg"; the
    // reader also logs a warning that conditional parsers will be configured.
    TestConfigurator configurator({{L"field_decoder", L"{\"Msg\":{\"Level\":{\"error\":\"p1\",\"warn\":\"p2\"}}}"}});
    Pairs pairs;
    std::vector<ConditionalDecoderDefinition> definitions;
    EXPECT_TRUE(configurator.GetJsonObjectOption(L"field_decoder", pairs, &definitions));
    ASSERT_EQ(definitions.size(), 1u);
    EXPECT_EQ(definitions[0].fieldName, L"Msg");
    EXPECT_EQ(definitions[0].conditionField, L"Level");
    EXPECT_EQ(definitions[0].parsers, (Pairs{{L"error", L"p1"}, {L"warn", L"p2"}}));
    EXPECT_EQ(log.Texts(Logger::warng),
              std::vector<std::wstring>{L"There is an object specified as JSON value in 'field_decoder' option, "
                                        L"hence conditional nested parsers will be configured"});

    // Without a definitions list the member is skipped.
    definitions.clear();
    // Without a definitions pointer the conditional member is dropped, and pairs is still
    // replaced, so it ends up empty.
    EXPECT_TRUE(configurator.GetJsonObjectOption(L"field_decoder", pairs));
    EXPECT_TRUE(pairs.empty());

    TestConfigurator none;
    Pairs untouched{{L"a", L"b"}};
    // An absent option returns false and leaves the caller's pairs as they were.
    EXPECT_FALSE(none.GetJsonObjectOption(L"field_rename", untouched));
    EXPECT_EQ(untouched.size(), 1u);
}

TEST(ParserOptionsTest, List)
{
    struct Case
    {
        const wchar_t* value;
        std::vector<std::string> expected;
    };
    // Items are split on ';' and ',', trimmed of spaces and tabs, and lowered; repeats are
    // removed, keeping the first place. E.g. "A; b,,a ,c" gives a, b, "", a, c, and the second a
    // goes. ";;" collapses to one empty item, an empty value gives none, and only ASCII letters
    // are lowered: the accented capital passes through as UTF-8.
    const Case cases[] = {
        {L"A; b,,a ,c", {"a", "b", "", "c"}},
        {L"", {}},
        {L"Msg", {"msg"}},
        {L" x ;\tY\t", {"x", "y"}},
        {L";;", {""}},
        {L"CAF\u00C9", {"caf\xC3\x89"}},
    };
    for (const Case& c : cases) {
        TestConfigurator configurator({{L"exclude_fields", c.value}});
        std::vector<std::string> list{"old"};
        EXPECT_TRUE(configurator.GetListOption(L"exclude_fields", list));
        EXPECT_EQ(list, c.expected);
    }
    TestConfigurator none;
    std::vector<std::string> untouched{"old"};
    // A missing option returns false and leaves the list untouched.
    EXPECT_FALSE(none.GetListOption(L"exclude_fields", untouched));
    EXPECT_EQ(untouched, std::vector<std::string>{"old"});
}

TEST(ParserOptionsTest, Delimiters)
{
    struct Case
    {
        std::wstring value;
        std::wstring expected;
        const wchar_t* prefix; // nullptr: accepted
        const char* message;
    };
    // \s, \t and the other escapes map to single characters, and unescaped repeats such as ";;|"
    // are kept as given. In most failures the whole text is the prefix and what() is empty; only a
    // raw control character, such as a tab or a newline, uses the "Error in " prefix with a
    // message.
    const Case cases[] = {
        {L"\\s,\\t", L" ,\t", nullptr, ""},
        {L"\\\"\\'\\\\", L"\"'\\", nullptr, ""},
        {L"\\a\\b\\f\\n\\r\\v", L"\a\b\f\n\r\v", nullptr, ""},
        {L"", L"", nullptr, ""},
        {L";;|", L";;|", nullptr, ""},
        {L"\\x", L"", L"Invalid escape character observed after backslash character.", ""},
        {L"ab\\", L"", L"Invalid delimiter. Backslash without following character observed at the end of", ""},
        {L"a\"b", L"", L"Invalid delimiter. Double quote or single quote characters should be escaped by '\\' character.",
         ""},
        {L"'", L"", L"Invalid delimiter. Double quote or single quote characters should be escaped by '\\' character.",
         ""},
        {L"a\tb", L"", L"Error in ",
         "Invalid delimiter defined in the configuration. Non-escaped Escape Sequence Character detected as a "
         "delimiter"},
        {L"\\s\n", L"", L"Error in ",
         "Invalid delimiter defined in the configuration. Non-escaped Escape Sequence Character detected as a "
         "delimiter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(misc::WideToUtf8(c.value));
        if (c.prefix == nullptr) {
            EXPECT_EQ(ParseDelimiterOption(c.value, L"delimiter"), c.expected);
        } else {
            EXPECT_EQ(ErrorOf([&] { ParseDelimiterOption(c.value, L"delimiter"); }, L"delimiter", c.prefix),
                      c.message);
        }
    }
}

TEST(ParserOptionsTest, SanitizeFieldName)
{
    // The parser's name 'k' appears in the trace text of each rename.
    TokenFieldParser parser;
    parser.SetName(L"k");
    struct Case
    {
        const wchar_t* name;
        const char* expected; // nullptr: refused
        const wchar_t* trace; // nullptr: no trace
    };
    // A name is lowered and each disallowed character becomes '_', one per character even for the
    // non-ASCII é, and a leading digit gets a '_' prefix. Lowering alone ("Host") is not traced,
    // and the reserved name "text" is refused outright.
    const Case cases[] = {
        {L"Bytes Sent", "bytes_sent",
         L"Field name 'Bytes Sent' specified in configuration option 'fields' of parser 'k' contains invalid "
         L"characters. Renamed it to 'bytes_sent'."},
        {L"9lives", "_9lives",
         L"Field name '9lives' specified in configuration option 'fields' of parser 'k' contains invalid characters. "
         L"Renamed it to '_9lives'."},
        {L"Host", "host", nullptr},
        {L"_a1", "_a1", nullptr},
        {L"caf\u00e9", "caf_",
         L"Field name 'caf\u00e9' specified in configuration option 'fields' of parser 'k' contains invalid "
         L"characters. Renamed it to 'caf_'."},
        {L"text", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        LogCapture log;
        if (c.expected) {
            EXPECT_EQ(SanitizeFieldName(parser, c.name, L"fields"), c.expected);
        } else {
            EXPECT_EQ(ErrorOf([&] { SanitizeFieldName(parser, c.name, L"fields"); }, L"fields"),
                      "Invalid field name is specified in the configuration. 'text' is not allowed to use as field "
                      "name.");
        }
        if (c.trace) {
            EXPECT_EQ(log.Texts(Logger::trace), std::vector<std::wstring>{c.trace});
        } else {
            // Records() covers every level, so this asserts that nothing at all was logged, not
            // just no trace.
            EXPECT_TRUE(log.Records().empty());
        }
    }
}
} // namespace
} // namespace ParserOptionsTestFile
