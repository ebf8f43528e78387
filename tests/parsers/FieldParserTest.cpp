/*
 * Table-driven tests of TokenFieldParser, a parser that splits its input on ';', covering what
 * happens to the fields after splitting: field decoders (plain, or conditional on another field's
 * value), exclusions, renames, a next parser, debug traces and configuration errors. The fixture's
 * Make configures a new parser through a TestConfigurator that can also hand out a ','-splitting
 * parser named "nxt". The local Describe flattens a ParsedFieldList into one line, so each whole
 * result is compared as a single string. LogCapture collects logger records within a test, so
 * warnings and traces can be checked level by level.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/parsers/BaseParser.h"
#include "tests/support/LogCapture.h"
#include "TestParsers.h"

namespace FieldParserTestFile
{

using testsupport::LogCapture;

using boost::string_ref;
using Options = std::vector<std::pair<std::wstring, std::wstring>>;

namespace
{
// name=~slice, name="string", name=value (typed)
std::string Describe(const ParsedFieldList& fields)
{
    // The first field gets no separator, and an empty list gives an empty string; for example, a
    // slice 'x' followed by a string 'y' gives a=~x | b="y".
    std::string out;
    for (const ParsedField& f : fields) {
        if (!out.empty())
            out += " | ";
        out += f.name;
        // An empty Value marks a field that only keeps its raw slice; a value trimmed to nothing
        // shows as "c=~".
        if (f.value.IsEmpty())
            out += "=~" + f.raw.to_string();
        else if (f.value.GetType() == Value::String)
            out += "=\"" + f.value.GetString() + "\"";
        else
            out += "=" + ValueToUtf8String(f.value);
    }
    return out;
}

// Each test gets a new fixture, so _next and _warnings start afresh, and SetUp registers the test
// parsers before any test body calls Make.
class FieldParserTest : public ::testing::Test
{
protected:
    void SetUp() override { RegisterTestParsers(); }

    // Builds a new parser on each call, configured only from the given options plus the "nxt"
    // parser. If Configure throws a ConfigError or a configurator exception, the exception
    // propagates before _warnings is updated.
    std::shared_ptr<TokenFieldParser> Make(const Options& options, const wchar_t* name = L"p")
    {
        auto parser = std::make_shared<TokenFieldParser>(';');
        parser->SetName(name);
        TestConfigurator configurator;
        for (const auto& option : options)
            configurator.AddOption(option.first, option.second);
        // Registering _next is what lets next_parser=nxt resolve; an unknown name such as "nosuch"
        // makes Configure throw std::runtime_error, as ConfigurationErrors checks.
        configurator.AddParser(L"nxt", _next);
        parser->Configure(configurator);
        // Overwritten by every Make that succeeds, so a test only sees the warnings of its latest
        // parser.
        _warnings = configurator.Warnings();
        return parser;
    }

    // What the last Make's parser warned of through its configurator.
    std::vector<std::wstring> _warnings;

    // Built by an immediately invoked lambda, so the member is ready before SetUp runs. Parsers
    // that use it hold this same pointer, which the clone test compares by identity.
    std::shared_ptr<TokenFieldParser> _next = [] {
        auto p = std::make_shared<TokenFieldParser>(',');
        p->SetName(L"nxt");
        return p;
    }();
};

TEST_F(FieldParserTest, PipelineTable)
{
    struct Case
    {
        const char* title;
        Options options;
        const char* input;
        const char* expected;
    };
    // As the first row shows, name= text gives a trimmed slice, name:= text gives a string value
    // and name#= digits gives an integer. In the next_parser row, the decoded msg yields a and b;
    // a is excluded, b is renamed to bee and x to ex. Then nxt splits the whole input on ',' into
    // msg=~a=1 and b=~2;x=3, and those fields are neither renamed nor excluded.
    const Case cases[] = {
        {"no options: the trimmed fields", {}, "a= x ;b:= y ;n#=5;c=   ;d:=z", "a=~x | b=\"y\" | n=5 | c=~ | d=\"z\""},
        {"a timestamp decoder replaces the field in place",
         {{L"field_decoder", L"{\"time\":\"timestamp\"}"}},
         "time=2015-03-07T04:05:06Z;msg=hi",
         "time=2015-03-07T04:05:06Z | msg=~hi"},
        {"a field decoder's fields come after all fields",
         {{L"field_decoder", L"{\"msg\":\"commas\"}"}},
         "msg=a=1,b=2;x=3",
         "msg=~a=1,b=2 | x=~3 | a=~1 | b=~2"},
        {"an unreadable value stays as it was",
         {{L"field_decoder", L"{\"time\":\"timestamp\"}"}},
         "time=yesterday",
         "time=~yesterday"},
        {"decoder names are lower-cased",
         {{L"field_decoder", L"{\"MSG\":\"commas\"}"}},
         "msg=a=1",
         "msg=~a=1 | a=~1"},
        {"the decoded field is excluded, its fields stay",
         {{L"field_decoder", L"{\"msg\":\"commas\"}"}, {L"exclude_fields", L"msg"}},
         "msg:=a=1,b=2;x=3",
         "x=~3 | a=\"1\" | b=\"2\""},
        {"exclusions apply to decoder fields; renames too, not to the next parser",
         {{L"field_decoder", L"{\"msg\":\"commas\"}"},
          {L"exclude_fields", L"a"},
          {L"field_rename", L"{\"b\":\"bee\",\"x\":\"ex\"}"},
          {L"next_parser", L"nxt"}},
         "msg=a=1,b=2;x=3",
         "msg=~a=1,b=2 | ex=~3 | bee=~2 | msg=~a=1 | b=~2;x=3"},
        {"numbers and empty slices are not decoded",
         {{L"field_decoder", L"{\"n\":\"commas\",\"e\":\"commas\"}"}},
         "n#=5;e=  ",
         "n=5 | e=~"},
        {"a renamed field keeps its value",
         {{L"field_rename", L"{\"A\":\"Z\"}"}},
         "a=1;b=2",
         "z=~1 | b=~2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto parser = Make(c.options);
        // The empty second argument treats the input as a top-level message; DebugTraces shows
        // that a non-empty one is named in the trace as an outer value.
        EXPECT_EQ(Describe(parser->Parse(c.input, "")), c.expected);
    }
}

TEST_F(FieldParserTest, TrimKeepsSlicesInTheInput)
{
    auto parser = Make({});
    // Trimming moves the slice bounds without copying. 'x' sits at offset 3, and c's all-blank
    // value trims to an empty slice at the end of the 11-byte input rather than to a null pointer.
    const std::string input = "a= x ;c=   ";
    ParsedFieldList fields = parser->Parse(input, "");
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields.front().raw.data(), input.data() + 3);
    EXPECT_EQ(fields.front().raw.size(), 1u);
    EXPECT_EQ(fields.back().raw.data(), input.data() + input.size());
    EXPECT_TRUE(fields.back().raw.empty());
}

TEST_F(FieldParserTest, ExcludedStringFieldLeavesDecodedFieldsValid)
{
    auto parser = Make({{L"field_decoder", L"{\"msg\":\"commas\"}"}, {L"exclude_fields", L"msg,b"}});
    // Long enough that the string lives on the heap and its bytes are freed.
    ParsedFieldList fields = parser->Parse("msg:=alpha=first value of the list,b=2,gamma=third value here", "");
    // msg and b are excluded, leaving alpha and gamma from the decoder, whose text must stay
    // readable once msg and its string value are gone.
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields.front().name, "alpha");
    ASSERT_EQ(fields.front().value.GetType(), Value::String);
    EXPECT_EQ(fields.front().value.GetString(), "first value of the list");
    // The text of these fields was cut from a string value, not from the input, so they carry
    // their own String values and no raw slice.
    EXPECT_TRUE(fields.front().raw.empty());
    EXPECT_EQ(fields.back().value.GetString(), "third value here");
}

TEST_F(FieldParserTest, ConditionalDecoders)
{
    struct Case
    {
        const char* input;
        const char* expected;
    };
    // Level values match case-sensitively, so ERROR decodes nothing. A missing level leaves msg
    // alone, level may come after msg, and a value with no entry, such as info, leaves msg as it
    // was.
    const Case cases[] = {
        {"level=error;msg=a=1,b=2", "level=~error | msg=~a=1,b=2 | a=~1 | b=~2"},
        {"level=warn;msg=2015-03-07T04:05:06Z", "level=~warn | msg=2015-03-07T04:05:06Z"},
        {"level=info;msg=a=1", "level=~info | msg=~a=1"},
        {"level=ERROR;msg=a=1", "level=~ERROR | msg=~a=1"},
        {"msg=a=1", "msg=~a=1"},
        {"msg=a=1;level=error", "msg=~a=1 | level=~error | a=~1"},
    };
    // Created before Make, so it also holds the warning logged during configuration.
    LogCapture log;
    // msg is decoded only when a field named level holds error (with commas) or warn (with
    // timestamp); x has a plain commas decoder.
    auto parser =
        Make({{L"field_decoder", L"{\"msg\":{\"level\":{\"error\":\"commas\",\"warn\":\"timestamp\"}},\"x\":\"commas\"}"}});
    // The two forms are stored apart: one conditional entry for msg and one plain entry for x.
    EXPECT_EQ(parser->GetConditionalDecoders().size(), 1u);
    EXPECT_EQ(parser->GetFieldDecoders().size(), 1u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(Describe(parser->Parse(c.input, "")), c.expected);
    }
    // One warning is logged for the whole option, however many conditions it holds, and none of
    // the parses adds a warning.
    EXPECT_EQ(log.Texts(Logger::warng),
              std::vector<std::wstring>{L"There is an object specified as JSON value in 'field_decoder' option, "
                                        L"hence conditional nested parsers will be configured"});
}

TEST_F(FieldParserTest, ConditionalDecoderReplacesPlainOne)
{
    LogCapture log;
    // The JSON object names msg twice, plain first and then conditional; only the conditional
    // decoder is kept.
    auto parser = Make({{L"field_decoder", L"{\"msg\":\"timestamp\",\"msg\":{\"level\":{\"e\":\"commas\"}}}"}});
    EXPECT_TRUE(parser->GetFieldDecoders().empty());
    EXPECT_EQ(parser->GetConditionalDecoders().count("msg"), 1u);
    std::vector<std::wstring> warnings = log.Texts(Logger::warng);
    // Two warnings are logged, and the second one reports that the plain decoder was dropped.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1], L"Field listed in conditional parser statement already exists as non-conditional field in "
                           L"'field_decoder' option. Conditional statement has a privilege, hence ignoring "
                           L"non-conditional one.");
}

TEST_F(FieldParserTest, DebugTraces)
{
    LogCapture log;
    auto parser = Make({{L"debug", L"yes"},
                        {L"field_decoder", L"{\"msg\":\"commas\",\"n\":\"commas\"}"},
                        {L"exclude_fields", L"a,drop"},
                        {L"field_rename", L"{\"x\":\"ex\"}"}});
    EXPECT_TRUE(parser->IsDebug());
    parser->Parse("msg=a=1,b=2;x=\"q\";n#=5;drop:=z", "");
    // Trace order: the input, then the fields as split (values quoted and escaped), then the
    // excluded decoder field a, the integer n that cannot be decoded, the excluded drop, and last
    // the rename of x. The successful decode of msg and the field b produce no trace.
    EXPECT_EQ(log.Texts(Logger::trace),
              (std::vector<std::wstring>{
                  L"Running parser 'p' on input msg \"msg=a=1,b=2;x=\\\"q\\\";n#=5;drop:=z\"",
                  L"Parser 'p' returned the following fields: msg=\"a=1,b=2\", x=\"\\\"q\\\"\", n=5, drop=\"z\"",
                  L"Field 'a' returned by 'commas' excluded by 'p' parser.",
                  L"Cannot execute nested parser on field 'n'. The field value type is 'integer'.",
                  L"Field 'drop' excluded by 'p' parser.",
                  L"Field 'x' renamed to 'ex'",
              }));

    // Drops the earlier records, so only the second parse's traces are compared.
    log.Clear();
    // A non-empty second argument changes the first trace to name the outer value, and an empty
    // input yields no fields and a trace of its own.
    parser->Parse("", "outer");
    EXPECT_EQ(log.Texts(Logger::trace), (std::vector<std::wstring>{L"Running parser 'p' on 'outer' value: \"\"",
                                                                  L"Parser 'p' return empty fields list."}));
}

// The traces keep each record on one line and free of control bytes: line
// breaks, quotes and control characters are escaped, TAB stays, bytes that
// are not UTF-8 are left out.
TEST_F(FieldParserTest, TracesEscapeControlBytes)
{
    struct Case
    {
        std::string input;
        std::wstring shownInput;
        std::wstring shownFields;
    };
    // The NUL row gives an explicit length of 12, because otherwise the literal's \0 would end the
    // std::string right after "s=nul".
    const Case cases[] = {
        {"s=a\x01" "b\x1B[31m", L"s=a\\x01b\\x1B[31m", L"s=\"a\\x01b\\x1B[31m\""},
        {"s=del\x7F;c:=nel\xC2\x85", L"s=del\\x7F;c:=nel\\xC2\\x85", L"s=\"del\\x7F\", c=\"nel\\xC2\\x85\""},
        {std::string("s=nul\0;t=a\tb", 12), L"s=nul\\x00;t=a\tb", L"s=\"nul\\x00\", t=\"a\tb\""},
        {"s=\"q\"\r\nx", L"s=\\\"q\\\"\\r\\nx", L"s=\"\\\"q\\\"\\r\\nx\""},
        {"s=caf\xC3\xA9\xFF!", L"s=caf\u00E9!", L"s=\"caf\u00E9!\""},
    };
    auto parser = Make({{L"debug", L"yes"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // Created for each row, so each comparison sees only that row's two traces.
        LogCapture log;
        parser->Parse(c.input, "");
        EXPECT_EQ(log.Texts(Logger::trace),
                  (std::vector<std::wstring>{L"Running parser 'p' on input msg \"" + c.shownInput + L"\"",
                                             L"Parser 'p' returned the following fields: " + c.shownFields}));
    }
}

TEST_F(FieldParserTest, NoTracesWithoutDebug)
{
    LogCapture log;
    auto parser = Make({{L"field_decoder", L"{\"n\":\"commas\"}"}, {L"exclude_fields", L"a"}});
    parser->Parse("n#=5;a=1", "");
    // Without debug, neither the failed decode of the integer n nor the exclusion of a logs
    // anything at any level.
    EXPECT_TRUE(log.Records().empty());
}

TEST_F(FieldParserTest, ConditionalTraceForUnreadableCondition)
{
    LogCapture log;
    // level#=5 makes level an integer, which cannot be compared with the condition text "5"; the
    // debug value "1" is accepted like yes.
    auto parser = Make({{L"debug", L"1"}, {L"field_decoder", L"{\"msg\":{\"level\":{\"5\":\"commas\"}}}"}});
    // Drops the configuration warning about conditional decoders, so only records from parsing
    // remain.
    log.Clear();
    // msg stays undecoded because its condition could not be tested.
    EXPECT_EQ(Describe(parser->Parse("level#=5;msg=a=1", "")), "level=5 | msg=~a=1");
    std::vector<std::wstring> traces = log.Texts(Logger::trace);
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces.back(),
              L"Cannot execute nested conditional parser on field 'level'. The field value type is 'integer'.");
}

TEST_F(FieldParserTest, RenameOfExcludedFieldIsDropped)
{
    LogCapture log;
    // Exclusion wins over renaming: the rename of a is removed at configuration time, and a still
    // disappears from the output.
    auto parser = Make({{L"exclude_fields", L"a"}, {L"field_rename", L"{\"a\":\"b\"}"}});
    EXPECT_TRUE(parser->GetFieldRenames().empty());
    EXPECT_EQ(log.Texts(Logger::warng),
              std::vector<std::wstring>{L"Field 'a' specified in both 'exclude_fields' and 'field_rename' options for "
                                        L"'p' parser. The field will be excluded."});
    EXPECT_EQ(Describe(parser->Parse("a=1;c=2", "")), "c=~2");
}

TEST_F(FieldParserTest, ConfigurationErrors)
{
    struct Case
    {
        Options options;
        const wchar_t* option;
        const char* message;
    };
    // The rows are: a reserved name as a decoder key, a name starting with a digit, a rename
    // target containing '-', and a rename value that is not a JSON object. Each row also names the
    // option the error is charged to.
    const Case cases[] = {
        {{{L"field_decoder", L"{\"text\":\"commas\"}"}}, L"field_decoder", "'text' is not allowed to use as field name."},
        {{{L"field_decoder", L"{\"1a\":\"commas\"}"}},
         L"field_decoder",
         "'1a' is not a valid field name. Field name should begin with a letter or underscore character."},
        {{{L"field_rename", L"{\"a\":\"a-b\"}"}},
         L"field_rename",
         "'a-b' is not a valid field name. Field name can contain letters, decimal digits or underscore character only."},
        {{{L"field_rename", L"[1]"}}, L"field_rename", "JSON object expected."},
    };
    for (const Case& c : cases) {
        try {
            Make(c.options);
            // Reached only when Make did not throw; the expected message identifies the row that
            // failed.
            ADD_FAILURE() << c.message;
        } catch (const BaseParser::ConfigError& e) {
            // ConfigError keeps the prefix, the option and the message apart, and what() holds the
            // message alone.
            EXPECT_EQ(e._prefix, L"Error in ");
            EXPECT_EQ(e._option, c.option);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The configurator's own failures pass through.
    EXPECT_THROW(Make({{L"next_parser", L"nosuch"}}), std::runtime_error);
}

TEST_F(FieldParserTest, BadDebugValueIsAWarning)
{
    LogCapture log;
    // An unreadable debug value does not fail configuration; debug stays off.
    auto parser = Make({{L"debug", L"maybe"}});
    EXPECT_FALSE(parser->IsDebug());
    // The problem is reported twice: as the logger warning checked here and as the configurator's
    // own warning checked next.
    EXPECT_EQ(log.Texts(Logger::warng),
              std::vector<std::wstring>{L"Error in 'p' parser configuration 'debug' option: Only 'yes', 1, 'no' or 0 "
                                        L"are acceptable.. Only 'yes', 1, 'no' or 0 are acceptable. Using: 'no'."});
    // The console's warning goes to the configurator, for the program to say.
    EXPECT_EQ(_warnings, std::vector<std::wstring>{L"Value \"maybe\" of key \"debug\" in section [parser|p] is not "
                                                   L"understood (only yes, 1, no or 0 are): the default, no, is used."});
    // Upper-case YES is accepted, and this Make replaces _warnings with an empty list.
    Make({{L"debug", L"YES"}});
    EXPECT_TRUE(_warnings.empty());
}

TEST_F(FieldParserTest, CloneCopiesDecodersNextParserAndRenamesOnly)
{
    // The base sets every option that the clone test looks at.
    auto base = Make({{L"debug", L"yes"},
                      {L"field_decoder", L"{\"msg\":\"commas\",\"m2\":{\"level\":{\"e\":\"commas\"}}}"},
                      {L"exclude_fields", L"a"},
                      {L"field_rename", L"{\"x\":\"ex\"}"},
                      {L"next_parser", L"nxt"}});
    // Clone returns a BaseParser::Ptr; the cast checks that the copy keeps its concrete type.
    BaseParser::Ptr clone = base->Clone();
    auto* copy = dynamic_cast<TokenFieldParser*>(clone.get());
    ASSERT_NE(copy, nullptr);
    // Debug, name, exclusions and conditional decoders are not carried over, so the copy starts
    // with them unset.
    EXPECT_FALSE(copy->IsDebug());
    EXPECT_TRUE(copy->GetName().empty());
    EXPECT_EQ(copy->GetFieldDecoders().size(), 1u);
    EXPECT_EQ(copy->GetFieldDecoders().at("msg"), base->GetFieldDecoders().at("msg"));
    EXPECT_EQ(copy->GetNextParser(), _next);
    EXPECT_EQ(copy->GetFieldRenames().size(), 1u);
    EXPECT_TRUE(copy->GetExcludedFields().empty());
    EXPECT_TRUE(copy->GetConditionalDecoders().empty());

    // Options present but empty clear what the clone inherited.
    TestConfigurator clear({{L"field_decoder", L"{}"}, {L"exclude_fields", L""}, {L"field_rename", L"{}"}});
    // Configure on an existing parser replaces only the options that are present. Since
    // next_parser is absent here, the inherited nxt stays.
    copy->Configure(clear);
    EXPECT_TRUE(copy->GetFieldDecoders().empty());
    EXPECT_TRUE(copy->GetFieldRenames().empty());
    EXPECT_EQ(copy->GetNextParser(), _next);
}

TEST_F(FieldParserTest, FieldText)
{
    std::string owner = "abc";
    string_ref text;
    // GetFieldText yields the text a decoder would read: the text of a string value, even an empty
    // one.
    EXPECT_TRUE(FieldParser::GetFieldText(ParsedField("a", Value(std::string())), text));
    EXPECT_TRUE(text.empty());
    // With an empty value, a non-empty raw slice is the text.
    EXPECT_TRUE(FieldParser::GetFieldText(ParsedField("a", Value(), string_ref(owner)), text));
    EXPECT_EQ(text, "abc");
    // An empty slice with no value gives no text.
    EXPECT_FALSE(FieldParser::GetFieldText(ParsedField("a", Value(), string_ref(owner.data(), 0)), text));
    // A non-string value gives no text, even when a slice is present.
    EXPECT_FALSE(FieldParser::GetFieldText(ParsedField("a", Value(5), string_ref(owner)), text));
}
} // namespace
} // namespace FieldParserTestFile
