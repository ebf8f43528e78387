#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/core/Config.h"
#include "common/parsers/LTSVParser.h"
#include "common/parsers/ParserManager.h"
#include "common/parsers/ParserRegistry.h"
#include "tests/support/LogCapture.h"
#include "FieldDescription.h"

namespace LTSVParserTestFile
{

using boost::string_ref;
using Strings = std::vector<std::string>;
using testsupport::LogCapture;
using Texts = std::vector<std::wstring>;

namespace
{
struct Case
{
    std::string input;
    Strings fields;
};

std::shared_ptr<LTSVParser> MakeParser(TestConfigurator configurator = {})
{
    return MakeUserParser<LTSVParser>(L"ltsv", L"lt", configurator);
}

// Every field is a slice of the entry, named after its normalised label.
TEST(LTSVParser, Entries)
{
    const std::string longLabel(64, 'k');
    const std::string tooLong(65, 'k');
    const Case cases[] = {
        {"host:a\tpath:/x", {"host:'a'@5+1", "path:'/x'@12+2"}},
        // Only the first colon separates label and value.
        {"time:12:30:01", {"time:'12:30:01'@5+8"}},
        {"time:[10/Oct/2000:13:55:36 -0700]\treq:GET /index.html?a=b:c HTTP/1.1\tstatus:200\tsize:2326",
         {"time:'[10/Oct/2000:13:55:36 -0700]'@5+28", "req:'GET /index.html?a=b:c HTTP/1.1'@38+30",
          "status:'200'@76+3", "size:'2326'@85+4"}},
        // Values of any text: quotes, "=", blanks inside, non-ASCII bytes.
        {"ua:\"Mozilla/5.0 (X11; Linux)\"\tmsg:k=v; x=\"1\"\tname:M\xC3\xBCller",
         {"ua:'\"Mozilla/5.0 (X11; Linux)\"'@3+26", "msg:'k=v; x=\"1\"'@34+10", "name:'M\xC3\xBCller'@50+7"}},
        // Blanks around a value are trimmed by the framework (slice narrowed).
        {"a: 1 \tb:2", {"a:'1'@3+1", "b:'2'@8+1"}},
        {"a:1\r\n", {"a:'1'@2+1"}},
        // Empty values add nothing, also not as duplicates.
        {"a:\tb:2", {"b:'2'@5+1"}},
        {"a:\ta:2", {"a:'2'@5+1"}},
        {"a:1\tb:", {"a:'1'@2+1"}},
        {"a:1\tb:\tc:3", {"a:'1'@2+1", "c:'3'@9+1"}},
        // A label repeated after lower-casing and repair spoils the entry.
        {"A:1\ta:2", {}},
        {"a.b:1\ta-b:2", {}},
        // Label repair: "." and "-" become "_", a leading digit gets "_".
        {"my-label:1", {"my_label:'1'@9+1"}},
        {"1x:5", {"_1x:'5'@3+1"}},
        {"X.Y:1", {"x_y:'1'@4+1"}},
        {"Status_Code:404", {"status_code:'404'@12+3"}},
        // Reserved names and over-long names spoil the entry.
        {"hostname:web01", {}},
        {"text:abc", {}},
        {"a:1\tEvent_Type:x", {}},
        {"source:/var/log/x", {}},
        {longLabel + ":1", {longLabel + ":'1'@65+1"}},
        {tooLong + ":1", {}},
        // A TAB ends a value: the text after it is the next item.
        {"msg:hello\tworld", {"msg:'hello'@4+5"}},
        {"msg:hello\tworld\tb:2", {}},
        {"a:1\tjunk", {"a:'1'@2+1"}},
        {"junk\tb:2", {}},
        // Bad labels: empty, blanks, characters outside the label set.
        {":1", {}},
        {"a:1\t:2", {}},
        {"a b:1", {}},
        {"\xC3\xA9:1", {}},
        {"a/b:1", {}},
        {"no colon here", {}},
        {"", {}},
    };
    auto parser = MakeParser();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string input = c.input;
        EXPECT_EQ(DescribeFields(parser->Parse(input, std::string()), input), c.fields);
    }
}

TEST(LTSVParser, LabelCharacters)
{
    EXPECT_TRUE(IsValidLtsvLabel("aZ09_.-"));
    EXPECT_TRUE(IsValidLtsvLabel(""));
    for (const char* bad : {"a b", "a\tb", "a:b", "\xC3\xA9", "a/b", "a\r"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(IsValidLtsvLabel(bad));
    }
}

TEST(LTSVParser, ShowTabsEscapesWhatCannotBePrinted)
{
    struct ShowCase
    {
        std::string bytes;
        std::wstring shown;
    };
    const ShowCase cases[] = {
        {"a\tb", L"a<TAB>b"},
        {"M\xC3\xBCller", L"M\u00FCller"},
        {"bad\xFF\xC3", L"bad\\xFF\\xC3"},
        {std::string("nul\0bel\x07" "del\x7F", 12), L"nul\\x00bel\\x07del\\x7F"},
        {"c1\xC2\x85", L"c1\\xC2\\x85"},
        {"cr\r\n", L"cr\r\n"},
    };
    for (const ShowCase& c : cases)
        EXPECT_EQ(ShowTabs(c.bytes), c.shown);
}

// With "debug" on, a malformed entry gives one warning that echoes the entry
// and points at the item; without it nothing is written.
TEST(LTSVParser, DebugWarnings)
{
    struct WarningCase
    {
        std::string input;
        std::wstring echo;
        std::wstring hintLine;
    };
    const std::wstring head = L"Parser 'lt' error:\n    \n    Failed to parse the following input:\n    \n    ";
    const WarningCase cases[] = {
        // An empty label points at the character before its item, the
        // other faults at the item's first character.
        {":1", L"\":1\"", L"    ^----- Empty label detected in the log."},
        {"a:1\t:2", L"\"a:1<TAB>:2\"", L"            ^----- Empty label detected in the log."},
        {"a b:1", L"\"a b:1\"", L"     ^----- Invalid label 'a b' detected in the log."},
        {"x:1\tjunk\tb:2", L"\"x:1<TAB>junk<TAB>b:2\"",
         L"             ^----- Invalid label 'junk<TAB>b' detected in the log."},
        // Line breaks count twice, as echoed.
        {"x:1\r\n\tk\ry:2", L"\"x:1\\r\\n<TAB>k\\ry:2\"", L"                 ^----- Invalid label 'k\\ry' detected in the log."},
        {"a:1\thostname:h", L"\"a:1<TAB>hostname:h\"",
         L"             ^----- Invalid label detected in the log: 'hostname' is not allowed to use as field name."},
        {"A:1\ta:2", L"\"A:1<TAB>a:2\"", L"             ^----- Duplicate label 'a' detected in the log."},
        // Bytes that are not valid UTF-8 are shown escaped.
        {"\xFF:1", L"\"\\xFF:1\"", L"     ^----- Invalid label '\\xFF' detected in the log."},
    };
    auto parser = MakeParser({{L"debug", L"yes"}});
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.input);
        LogCapture log(1);
        EXPECT_TRUE(parser->Parse(c.input, std::string()).empty());
        EXPECT_EQ(log.Texts(Logger::warng), Texts{head + c.echo + L"\n" + c.hintLine + L"\n    \n    "});
    }

