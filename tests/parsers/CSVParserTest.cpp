/*
 * Tests for the "csv" parser, covering the splitting of a line into named columns with quoting,
 * multi-character and escaped delimiters, header-style field lists, duplicate names, configuration
 * errors, debug warnings and cloning. Each parse case compares DescribeFields output, in which, as
 * the expectations show, "a:'1'@0+1" reads as field a with value 1 starting at offset 0 with
 * length 1. An empty expectation means the line was rejected. Errors are checked both on Configure
 * directly and as ParserManager logs them, where a failed section is disabled.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/core/Config.h"
#include "common/parsers/CSVParser.h"
#include "common/parsers/ParserManager.h"
#include "common/parsers/ParserRegistry.h"
#include "tests/support/LogCapture.h"
#include "FieldDescription.h"

namespace CSVParserTestFile
{

using boost::string_ref;
using Strings = std::vector<std::string>;
using testsupport::LogCapture;
using Texts = std::vector<std::wstring>;

namespace
{
// An input line and the expected field descriptions in column order. An empty list means Parse
// returned nothing.
struct Case
{
    const char* input;
    Strings fields;
};

// Builds user parser 'c' on the "csv" base; the name 'c' appears in the expected warnings and
// errors.
std::shared_ptr<CSVParser> MakeParser(TestConfigurator configurator)
{
    return MakeUserParser<CSVParser>(L"csv", L"c", configurator);
}

// Parses each input with an empty second argument. It describes the result against that same
// input, so the reported offsets index it.
void RunCases(const CSVParser& parser, const Case* begin, const Case* end)
{
    for (const Case* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->input);
        const std::string input = c->input;
        // Trace of "1,\"x,y\"": the quote sits at index 2, so b's slice is the inner text at 3
        // with length 3, and the comma inside the quotes does not split the column.
        EXPECT_EQ(DescribeFields(parser.Parse(input, std::string()), input), c->fields);
    }
}

TEST(CSVParser, TwoColumns)
{
    // Trace of "\"a \"\"b\"\" c\",\"d\"": a's slice is the 9 inner characters from index 1. The
    // first quoted column spans indices 0 to 10, the comma is at 11 and the quote at 12, so d
    // starts at 13.
    const Case cases[] = {
        {"1,2", {"a:'1'@0+1", "b:'2'@2+1"}},
        // Quoted columns hold delimiters and line breaks; a doubled quote
        // stands for one (then the value is a copy, the slice the inner text).
        {"1,\"x,y\"", {"a:'1'@0+1", "b:'x,y'@3+3"}},
        {"1,\"\"\"hi\"\"\"", {"a:'1'@0+1", "b:\"\"hi\"\"@3+6"}},
        {"\"line one\nline two\",2", {"a:'line one\nline two'@1+17", "b:'2'@20+1"}},
        {"\"\",\"\"", {"a:''@1+0", "b:''@4+0"}},
        {"\"a \"\"b\"\" c\",\"d\"", {"a:\"a \"b\" c\"@1+9", "b:'d'@13+1"}},
        // Empty columns are empty slices where they stand.
        {",", {"a:''@0+0", "b:''@1+0"}},
        {"1,", {"a:'1'@0+1", "b:''@2+0"}},
        {",2", {"a:''@0+0", "b:'2'@1+1"}},
        // The last column loses a final line break and one blank; blanks
        // around values are trimmed by the framework.
        {"1,2\r\n", {"a:'1'@0+1", "b:'2'@2+1"}},
        {"1,2\n", {"a:'1'@0+1", "b:'2'@2+1"}},
        {" 1 , 2 ", {"a:'1'@1+1", "b:'2'@5+1"}},
        {"1,\"2\"\n", {"a:'1'@0+1", "b:'2'@3+1"}},
        // Splitting stops after a quoted column not followed by a delimiter.
        {"1,\"2\"x", {"a:'1'@0+1", "b:'2'@3+1"}},
        {"\"1\"x,2", {}},
        // More or fewer columns than named.
        {"1,2,3", {}},
        {"1,2,", {}},
        {"1", {}},
        {"", {}},
        // A quote opened and never closed.
        {"1,\"2", {}},
        {"1,\"2\"\"", {}},
        // A line break in an unquoted column.
        {"1\n,2", {}},
        {"1,2\r", {}},
        {"1,2\n\n", {}},
        // Quotes inside an unquoted column are text.
        {"1,a\"b", {"a:'1'@0+1", "b:'a\"b'@2+3"}},
    };
    // The blank after the comma in "a, b" is dropped, so the second column is named "b".
    auto parser = MakeParser({{L"fields", L"a, b"}});
    RunCases(*parser, std::begin(cases), std::end(cases));
}

// A real header-named list: names trimmed, unquoted and lower-cased; an empty
// name drops its column.
TEST(CSVParser, HeaderNamedFields)
{
    // Seven names come back. A blank-only entry and the trailing comma give empty names at
    // positions 2 and 6. Quotes are removed and the text inside them is trimmed as well.
    auto parser = MakeParser({{L"fields", L"Date, \"Time\" ,,Client_IP,\" Status \",Bytes,"}});
    EXPECT_EQ(parser->GetFields(), (Strings{"date", "time", "", "client_ip", "status", "bytes", ""}));
}

TEST(CSVParser, UnnamedColumnsAndOtherDelimiters)
{
    {
        // With "a,,c" the unnamed middle column is split but not reported. It still counts toward
        // the column total, so "1,2" is rejected.
        const Case cases[] = {
            {"1,2,3", {"a:'1'@0+1", "c:'3'@4+1"}},
            {"1,\"x,y\",3", {"a:'1'@0+1", "c:'3'@8+1"}},
            {"1,2", {}},
        };
        RunCases(*MakeParser({{L"fields", L"a,,c"}}), std::begin(cases), std::end(cases));
    }
    {
        // With the two-character delimiter "||" a single '|' stays inside a column, as in 'a|b'. A
        // trailing "||" opens a third column, so the line is rejected.
        const Case cases[] = {
            {"a||b", {"x:'a'@0+1", "y:'b'@3+1"}},
            {"a|b||c", {"x:'a|b'@0+3", "y:'c'@5+1"}},
            {"\"a||\"||b", {"x:'a||'@1+3", "y:'b'@7+1"}},
            {"a||b||", {}},
        };
        RunCases(*MakeParser({{L"fields", L"x,y"}, {L"delimiter", L"||"}}), std::begin(cases), std::end(cases));
    }
    {
        const Case cases[] = {
            {"2024-05-06 07:08:09\tGET\t/index.html", {"time:'2024-05-06 07:08:09'@0+19", "method:'GET'@20+3",
                                                      "path:'/index.html'@24+11"}},
            {"a,b\tc d\te", {"time:'a,b'@0+3", "method:'c d'@4+3", "path:'e'@8+1"}},
        };
        // "\\t" is unescaped to a tab, so commas and blanks are plain text inside columns.
        RunCases(*MakeParser({{L"fields", L"time,method,path"}, {L"delimiter", L"\\t"}}), std::begin(cases),
                 std::end(cases));
    }
    {
        // The delimiter given as "\";\"" is the semicolon without its quotes; the blank after it
        // is trimmed, so b starts at 3.
        const Case cases[] = {{"a; b", {"x:'a'@0+1", "y:'b'@3+1"}}};
        RunCases(*MakeParser({{L"fields", L"x,y"}, {L"delimiter", L"\";\""}}), std::begin(cases), std::end(cases));
    }
}

// Both columns of a repeated name are produced; the executor keeps the first.
TEST(CSVParser, DuplicateNames)
{
    // "a,A" lower-cases to the same name twice, and the duplicate is logged as a warning.
    LogCapture log;
    auto parser = MakeParser({{L"fields", L"a,A"}});
    EXPECT_EQ(log.Texts(Logger::warng),
              Texts{L"Duplicate field name 'a' is listed for option 'fields' in the configuration of 'c' parser."});
    const std::string input = "1,2";
    EXPECT_EQ(DescribeFields(parser->Parse(input, std::string()), input), (Strings{"a:'1'@0+1", "a:'2'@2+1"}));
    // The executor reduces the two 'a' columns to one attribute. Start 0 shows that the first
    // column's value is the one kept.
    const Event::AttributeMap attributes = ParseExecutor(parser).Execute(input);
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(attributes.at("a").start, 0u);
}

// Configuration errors as the parser manager reports them.
TEST(CSVParser, ConfigurationErrors)
{
    struct ErrorCase
    {
        const char* options;
        const wchar_t* error;
    };
    // Trace of the rows: a lone quote, an empty pair of quotes and an unclosed quote are all
    // refused as delimiters. An unknown escape and an unescaped single quote have their own
    // messages. "fields" is required even when only "delimiter" is set.
    const ErrorCase cases[] = {
        {"fields=\n", L"Invalid configuration option 'fields' in section [parser|c]:  empty value is not allowed."},
        {"fields=a\n",
         L"Error in configuration option 'fields' in section [parser|c]: Invalid configuration for CSV parser. At "
         L"least two fields should be defined."},
        {"fields=,\n",
         L"Error in configuration option 'fields' in section [parser|c]: Invalid configuration for CSV parser. All "
         L"specified fields are empty."},
        {"fields=a,text\n",
         L"Error in configuration option 'fields' in section [parser|c]: 'text' is not allowed to use as field name."},
        {"fields=a,b c\n",
         L"Error in configuration option 'fields' in section [parser|c]: 'b c' is not a valid field name. Field name "
         L"can contain letters, decimal digits or underscore character only."},
        {"delimiter=;\n", L"Missed required configuration option 'fields' in section [parser|c]"},
        {"fields=a,b\ndelimiter=\"\n",
         L"Error in configuration option 'delimiter' in section [parser|c]: Invalid delimiter defined in the "
         L"configuration. Cannot set such delimiter"},
        {"fields=a,b\ndelimiter=\"\"\n",
         L"Error in configuration option 'delimiter' in section [parser|c]: Invalid delimiter defined in the "
         L"configuration. Cannot set such delimiter"},
        {"fields=a,b\ndelimiter=\";\n",
         L"Error in configuration option 'delimiter' in section [parser|c]: Invalid delimiter defined in the "
         L"configuration. Cannot set such delimiter"},
        {"fields=a,b\ndelimiter=\\q\n",
         L"Invalid escape character observed after backslash character. configuration option 'delimiter' in section "
         L"[parser|c]"},
        {"fields=a,b\ndelimiter=a'b\n",
         L"Invalid delimiter. Double quote or single quote characters should be escaped by '\\' character. "
         L"configuration option 'delimiter' in section [parser|c]"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.options);
        // Each case is a [parser|c] section based on "csv" holding only its option lines.
        Config manifest{std::string("[parser|c]\nbase_parser=csv\n") + c.options};
        LogCapture log;
        ParserManager manager;
        manager.ReadConfiguration(manifest);
        EXPECT_EQ(log.Texts(Logger::error), Texts{c.error});
        EXPECT_EQ(manager.GetDisabledParsers().count(L"c"), 1u);
    }
}

// An empty delimiter cannot come from a manifest (values are trimmed) but is
// refused all the same.
TEST(CSVParser, EmptyDelimiterOption)
{
    // Configuring a clone directly skips the manifest's trimming, so the empty delimiter actually
    // reaches Configure.
    auto parser = std::dynamic_pointer_cast<CSVParser>(GetParserRegistry().at(L"csv")->Clone());
    TestConfigurator configurator{{L"fields", L"a,b"}, {L"delimiter", L""}};
    try {
        parser->Configure(configurator);
        FAIL() << "no error";
    } catch (const BaseParser::ConfigError& e) {
        EXPECT_EQ(e._prefix, L"Invalid ");
        EXPECT_EQ(e._option, L"delimiter");
        // The message begins with a blank, which is why the manifest-reported empty value error
        // shows two blanks after the colon.
        EXPECT_STREQ(e.what(), " empty value is not allowed.");
    }
}

// "csv" named directly has no fields: the section gets no parser.
TEST(CSVParser, UsedDirectlyWithoutFields)
{
    ParserManager manager;
    // With an empty configuration the bare "csv" prototype has no fields. CreateParseExecutor must
    // return nothing and warn instead of building an executor.
    manager.ReadConfiguration(Config{""});
    LogCapture log;
    EXPECT_FALSE(manager.CreateParseExecutor(L"csv", L""));
    EXPECT_EQ(log.Texts(Logger::warng),
              Texts{L"Cannot use parser 'csv', required configuration option 'fields' is missed."});
}

TEST(CSVParser, DebugWarnings)
{
    struct WarningCase
    {
        const char* input;
        const wchar_t* warning;
    };
    // One warning per rejection reason: too many columns, an unclosed quote, a line break in an
    // unquoted column, and too few columns.
    const WarningCase cases[] = {
        {"1,2,3",
         L"Parser is configured to expect 2 fields, but instead more than 2 fields were found in the input. Ignoring "
         L"the input."},
        {"1,\"2", L"Invalid CSV data. Cannot find closing double quoted character for field 'b'"},
        {"1\n,2", L"Invalid csv log. Unexpected newline character detected in the field 'a'. Cannot parse such data."},
        {"1",
         L"Log entry does not coincide with the fields defined in the configuration or it's non-csv log. Detected 1 "
         L"fields in the log while 2 fields were expected. Cannot parse such data."},
    };
    auto parser = MakeParser({{L"fields", L"a,b"}, {L"debug", L"yes"}});
    auto quiet = MakeParser({{L"fields", L"a,b"}});
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.input);
        LogCapture log(1);
        // The quiet parser runs first and must stay silent, so every warning captured afterwards
        // comes from the parser with debug set to yes.
        EXPECT_TRUE(quiet->Parse(c.input, std::string()).empty());
        EXPECT_TRUE(log.Texts(Logger::warng).empty());
        EXPECT_TRUE(parser->Parse(c.input, std::string()).empty());
        EXPECT_EQ(log.Texts(Logger::warng), Texts{c.warning});
    }
}

TEST(CSVParser, CloneAndDecoders)
{
    // The clone must keep the delimiter and the field_decoder map, under which "time" is decoded
    // as a timestamp. Its description therefore shows the decoded time instead of a slice, while
    // user and status stay slices at 20 and 24.
    auto parser = MakeParser({{L"fields", L"time,user,status"},
                              {L"delimiter", L";"},
                              {L"field_decoder", L"{\"time\":\"timestamp\"}"}});
    auto clone = std::dynamic_pointer_cast<CSVParser>(parser->Clone());
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->GetDelimiter(), ";");
    const std::string input = "2024-05-06 07:08:09;bob;200";
    EXPECT_EQ(DescribeFields(clone->Parse(input, std::string()), input),
              (Strings{"time:time 2024-05-06T07:08:09", "user:'bob'@20+3", "status:'200'@24+3"}));
}
} // namespace
} // namespace CSVParserTestFile
