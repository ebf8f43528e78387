/*
 * Tests how EventAssemblerFactory reads a filelog section's 'tags', 'exclude_fields' and filter
 * options, its merge helpers, and whole assemblers built from a manifest. Each check opens a
 * LogCapture before the factory call, then compares the warnings and errors written during that
 * call with the expected text. The helpers render tag values with a type prefix, so a test checks
 * both the type and the content of each tag. The manifest fixture loads parser definitions through
 * ParserManager before calling Create once per filelog section, so parser lookups can resolve.
 * SetDefaults must run before Build for sections to inherit the defaults.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "common/core/JsonHelpers.h"
#include "common/core/Config.h"
#include "common/core/EventAssemblerFactory.h"
#include "common/parsers/ParserManager.h"
#include "common/utils/TextUtils.h"
#include "tests/support/LogCapture.h"
#include "parsers/TimeTestHelpers.h"

namespace EventAssemblerFactoryTestFile
{

using testsupport::LogCapture;

namespace pt = boost::posix_time;
using Strings = std::vector<std::string>;
using Texts = std::vector<std::wstring>;
using Tree = boost::property_tree::wptree;

namespace
{
// Section label passed to every Read* call; it appears in the expected messages as [filelog|x].
const wchar_t kSection[] = L"filelog|x";

// Prefixes the text with the stored type, so JSON 7 shows as "u:7", -1 as "i:-1", true as "i:1"
// and null as "empty".
std::string DescribeValue(const Value& v)
{
    switch (v.GetType()) {
    case Value::Empty:
        return "empty";
    case Value::String:
        return "s:" + v.GetString();
    case Value::Int64:
        return "i:" + ValueToUtf8String(v);
    case Value::UInt64:
        return "u:" + ValueToUtf8String(v);
    case Value::Double:
        return "d:" + ValueToUtf8String(v);
    default:
        return "?:" + ValueToUtf8String(v);
    }
}

// Keeps the container's order, so the expectations also check tag order, e.g. {"rack", 7} becomes
// "rack=u:7".
Strings DescribeTags(const EventAssembler::ExtraFields& tags)
{
    Strings out;
    for (const auto& tag : tags)
        out.push_back(tag.first + "=" + DescribeValue(tag.second));
    return out;
}

// Warnings and errors in the order written, with their severity.
Texts Problems(const LogCapture& log)
{
    Texts out;
    // Records of other severities are skipped, so only problems are compared.
    for (const LogCapture::Record& r : log.Records()) {
        if (r.severity == Logger::warng)
            out.push_back(L"W " + r.text);
        else if (r.severity == Logger::error)
            out.push_back(L"E " + r.text);
    }
    return out;
}

TEST(EventAssemblerFactory, ReadTags)
{
    struct Case
    {
        const wchar_t* text;
        Strings tags;
        Texts records;
    };
    // Read from these cases: names are lowercased and the first of two case-insensitive duplicates
    // is kept. An object or array value drops all tags, even valid ones beside it. A reserved or
    // invalid name drops only that tag. Booleans become signed 1 or 0, non-negative integers
    // unsigned and negative ones signed.
    const Case cases[] = {
        {L"", {}, {}},
        {L"{\"env\" : \"prod\", \"rack\" : 7}", {"env=s:prod", "rack=u:7"}, {}},
        {L"{\"Env\":\"prod\",\"env\":\"test\"}", {"env=s:prod"}, {L"W Ignoring duplicated tag: env in section [filelog|x]."}},
        {L"{\"a\":1,\"b\":[1]}",
         {},
         {L"E Invalid 'tags' value in section [filelog|x]. Tag value cannot be object or array type. Ignoring 'tags'."}},
        {L"{\"a\":{}}",
         {},
         {L"E Invalid 'tags' value in section [filelog|x]. Tag value cannot be object or array type. Ignoring 'tags'."}},
        {L"[1,2]",
         {},
         {L"E Invalid 'tags' value in section [filelog|x]. Tags must be defined in JSON format. Ex: tags = "
          L"{\"tag1_name\" : \"tag1_value\", \"tag2_name\" : \"tag2_value\"} . Ignoring 'tags'."}},
        {L"{\"timestamp\":\"x\",\"a\":\"y\"}",
         {"a=s:y"},
         {L"W Error while parsing 'tags' in section [filelog|x]: 'timestamp' is not allowed to use as field name. "
          L"Ignoring tag."}},
        {L"{\"hostname\":\"h\"}",
         {},
         {L"W Error while parsing 'tags' in section [filelog|x]: 'hostname' is not allowed to use as field name. "
          L"Ignoring tag."}},
        {L"{\"a b\":1}",
         {},
         {L"W Error while parsing 'tags' in section [filelog|x]: 'a b' is not a valid field name. Field name can "
          L"contain letters, decimal digits or underscore character only. Ignoring tag."}},
        {L"{\"a\":null}", {"a=empty"}, {}},
        {L"{\"a\":true,\"b\":false}", {"a=i:1", "b=i:0"}, {}},
        {L"{\"a\":-1}", {"a=i:-1"}, {}},
        {L"{\"a\":1}", {"a=u:1"}, {}},
        {L"{\"a\":1.5}", {"a=d:1.5"}, {}},
    };
    EventAssemblerFactory factory;
    for (const Case& c : cases) {
        // Labels any failure with the input text of the case.
        SCOPED_TRACE(misc::WideToUtf8(c.text));
        // A fresh capture per case, so records from one case do not leak into the next.
        LogCapture log;
        EXPECT_EQ(DescribeTags(factory.ReadTags(c.text, kSection)), c.tags);
        EXPECT_EQ(Problems(log), c.records);
    }
}

// The echo is followed by a marker under the character where parsing stopped;
// the parser reports a byte offset, the marker counts characters.
TEST(EventAssemblerFactory, ImproperJsonTagsEchoTheText)
{
    struct Case
    {
        std::wstring text;
        std::wstring marker; // the line after the echo, up to " Ignoring 'tags'."
    };
    // The JSON parser's message for an unclosed object.
    const std::wstring comma = L"Missing a comma or '}' after an object member.";
    // Long enough that the error offset lies far to the right. The fourth case is 65 characters,
    // so the caret belongs in column 4 + 65 = 69. It lands there as 17 blanks + 46 characters of
    // message + " -----" = 69, with the text to the left.
    const std::wstring longKey(60, L'k');
    const Case cases[] = {
        // Offset 6: four blanks of indent and six characters.
        {L"{\"a\":1", std::wstring(10, L' ') + L"^----- " + comma},
        // Offset 7 in bytes, six characters.
        {L"{\"\u00e9\":1", std::wstring(10, L' ') + L"^----- " + comma},
        {L"{\"\u20ac\u00e9\":1 x}", std::wstring(12, L' ') + L"^----- " + comma},
        // Far enough right, the text stands left of the marker.
        {L"{\"" + longKey + L"\":1", std::wstring(17, L' ') + comma + L" -----^"},
    };
    EventAssemblerFactory factory;
    for (const Case& c : cases) {
        SCOPED_TRACE(misc::WideToUtf8(c.text));
        LogCapture log;
        // Improper JSON yields no tags at all.
        EXPECT_TRUE(factory.ReadTags(c.text, kSection).empty());
        EXPECT_EQ(log.Texts(Logger::error),
                  Texts{L"Improper JSON encoded 'tags' in section [filelog|x],\n    " + c.text + L"\n" + c.marker +
                        L" Ignoring 'tags'."});
        // Exactly one record is written: the error, with no extra warning.
        EXPECT_EQ(log.Records().size(), 1u);
    }
}

// A manifest's tags nested too deeply are refused like any improper JSON.
TEST(EventAssemblerFactory, DeeplyNestedTagsAreImproperJson)
{
    EventAssemblerFactory factory;
    // 200000 opening brackets, far beyond the 256-level limit named in the expected message.
    const std::wstring text(200000, L'[');
    LogCapture log;
    EXPECT_TRUE(factory.ReadTags(text, kSection).empty());
    const Texts errors = log.Texts(Logger::error);
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the prefix and the echoed brackets.
    EXPECT_EQ(errors[0].rfind(L"Improper JSON encoded 'tags' in section [filelog|x],\n    [[[", 0), 0u);
    const std::wstring tail = L"The document is nested deeper than 256 levels. -----^ Ignoring 'tags'.";
    // Guards the substr below: a message shorter than the tail would make the start position wrap
    // around.
    ASSERT_GE(errors[0].size(), tail.size());
    // The error offset is far right, so the text stands left of the marker, ending at "-----^".
    EXPECT_EQ(errors[0].substr(errors[0].size() - tail.size()), tail);
}

TEST(EventAssemblerFactory, ReadExcludeFields)
{
    struct Case
    {
        const wchar_t* text;
        Strings fields;
        Texts records;
    };
    // Warning written for each empty item except a trailing one.
    const wchar_t* empty = L"W Empty field in section [filelog|x]. Ignoring field.";
    // Both ',' and ';' separate items, and items are trimmed and lowercased. Duplicates are
    // dropped without a warning. ",a;;B" has two empty items, so two warnings; "a," has a trailing
    // empty item and no warning. Reserved names are refused one by one.
    const Case cases[] = {
        {L"", {}, {}},
        {L",a;;B", {"a", "b"}, {empty, empty}},
        {L"a; b ,a", {"a", "b"}, {}},
        {L"a,", {"a"}, {}},
        {L"a, ,b", {"a", "b"}, {empty}},
        // Inner blanks stay in the item, which is then refused.
        {L" Request Time ; x",
         {"x"},
         {L"W Error while parsing 'exclude_fields' in section [filelog|x]: 'request time' is not a valid field name. "
          L"Field name can contain letters, decimal digits or underscore character only. Ignoring the field."}},
        {L"timestamp",
         {},
         {L"W Error while parsing 'exclude_fields' in section [filelog|x]: Field timestamp cannot be excluded. Ignoring "
          L"the field."}},
        {L"text;ok",
         {"ok"},
         {L"W Error while parsing 'exclude_fields' in section [filelog|x]: 'text' is not allowed to use as field name. "
          L"Ignoring the field."}},
    };
    EventAssemblerFactory factory;
    for (const Case& c : cases) {
        SCOPED_TRACE(misc::WideToUtf8(c.text));
        LogCapture log;
        EXPECT_EQ(factory.ReadExcludeFields(c.text, kSection), c.fields);
        EXPECT_EQ(Problems(log), c.records);
    }
}

TEST(EventAssemblerFactory, ReadFilterExpression)
{
    // 300 nested parentheses, beyond the 256-level limit.
    const std::wstring deep = std::wstring(300, L'(') + L"1" + std::wstring(300, L')');
    std::wstring alternatives = L"status == 0";
    // 9,999 'or' operators in one flat chain, so the depth limit must not grow with the number of
    // operators.
    for (int i = 1; i < 10000; ++i)
        alternatives += L" or status == " + std::to_wstring(i);
    struct Case
    {
        const wchar_t* text;
        bool compiled;
        Texts records;
    };
    // Empty text compiles nothing and warns nothing. An integer expression such as "1" counts as
    // boolean, while a lone string is refused.
    const Case cases[] = {
        {L"", false, {}},
        {L"status == 200", true, {}},
        {L"1", true, {}},
        {L"\"abc\"", false, {L"W Invalid 'whitelist' value in section [filelog|x]. Expected boolean type expression."}},
        {L"a ==", false, {L"W Invalid 'whitelist' value in section [filelog|x]. primary expression expected"}},
        {L"\"a\" and b",
         false,
         {L"W Invalid 'whitelist' value in section [filelog|x]. integer or boolean expression expected"}},
        {L"a b", false, {L"W Invalid 'whitelist' value in section [filelog|x]. End of expression expected instead of b"}},
        // Too deep a nesting is refused, not compiled.
        {deep.c_str(),
         false,
         {L"W Invalid 'whitelist' value in section [filelog|x]. Expression is too deeply nested (more than 256 levels)"}},
        // A long flat list of alternatives is not nesting.
        {alternatives.c_str(), true, {}},
    };
    EventAssemblerFactory factory;
    for (const Case& c : cases) {
        SCOPED_TRACE(misc::WideToUtf8(c.text));
        LogCapture log;
        // The result converts to false when nothing was compiled.
        EXPECT_EQ(static_cast<bool>(factory.ReadFilterExpression(L"whitelist", c.text, kSection)), c.compiled);
        EXPECT_EQ(Problems(log), c.records);
    }
}

TEST(EventAssemblerFactory, MergeLists)
{
    const EventAssembler::ExtraFields first = {{"a", Value("1")}, {"b", Value("2")}};
    const EventAssembler::ExtraFields second = {{"c", Value("3")}, {"a", Value("9")}};
    // A key in both lists keeps its first position but takes the second list's value; new keys are
    // appended: "a" stays first with value 9, then b, then c.
    EXPECT_EQ(DescribeTags(MergeTags(first, second)), (Strings{"a=s:9", "b=s:2", "c=s:3"}));
    // With an empty first list the second list's order stands as given.
    EXPECT_EQ(DescribeTags(MergeTags({}, second)), (Strings{"c=s:3", "a=s:9"}));
    // A union in order of first appearance: the repeated "a" is dropped and "d" is appended.
    EXPECT_EQ(MergeFieldLists({"a", "b"}, {"c", "a", "d"}), (Strings{"a", "b", "c", "d"}));
    EXPECT_EQ(MergeFieldLists({}, {"x"}), Strings{"x"});
}

// One assembler per "filelog" section of a manifest.
class FactoryFromManifest : public ::testing::Test
{
protected:
    // What Create produced for one section, together with the problems it logged.
    struct Built
    {
        std::unique_ptr<EventAssembler> assembler;
        Texts records;
        ConfigWarnings warnings; // for the console
    };

    // Fixes the zone so that 2024-01-01 00:00:00 in EventsOfASection becomes 1704067200000 ms.
    void SetUp() override { PinTimeZone("UTC"); }

    void Build(const char* manifestText)
    {
        Config manifest{std::string(manifestText)};
        // Registers the [parser|...] sections so that Create can find the parsers they define.
        ParserManager::Instance().ReadConfiguration(manifest);
        for (const auto& section : manifest.get_child(L"filelog")) {
            // One capture per section, so each section's records hold only the problems from its
            // own Create call.
            LogCapture log;
            Built built;
            // The label "filelog|" + name is the one that appears in messages as [filelog|name].
            _factory.Create(built.assembler, section.second, L"filelog|" + section.first, built.warnings);
            built.records = Problems(log);
            // Keyed by the UTF-8 section name; a later Build replaces only entries with the same
            // name.
            _built[misc::WideToUtf8(section.first)] = std::move(built);
        }
    }

    // Throws on an unknown name, so a test fails at once instead of dereferencing end().
    const Built& At(const char* name)
    {
        auto it = _built.find(name);
        if (it == _built.end())
            throw std::runtime_error(std::string("no section ") + name);
        return it->second;
    }

    static std::wstring ParserOf(const EventAssembler& assembler)
    {
        const ParseExecutor* executor = assembler.GetParseExecutor();
        // "(none)" when the assembler has no parse executor, e.g. when its parser could not be
        // used.
        return executor ? executor->GetParser()->GetName() : L"(none)";
    }

    EventAssemblerFactory _factory;
    std::map<std::string, Built> _built;
};

// The "bad" parser has an empty 'fields' value, which disables it. "prod.myparser" is the scoped
// parser that prod.web resolves to.
const char kManifest[] = R"([parser|myparser]
base_parser=kvp
fields=*
[parser|prod.myparser]
base_parser=kvp
fields=user
[parser|bad]
base_parser=kvp
fields=
[filelog|web]
directory=logs
parser=myparser
tags={"env":"prod","rack":7}
exclude_fields=env;debug
whitelist=status == 200
blacklist=user == "bob"
raw_syslog=yes
[filelog|prod.web]
parser=myparser
[filelog|other.web]
parser=myparser
[filelog|plain]
directory=logs
[filelog|badparser]
parser=bad
whitelist=a ==
blacklist=x == 1
[filelog|builtin]
parser=kvp
whitelist=a == 1
[filelog|raw]
raw_syslog=maybe
[filelog|rawno]
raw_syslog=No
[filelog|badtags]
tags={"a":[1]}
whitelist="abc"
)";

TEST_F(FactoryFromManifest, OneAssemblerPerSection)
{
    Build(kManifest);
    // Nine filelog sections, and every one yields an assembler, even those with bad options.
    ASSERT_EQ(_built.size(), 9u);
    for (const auto& built : _built)
        EXPECT_TRUE(built.second.assembler) << built.first;

    const EventAssembler& web = *At("web").assembler;
    // "env" is both tagged and excluded, so it is removed from the tags with a warning.
    // raw_syslog=yes appends "+rawsyslog" with value 1 after the tags.
    EXPECT_EQ(DescribeTags(web.GetExtraFields()), (Strings{"rack=u:7", "+rawsyslog=i:1"}));
    EXPECT_EQ(web.GetExcludedFields(), (Strings{"env", "debug"}));
    EXPECT_TRUE(web.GetWhiteList());
    EXPECT_TRUE(web.GetBlackList());
    EXPECT_EQ(ParserOf(web), L"myparser");
    EXPECT_EQ(At("web").records, Texts{L"W Field 'env' specified in both 'tags' and 'exclude_fields' options, and will "
                                       L"be excluded from events."});

    // The parser is looked up in the scope of the section's name.
    EXPECT_EQ(ParserOf(*At("prod.web").assembler), L"prod.myparser");
    EXPECT_TRUE(At("prod.web").records.empty());
    // other.web looks for "other.myparser" and does not fall back to the unscoped "myparser".
    EXPECT_EQ(ParserOf(*At("other.web").assembler), L"(none)");
    EXPECT_EQ(At("other.web").records, Texts{L"W Cannot find definition for parser 'other.myparser'."});

    const EventAssembler& plain = *At("plain").assembler;
    EXPECT_TRUE(plain.GetExtraFields().empty());
    EXPECT_TRUE(plain.GetExcludedFields().empty());
    EXPECT_FALSE(plain.GetWhiteList());
    EXPECT_FALSE(plain.GetBlackList());
    EXPECT_EQ(ParserOf(plain), L"(none)");
    EXPECT_TRUE(At("plain").records.empty());

    // A bad parser definition or filter is logged; the section stays.
    const EventAssembler& badParser = *At("badparser").assembler;
    EXPECT_EQ(ParserOf(badParser), L"(none)");
    EXPECT_FALSE(badParser.GetWhiteList());
    // The blacklist still compiles although the parser is disabled, and the faulty whitelist is
    // dropped.
    EXPECT_TRUE(badParser.GetBlackList());
    // Order of the records: the filter problem, then the parser problem, then the warning that
    // ties the two together.
    EXPECT_EQ(At("badparser").records,
              (Texts{L"W Invalid 'whitelist' value in section [filelog|badparser]. primary expression expected",
                     L"W Cannot use parser 'bad', because it's disabled.",
                     L"W Filter may not function properly for section [filelog|badparser] due to parser "
                     L"misconfiguration."}));

    EXPECT_EQ(ParserOf(*At("builtin").assembler), L"(none)");
    // The built-in kvp parser needs 'fields', so naming it bare fails the same way.
    EXPECT_EQ(At("builtin").records,
              (Texts{L"W Cannot use parser 'kvp', required configuration option 'fields' is missed.",
                     L"W Filter may not function properly for section [filelog|builtin] due to parser "
                     L"misconfiguration."}));

    // An unknown raw_syslog value falls back to no, so no "+rawsyslog" field is added.
    EXPECT_TRUE(At("raw").assembler->GetExtraFields().empty());
    EXPECT_EQ(At("raw").records, Texts{L"W Invalid value for key 'raw_syslog' in section [filelog|raw]. Only 'yes', 1, "
                                       L"'no' or 0 are acceptable. Using default: no"});
    EXPECT_TRUE(At("rawno").assembler->GetExtraFields().empty());
    EXPECT_TRUE(At("rawno").records.empty());

    // Only the value that is not understood is for the console.
    for (const auto& built : _built) {
        if (built.first == "raw")
            EXPECT_EQ(built.second.warnings,
                      Texts{L"Value \"maybe\" of key \"raw_syslog\" in section [filelog|raw] is not understood "
                            L"(only yes, 1, no or 0 are): the default, no, is used."});
        else
            EXPECT_TRUE(built.second.warnings.empty()) << built.first;
    }

    const EventAssembler& badTags = *At("badtags").assembler;
    EXPECT_TRUE(badTags.GetExtraFields().empty());
    EXPECT_FALSE(badTags.GetWhiteList());
    EXPECT_EQ(At("badtags").records,
              (Texts{L"E Invalid 'tags' value in section [filelog|badtags]. Tag value cannot be object or array type. "
                     L"Ignoring 'tags'.",
                     L"W Invalid 'whitelist' value in section [filelog|badtags]. Expected boolean type expression."}));
}

// The events of a section built by the factory, as the server receives them.
TEST_F(FactoryFromManifest, EventsOfASection)
{
    Build(kManifest);
    const EventAssembler& web = *At("web").assembler;
    struct Case
    {
        const wchar_t* entry;
        const char* json; // null: dropped
    };
    // Only the first entry passes: status 200 and not user bob. "env" is excluded, and the tag
    // rack is sent as the text "7". Positions index into the text: "status=" is 7 characters and
    // "status=200 user=" is 16. The second entry hits the blacklist. The third and fourth fail the
    // whitelist, the fourth having no status field.
    const Case cases[] = {
        {L"status=200 user=al env=dev",
         R"({"id":0,"fields":[{"name":"filepath","content":"logs/app.log"},{"name":"hostname","content":"host1"},)"
         R"({"name":"rack","content":"7"},{"name":"status","startPosition":7,"length":3},)"
         R"({"name":"user","startPosition":16,"length":2}],"text":"status=200 user=al env=dev",)"
         R"("timestamp":1704067200000})"},
        {L"status=200 user=bob", nullptr},
        {L"status=500 user=al", nullptr},
        {L"user=al", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(misc::WideToUtf8(c.entry));
        Event::Ptr event;
        // Leaves the event null when a filter drops the entry.
        CreateFileLogEvent(event, c.entry, "logs/app.log", "host1", pt::time_from_string("2024-01-01 00:00:00"), web);
        ASSERT_EQ(static_cast<bool>(event), c.json != nullptr);
        if (!event)
            continue;
        rapidjson::Document doc;
        event->ConvertToJsonMsg(doc);
        EXPECT_EQ(JsonToString(doc), c.json);
    }
}

TEST_F(FactoryFromManifest, DefaultsAreInherited)
{
    Config defaults{std::string("[filelog|defaults]\ntags={\"team\":\"a\",\"env\":\"x\"}\nexclude_fields=secret\n"
                                "parser=auto\nraw_syslog=yes\n")};
    // The defaults section lives in this test's Config, so the pointer passed to SetDefaults stays
    // valid while the sections are built.
    const Tree& section = defaults.get_child(L"filelog").find(L"defaults")->second;
    ConfigWarnings warnings;
    _factory.SetDefaults({{L"filelog|defaults", &section}}, warnings);
    EXPECT_TRUE(warnings.empty());
    // Defaults are read like a section's options: tags in order, with raw_syslog=yes appended as
    // "+rawsyslog".
    EXPECT_EQ(DescribeTags(_factory.GetDefaultTags()), (Strings{"team=s:a", "env=s:x", "+rawsyslog=i:1"}));

    Build("[filelog|own]\ntags={\"env\":\"prod\"}\nexclude_fields=other\nraw_syslog=no\n[filelog|bare]\ndirectory=x\n");
    const EventAssembler& own = *At("own").assembler;
    // A section's own "env" replaces the default value in place after "team". Its raw_syslog=no
    // removes the default "+rawsyslog".
    EXPECT_EQ(DescribeTags(own.GetExtraFields()), (Strings{"team=s:a", "env=s:prod"}));
    // Excluded fields are the defaults first, then the section's own.
    EXPECT_EQ(own.GetExcludedFields(), (Strings{"secret", "other"}));
    EXPECT_EQ(ParserOf(own), L"auto");
    const EventAssembler& bare = *At("bare").assembler;
    // A section with none of these options takes the defaults unchanged.
    EXPECT_EQ(DescribeTags(bare.GetExtraFields()), (Strings{"team=s:a", "env=s:x", "+rawsyslog=i:1"}));
    EXPECT_EQ(bare.GetExcludedFields(), Strings{"secret"});
}
} // namespace
} // namespace EventAssemblerFactoryTestFile
