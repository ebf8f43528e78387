/*
 * Tests the tag handling used for import manifests: checking tag JSON, escaping a value for a JSON
 * string, adding tags to a list with name rules, and writing the merged tags into each filelog
 * section. The fixture sends the code's console output into a string stream for each test, so
 * warnings can be compared line by line and in order. ApplyLikeMain applies a bundle tag and then
 * command-line tags, and SectionTags reads the resulting text back from the manifest. The
 * expectations fix the merged order: command-line tags, then the bundle tag, then the section's
 * own tags.
 */
#include "sbimporter/ConfigHelper.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "common/core/Config.h"
#include "common/utils/Console.h"
#include "common/utils/TextUtils.h"

namespace ConfigHelperTestFile
{

namespace
{
using ConfigHelper::TagList;

// Converts wide text to UTF-8 so gtest can print it in traces and compare it as std::string.
std::string Narrow(const std::wstring& text)
{
    return misc::WideToUtf8(text);
}

// Console output of the code under test is captured per test.
class ConfigHelperTest : public ::testing::Test
{
protected:
    // Each test's console output goes into _console, so ConsoleLines sees only what that test
    // caused.
    void SetUp() override { ConsoleSetOutput(&_console); }
    // Detaches the stream before the fixture that owns _console is destroyed.
    void TearDown() override { ConsoleSetOutput(nullptr); }

    // Splits the captured text at newlines; a trailing newline adds no empty last line, and empty
    // output gives an empty vector.
    std::vector<std::string> ConsoleLines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(_console.str());
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }

    // Each missing level returns its own marker, so a failed expectation shows which level was
    // absent; a tags key that exists but is empty returns "", which the last test relies on.
    static std::string SectionTags(const Config& manifest, const std::wstring& section)
    {
        auto filelog = manifest.find(L"filelog");
        if (filelog == manifest.not_found())
            return "<no filelog>";
        auto child = filelog->second.find(section);
        if (child == filelog->second.not_found())
            return "<no section>";
        auto tags = child->second.find(L"tags");
        return tags == child->second.not_found() ? "<no tags>" : Narrow(tags->second.data());
    }

    // What main does: the bundle tag first, then the command-line tags.
    static void ApplyLikeMain(Config& manifest, const std::wstring& bundle, const std::wstring& tags)
    {
        // The bundle name is escaped before it is spliced between quotes, so a name holding
        // quotes, backslashes or control characters still forms a valid JSON object.
        ConfigHelper::ApplyTags(L"{ \"bundle\" : \"" + ConfigHelper::EscapeTagValue(bundle) + L"\" }", manifest);
        ConfigHelper::ApplyTags(tags, manifest);
    }

