/*
 * Tests of the built-in "json" parser and of user parsers cloned from it. They cover how a
 * document is flattened into named fields, which numbers become typed values, how escaped strings
 * keep both their decoded text and a slice of the input, and selection by the "fields" option.
 * They also cover configuration errors read through ParserManager, debug warnings, the nesting
 * bound, and the event JSON built from the fields. Expected fields use DescribeField's notation,
 * so each row checks the name, the value, and the exact bytes of the input that the field points
 * at.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "common/core/JsonHelpers.h"
#include "common/core/Config.h"
#include "common/core/EventAssembler.h"
#include "common/parsers/JSONParser.h"
#include "common/parsers/ParserManager.h"
#include "tests/support/LogCapture.h"
#include "FieldDescription.h"
#include "TimeTestHelpers.h"

namespace JSONParserTestFile
{

using testsupport::LogCapture;

using boost::string_ref;
using Strings = std::vector<std::string>;
using Texts = std::vector<std::wstring>;

namespace
{
// One input together with the DescribeField texts of its fields, in output order.
struct Case
{
    std::string input;
    Strings fields;
};

// The registry's own unconfigured instance. Parse is called on a const reference, so it must be a
// const member and can be called repeatedly.
const BaseParser& Json() { return *GetParserRegistry().at(L"json"); }

// A clone of the built-in parser named "p" and configured from the options; configuration errors
// propagate out.
std::shared_ptr<JSONParser> Make(const TestConfigurator& options)
{
    return MakeConfiguredParser<JSONParser>(L"json", options);
}

// Descriptions are made against c.input itself, so offsets count from the buffer the parser read.
void RunCases(const BaseParser& parser, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // A copy that dies after parsing would show as "@elsewhere".
        EXPECT_EQ(DescribeFields(parser.Parse(c.input, std::string()), c.input), c.fields);
    }
}

// The built-in parser takes every value.
TEST(JSONParser, FlattenedFields)
{
    // Keys along a path join with '_', array indices are appended to their key with no separator
    // (items0_id, m00), and the elements of a root array start with '_'. Only integers get a type;
    // strings, fractions, booleans and null stay slices, and a string's slice leaves out its
    // quotes. In the first row, the 1 of "b":1 is at offset 10 and the x of "c":"x" is at offset
    // 17.
    const std::vector<Case> cases = {
        {R"({"a":{"b":1,"c":"x"},"Host Name":"h1","n":1.5,"ok":true})",
         {"a_b:integer 1@10+1", "a_c:'x'@17+1", "host_name:'h1'@34+2", "n:'1.5'@42+3", "ok:'true'@51+4"}},
        {R"({"items":[{"id":7},{"id":8}],"tags":["p","q"],"m":[[1,2],[]],"e":{},"n":null,"f":false})",
         {"items0_id:integer 7@16+1", "items1_id:integer 8@25+1", "tags0:'p'@38+1", "tags1:'q'@42+1",
          "m00:integer 1@52+1", "m01:integer 2@54+1", "n:'null'@72+4", "f:'false'@81+5"}},
        {"[1,2]", {"_0:integer 1@1+1", "_1:integer 2@3+1"}},
        {R"([{"a":1},"x",[true],[]])", {"_0_a:integer 1@6+1", "_1:'x'@10+1", "_20:'true'@14+4"}},
        // Blanks around the document; a repeated key gives repeated fields.
        {"  {\"a\":1}\t", {"a:integer 1@7+1"}},
        {R"({"a":1,"a":"two"})", {"a:integer 1@5+1", "a:'two'@12+3"}},
        // Names are normalised; names that cannot be fields are skipped with
        // everything below them.
        {"{\"1st\":\"x\",\"a.b\":1,\"\xC3\x84\xC3\x96\":2,\"UPPER\":3,\"text\":{\"a\":1},\"hostname\":\"h\","
         "\"\":1,\"ok\":4}",
         {"_1st:'x'@8+1", "a_b:integer 1@17+1", "__:integer 2@26+1", "upper:integer 3@36+1", "ok:integer 4@78+1"}},
        // A prefix and a key that join into a reserved name.
        {R"({"event":{"type":"login","id":7},"Event":{"Type":1}})", {"event_id:integer 7@30+1"}},
        {"{\"" + std::string(64, 'k') + "\":1,\"" + std::string(65, 'k') + "\":2}",
         {std::string(64, 'k') + ":integer 1@68+1"}},
        // Empty containers and scalars at the root give nothing.
        {"{}", {}},
        {"[]", {}},
        {"\"just a string\"", {}},
        {"42", {}},
        {"null", {}},
        // Invalid documents give nothing.
        {R"({"a":1} {"b":2})", {}},
        {R"({"a":1)", {}},
        {R"({'a':1})", {}},
        {R"([1,])", {}},
        {"   ", {}},
        {"", {}},
        {"{\"a\":\"b\0\"}", {}},
    };
    // In the long-key row, the 64-character key is kept and its 1 sits at 1+1+64+1+1 = 68, while
    // the 65-character key is skipped. The last row's const char* literal ends at its \0, so the
    // parser sees an unterminated string.
    RunCases(Json(), cases);
}

TEST(JSONParser, NumbersOfEveryRange)
{
    struct Number
    {
        const char* text;
        const char* field; // the description of {"v":<text>}'s field, or nullptr when invalid
    };
    // Values in the signed 64-bit range are integers, larger ones up to 18446744073709551615 are
    // unsigned, and any other number that can be read stays text. 1e400 and the malformed numbers
    // make the whole document invalid.
    const Number numbers[] = {
        {"0", "v:integer 0@5+1"},
        {"-0", "v:integer 0@5+2"},
        {"-42", "v:integer -42@5+3"},
        {"4294967295", "v:integer 4294967295@5+10"},
        {"4294967296", "v:integer 4294967296@5+10"},
        {"-2147483649", "v:integer -2147483649@5+11"},
        {"9223372036854775807", "v:integer 9223372036854775807@5+19"},
        {"-9223372036854775808", "v:integer -9223372036854775808@5+20"},
        // Above the signed range: unsigned, not a negative number.
        {"9223372036854775808", "v:unsigned 9223372036854775808@5+19"},
        {"18446744073709551615", "v:unsigned 18446744073709551615@5+20"},
        // Beyond 64 bits, fractions and exponents: their text.
        {"18446744073709551616", "v:'18446744073709551616'@5+20"},
        {"-9223372036854775809", "v:'-9223372036854775809'@5+20"},
        {"1e3", "v:'1e3'@5+3"},
        {"-0.5", "v:'-0.5'@5+4"},
        {"1.5E-7", "v:'1.5E-7'@5+6"},
        {"123456789012345678901234567890", "v:'123456789012345678901234567890'@5+30"},
        {"1e400", nullptr},
        {"01", nullptr},
        {"1.", nullptr},
        {"-", nullptr},
        {"+1", nullptr},
    };
    for (const Number& n : numbers) {
        // The value starts at offset 5 in {"v":...}, which every expected offset assumes.
        const std::string input = std::string("{\"v\":") + n.text + "}";
        SCOPED_TRACE(input);
        // Rows with nullptr expect no field at all.
        const Strings expected = n.field ? Strings{n.field} : Strings{};
        EXPECT_EQ(DescribeFields(Json().Parse(input, std::string()), input), expected);
        // The same number as a root array element, followed by a blank. Only the count is
        // compared, because the name and offset differ from the object form.
        const std::string inArray = std::string("[") + n.text + " ]";
        const Strings element = DescribeFields(Json().Parse(inArray, std::string()), inArray);
        EXPECT_EQ(element.size(), n.field ? 1u : 0u);
    }
}

TEST(JSONParser, StringsWithEscapesAndNonAscii)
{
    const std::vector<Case> cases = {
        {R"({"msg":"a\"b"})", {"msg:\"a\"b\"@8+4"}},
        {R"({"s":"caf\u00e9 \"q\" \\ \/ \n\tx"})", {"s:\"caf\xC3\xA9 \"q\" \\ / \n\tx\"@6+27"}},
        {"{\"u\":\"Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC\"}",
         {"u:'Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC'@6+14"}},
        {R"({"e":"\ud83d\ude00"})", {"e:\"\xF0\x9F\x98\x80\"@6+12"}},
        {"{\"b\":\"\xFF\xFE\"}", {"b:'\xFF\xFE'@6+2"}},
        {R"({"":{"k":1}})", {}},
        {R"({"k\u0041":"v"})", {"ka:'v'@12+1"}},
        {R"({"a b":"","c":"\\"})", {"a_b:''@8+0", "c:\"\\\"@15+2"}},
        {R"({"x":"unterminated)", {}},
        {R"({"x":"bad \q escape"})", {}},
        {R"({"x":"bad \ud800 surrogate"})", {}},
    };
    RunCases(Json(), cases);

    const std::string input = R"({"z":"a\u0000b"})";
    const ParsedFieldList fields = Json().Parse(input, std::string());
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields.front().value.GetString(), std::string("a\0b", 3));
    EXPECT_EQ(fields.front().raw, string_ref(input).substr(6, 8));
}

TEST(JSONParser, SelectedFields)
{
    struct SelectCase
    {
        const wchar_t* fields;
        std::string input;
        Strings result;
    };
    const std::string items = R"({"items":[{"id":7,"x":1},{"id":8}],"tags":["p","q"],"a":{"b":1,"c":"x"},"d":2})";
    // Paths are dot-separated keys with blanks trimmed, where '#' stands for an index and '*' for
    // everything below. Because an element's name joins key and index, "items" alone matches
    // nothing, while "items0" takes the first element. "a,*" gives each field only once. "#.k"
    // also takes element 0's scalar, since the path reaches past it.
    const SelectCase cases[] = {
        {L"items.#.id", items, {"items0_id:integer 7@16+1", "items1_id:integer 8@31+1"}},
        {L" items . # . id ", items, {"items0_id:integer 7@16+1", "items1_id:integer 8@31+1"}},
        {L"items.#", items, {"items0_id:integer 7@16+1", "items0_x:integer 1@22+1", "items1_id:integer 8@31+1"}},
        // An element's path component is the key and its index.
        {L"items", items, {}},
        {L"items0", items, {"items0_id:integer 7@16+1", "items0_x:integer 1@22+1"}},
        {L"tags.#", items, {"tags0:'p'@44+1", "tags1:'q'@48+1"}},
        {L"a", items, {"a_b:integer 1@61+1", "a_c:'x'@68+1"}},
        {L"a.b", items, {"a_b:integer 1@61+1"}},
        {L"a.b,d", items, {"a_b:integer 1@61+1", "d:integer 2@76+1"}},
        {L"a.*", items, {"a_b:integer 1@61+1", "a_c:'x'@68+1"}},
        {L"a,*", items,
         {"items0_id:integer 7@16+1", "items0_x:integer 1@22+1", "items1_id:integer 8@31+1", "tags0:'p'@44+1",
          "tags1:'q'@48+1", "a_b:integer 1@61+1", "a_c:'x'@68+1", "d:integer 2@76+1"}},
        {L"*", items,
         {"items0_id:integer 7@16+1", "items0_x:integer 1@22+1", "items1_id:integer 8@31+1", "tags0:'p'@44+1",
          "tags1:'q'@48+1", "a_b:integer 1@61+1", "a_c:'x'@68+1", "d:integer 2@76+1"}},
        {L"d", items, {"d:integer 2@76+1"}},
        // A longer path also takes a scalar where the document stops.
        {L"a.b", R"({"a":5})", {"a:integer 5@5+1"}},
        {L"a.c", R"({"a":{"b":1}})", {}},
        // Keys are matched as written; the field names are normalised.
        {L"Host Name", R"({"Host Name":"h","host name":"x"})", {"host_name:'h'@14+1"}},
        // A root array's elements.
        {L"#,", R"([1,{"k":2}])", {"_0:integer 1@1+1", "_1_k:integer 2@8+1"}},
        {L"1,", R"([1,{"k":2},3])", {"_1_k:integer 2@8+1"}},
        {L"#.k", R"([1,{"k":2,"j":3}])", {"_0:integer 1@1+1", "_1_k:integer 2@8+1"}},
        // "#" takes any letters and digits after the stem, nothing else.
        {L"it#", R"({"items":[1],"it_x":[2],"it":[3]})", {"items0:integer 1@10+1", "it0:integer 3@30+1"}},
    };
    for (const SelectCase& c : cases) {
        SCOPED_TRACE(misc::WideToUtf8(c.fields) + " " + c.input);
        // A fresh parser for each row, since the selection is fixed at configuration time.
        auto parser = Make({{L"fields", c.fields}});
        EXPECT_EQ(DescribeFields(parser->Parse(c.input, std::string()), c.input), c.result);
    }
}

TEST(JSONParser, FieldPaths)
{
    struct PathCase
    {
        const wchar_t* fields;
        bool all;
        std::vector<JSONParser::FieldPath> paths;
    };
    // '#' is merged into the component before it (items.#.id becomes items#, id), and empty
    // components and blank entries are dropped. A lone '*' sets all-fields with no paths, while a
    // '*' beside other paths is kept as a path.
    const PathCase cases[] = {
        {L"*", true, {}},
        {L"x", false, {{"x"}}},
        {L"user.name, items.#.id ,payload.*", false, {{"user", "name"}, {"items#", "id"}, {"payload", "*"}}},
        {L"#,a..b, ,", false, {{"#"}, {"a", "b"}}},
        {L"a,*", false, {{"a"}, {"*"}}},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(misc::WideToUtf8(c.fields));
        auto parser = Make({{L"fields", c.fields}});
        EXPECT_EQ(parser->IsAllFields(), c.all);
        EXPECT_EQ(parser->GetFieldPaths(), c.paths);
        // Clones copy the paths.
        auto copy = std::dynamic_pointer_cast<JSONParser>(parser->Clone());
        EXPECT_EQ(copy->GetFieldPaths(), c.paths);
    }
}

TEST(JSONParser, ConfigurationErrors)
{
    struct ErrorCase
    {
        const char* options;
        Texts errors;
    };
    // Each erroneous row expects its error text to be logged while the section is read. The last
    // two rows are valid: one lists paths, and one has no fields option at all.
    const ErrorCase cases[] = {
        {"fields=\n",
         {L"Invalid configuration option 'fields' in section [parser|j]:  empty value is not allowed. List of desired "
          L"field paths or at least an asterisk should be specified here."}},
        {"fields=_\n", {L"Error in configuration option 'fields' in section [parser|j]: Invalid definition for "
                        L"'fields' option."}},
        {"fields=,\n", {L"Error in configuration option 'fields' in section [parser|j]: Invalid definition for "
                        L"'fields' option."}},
        {"fields=, ,\n",
         {L"Error in configuration option 'fields' in section [parser|j]: Invalid partial fields definition."}},
        {"fields=*.a\n", {L"Error in configuration option 'fields' in section [parser|j]: Invalid fields definition. "
                          L"'*' character can't be followed by other fields."}},
        {"fields=a.*.#\n", {L"Error in configuration option 'fields' in section [parser|j]: Invalid fields "
                            L"definition. '*' character can't be followed by other fields."}},
        {"fields=a.b, c\n", {}},
        {"", {}},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.options);
        // A new manager and a new capture for each row, so disabled parsers and records do not
        // carry over.
        ParserManager manager;
        LogCapture log;
        // The section defines parser j on base json, and each row appends its own options.
        manager.ReadConfiguration(Config{std::string("[parser|j]\nbase_parser=json\n") + c.options});
        EXPECT_EQ(log.Texts(Logger::error), c.errors);
        // Any configuration error disables j, with one warning naming it.
        const Texts disabled = c.errors.empty() ? Texts{} : Texts{L"Disabling the following parsers: 'j'"};
        EXPECT_EQ(log.Texts(Logger::warng), disabled);
        // A disabled parser gets no executor, and a valid one does.
        EXPECT_EQ(manager.CreateParseExecutor(L"j", L"") != nullptr, c.errors.empty());
    }
}

// With "debug" on: the entry before the error with RapidJSON's text under the
// error position, the scalar root, and skipped names.
TEST(JSONParser, DebugRecords)
{
    // The common start of each warning. The entry follows, cut at the error, and then a line with
    // RapidJSON's message at the error position.
    const std::wstring head = L"Parser 'p' error:\n    \n    Failed to parse the input:\n    \n    \"";
    const std::string longValue(200, 'x');
    struct RecordCase
    {
        std::string input;
        Texts warnings;
    };
    // Near the start, the message follows a "^-----" hint. For the long entries, the window starts
    // with "..." and the message comes before "-----^". A scalar root and skipped names get
    // one-line warnings of their own.
    const RecordCase cases[] = {
        {R"({"a":1} {"b":2})",
         {head + LR"({"a":1} ..."
            ^----- The document root must not be followed by other values.
    
    )"}},
        {R"({"a":)",
         {head + LR"({"a":..."
         ^----- Invalid value.
    
    )"}},
        // A line break pair in the entry puts the hint at column 0.
        {"{\"a\":\r\n1} x",
         {head + L"{\"a\":\r\n1} ...\"\n    ^----- The document root must not be followed by other values.\n    \n    "}},
        // Far from the start: a window of the 159 bytes before the error.
        {"{\"k\":\"" + longValue + "\"} x",
         {head + L"..." + std::wstring(157, L'x') + L"\"}...\"\n" + std::wstring(105, L' ') +
          L"The document root must not be followed by other values. -----^\n    \n    "}},
        {"{\"k\":\"" + longValue + "\"",
         {head + L"..." + std::wstring(159, L'x') + L"\"\n" + std::wstring(114, L' ') +
          L"Missing a comma or '}' after an object member. -----^\n    \n    "}},
        {"\"text\"", {L"Failed to parse: the input is neither JSON object nor JSON array."}},
        {R"({"text":"x","hostname":"h","ok":1})",
         {L"Skipping value with invalid field name: 'text' is not allowed to use as field name.",
          L"Skipping value with invalid field name: 'hostname' is not allowed to use as field name."}},
        // Names are reported only for documents that can be read.
        {R"({"text":"x","ok":)",
         {head + LR"({"text":"x","ok":..."
                     ^----- Invalid value.
    
    )"}},
    };
    // The debug parser records these rows, while the unconfigured Json() below must stay silent on
    // the same inputs.
    auto parser = Make({{L"debug", L"yes"}});
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.input);
        // A debug level keeps repeats of one site from being suppressed.
        LogCapture log(1);
        parser->Parse(c.input, std::string());
        EXPECT_EQ(log.Texts(Logger::warng), c.warnings);

        LogCapture quiet(1);
        // Without debug, the same failures produce no warnings.
        Json().Parse(c.input, std::string());
        EXPECT_TRUE(quiet.Texts(Logger::warng).empty());
    }
}

// Nesting is bounded: deeper entries are not read, so hostile ones cannot
// exhaust the stack.
TEST(JSONParser, NestingDepth)
{
    // The bound is fixed at 256 levels.
    const size_t limit = JSONParser::kMaxDepth;
    EXPECT_EQ(limit, 256u);
    // 100000 unmatched brackets give no fields.
    EXPECT_TRUE(Json().Parse(std::string(100000, '['), std::string()).empty());

    // Exactly 256 nested arrays around one integer can still be read.
    const std::string arrays = std::string(limit, '[') + "1" + std::string(limit, ']');
    const ParsedFieldList fields = Json().Parse(arrays, std::string());
    ASSERT_EQ(fields.size(), 1u);
    // After the root '_', the name gets one index digit per level: 256 zeros.
    EXPECT_EQ(fields.front().name, "_" + std::string(limit, '0'));
    // The 1 sits right after the 256 opening brackets.
    EXPECT_EQ(fields.front().raw, string_ref(arrays).substr(limit, 1));
    // "0#" takes "0", "00", "000" and so on.
    EXPECT_EQ(Make({{L"fields", L"0#,"}})->Parse(arrays, std::string()).size(), 1u);

    const std::string deeper = "[" + arrays + "]";
    // One more level and the whole document yields nothing.
    EXPECT_TRUE(Json().Parse(deeper, std::string()).empty());
    auto parser = Make({{L"debug", L"yes"}});
    LogCapture log;
    // With debug on, the stop is reported once, as a parse termination.
    EXPECT_TRUE(parser->Parse(deeper, std::string()).empty());
    const Texts warnings = log.Texts(Logger::warng);
    ASSERT_EQ(warnings.size(), 1u);
    // Stopped at the bracket that opens level 257.
    EXPECT_NE(warnings[0].find(L"\"..." + std::wstring(159, L'[') + L"...\"\n"), std::wstring::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(JsonParseErrorTextW(rapidjson::kParseErrorTermination)), std::wstring::npos);

    // Objects: names longer than 64 characters are skipped with everything
    // below them.
    std::string objects;
    // 256 nested objects under the key a would give a name of 256 a's joined by 255 '_', which is
    // 511 characters and over the 64 limit.
    for (size_t i = 0; i < limit; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(limit, '}');
    EXPECT_TRUE(Json().Parse(objects, std::string()).empty());
    const std::string shallow = "{\"a\":{\"a\":{\"a\":1}}}";
    // Three levels give a_a_a, and its 1 sits at 3*5 = 15.
    EXPECT_EQ(DescribeFields(Json().Parse(shallow, std::string()), shallow), Strings{"a_a_a:integer 1@15+1"});
}

// The JSON the server receives: slice-only fields carry no "content", typed
// fields do; a decoded "timestamp" sets the event time.
TEST(JSONParser, EventJson)
{
    // Pins the zone, so the event timestamps in milliseconds do not depend on the machine.
    PinTimeZone("UTC");
    ParserManager manager;
    // Parser j decodes a field named timestamp with the timestamp decoder.
    manager.ReadConfiguration(
        Config{std::string("[parser|j]\nbase_parser=json\nfield_decoder={\"timestamp\":\"timestamp\"}\n")});
    struct JsonCase
    {
        const wchar_t* parser;
        std::wstring entry;
        const char* json;
    };
    // In each expected text, the fields are listed by name, with filepath and hostname from
    // CreateFileLogEvent among them. Slice fields carry only startPosition and length; here only
    // string values, such as msg's decoded text, add content, and the unsigned big number and the
    // integers are sent as slices. With j, the timestamp field is consumed: it is missing from the
    // fields and its time replaces defaultTime.
    const JsonCase cases[] = {
        {L"json", LR"({"a":{"b":1,"c":"x"},"Host Name":"h1","n":1.5,"ok":true})",
         R"({"id":0,"fields":[{"name":"a_b","startPosition":10,"length":1},{"name":"a_c","startPosition":17,"length":1},)"
         R"({"name":"filepath","content":"app.log"},{"name":"host_name","startPosition":34,"length":2},)"
         R"({"name":"hostname","content":"host1"},{"name":"n","startPosition":42,"length":3},)"
         R"({"name":"ok","startPosition":51,"length":4}],)"
         R"("text":"{\"a\":{\"b\":1,\"c\":\"x\"},\"Host Name\":\"h1\",\"n\":1.5,\"ok\":true}","timestamp":1704067200000})"},
        {L"json", LR"({"msg":"a\"b","big":18446744073709551615})",
         R"({"id":0,"fields":[{"name":"big","startPosition":20,"length":20},)"
         R"({"name":"filepath","content":"app.log"},{"name":"hostname","content":"host1"},)"
         R"({"name":"msg","content":"a\"b","startPosition":8,"length":4}],)"
         R"("text":"{\"msg\":\"a\\\"b\",\"big\":18446744073709551615}","timestamp":1704067200000})"},
        // A lone surrogate escape decodes to bytes that are not UTF-8: each
        // is written as U+FFFD.
        {L"json", LR"({"m":"\udc00 tail"})",
         R"({"id":0,"fields":[{"name":"filepath","content":"app.log"},{"name":"hostname","content":"host1"},)"
         "{\"name\":\"m\",\"content\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD tail\",\"startPosition\":6,"
         "\"length\":11}],"
         R"("text":"{\"m\":\"\\udc00 tail\"}","timestamp":1704067200000})"},
        {L"j", LR"({"timestamp":"2024-05-06T07:08:09Z","level":"info"})",
         R"({"id":0,"fields":[{"name":"filepath","content":"app.log"},{"name":"hostname","content":"host1"},)"
         R"({"name":"level","startPosition":45,"length":4}],)"
         R"("text":"{\"timestamp\":\"2024-05-06T07:08:09Z\",\"level\":\"info\"}","timestamp":1714979289000})"},
    };
    // The event time unless a decoded timestamp replaces it, as the first three rows show.
    const boost::posix_time::ptime defaultTime = boost::posix_time::time_from_string("2024-01-01 00:00:00");
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(c.json);
        // An assembler around the executor of the row's parser, with its other arguments left
        // empty.
        EventAssembler assembler({}, {}, manager.CreateParseExecutor(c.parser, L""), {}, nullptr, nullptr);
        ASSERT_NE(assembler.GetParseExecutor(), nullptr);
        Event::Ptr event;
        // Builds the event for the entry as if it were read from app.log on host1.
        CreateFileLogEvent(event, c.entry, "app.log", "host1", defaultTime, assembler);
        ASSERT_TRUE(event);
        rapidjson::Document doc;
        event->ConvertToJsonMsg(doc);
        // The whole serialised message is compared, including field order and escaping.
        EXPECT_EQ(JsonToString(doc), c.json);
    }
}
} // namespace
} // namespace JSONParserTestFile