    LogCapture quiet(1);
    EXPECT_TRUE(MakeParser()->Parse(":1", std::string()).empty());
    EXPECT_TRUE(parser->Parse("no colon", std::string()).empty());
    EXPECT_TRUE(quiet.Texts(Logger::warng).empty());
}

// The common options of every field parser apply; the prototype needs no
// option and a clone parses alike.
TEST(LTSVParser, CommonOptionsAndClone)
{
    auto parser = MakeParser({{L"exclude_fields", L"size"},
                              {L"field_rename", L"{\"status\":\"code\"}"},
                              {L"field_decoder", L"{\"time\":\"timestamp\"}"}});
    const std::string input = "time:2024-05-06T07:08:09Z\tstatus:200\tsize:12";
    const Strings expected = {"time:time 2024-05-06T07:08:09", "code:'200'@33+3"};
    EXPECT_EQ(DescribeFields(parser->Parse(input, std::string()), input), expected);
    // A clone keeps decoders and renames, not exclusions.
    EXPECT_EQ(DescribeFields(parser->Clone()->Parse(input, std::string()), input),
              (Strings{"time:time 2024-05-06T07:08:09", "code:'200'@33+3", "size:'12'@42+2"}));

    const BaseParser::Ptr& prototype = GetParserRegistry().at(L"ltsv");
    EXPECT_NO_THROW(prototype->CheckRequiredOptions());
    EXPECT_EQ(prototype->GetName(), L"ltsv");
}

// Used directly from a section and as a base parser from the manifest.
TEST(LTSVParser, FromTheManifest)
{
    Config manifest{"[parser|lt]\nbase_parser=ltsv\nexclude_fields=b\n"};
    ParserManager manager;
    LogCapture log;
    manager.ReadConfiguration(manifest);
    EXPECT_TRUE(log.Texts(Logger::error).empty());
    auto executor = manager.CreateParseExecutor(L"lt", L"");
    ASSERT_TRUE(executor);
    const Event::AttributeMap attributes = executor->Execute("a:1\tb:2\tc:3");
    ASSERT_EQ(attributes.size(), 2u);
    EXPECT_EQ(attributes.count("a"), 1u);
    EXPECT_EQ(attributes.count("c"), 1u);
    EXPECT_TRUE(manager.CreateParseExecutor(L"ltsv", L""));
}
} // namespace
} // namespace LTSVParserTestFile
