/*
 * Tests for EventAssembler, which builds a file log event from an entry, or from collector fields
 * reached by index, and decides whether to keep it. Each case goes the same way: an AssemblerSetup
 * picks the parser, tags, exclusions and filter expressions, MakeAssembler builds the assembler,
 * and Make feeds it an entry with a fixed path, host and default time. The cases show the order of
 * work: parse the text, run the white and black lists, then apply tags and exclusions. DescribeAll
 * turns the result into strings that the tests compare. The fixture pins the time zone and resets
 * the global debug level around each test, and LogCapture collects the records that some tests
 * check.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/core/EventAssembler.h"
#include "common/expr/ExprParser.h"
#include "common/flatlog/FLogEvent.h"
#include "common/parsers/ParserManager.h"
#include "common/parsers/ParserRegistry.h"
#include "common/utils/PerfCounter.h"
#include "tests/support/LogCapture.h"
#include "parsers/TestParsers.h"
#include "parsers/TimeTestHelpers.h"

namespace EventAssemblerTestFile
{

using testsupport::LogCapture;

namespace pt = boost::posix_time;
using Strings = std::vector<std::string>;
using Texts = std::vector<std::wstring>;

namespace
{
// A parser whose every call fails.
class FailingParser : public FieldParser
{
public:
    FailingParser() { _name = L"failing"; }
    BaseParser::Ptr Clone() const override { return std::make_shared<FailingParser>(*this); }
    void CheckRequiredOptions() const override {}
    // Always throws, so tests can check that the assembler catches parser exceptions and still
    // builds the event from the file's values alone.
    ParsedFieldList DoParse(boost::string_ref) const override { throw std::runtime_error("boom"); }
};

// Maps a setup's parser name to an executor. nullptr means no executor, so no parsing. "auto"
// comes from ParserManager, and "kv" is a configured clone of the registry's "kvp" parser. Any
// other name falls through to FailingParser.
std::unique_ptr<ParseExecutor> MakeExecutor(const char* parser)
{
    if (parser == nullptr)
        return nullptr;
    const std::string name = parser;
    if (name == "auto")
        return ParserManager::Instance().CreateParseExecutor(L"auto", L"");
    if (name == "kv") {
        BaseParser::Ptr kv = GetParserRegistry().at(L"kvp")->Clone();
        // With fields "*", the GetterForm test sees both "user" and "n" come out of "user=zed
        // n=1".
        TestConfigurator configurator{{L"fields", L"*"}};
        kv->Configure(configurator);
        return std::make_unique<ParseExecutor>(kv);
    }
    return std::make_unique<ParseExecutor>(std::make_shared<FailingParser>());
}

// nullptr gives a null node, which the assembler receives as "no white list" or "no black list".
ExprNode::Ptr Compile(const char* expression, ExprParser& compiler)
{
    if (expression == nullptr)
        return nullptr;
    std::wistringstream input(misc::Utf8ToWide(expression));
    return compiler.Parse(&input);
}

// A default-constructed setup means no parser, no tags, no exclusions and no filters, as the "no
// settings" case uses.
struct AssemblerSetup
{
    const char* parser = nullptr; // "auto", "kv", "failing" or none
    EventAssembler::ExtraFields tags;
    EventAssembler::FieldNames excluded;
    const char* whiteList = nullptr;
    const char* blackList = nullptr;
};

std::unique_ptr<EventAssembler> MakeAssembler(const AssemblerSetup& setup)
{
    // Both filters are compiled by this one local parser before the assembler is constructed.
    ExprParser compiler(2);
    // Copied because the setup is const and the constructor takes these by value, moved in.
    EventAssembler::ExtraFields tags = setup.tags;
    EventAssembler::FieldNames excluded = setup.excluded;
    // An empty CollectorFieldIndex puts the assembler in entry form; GetterForm passes a filled
    // one instead.
    return std::make_unique<EventAssembler>(std::move(tags), std::move(excluded), MakeExecutor(setup.parser),
                                            EventAssembler::CollectorFieldIndex(),
                                            Compile(setup.whiteList, compiler), Compile(setup.blackList, compiler));
}

// "name=<type>:<value>@start+length"; the position only for attributes with
// a slice, the value only for typed ones.
std::string Describe(const std::string& name, const Event::Attribute& a)
{
    // Examples from the cases: a slice-only field gives "user=@5+3", a string tag gives
    // "env=s:prod", and a parsed time gives "timestamp=t:2024-05-06T07:08:09@0+0", which has a
    // slice of zero length.
    std::string text = name + "=";
    switch (a.value.GetType()) {
    case Value::Empty:
        break;
    case Value::String:
        text += "s:" + a.value.GetString();
        break;
    case Value::Time:
        text += "t:" + Iso(a.value.ToTime());
        break;
    case Value::Int64:
        text += "i:" + ValueToUtf8String(a.value);
        break;
    case Value::UInt64:
        text += "u:" + ValueToUtf8String(a.value);
        break;
    default:
        text += "?:" + ValueToUtf8String(a.value);
    }
    if (a.HasSlice())
        text += "@" + std::to_string(a.start) + "+" + std::to_string(a.length);
    return text;
}

// The expected lists below are written in name order ("+rawsyslog" before "filepath", "a" before
// "filepath"), so they match only while GetAllAttributes yields names in that order.
Strings DescribeAll(const Event& event)
{
    Strings out;
    for (const auto& attribute : event.GetAllAttributes())
        out.push_back(Describe(attribute.first, attribute.second));
    return out;
}

// The time Make passes when nothing is parsed. kTime has no slice part because this time never
// comes from the text.
const pt::ptime kDefaultTime = pt::time_from_string("2024-01-01 00:00:00");
// Expected forms of the values Make passes as path and host.
const char kFile[] = "filepath=s:logs/app.log";
const char kHost[] = "hostname=s:host1";
const char kTime[] = "timestamp=t:2024-01-01T00:00:00";

class EventAssemblerTest : public ::testing::Test
{
protected:
    // Pinned so that kDefaultTime and parsed times print through Iso exactly as written in the
    // expected strings.
    void SetUp() override { PinTimeZone("UTC"); }
    // The debug level is set through a static call, so a test that raises it would otherwise
    // change what later tests capture.
    void TearDown() override { Logger::SetDebugLevel(0); }

    // Returns a null pointer when the assembler refuses the entry, which is how the tests read a
    // filter's rejection.
    static Event::Ptr Make(const EventAssembler& assembler, const std::wstring& entry)
    {
        Event::Ptr event;
        CreateFileLogEvent(event, entry, "logs/app.log", "host1", kDefaultTime, assembler);
        return event;
    }
};

TEST_F(EventAssemblerTest, EntriesBecomeFilteredEvents)
{
    struct Case
    {
        const char* what;
        AssemblerSetup setup;
        const wchar_t* entry;
        bool accepted;
        // Checked only when accepted is true; refused cases leave it empty.
        Strings attributes; // of an accepted entry
    };
    const AssemblerSetup none;
    AssemblerSetup whiteStatus;
    whiteStatus.parser = "auto";
    whiteStatus.whiteList = "status == 200";
    AssemblerSetup blackUser;
    blackUser.parser = "auto";
    blackUser.blackList = "user == \"bob\"";
    AssemblerSetup whiteUser;
    whiteUser.parser = "auto";
    whiteUser.whiteList = "user == \"bob\"";
    AssemblerSetup tagFilter;
    tagFilter.tags = {{"env", Value("prod")}};
    tagFilter.whiteList = "env == \"prod\"";
    AssemblerSetup tagOverParsed;
    tagOverParsed.parser = "auto";
    tagOverParsed.tags = {{"user", Value("alice")}, {"rack", Value(uint64_t(7))}, {"+rawsyslog", Value(int64_t(1))}};
    AssemblerSetup excludedButFiltered;
    excludedButFiltered.parser = "auto";
    excludedButFiltered.excluded = {"user", "filepath"};
    excludedButFiltered.whiteList = "user == \"bob\"";
    AssemblerSetup whiteText;
    whiteText.whiteList = "text == \"hello\"";
    AssemblerSetup kv;
    kv.parser = "kv";
    AssemblerSetup autoOnly;
    autoOnly.parser = "auto";
    AssemblerSetup failing;
    failing.parser = "failing";
    AssemblerSetup excludedPathFiltered;
    excludedPathFiltered.excluded = {"filepath"};
    excludedPathFiltered.whiteList = "filepath == \"logs/app.log\" and hostname == \"host1\"";
    AssemblerSetup tagOverFileValues;
    tagOverFileValues.tags = {{"filepath", Value("tagged")}, {"hostname", Value("tag-host")}};

    // Traces: in "status=200 a=1", status's value starts at byte 7 with 3 bytes and a's at 13 with
    // 1. "x=1" has no status, so the white list throws and the entry is refused, while a throwing
    // black list lets the entry through. In "user=bob x=1", user and filepath are excluded after
    // the filter reads user, so only x at 11 remains. With kv, the parsed filepath slice @9+9
    // replaces the file's value.
    const Case cases[] = {
        {"no settings", none, L"user=bob", true, {kFile, kHost, kTime}},
        {"white list true", whiteStatus, L"status=200 a=1", true, {"a=@13+1", kFile, kHost, "status=@7+3", kTime}},
        {"white list false", whiteStatus, L"status=404", false, {}},
        {"white list fails", whiteStatus, L"x=1", false, {}},
        {"black list true", blackUser, L"user=bob", false, {}},
        {"black list false", blackUser, L"user=al", true, {kFile, kHost, kTime, "user=@5+2"}},
        {"black list fails", blackUser, L"x=1", true, {kFile, kHost, kTime, "x=@2+1"}},
        // A slice-only field reads as its part of the text.
        {"filter reads a slice", whiteUser, L"user=bob", true, {kFile, kHost, kTime, "user=@5+3"}},
        // Tags come after the filters.
        {"filter cannot see tags", tagFilter, L"a=1", false, {}},
        {"tags replace parsed fields", tagOverParsed, L"user=bob",
         true, {"+rawsyslog=i:1", kFile, kHost, "rack=u:7", kTime, "user=s:alice"}},
        // Exclusions come after the filters too.
        {"excluded field filtered", excludedButFiltered, L"user=bob x=1", true, {kHost, kTime, "x=@11+1"}},
        {"text variable", whiteText, L"hello", true, {kFile, kHost, kTime}},
        {"text variable false", whiteText, L"bye", false, {}},
        {"parsed field wins", kv, L"filepath=other.log", true, {"filepath=@9+9", kHost, kTime}},
        {"parsed time wins", autoOnly, L"2024-05-06 07:08:09 a=1",
         true, {"a=@22+1", kFile, kHost, "timestamp=t:2024-05-06T07:08:09@0+0"}},
        {"nothing parsed", autoOnly, L"plain words", true, {kFile, kHost, kTime}},
        {"parser fails", failing, L"a=1", true, {kFile, kHost, kTime}},
        // The file's values are seen by filters even when excluded from the event.
        {"filter reads an excluded file path", excludedPathFiltered, L"a=1", true, {kHost, kTime}},
        {"tags replace the file's values", tagOverFileValues, L"a=1",
         true, {"filepath=s:tagged", "hostname=s:tag-host", kTime}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh assembler per case, so no case sees another's tags or filters.
        auto assembler = MakeAssembler(c.setup);
        Event::Ptr event = Make(*assembler, c.entry);
        // ASSERT so that a wrong accept or refuse ends the test before a null event is
        // dereferenced.
        ASSERT_EQ(static_cast<bool>(event), c.accepted);
        if (!event)
            continue;
        EXPECT_EQ(event->GetType(), FLogEventType);
        // The event keeps the entry's text as UTF-8, even when a parser ran on it.
        EXPECT_EQ(event->GetText(), misc::WideToUtf8(c.entry));
        EXPECT_EQ(DescribeAll(*event), c.attributes);
    }
}

TEST_F(EventAssemblerTest, FilterFailuresAreDebugRecordsAtLevelTwo)
{
    AssemblerSetup setup;
    setup.parser = "auto";
    setup.whiteList = "status == 200";
    setup.blackList = "user == \"bob\"";
    auto assembler = MakeAssembler(setup);
    // One assembler for all levels; only the debug level changes between rounds.
    for (int level : {0, 1, 2}) {
        SCOPED_TRACE(level);
        Logger::SetDebugLevel(level);
        LogCapture log;
        // Refused at the white list, which throws on the missing status; the black list is never
        // reached, so only the white list message appears.
        EXPECT_FALSE(Make(*assembler, L"x=1"));
        // Passes the white list, then the black list throws on the missing user; a throwing black
        // list keeps the entry.
        EXPECT_TRUE(Make(*assembler, L"status=200"));
        // Levels 0 and 1 record nothing at debg2; level 2 gives one message per failed evaluation,
        // in call order.
        const Texts expected = level < 2 ? Texts{}
                                         : Texts{L"White list expression evaluation throws exception: undefined "
                                                 L"identifier status",
                                                 L"Black list expression evaluation throws exception: undefined "
                                                 L"identifier user"};
        EXPECT_EQ(log.Texts(Logger::debg2), expected);
    }
}

TEST_F(EventAssemblerTest, ParserFailureIsLoggedNotThrown)
{
    AssemblerSetup setup;
    setup.parser = "failing";
    auto assembler = MakeAssembler(setup);
    Logger::SetDebugLevel(1);
    LogCapture log;
    Event::Ptr event;
    // The "boom" from FailingParser must stay inside the assembler.
    ASSERT_NO_THROW(event = Make(*assembler, L"a=1"));
    ASSERT_TRUE(event);
    EXPECT_EQ(DescribeAll(*event), (Strings{kFile, kHost, kTime}));
    // At debug level 1 the exception's message appears as a debug record.
    EXPECT_EQ(log.Texts(Logger::debug), Texts{L"Parser execute throw exception: boom"});
}

TEST_F(EventAssemblerTest, EmptyTextIsNotParsedButAssembled)
{
    AssemblerSetup setup;
    setup.parser = "auto";
    setup.tags = {{"env", Value("prod")}};
    // The filter still runs on empty text and sees "text" as the empty string, so the entry is
    // kept.
    setup.whiteList = "text == \"\"";
    auto assembler = MakeAssembler(setup);
    for (int level : {0, 1}) {
        SCOPED_TRACE(level);
        Logger::SetDebugLevel(level);
        LogCapture log;
        // Empty text skips the parser, but tags and file values are still added; only the skip
        // message depends on the level.
        Event::Ptr event = Make(*assembler, L"");
        ASSERT_TRUE(event);
        EXPECT_EQ(DescribeAll(*event), (Strings{"env=s:prod", kFile, kHost, kTime}));
        const Texts expected =
            level == 0 ? Texts{} : Texts{L"Collector doesn't provide message text. Will not execute parser for this event."};
        EXPECT_EQ(log.Texts(Logger::debug), expected);
    }
}

// Characters without a UTF-8 form are skipped; the entry's slices count the
// converted text.
TEST_F(EventAssemblerTest, EntryIsConvertedToUtf8)
{
    AssemblerSetup setup;
    setup.parser = "auto";
    auto assembler = MakeAssembler(setup);
    std::wstring entry = L"k=\u00e9";
    // Beyond the last Unicode code point, so the conversion drops it.
    entry.push_back(static_cast<wchar_t>(0x110000));
    entry += L" x=1";
    Event::Ptr event = Make(*assembler, entry);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->GetText(), "k=\xC3\xA9 x=1");
    // Offsets count UTF-8 bytes: "k=" is 2, é takes bytes 2 and 3, the space is 4 and "x=" is 5
    // and 6, giving k=@2+2 and x=@7+1.
    EXPECT_EQ(DescribeAll(*event), (Strings{kFile, kHost, "k=@2+2", kTime, "x=@7+1"}));
}

// A file's path or host name too big for a field is refused once per event,
// with the warning, before it is copied; the entry still becomes an event.
TEST_F(EventAssemblerTest, FileValuesTooBigAreLeftOut)
{
    struct Case
    {
        size_t pathBytes;
        size_t hostBytes;
        Strings names;
        std::vector<std::wstring> warnings;
    };
    // 65536 bytes is still kept and 65537 is refused, so the limit includes 65536. The event keeps
    // its text and its other file values.
    const Case cases[] = {
        {65536, 5, {"filepath", "hostname", "timestamp"}, {}},
        {65537, 5, {"hostname", "timestamp"}, {L"Field 'filepath' value size is too big: 65537 bytes. Ignoring the field."}},
        {10, 70000, {"filepath", "timestamp"}, {L"Field 'hostname' value size is too big: 70000 bytes. Ignoring the field."}},
    };
    auto assembler = MakeAssembler(AssemblerSetup());
    for (const auto& c : cases) {
        LogCapture log(1); // a non-zero level shows every repeat
        Event::Ptr event;
        // String overload: the path and host are passed directly rather than as shared file
        // values.
        CreateFileLogEvent(event, L"line", std::string(c.pathBytes, 'p'), std::string(c.hostBytes, 'h'), kDefaultTime,
                           *assembler);
        ASSERT_TRUE(event);
        Strings names;
        for (const auto& attribute : event->GetAllAttributes())
            names.push_back(attribute.first);
        EXPECT_EQ(names, c.names) << c.pathBytes;
        EXPECT_EQ(event->GetText(), "line");
        std::vector<std::wstring> warnings;
        // Only warnings are compared, so the debug records do not affect the result.
        for (const auto& record : log.Records())
            if (record.severity == Logger::warng)
                warnings.push_back(record.text);
        EXPECT_EQ(warnings, c.warnings) << c.pathBytes;
    }
}

// A tag too big for a field is left out with the warning every value too
// big for a field gets; the other tags stay, and an event's own field of
// the tag's name stays hidden, as the tag would have replaced it.
TEST_F(EventAssemblerTest, TagsTooBigAreLeftOut)
{
    struct Case
    {
        size_t tagBytes;
        const wchar_t* entry;
        Strings names;
        std::vector<std::wstring> warnings;
    };
    // The third entry's parsed "bigtag" does not come back when the tag is dropped, and "env"
    // stays in every case.
    const Case cases[] = {
        {65536, L"line", {"bigtag", "env", "filepath", "hostname", "timestamp"}, {}},
        {70000,
         L"line",
         {"env", "filepath", "hostname", "timestamp"},
         {L"Field 'bigtag' value size is too big: 70000 bytes. Ignoring the field."}},
        {70000,
         L"bigtag=own line",
         {"env", "filepath", "hostname", "timestamp"},
         {L"Field 'bigtag' value size is too big: 70000 bytes. Ignoring the field."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tagBytes);
        AssemblerSetup setup;
        setup.parser = "auto";
        // Tags are set per case because the big tag's size differs between cases.
        setup.tags = {{"bigtag", Value(std::string(c.tagBytes, 't'))}, {"env", Value("prod")}};
        auto assembler = MakeAssembler(setup);
        LogCapture log(1); // a non-zero level shows every repeat
        Event::Ptr event = Make(*assembler, c.entry);
        ASSERT_TRUE(event);
        Strings names;
        for (const auto& attribute : event->GetAllAttributes())
            names.push_back(attribute.first);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(event->GetAttribute("env").value.GetString(), "prod");
        std::vector<std::wstring> warnings;
        for (const auto& record : log.Records())
            if (record.severity == Logger::warng)
                warnings.push_back(record.text);
        EXPECT_EQ(warnings, c.warnings);
    }
}

// A file's events refer to one copy of its values: what an event holds does
// not grow with the file's path, the host name or the tags.
TEST_F(EventAssemblerTest, EventsOfAFileShareItsValues)
{
    struct Case
    {
        size_t pathBytes;
        size_t tagBytes;
    };
    // Sizes on both sides of small and near the field limit, so a footprint that grew with either
    // size would show up.
    const Case cases[] = {{10, 1}, {65000, 1}, {10, 60000}, {65000, 60000}};
    // The first case's footprint; every later case must match it exactly.
    int64_t footprint = -1;
    for (const Case& c : cases) {
        AssemblerSetup setup;
        setup.tags = {{"bundle", Value(std::string(c.tagBytes, 'b'))}};
        auto assembler = MakeAssembler(setup);
        // Built once and passed to both events, so both must point to the same object.
        const EventFileValues::Ptr values =
            MakeFileLogValues(std::string(c.pathBytes, 'p'), "host1", *assembler);
        Event::Ptr first;
        Event::Ptr second;
        // Overload that takes ready-made file values instead of a path and host.
        CreateFileLogEvent(first, UTF8String("one"), values, kDefaultTime, *assembler);
        CreateFileLogEvent(second, UTF8String("two"), values, kDefaultTime, *assembler);
        ASSERT_TRUE(first && second);
        // What the memory bounds count for the file: both copies of the path, and the tag.
        EXPECT_GE(values->bytes, 2 * c.pathBytes + c.tagBytes);
        EXPECT_EQ(first->GetFileValues().get(), values.get());
        EXPECT_EQ(second->GetFileValues().get(), values.get());
        // The event still reads the full path and tag through the shared values even though it
        // does not hold them.
        EXPECT_EQ(second->GetAttribute("filepath").value.GetString().size(), c.pathBytes);
        EXPECT_EQ(second->GetAttribute("bundle").value.GetString().size(), c.tagBytes);
        if (footprint < 0)
            footprint = first->GetFootprint();
        EXPECT_EQ(first->GetFootprint(), footprint) << c.pathBytes << " " << c.tagBytes;
        EXPECT_LT(first->GetFootprint(), 1024) << c.pathBytes << " " << c.tagBytes;
    }
}

// A parsed field whose offset does not fit 16 bits keeps its text as
// content instead of a slice; filters still read it.
TEST_F(EventAssemblerTest, FarSlicesBecomeContent)
{
    AssemblerSetup setup;
    setup.parser = "auto";
    setup.whiteList = "z == 2";
    auto assembler = MakeAssembler(setup);
    // z's value starts at byte 4 + 70000 + 3 = 70007, past 16 bits, so it is stored as the string
    // "2". a's value at byte 2 stays a slice.
    const std::wstring entry = L"a=1 " + std::wstring(70000, L'x') + L" z=2";
    Event::Ptr event = Make(*assembler, entry);
    ASSERT_TRUE(event);
    EXPECT_EQ(DescribeAll(*event), (Strings{"a=@2+1", kFile, kHost, kTime, "z=s:2"}));
}

// Collector fields supplied by index: text, a copied field, a field covered
// by an extra field and an excluded one; the filter reads by index.
TEST_F(EventAssemblerTest, GetterForm)
{
    // Collector field positions by name; "text" at 0 is what GetTextFieldIndex reports.
    const std::map<UTF8String, int> index = {{"text", 0}, {"user", 1}, {"env", 2}, {"level", 3}};
    ExprParser compiler(2);
    compiler.SetIndexedVariables(index);
    for (const char* parser : {static_cast<const char*>(nullptr), "kv"}) {
        SCOPED_TRACE(parser ? parser : "no parser");
        // Each read as (index, copy flag), to check which fields are read and whether they are
        // copied.
        std::vector<std::pair<int, bool>> calls;
        GetFieldFn getter = [&calls](int i, bool copy) -> Value {
            calls.emplace_back(i, copy);
            const char* values[] = {"user=zed n=1", "bob", "dev", "warn"};
            return Value(values[i]);
        };
        // The "env" tag covers collector field 2 and "level" at 3 is excluded, so both are among
        // the skipped indices. There is no black list.
        EventAssembler assembler({{"env", Value("prod")}}, {"level"}, MakeExecutor(parser),
                                 EventAssembler::CollectorFieldIndex(index), Compile("user == \"bob\"", compiler),
                                 nullptr);
        EXPECT_EQ(assembler.GetTextFieldIndex(), 0);
        EXPECT_EQ(assembler.GetSkippedIndices().size(), 4u);
        EXPECT_TRUE(assembler.GetSkippedIndices().test(2));
        EXPECT_TRUE(assembler.GetSkippedIndices().test(3));
        Event::Ptr event = std::make_shared<FLogEvent>();
        ASSERT_TRUE(assembler.AssembleEvent(&getter, event));
        ASSERT_TRUE(event);
        EXPECT_EQ(event->GetText(), "user=zed n=1");
        if (parser == nullptr) {
            EXPECT_EQ(DescribeAll(*event), (Strings{"env=s:prod", "user=s:bob"}));
            // The filter's read, then the collector fields in name order.
            EXPECT_EQ(calls, (std::vector<std::pair<int, bool>>{{1, false}, {0, true}, {1, true}}));
        } else {
            // The parsed user wins over the collector's.
            EXPECT_EQ(DescribeAll(*event), (Strings{"env=s:prod", "n=@11+1", "user=@5+3"}));
            // With kv, the text is copied first for parsing. The filter then reads the collector's
            // user "bob" without copying it, so it passes. The collector's user is never copied
            // because the parsed "zed" slice takes its place.
            EXPECT_EQ(calls, (std::vector<std::pair<int, bool>>{{0, true}, {1, false}}));
        }
    }
}

// Each form keeps its own counter under the short name; the form timed first
// gets the plain name, the other one the name followed by " 2".
TEST_F(EventAssemblerTest, BothFormsAreTimedUnderTheShortName)
{
    // No tags, exclusions, executor, index or filters: the bare assembler, used here only for its
    // timing.
    EventAssembler assembler({}, {}, nullptr, {}, nullptr, nullptr);
    GetFieldFn getter = [](int, bool) { return Value("x"); };
    ASSERT_TRUE(Make(assembler, L"x"));
    Event::Ptr event = std::make_shared<FLogEvent>();
    ASSERT_TRUE(assembler.AssembleEvent(&getter, event));

    // Counters are found by the short name; full signatures and a third numbered name must not
    // exist.
    auto* first = dynamic_cast<TimeCounter*>(PerfMon::FindCounter("EventAssembler::AssembleEvent"));
    auto* second = dynamic_cast<TimeCounter*>(PerfMon::FindCounter("EventAssembler::AssembleEvent 2"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(PerfMon::FindCounter("EventAssembler::AssembleEvent 3"), nullptr);
    EXPECT_EQ(PerfMon::FindCounter(
                  "bool EventAssembler::AssembleEvent(UTF8String&&, Event::AttributeMap&&, Event::Ptr&) const"),
              nullptr);
    EXPECT_EQ(PerfMon::FindCounter("bool EventAssembler::AssembleEvent(const GetFieldFn*, Event::Ptr&) const"),
              nullptr);

    // A call of either form adds one measurement to one of the two.
    auto total = [&] { return first->GetCumulativeSummary().count + second->GetCumulativeSummary().count; };
    const int64_t before = total();
    ASSERT_TRUE(Make(assembler, L"y"));
    EXPECT_EQ(total(), before + 1);
    event = std::make_shared<FLogEvent>();
    ASSERT_TRUE(assembler.AssembleEvent(&getter, event));
    EXPECT_EQ(total(), before + 2);
}

// Reads variables through a Context over hand-made attributes. Slices are read against the text
// "user=bob n=5", which is 12 bytes long.
TEST_F(EventAssemblerTest, ContextVariables)
{
    Event::Ptr event = std::make_shared<FLogEvent>();
    event->SetText("user=bob n=5");
    Event::AttributeMap attributes;
    attributes.emplace("user", Event::Attribute(Value(), 5, 3));
    attributes.emplace("long", Event::Attribute(Value(), 9, 10));
    attributes.emplace("n", Event::Attribute(Value(int64_t(5)), 11, 1));
    attributes.emplace("far", Event::Attribute(Value(), 40, 2));
    // The first argument is nullptr, which GetIndexedVariable below answers with an empty value
    // and found false.
    EventAssembler::Context context(nullptr, std::move(attributes), event);
    struct Case
    {
        const char* name;
        bool found;
        Value value;
    };
    // long starts at byte 9 with a length of 10 but gives only the 3 bytes left, "n=5". n returns
    // its typed value even though it also has a slice.
    const Case cases[] = {
        {"user", true, Value("bob")},
        {"long", true, Value("n=5")}, // clipped at the end of the text
        {"n", true, Value(int64_t(5))},
        {"text", true, Value("user=bob n=5")},
        {"missing", false, Value()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected value, so the check proves GetVariable set it.
        bool found = !c.found;
        EXPECT_EQ(context.GetVariable(c.name, found), c.value);
        EXPECT_EQ(found, c.found);
    }
    bool found = true;
    // far starts at byte 40, past the 12-byte text, so reading it throws instead of being clipped.
    EXPECT_THROW(context.GetVariable("far", found), std::out_of_range);
    EXPECT_TRUE(context.GetIndexedVariable(1, found).IsEmpty());
    EXPECT_FALSE(found);
}
} // namespace
} // namespace EventAssemblerTestFile
