/*
 * Tests the regex parser, which matches a "format" option against each entry and turns every named
 * capture group into a field, lower-casing the name and recording the group's offset and length in
 * the entry. Parsers are built either directly from options through the shared test helper, or
 * from configuration text through ParserManager, which reports errors and warnings in the log that
 * LogCapture collects. The test cases cover the following: how groups map to fields, which names
 * the format scan finds, how clones inherit a format, field decoders that turn groups into times
 * and JSON members, and the logged configuration errors. The remaining cases cover debug reports
 * on non-matching entries and the JSON event built around a decoded timestamp.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/regex.hpp>
#include <rapidjson/document.h>

#include "common/core/JsonHelpers.h"
#include "common/core/Config.h"
#include "common/core/EventAssembler.h"
#include "common/parsers/ParserManager.h"
#include "common/parsers/RegexParser.h"
#include "tests/support/LogCapture.h"
#include "FieldDescription.h"
#include "TimeTestHelpers.h"

namespace RegexParserTestFile
{

using testsupport::LogCapture;

using boost::string_ref;
using Strings = std::vector<std::string>;
using Texts = std::vector<std::wstring>;

namespace
{
// Returns a regex parser named "regex", configured from the given options by the shared test
// helper.
std::shared_ptr<RegexParser> Make(const TestConfigurator& options)
{
    return MakeConfiguredParser<RegexParser>(L"regex", options);
}

// An application log layout cut into five named groups.
const wchar_t kAppFormat[] =
    L"^(?<timestamp>\\S+ \\S+) +(?<Level>[A-Z]+) +\\[(?<thread>[^\\]]+)\\] (?<logger>\\S+) - (?<msg>.*)$";

TEST(RegexParser, NamedGroupsBecomeFields)
{
    struct Case
    {
        const wchar_t* format;
        std::string input;
        Strings fields;
    };
    // Expected fields read "name:'text'@offset+length". For example, "level:'INFO'@24+4" is the
    // four bytes starting at offset 24, and in the second row the two blanks after WARN leave msg
    // as an empty slice at the end of the line, @58+0.
    const Case cases[] = {
        {kAppFormat, "2024-05-06 07:08:09.123 INFO  [main] com.example.App - Started in 2.5 s",
         {"timestamp:'2024-05-06 07:08:09.123'@0+23", "level:'INFO'@24+4", "thread:'main'@31+4",
          "logger:'com.example.App'@37+15", "msg:'Started in 2.5 s'@55+16"}},
        {kAppFormat, "2024-05-06 07:08:10.001 WARN  [pool-1 worker] c.e.Cache - ",
         {"timestamp:'2024-05-06 07:08:10.001'@0+23", "level:'WARN'@24+4", "thread:'pool-1 worker'@31+13",
          "logger:'c.e.Cache'@46+9", "msg:''@58+0"}},
        {kAppFormat, "not an application log line", {}},
        // The match may lie inside the entry; names are lower-cased.
        {L"ip=(?<ClientIP>\\S+) user=(?<user>\\w+)", "GET ip=10.0.0.1 user=bob status=200",
         {"clientip:'10.0.0.1'@7+8", "user:'bob'@21+3"}},
        {L"ip=(?<ClientIP>\\S+) user=(?<user>\\w+)", "no match here", {}},
        // A group that took no part gives no field; an empty one an empty
        // slice.
        {L"(?<a>x)?y", "y", {}},
        {L"(?<a>x)?y", "xy", {"a:'x'@0+1"}},
        {L"(?<a>x*)y", "zy", {"a:''@1+0"}},
        // A name written twice: both fields come from the group that matched.
        {L"(?<a>x)|(?<a>y)", "y", {"a:'y'@0+1", "a:'y'@0+1"}},
        // Blanks around a name: found by the name as written.
        {L"(?< ip >\\S+)", "10.0.0.1", {"ip:'10.0.0.1'@0+8"}},
        // Look-behind assertions are not groups.
        {L"(?<=id=)(?<id>\\d+)", "x id=42", {"id:'42'@5+2"}},
        // "^" and "$" also match at line breaks inside an entry.
        {L"^(?<a>\\w+)$", "x y\nabc", {"a:'abc'@4+3"}},
        {L"\\A(?<a>\\w+)\\z", "x y\nabc", {}},
        // UTF-8 text is matched byte by byte.
        {L"user=(?<u>\\S+)", "user=m\u00fcller \xFF", {"u:'m\xC3\xBCller'@5+7"}},
        {L"(?<w>.)", "", {}},
    };
    // The trace labels each failure with its format and input.
    for (const Case& c : cases) {
        SCOPED_TRACE(misc::WideToUtf8(c.format) + " on " + c.input);
        auto parser = Make({{L"format", c.format}});
        EXPECT_EQ(DescribeFields(parser->Parse(c.input, std::string()), c.input), c.fields);
    }
}

TEST(RegexParser, FormatScan)
{
    // Only the two named groups count; the look-behind and the negative look-ahead are skipped.
    // Field names are trimmed and lower-cased, while group names keep the text exactly as written,
    // blanks and capitals included.
    auto parser = Make({{L"format", L"(?<=a)(?< b >x)(?!y)(?<C_1>z)"}});
    EXPECT_EQ(parser->GetFieldNames(), (Strings{"b", "c_1"}));
    EXPECT_EQ(parser->GetGroupNames(), (Strings{" b ", "C_1"}));

    // A parser based on another takes its names from its own format only;
    // without a format of its own it keeps its base's.
    auto based = std::dynamic_pointer_cast<RegexParser>(parser->Clone());
    TestConfigurator options{{L"format", L"(?<other>o)"}};
    based->Configure(options);
    EXPECT_EQ(based->GetFieldNames(), Strings{"other"});
    EXPECT_EQ(parser->GetFieldNames(), (Strings{"b", "c_1"}));

    // With no options the copy keeps the original format, so the look-behind needs the "a" before
    // "x", which puts b at 1 and c_1 at 2 in "axz".
    auto copy = std::dynamic_pointer_cast<RegexParser>(parser->Clone());
    TestConfigurator none;
    copy->Configure(none);
    EXPECT_EQ(copy->GetFormat(), parser->GetFormat());
    const std::string input = "axz";
    EXPECT_EQ(DescribeFields(copy->Parse(input, std::string()), input), (Strings{"b:'x'@1+1", "c_1:'z'@2+1"}));
}

// Field decoders turn groups into times and numbers.
TEST(RegexParser, FieldDecoders)
{
    // UTC makes both the ISO timestamp and the epoch seconds decode to the times written in the
    // expected list.
    PinTimeZone("UTC");
    ParserManager manager;
    LogCapture log;
    // "epoch" is a timestamp parser reading "%s" seconds. In "app", field_decoder maps group names
    // to parsers: timestamp to the built-in timestamp parser, at to epoch and ctx to json, while
    // took has no decoder and stays text. The JSON members of ctx follow ctx as extra fields with
    // offsets inside the entry; a number too large for a signed integer comes out as unsigned and
    // -3 as an integer.
    manager.ReadConfiguration(Config{std::string(
        "[parser|epoch]\nbase_parser=timestamp\nformat=%s\n"
        "[parser|app]\nbase_parser=regex\n"
        "format=^(?<timestamp>\\S+) (?<level>\\w+) took=(?<took>\\d+) at=(?<at>\\d+) (?<ctx>\\{.*\\})$\n"
        "field_decoder={\"timestamp\":\"timestamp\",\"at\":\"epoch\",\"ctx\":\"json\"}\n")});
    EXPECT_TRUE(log.Texts(Logger::error).empty());
    auto executor = manager.CreateParseExecutor(L"app", L"");
    ASSERT_TRUE(executor);
    const std::string input =
        "2024-05-06T07:08:09.250Z INFO took=17 at=1714979289 {\"user\":\"bob\",\"bytes\":18446744073709551615,\"ms\":-3}";
    const ParsedFieldList fields = executor->GetParser()->Parse(input, std::string());
    EXPECT_EQ(DescribeFields(fields, input),
              (Strings{"timestamp:time 2024-05-06T07:08:09.250000", "level:'INFO'@25+4", "took:'17'@35+2",
                       "at:time 2024-05-06T07:08:09",
                       "ctx:'{\"user\":\"bob\",\"bytes\":18446744073709551615,\"ms\":-3}'@52+51", "user:'bob'@61+3",
                       "bytes:unsigned 18446744073709551615@74+20", "ms:integer -3@100+2"}));
}

TEST(RegexParser, ConfigurationErrors)
{
    // Boost's own error text for the unbalanced bracket is captured, so the table can expect the
    // parser to pass it through unchanged.
    std::wstring boostText;
    try {
        boost::regex bad("(?<a>[");
    } catch (const std::runtime_error& e) {
        boostText = misc::Utf8ToWide(e.what());
    }
    ASSERT_FALSE(boostText.empty());

    struct ErrorCase
    {
        const char* options;
        Texts errors;
    };
    // The cases are: a missing format; a name starting with a digit; "Text", which is refused
    // after lower-casing; a blank inside a name; an escaped "(" still scanned for a name; formats
    // with no capture at all; a Boost syntax error; and a valid format that logs nothing. The
    // caret marks where the offending name starts.
    const ErrorCase cases[] = {
        {"", {L"Missed required configuration option 'format' in section [parser|r]"}},
        {"format=(?<1x>\\d+)\n",
         {L"Error in configuration option 'format' in section [parser|r]\n    (?<1x>\\d+)\n       ^----- '1x' is not a "
          L"valid field name. Field name should begin with a letter or underscore character."}},
        {"format=(?<Text>.*)\n",
         {L"Error in configuration option 'format' in section [parser|r]\n    (?<Text>.*)\n       ^----- 'text' is not "
          L"allowed to use as field name."}},
        {"format=x (?<a>1) (?<a b>2)\n",
         {L"Error in configuration option 'format' in section [parser|r]\n    x (?<a>1) (?<a b>2)\n"
          L"                 ^----- 'a b' is not a valid field name. Field name can contain letters, decimal digits or "
          L"underscore character only."}},
        {"format=\\(?<abc\n",
         {L"Error in configuration option 'format' in section [parser|r]\n    \\(?<abc\n        ^----- Cannot find "
          L"closing '>' character of the captured name."}},
        {"format=(?<=a)b\n",
         {L"Error in configuration option 'format' in section [parser|r]: Cannot find any capture name in the "
          L"format."}},
        {"format=\n",
         {L"Error in configuration option 'format' in section [parser|r]: Cannot find any capture name in the "
          L"format."}},
        {"format=(?<a>[\n", {boostText}},
        {"format=(?<a>x)\n", {}},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.options);
        ParserManager manager;
        LogCapture log;
        manager.ReadConfiguration(Config{std::string("[parser|r]\nbase_parser=regex\n") + c.options});
        EXPECT_EQ(log.Texts(Logger::error), c.errors);
        // Any configuration error disables the parser with a warning, and a later request for an
        // executor for it is refused with another warning.
        const Texts disabled = c.errors.empty() ? Texts{} : Texts{L"Disabling the following parsers: 'r'"};
        EXPECT_EQ(log.Texts(Logger::warng), disabled);

        LogCapture use;
        EXPECT_EQ(manager.CreateParseExecutor(L"r", L"") != nullptr, c.errors.empty());
        const Texts refused = c.errors.empty() ? Texts{} : Texts{L"Cannot use parser 'r', because it's disabled."};
        EXPECT_EQ(use.Texts(Logger::warng), refused);
    }

    // The built-in has no format.
    LogCapture log;
    // The built-in prototype has no format, so the global manager will not build an executor from
    // it.
    EXPECT_FALSE(ParserManager::Instance().CreateParseExecutor(L"regex", L""));
    EXPECT_EQ(log.Texts(Logger::warng),
              Texts{L"Cannot use parser 'regex', required configuration option 'format' is missed."});
}

TEST(RegexParser, NonMatchingEntries)
{
    // With debug on, an entry that does not match logs a warning quoting the format.
    auto parser = Make({{L"format", L"ip=(?<ClientIP>\\S+) user=(?<user>\\w+)"}, {L"debug", L"yes"}});
    LogCapture log(1);
    EXPECT_TRUE(parser->Parse("no match here", std::string()).empty());
    EXPECT_EQ(log.Texts(Logger::warng),
              Texts{L"Received input doesn't match the format: ip=(?<ClientIP>\\S+) user=(?<user>\\w+)"});

    LogCapture quiet(1);
    // Without debug the same kind of miss logs nothing.
    EXPECT_TRUE(Make({{L"format", L"(?<a>x)"}})->Parse("y", std::string()).empty());
    EXPECT_TRUE(quiet.Texts(Logger::warng).empty());

    // A search that Boost gives up on gives the entry no fields.
    ParseExecutor executor(Make({{L"format", L"(?<a>(x+x+)+y)"}}));
    EXPECT_TRUE(executor.Execute(std::string(40, 'x')).empty());
    // The same executor still parses a matching entry after the failed search, so the failure
    // costs only that entry.
    EXPECT_EQ(executor.Execute("xxy").size(), 1u);
}

// The JSON the server receives, its time taken from a decoded group.
TEST(RegexParser, EventJson)
{
    PinTimeZone("UTC");
    ParserManager manager;
    manager.ReadConfiguration(Config{std::string("[parser|app]\nbase_parser=regex\nformat=") +
                                     misc::WideToUtf8(kAppFormat) +
                                     "\nfield_decoder={\"timestamp\":\"timestamp\"}\n"});
    // Only the parse executor is given; every other part of the assembler is left empty or null.
    EventAssembler assembler({}, {}, manager.CreateParseExecutor(L"app", L""), {}, nullptr, nullptr);
    ASSERT_NE(assembler.GetParseExecutor(), nullptr);
    Event::Ptr event;
    CreateFileLogEvent(event, L"2024-05-06 07:08:09.123 INFO  [main] com.example.App - Started in 2.5 s", "app.log",
                       "host1", boost::posix_time::time_from_string("2024-01-01 00:00:00"), assembler);
    ASSERT_TRUE(event);
    rapidjson::Document doc;
    event->ConvertToJsonMsg(doc);
    // The decoded timestamp group becomes the event's "timestamp" in epoch milliseconds instead of
    // a listed field, so the 2024-01-01 default time is not used. The other groups follow filepath
    // and hostname in name order, carrying only positions.
    EXPECT_EQ(JsonToString(doc),
              R"({"id":0,"fields":[{"name":"filepath","content":"app.log"},{"name":"hostname","content":"host1"},)"
              R"({"name":"level","startPosition":24,"length":4},)"
              R"({"name":"logger","startPosition":37,"length":15},{"name":"msg","startPosition":55,"length":16},)"
              R"({"name":"thread","startPosition":31,"length":4}],)"
              R"("text":"2024-05-06 07:08:09.123 INFO  [main] com.example.App - Started in 2.5 s",)"
              R"("timestamp":1714979289123})");
}
} // namespace
} // namespace RegexParserTestFile
