/*
 * Tests ParseExecutor, which runs a parser on an entry and turns the returned fields into an Event
 * attribute map. ScriptedParser emits fields from a FieldSpec list, so each case sets names, value
 * types and where each slice points. Describe then prints the map as name=type:text@start/length.
 * The cases check kept offsets, copies of slices that lie outside the input or start past 16 bits
 * (shown as 65535/0), timestamp filtering, unnamed fields, thrown exceptions, decoder outputs
 * built through ParserManager, debug traces and the timing counter.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/core/Config.h"
#include "common/parsers/ParserManager.h"
#include "common/utils/PerfCounter.h"
#include "tests/support/LogCapture.h"
#include "TimeTestHelpers.h"

namespace ParseExecutorTestFile
{

using testsupport::LogCapture;

using boost::string_ref;
using Texts = std::vector<std::wstring>;

namespace
{
const std::string& Elsewhere()
{
    // Static, so slices of it stay valid after DoParse returns and never point into the parsed
    // input.
    static const std::string text = "text kept elsewhere";
    return text;
}

// One field the scripted parser returns.
struct FieldSpec
{
    // Selects what DoParse emits for one spec.
    enum Kind
    {
        Slice,      // a slice of the input at offset/length
        Outside,    // a slice of another text
        ZeroAt,     // a zero-length slice of the input at offset
        ZeroOutside,
        String,     // a string value, no slice
        Int,        // an integer, no slice
        IntSlice,   // an integer with a slice of the input
        Time,       // 2015-03-07 04:05:06 UTC, no slice
        BadTime,    // not-a-date-time
        Throw,      // the parser fails
    };
    const char* name;
    Kind kind;
    // Read only by the slice kinds; ZeroAt uses the offset alone.
    size_t offset = 0;
    size_t length = 0;
};

class ScriptedParser : public FieldParser
{
public:
    explicit ScriptedParser(std::vector<FieldSpec> specs, bool debug) : _specs(std::move(specs))
    {
        // Sets the inherited debug flag and name; "s" is the name that appears in the drop traces.
        _debug = debug;
        _name = L"s";
    }
    BaseParser::Ptr Clone() const override { return std::make_shared<ScriptedParser>(*this); }
    // The scripted parser has no options, so there is nothing to check.
    void CheckRequiredOptions() const override {}
    // Fields are emitted in spec order. A Throw spec aborts the call, so fields built before it
    // are discarded along with the list.
    ParsedFieldList DoParse(string_ref input) const override
    {
        ParsedFieldList out;
        for (const FieldSpec& s : _specs) {
            switch (s.kind) {
            case FieldSpec::Slice:
                out.emplace_back(s.name, Value(), input.substr(s.offset, s.length));
                break;
            case FieldSpec::Outside:
                out.emplace_back(s.name, Value(), string_ref(Elsewhere()).substr(s.offset, s.length));
                break;
            case FieldSpec::ZeroAt:
                // A pointer at input + offset with length 0, built directly so the offset may
                // equal the input's size.
                out.emplace_back(s.name, Value(), string_ref(input.data() + s.offset, 0));
                break;
            case FieldSpec::ZeroOutside:
                out.emplace_back(s.name, Value(), string_ref(Elsewhere().data() + 2, 0));
                break;
            case FieldSpec::String:
                out.emplace_back(s.name, Value(std::string("copied")));
                break;
            case FieldSpec::Int:
                out.emplace_back(s.name, Value(42));
                break;
            case FieldSpec::IntSlice:
                out.emplace_back(s.name, Value(42), input.substr(s.offset, s.length));
                break;
            case FieldSpec::Time:
                out.emplace_back(s.name, Value(boost::posix_time::time_from_string("2015-03-07 04:05:06")));
                break;
            case FieldSpec::BadTime:
                out.emplace_back(s.name, Value(boost::posix_time::ptime()));
                break;
            case FieldSpec::Throw:
                throw std::runtime_error("boom");
            }
        }
        return out;
    }

private:
    std::vector<FieldSpec> _specs;
};

// name=type:text@start/length, in map order.
std::string Describe(const Event::AttributeMap& attributes)
{
    std::string out;
    for (const auto& entry : attributes) {
        if (!out.empty())
            out += " | ";
        const Event::Attribute& a = entry.second;
        // start and length are the attribute's position in the entry; values copied out of the
        // entry show 65535/0 and values without a slice show 0/0.
        out += entry.first + "=" + Value::TypeName(a.value.GetType()) + ":" + ValueToUtf8String(a.value) + "@" +
               std::to_string(a.start) + "/" + std::to_string(a.length);
    }
    return out;
}

TEST(ParseExecutorTest, FieldsToAttributes)
{
    // 14 bytes long, so ZeroAt 14 points at the end and "abc" occupies 11 to 13.
    const UTF8String text = "0123456789 abc";
    struct Case
    {
        const char* title;
        std::vector<FieldSpec> fields;
        const char* expected;
    };
    // Example: Outside 5,4 takes "kept" from "text kept elsewhere", which is copied into a string
    // value because it is not part of the entry.
    const Case cases[] = {
        {"a slice of the text is kept as offset and length", {{"a", FieldSpec::Slice, 11, 3}}, "a=empty:@11/3"},
        {"the first field of a name wins",
         {{"a", FieldSpec::Slice, 0, 2}, {"a", FieldSpec::Slice, 4, 2}},
         "a=empty:@0/2"},
        {"an unnamed field is dropped", {{"", FieldSpec::Slice, 0, 2}, {"b", FieldSpec::Int}}, "b=integer:42@0/0"},
        {"a zero-length slice at the text's end",
         {{"z", FieldSpec::ZeroAt, 14}},
         "z=string:@14/0"},
        {"a zero-length slice elsewhere", {{"z", FieldSpec::ZeroOutside}}, "z=string:@65535/0"},
        {"a slice of another text is copied",
         {{"o", FieldSpec::Outside, 5, 4}},
         "o=string:kept@65535/0"},
        {"typed values without a slice get 0/0",
         {{"n", FieldSpec::Int}, {"s", FieldSpec::String}, {"t", FieldSpec::Time}},
         "n=integer:42@0/0 | s=string:copied@0/0 | t=time:2015-03-07T04:05:06Z@0/0"},
        {"typed values keep a slice of the text", {{"n", FieldSpec::IntSlice, 3, 2}}, "n=integer:42@3/2"},
        {"timestamp as text is dropped", {{"timestamp", FieldSpec::Slice, 0, 4}}, ""},
        {"timestamp of another type is dropped", {{"timestamp", FieldSpec::Int}}, ""},
        {"timestamp not-a-date-time is dropped", {{"timestamp", FieldSpec::BadTime}}, ""},
        {"a valid timestamp is kept",
         {{"timestamp", FieldSpec::Time}},
         "timestamp=time:2015-03-07T04:05:06Z@0/0"},
        {"a dropped timestamp leaves room for a later one",
         {{"timestamp", FieldSpec::Slice, 0, 4}, {"timestamp", FieldSpec::Time}},
         "timestamp=time:2015-03-07T04:05:06Z@0/0"},
        {"a failing parser gives nothing", {{"a", FieldSpec::Slice, 0, 2}, {"x", FieldSpec::Throw}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // A fresh executor with debug off for each case, so no drop traces are logged.
        ParseExecutor executor(std::make_shared<ScriptedParser>(c.fields, false));
        EXPECT_EQ(Describe(executor.Execute(text)), c.expected);
    }
}

// Field decoders slice the string value of the field they decode; those
// slices are read before the decoded field's value is moved into its
// attribute, short strings included.
TEST(ParseExecutorTest, DecoderOutputsOfStringValues)
{
    struct Case
    {
        const char* title;
        const char* manifest;
        const wchar_t* parser;
        UTF8String entry;
        const char* expected;
    };
    // Offsets count bytes in the raw entry. In the first JSON case the escaped value starts after
    // {"msg":" at 8 and spans 10 bytes. In the kvp case, x,\"y\" starts at 3 with length 7. The
    // fields produced by the decoders are copies and show 65535/0.
    const Case cases[] = {
        {"regex on a short unescaped json string",
         "[parser|r]\nbase_parser=regex\nformat=^(?<lvl>\\w+) (?<rest>.*)$\n"
         "[parser|j]\nbase_parser=json\nfield_decoder={\"msg\":\"r\"}\n",
         L"j", R"({"msg":"WARN \"x\""})",
         "lvl=string:WARN@65535/0 | msg=string:WARN \"x\"@8/10 | rest=string:\"x\"@65535/0"},
        {"regex on a long unescaped json string",
         "[parser|r]\nbase_parser=regex\nformat=^(?<lvl>\\w+) (?<rest>.*)$\n"
         "[parser|j]\nbase_parser=json\nfield_decoder={\"msg\":\"r\"}\n",
         L"j", R"({"msg":"WARN \"something longer\""})",
         "lvl=string:WARN@65535/0 | msg=string:WARN \"something longer\"@8/25 | "
         "rest=string:\"something longer\"@65535/0"},
        {"csv on a short quoted kvp value",
         "[parser|c]\nbase_parser=csv\nfields=a,b\n"
         "[parser|k]\nbase_parser=kvp\nfields=v\nfield_decoder={\"v\":\"c\"}\n",
         L"k", R"(v="x,\"y\"")",
         "a=string:x@65535/0 | b=string:y@65535/0 | v=string:x,\"y\"@3/7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ParserManager manager;
        manager.ReadConfiguration(Config{std::string(c.manifest)});
        std::unique_ptr<ParseExecutor> executor = manager.CreateParseExecutor(c.parser, L"");
        ASSERT_TRUE(executor);
        EXPECT_EQ(Describe(executor->Execute(c.entry)), c.expected);
    }
}

TEST(ParseExecutorTest, DropNotesWithParserDebug)
{
    const UTF8String text = "0123456789";
    // Debug is on, so each of the four dropped fields is expected to leave one trace and the event
    // stays empty.
    ParseExecutor executor(std::make_shared<ScriptedParser>(
        std::vector<FieldSpec>{{"", FieldSpec::Slice, 0, 1},
                               {"timestamp", FieldSpec::Slice, 0, 4},
                               {"timestamp", FieldSpec::Int},
                               {"timestamp", FieldSpec::BadTime}},
        true));
    LogCapture log;
    EXPECT_TRUE(executor.Execute(text).empty());
    const Texts traces = log.Texts(Logger::trace);
    const Texts expected = {
        L"Field without name returned by parser 's'. Ignoring the field.",
        L"Field 'timestamp' returned by parser 's' has a string type instead of time type. Ignoring the field. To "
        L"set the event time-stamp by the parsed 'timestamp' field value, please use 'field_decoder' option in the "
        L"parser section to explicitly specify the field decoding by 'timestamp' parser. ex. field_decoder = "
        L"{\"timestamp\":\"timestamp\"}",
        L"Field 'timestamp' returned by parser 's' has a integer type instead of time type. Ignoring the field.",
        L"Field 'timestamp' returned by parser 's is not a date-time. Ignoring the field.",
    };
    // The parser's own input and output traces come first.
    ASSERT_EQ(traces.size(), expected.size() + 2);
    // Skips the two traces that come before the drop notes.
    EXPECT_EQ(Texts(traces.begin() + 2, traces.end()), expected);
}

TEST(ParseExecutorTest, ExceptionsAreCaught)
{
    ParseExecutor executor(std::make_shared<ScriptedParser>(std::vector<FieldSpec>{{"x", FieldSpec::Throw}}, false));
    {
        LogCapture log;
        EXPECT_TRUE(executor.Execute("abc").empty());
        // At debug level 0 the swallowed exception leaves no record at all.
        EXPECT_TRUE(log.Records().empty());
    }
    // Raised so the caught exception is logged at debug level; it is reset afterwards so later
    // tests run at level 0.
    Logger::SetDebugLevel(1);
    {
        LogCapture log;
        EXPECT_TRUE(executor.Execute("abc").empty());
        EXPECT_EQ(log.Texts(Logger::debug), Texts{L"Parser execute throw exception: boom"});
    }
    Logger::SetDebugLevel(0);
    // A null parser yields an empty map rather than failing.
    EXPECT_TRUE(ParseExecutor(nullptr).Execute("abc").empty());
}

TEST(ParseExecutorTest, SlicesBeyondSixteenBitsTravelAsContent)
{
    // The entry is 70000 bytes long, with "end" written at offset 66000.
    UTF8String text(70000, 'x');
    text.replace(66000, 3, "end");
    ParseExecutor executor(std::make_shared<ScriptedParser>(
        std::vector<FieldSpec>{{"far", FieldSpec::Slice, 66000, 3},
                               {"near", FieldSpec::Slice, 100, 2},
                               {"n", FieldSpec::IntSlice, 66000, 3},
                               {"z", FieldSpec::ZeroAt, 70000}},
        false));
    // Slices starting past 16 bits are copied as strings with 65535/0, while the integer with a
    // far slice keeps its value at 0/0. The near slice keeps 100/2, and the zero-length slice at
    // 70000 becomes an empty string at 65535/0.
    EXPECT_EQ(Describe(executor.Execute(text)), "far=string:end@65535/0 | n=integer:42@0/0 | near=empty:@100/2 | "
                                                "z=string:@65535/0");
}

TEST(ParseExecutorTest, IsTimed)
{
    // One call is enough for the "ParseExecutor::Execute" counter to be registered.
    ParseExecutor(nullptr).Execute("abc");
    EXPECT_NE(PerfMon::FindCounter("ParseExecutor::Execute"), nullptr);
}
} // namespace
} // namespace ParseExecutorTestFile