    // One stream for the whole test; tests that loop over cases clear it with str("") for each
    // case.
    std::ostringstream _console;
};

TEST_F(ConfigHelperTest, ValidateTagsAcceptsScalarObjectsAndRefusesEverythingElse)
{
    struct Case
    {
        const wchar_t* tags;
        const char* error; // nullptr: accepted
    };
    // Empty text is accepted, but whitespace alone is a parse error; trailing spaces pass while a
    // trailing value fails; a raw tab inside a string is refused; each scalar kind, including
    // null, is accepted.
    const Case cases[] = {
        {L"", nullptr},
        {L"{\"a\":1}", nullptr},
        {L"{ }", nullptr},
        {L"{\"s\":\"x\",\"t\":true,\"f\":false,\"n\":null,\"d\":-1.5}", nullptr},
        {L"{\"a\":1}  ", nullptr},
        {L"[1]", "Tags must be defined as JSON object"},
        {L"\"text\"", "Tags must be defined as JSON object"},
        {L"{\"a\":[1]}", "Tag value cannot be object or array type"},
        {L"{\"a\":{}}", "Tag value cannot be object or array type"},
        {L"{\"a\":1} x", "JSON parsing error: The document root must not be followed by other values."},
        {L"{bad", "JSON parsing error: Missing a name for object member."},
        {L"   ", "JSON parsing error: The document is empty."},
        {L"{\"a\":\"x\ty\"}", "JSON parsing error: Invalid escape character in string."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.tags));
        if (!c.error) {
            EXPECT_NO_THROW(ConfigHelper::ValidateTags(c.tags));
            continue;
        }
        // ADD_FAILURE marks a case that throws nothing; only std::runtime_error is caught, so any
        // other exception type fails the test.
        try {
            ConfigHelper::ValidateTags(c.tags);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// Nesting that would overflow the parser's stack is a parse error like any other.
TEST_F(ConfigHelperTest, ValidateTagsRefusesDeepNesting)
{
    struct Case
    {
        std::wstring tags;
        const char* error;
    };
    // One object level plus 255 arrays is 256 levels, within the parser's limit, so the third case
    // parses and is refused by the value-type rule instead; 131000 or 300 brackets are refused by
    // the depth check first.
    const Case cases[] = {
        {std::wstring(131000, L'['), "JSON parsing error: The document is nested deeper than 256 levels."},
        {L"{\"a\":" + std::wstring(300, L'['), "JSON parsing error: The document is nested deeper than 256 levels."},
        {L"{\"a\":" + std::wstring(255, L'[') + std::wstring(255, L']') + L"}",
         "Tag value cannot be object or array type"},
    };
    for (const Case& c : cases) {
        try {
            ConfigHelper::ValidateTags(c.tags);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
    TagList list;
    // The same deep text given to AddTags must not escape as an exception, which would fail the
    // test, and must add nothing.
    ConfigHelper::AddTags(list, std::wstring(200000, L'['), L"section", false);
    EXPECT_TRUE(list.empty());
}

TEST_F(ConfigHelperTest, EscapeTagValueEscapesBackslashQuoteAndControlCharacters)
{
    struct Case
    {
        const wchar_t* in;
        const wchar_t* out;
    };
    const Case cases[] = {
        {L"plain", L"plain"},
        {L"a\\b\"c", L"a\\\\b\\\"c"},
        {L"\\\"", L"\\\\\\\""},
        {L"a\tb\nc", L"a\\u0009b\\u000ac"},
        {L"\x1f\x7f", L"\\u001f\x7f"},
        {L"gr\u00fc\u00dfe", L"gr\u00fc\u00dfe"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Narrow(ConfigHelper::EscapeTagValue(c.in)), Narrow(c.out));

    // The bundle tag of an awkward file name parses back to that very name.
    const std::wstring name = L"we\"ird\\b\tx\u00e9";
    // Round trip: the escaped value is parsed by rapidjson and must give back the original name,
    // including its quote, backslash, tab and é.
    const std::string text = Narrow(L"{ \"bundle\" : \"" + ConfigHelper::EscapeTagValue(name) + L"\" }");
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    ASSERT_FALSE(doc.HasParseError()) << text;
    EXPECT_EQ(std::string(doc["bundle"].GetString()), Narrow(name));
}

TEST_F(ConfigHelperTest, AddTagsLowerCasesNamesAndRefusesWithWarnings)
{
    TagList list;
    ConfigHelper::AddTags(list,
                          L"{\"Team\":\"core\",\"team\":\"dup\",\"hostname\":\"h\",\"timestamp\":\"t\","
                          L"\"9lives\":1,\"ok_1\":true,\"neg\":-3,\"r\":1.5,\"z\":null,\"f\":false}",
                          L"<x> section tags", false);
    // Ten tags go in and four are dropped: "team" repeats "Team" once names are lower-cased,
    // "hostname" and "timestamp" are reserved, and "9lives" starts with a digit; the six kept stay
    // in input order.
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].first, "team");
    EXPECT_EQ(list[0].second.GetString(), "core");
    EXPECT_EQ(list[1].first, "ok_1");
    // A true value reads back as "1" and false as "0" at index 5, while null becomes an empty
    // value rather than text.
    EXPECT_EQ(ValueToUtf8String(list[1].second), "1");
    EXPECT_EQ(ValueToUtf8String(list[2].second), "-3");
    EXPECT_EQ(ValueToUtf8String(list[3].second), "1.5");
    EXPECT_TRUE(list[4].second.IsEmpty());
    EXPECT_EQ(ValueToUtf8String(list[5].second), "0");

    // Warnings come in the order the keys appear in the input.
    const std::vector<std::string> expected = {
        "Ignoring duplicated tag: team from <x> section tags.",
        "'hostname' is not allowed to use as field name. Ignoring tag.",
        "'timestamp' is not allowed to use as field name. Ignoring tag.",
        "'9lives' is not a valid field name. Field name should begin with a letter or underscore character. "
        "Ignoring tag.",
    };
    EXPECT_EQ(ConsoleLines(), expected);

    // Command-line tags may set the host name; an existing name wins.
    TagList cli;
    cli.emplace_back("env", Value(UTF8String("first")));
    // With the last argument true, "hostname" is accepted; "ENV" lower-cases to the existing
    // "env", so it is dropped and the earlier value "first" is kept.
    ConfigHelper::AddTags(cli, L"{\"hostname\":\"h1\",\"ENV\":\"second\"}", L"command line tags", true);
    ASSERT_EQ(cli.size(), 2u);
    EXPECT_EQ(cli[1].first, "hostname");
    EXPECT_EQ(cli[0].second.GetString(), "first");
    // The duplicate warning quotes the name as it was given ("ENV"), not its lower-cased form.
    EXPECT_EQ(ConsoleLines().back(), "Ignoring duplicated tag: ENV from command line tags.");
}

TEST_F(ConfigHelperTest, ApplyTagsPutsCommandLineThenBundleThenSectionTags)
{
    // Section x has tags that clash once lower-cased ("Env" and "env") plus its own "own"; section
    // y has no tags key at all.
    Config manifest("[filelog|x]\ndirectory=**\ntags={\"Env\":\"prod\",\"env\":\"test\",\"own\":5}\n\n"
                    "[filelog|y]\ndirectory=**\n");
    ApplyLikeMain(manifest, L"b1", L"{\"env\":\"cli\",\"hostname\":\"h1\"}");

    // Section x's own "env" values are lost to the command line's "env", so only "own" survives
    // from the section, placed after the bundle tag; y gets the shared tags alone.
    EXPECT_EQ(SectionTags(manifest, L"x"),
              "{ \"env\" : \"cli\" , \"hostname\" : \"h1\" , \"bundle\" : \"b1\" , \"own\" : 5 }");
    EXPECT_EQ(SectionTags(manifest, L"y"), "{ \"env\" : \"cli\" , \"hostname\" : \"h1\" , \"bundle\" : \"b1\" }");
    // Once per call: "env" duplicates "Env" in the section, then the command line's "env".
    const std::vector<std::string> expected = {
        "Ignoring duplicated tag: env from <x> section tags.",
        "Ignoring duplicated tag: env from <x> section tags.",
    };
    EXPECT_EQ(ConsoleLines(), expected);
}

TEST_F(ConfigHelperTest, ApplyTagsRewritesSectionTagsAsNormalisedValidJson)
{
    struct Case
    {
        const char* sectionTags;
        const wchar_t* cliTags;
        const char* expected;
        std::vector<std::string> console;
    };
    const Case cases[] = {
        // Section host name and timestamp are refused; events keep the machine's name.
        {"{\"hostname\":\"h2\",\"timestamp\":\"t\"}", L"", "{ \"bundle\" : \"b1\" }",
         {"'hostname' is not allowed to use as field name. Ignoring tag.",
          "'timestamp' is not allowed to use as field name. Ignoring tag."}},
        // Booleans come back as numbers, strings keep their quotes.
        {"{\"flag\":true,\"n\":-3,\"r\":1.5,\"s\":\"x\"}", L"",
         "{ \"bundle\" : \"b1\" , \"flag\" : 1 , \"n\" : -3 , \"r\" : 1.5 , \"s\" : \"x\" }", {}},
        // Invalid section tags: the section gets the given text unchanged.
        {"{bad", L"",
         "{ \"bundle\" : \"b1\" }",
         {"Warning: Invalid tags are set for section <x>, section tags will be ignored. Error: JSON parsing error: "
          "Missing a name for object member."}},
        // A null tag is written back as null, a control character escaped.
        {"{\"z\":null}", L"{\"note\":\"a\\tb\"}",
         "{ \"note\" : \"a\\u0009b\" , \"bundle\" : \"b1\" , \"z\" : null }", {}},
        // The command line may name "bundle" itself.
        {"", L"{\"bundle\":\"mine\"}", "{ \"bundle\" : \"mine\" }",
         {"Ignoring duplicated tag: bundle from <x> section tags."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectionTags);
        // The fixture's one stream is shared by every case in the loop, so it is cleared before
        // each case.
        _console.str("");
        std::string ini = "[filelog|x]\ndirectory=**\n";
        // An empty sectionTags means no tags key at all, rather than an empty one.
        if (*c.sectionTags)
            ini += std::string("tags=") + c.sectionTags + "\n";
        Config manifest(ini);
        ApplyLikeMain(manifest, L"b1", c.cliTags);
        const std::string tags = SectionTags(manifest, L"x");
        EXPECT_EQ(tags, c.expected);
        EXPECT_EQ(ConsoleLines(), c.console);
        // The written text must parse as JSON and pass ValidateTags again, so a section rewritten
        // by ApplyTags is itself valid tag input.
        rapidjson::Document doc;
        doc.Parse(tags.c_str());
        EXPECT_FALSE(doc.HasParseError()) << tags;
        EXPECT_NO_THROW(ConfigHelper::ValidateTags(misc::Utf8ToWide(tags)));
    }
}

TEST_F(ConfigHelperTest, ApplyTagsWithoutFilelogSectionsOnlyWarnsAboutCommandLineTags)
{
    Config manifest("[parser|p]\nbase_parser=kvp\n");
    // With no filelog section, the command-line tags are still checked and warned about, and no
    // filelog node is created.
    ConfigHelper::ApplyTags(L"{\"timestamp\":1}", manifest);
    EXPECT_EQ(manifest.find(L"filelog"), manifest.not_found());
    EXPECT_EQ(ConsoleLines(),
              std::vector<std::string>{"'timestamp' is not allowed to use as field name. Ignoring tag."});

    // Without any tags a section is left with an empty text.
    Config empty("[filelog|x]\ndirectory=**\n");
    ConfigHelper::ApplyTags(L"", empty);
    // The result is "" and not "<no tags>": the key is written even when there are no tags.
    EXPECT_EQ(SectionTags(empty, L"x"), "");
}
} // namespace
} // namespace ConfigHelperTestFile
