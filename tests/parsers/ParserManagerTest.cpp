/*
 * Tests ParserManager by feeding it parser manifests as Config text and checking what comes back:
 * error, warning and debug records captured by level, console texts returned by ReadConfiguration,
 * the disabled set, and the user-defined parsers that got configured. The fixture registers the
 * test parsers and pins the time zone for each test. Read replaces every captured text, so each
 * check refers to the latest pass only. The tables cover cycles, missing or invalid bases,
 * timestamp formats, option errors, "app." contexts, executor lookup with scopes, and the bound on
 * how long a chain of linked parsers may be.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "common/core/Config.h"
#include "common/parsers/ParserManager.h"
#include "common/utils/PerfCounter.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/LogCapture.h"
#include "TestParsers.h"
#include "TimeTestHelpers.h"

namespace ParserManagerTestFile
{

using testsupport::LogCapture;

using Texts = std::vector<std::wstring>;
using Names = std::set<std::wstring>;

namespace
{
class ParserManagerTest : public ::testing::Test
{
protected:
    // Registration must come before any Read, since manifests name base parsers from the registry
    // that UserParsers also uses to filter out built-ins; the time zone is pinned so timestamp
    // conversion gives the same UTC text on every machine.
    void SetUp() override
    {
        RegisterTestParsers();
        PinTimeZone("UTC0");
    }
    void TearDown() override
    {
        // Some tests raise the debug level to 1; resetting it keeps debug records from leaking
        // into later tests' captures.
        Logger::SetDebugLevel(0);
        PinTimeZone("UTC");
    }

    // Configures the manifest; the records written while doing so are kept.
    void Read(const char* manifest)
    {
        Config config{std::string(manifest)};
        // The capture starts only now, so it holds just the records of this one ReadConfiguration
        // pass.
        LogCapture log;
        _console = _manager.ReadConfiguration(config);
        _errors = log.Texts(Logger::error);
        _warnings = log.Texts(Logger::warng);
        _debug = log.Texts(Logger::debug);
    }

    // Keeps only names the registry does not know, so built-ins such as tokens never appear and
    // the result is the set of parsers defined by manifest sections.
    Names UserParsers() const
    {
        Names names;
        const ParserRegistry& registry = GetParserRegistry();
        for (const std::wstring& name : _manager.GetParserNames()) {
            if (registry.count(name) == 0)
                names.insert(name);
        }
        return names;
    }

    ParserManager _manager;
    Texts _errors;
    Texts _warnings;
    Texts _debug;
    Texts _console; // what ReadConfiguration returned for the console
};

TEST_F(ParserManagerTest, ManifestTable)
{
    // The characters a parser name may not contain, as quoted verbatim inside the invalid-name
    // error.
    const std::wstring forbidden = L".,;:{}~!@#$%^&*()?<>[]'\"";
    struct Case
    {
        const char* title;
        const char* manifest;
        Texts errors;
        Texts warnings;
        Names disabled;
        Names configured;
    };
    // Worth noting in the expectations: an error disables the whole chain that led to it,
    // including a missing base such as 'q'; built-in names are refused as definitions without
    // disabling anything; unknown options only warn; and inside an "app." context a bare reference
    // like 'n' resolves to 'app.n', never to a top-level 'n'.
    const Case cases[] = {
        {"cycle", "[parser|a]\nbase_parser=b\n[parser|b]\nbase_parser=a\n",
         {L"Circular references detected while configuring parsers."},
         {L"Disabling the following parsers: 'a','b'"},
         {L"a", L"b"},
         {}},
        {"a parser naming itself", "[parser|a]\nbase_parser=a\n",
         {L"Circular references detected while configuring parsers."},
         {L"Disabling the following parsers: 'a'"},
         {L"a"},
         {}},
        {"missing base definition", "[parser|p]\nbase_parser=q\n",
         {L"Unknown parser 'q'. Cannot find parser definition section [parser|q]"},
         {L"Disabling the following parsers: 'p','q'"},
         {L"p", L"q"},
         {}},
        {"built-in names cannot be defined",
         "[parser|tokens]\nbase_parser=commas\n[parser|c.tokens]\nbase_parser=commas\n[parser|timestamp.x]\n"
         "base_parser=tokens\n",
         {L"Parser name 'tokens' is defined as built-in parser, ignoring parser definition",
          L"Parser name 'c.tokens' is defined as built-in parser, ignoring parser definition"},
         {},
         {},
         {L"timestamp.x"}},
        {"unknown options are reported, the parser is kept", "[parser|k]\nbase_parser=tokens\ncolour=red\nsize=2\n",
         {},
         {L"The following options in the [parser|k] section are invalid or not applicable: 'colour', 'size'."},
         {},
         {L"k"}},
        {"no base_parser", "[parser|p]\ndebug=yes\n",
         {L"'base_parser' key is unspecified or empty in section [parser|p]"},
         {L"Disabling the following parsers: 'p'"},
         {L"p"},
         {}},
        {"empty base_parser", "[parser|p]\nbase_parser=\n",
         {L"Parser name cannot be empty."},
         {L"Disabling the following parsers: 'p'"},
         {L"p"},
         {}},
        {"invalid name", "[parser|p]\nbase_parser=a.b\n",
         {L"Invalid parser name 'a.b'. Parser name cannot contain following characters: " + forbidden + L"."},
         {L"Disabling the following parsers: 'p'"},
         {L"p"},
         {}},
        {"bad timestamp format", "[parser|ts]\nbase_parser=timestamp\nformat=%H:%M:%S\n",
         {L"Cannot find month specifier for configuration option 'format' in section [parser|ts]: Cannot parse "
          L"timestamps with such format."},
         {L"Disabling the following parsers: 'ts'"},
         {L"ts"},
         {}},
        {"unsupported specifier", "[parser|ts]\nbase_parser=timestamp\nformat=%Q\n",
         {L"Invalid timestamp format for configuration option 'format' in section [parser|ts]: Cannot parse "
          L"timestamps with such format:\n    %Q\n     ^----- Format specifier 'Q' is not supported."},
         {L"Disabling the following parsers: 'ts'"},
         {L"ts"},
         {}},
        {"a chain to a disabled parser fails silently",
         "[parser|a]\nbase_parser=b\n[parser|b]\nbase_parser=a\n[parser|c]\nbase_parser=tokens\nnext_parser=a\n",
         {L"Circular references detected while configuring parsers."},
         {L"Disabling the following parsers: 'a','b'", L"Disabling the following parsers: 'c'"},
         {L"a", L"b", L"c"},
         {}},
        {"the whole chain is disabled together",
         "[parser|c]\nbase_parser=a\n[parser|a]\nbase_parser=b\n[parser|b]\nbase_parser=a\n",
         {L"Circular references detected while configuring parsers."},
         {L"Disabling the following parsers: 'a','b','c'"},
         {L"a", L"b", L"c"},
         {}},
        {"a nested error names its own section",
         "[parser|outer]\nbase_parser=tokens\nfield_decoder={\"t\":\"ts\"}\n[parser|ts]\nbase_parser=timestamp\n"
         "format=%H\n",
         {L"Cannot find month specifier for configuration option 'format' in section [parser|ts]: Cannot parse "
          L"timestamps with such format."},
         {L"Disabling the following parsers: 'outer','ts'"},
         {L"outer", L"ts"},
         {}},
        {"an unknown next parser", "[parser|k]\nbase_parser=tokens\nnext_parser=zz\n",
         {L"Unknown parser 'zz'. Cannot find parser definition section [parser|zz]"},
         {L"Disabling the following parsers: 'k','zz'"},
         {L"k", L"zz"},
         {}},
        {"a framework option error", "[parser|k]\nbase_parser=tokens\nfield_rename=[1]\n",
         {L"Error in configuration option 'field_rename' in section [parser|k]: JSON object expected."},
         {L"Disabling the following parsers: 'k'"},
         {L"k"},
         {}},
        {"a required option", "[parser|r]\nbase_parser=tokensreq\n[parser|s]\nbase_parser=tokensreq\nfields=a\n",
         {L"Missing required configuration option 'fields' in section [parser|r]"},
         {L"Disabling the following parsers: 'r'"},
         {L"r"},
         {L"s"}},
        {"dependencies are configured once, in their context",
         "[parser|app.k]\nbase_parser=tokens\nnext_parser=n\n[parser|app.n]\nbase_parser=app_base\n"
         "[parser|app.app_base]\nbase_parser=commas\n[parser|k]\nbase_parser=k2\n[parser|k2]\nbase_parser=tokens\n",
         {},
         {},
         {},
         {L"app.k", L"app.n", L"app.app_base", L"k", L"k2"}},
        {"a reference does not leave its context", "[parser|app.k]\nbase_parser=n\n[parser|n]\nbase_parser=tokens\n",
         {L"Unknown parser 'n'. Cannot find parser definition section [parser|app.n]"},
         {L"Disabling the following parsers: 'app.k','app.n'"},
         {L"app.k", L"app.n"},
         {L"n"}},
    };
    // All cases reuse one manager, which only works because each Read starts over, as
    // ReadingAgainStartsOver checks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Read(c.manifest);
        EXPECT_EQ(_errors, c.errors);
        EXPECT_EQ(_warnings, c.warnings);
        EXPECT_EQ(_manager.GetDisabledParsers(), c.disabled);
        EXPECT_EQ(UserParsers(), c.configured);
    }
}

// What the console is to say comes back as data, in the order it arose: a
// parser's own debug value, then that of the parser it names, then the
// options it did not read; then a definition that cannot be used. Nothing is
// printed here, and the next pass starts without the last one's warnings.
TEST_F(ParserManagerTest, ConsoleWarningsAreReturnedInOrder)
{
    // The capture proves that ReadConfiguration prints nothing itself; the texts only come back
    // through its return value.
    testsupport::ConsoleCapture console;
    Read("[parser|outer]\nbase_parser=tokens\ndebug=maybe\nnext_parser=inner\ncolour=red\n"
         "[parser|inner]\nbase_parser=tokens\ndebug=on\n[parser|gone]\nbase_parser=nothere\n");
    EXPECT_EQ(_console,
              (Texts{L"Value \"maybe\" of key \"debug\" in section [parser|outer] is not understood (only yes, 1, no "
                     L"or 0 are): the default, no, is used.",
                     L"Value \"on\" of key \"debug\" in section [parser|inner] is not understood (only yes, 1, no or "
                     L"0 are): the default, no, is used.",
                     L"The following options in the [parser|outer] section are invalid or not applicable: 'colour'.",
                     L"Parser definition [parser|gone] cannot be used: Unknown parser 'nothere'. Cannot find parser "
                     L"definition section [parser|nothere]. Sections that name it run without a parser."}));
    EXPECT_EQ(UserParsers(), (Names{L"outer", L"inner"}));
    EXPECT_TRUE(console.Lines().empty());

    // A clean second pass must return no texts, so console warnings are not carried over from the
    // previous pass.
    Read("[parser|k]\nbase_parser=tokens\n");
    EXPECT_TRUE(_console.empty());
}

TEST_F(ParserManagerTest, WithoutParserSections)
{
    // At level 0 the "no parser section" record would not be written, so _debug would be empty.
    Logger::SetDebugLevel(1);
    Read("[filelog|x]\nparser=tokens\n");
    EXPECT_EQ(_debug, Texts{L"There isn't any <parser> section in the configuration. Only built in parsers are "
                            L"enabled."});
    EXPECT_TRUE(UserParsers().empty());
    // Built-in parsers still yield an executor when no section defines any parser; the empty scope
    // means no context prefix is applied.
    EXPECT_TRUE(_manager.CreateParseExecutor(L"tokens", L""));
}

TEST_F(ParserManagerTest, DebugRecordsOfConfiguration)
{
    Logger::SetDebugLevel(1);
    // The debug records follow the order of the section's keys, after one opening record that
    // names the parser.
    Read("[parser|k]\nbase_parser=tokens\ndebug=no\n");
    EXPECT_EQ(_debug, (Texts{L"Reading configuration for 'k' parser.", L"Read 'k' parser option base_parser = tokens",
                             L"Read 'k' parser option debug = no"}));
}

// A log sink that fails on records holding a given text.
class FailingBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding>
{
public:
    explicit FailingBackend(std::wstring text) : _text(std::move(text)) {}
    // Called by the synchronous frontend for each record; extract yields an empty result when the
    // record has no "Message" attribute, so such records pass through, and only a message
    // containing _text throws.
    void consume(const boost::log::record_view& rec)
    {
        auto message = boost::log::extract<std::wstring>("Message", rec);
        if (message && message->find(_text) != std::wstring::npos)
            throw std::runtime_error("sink failed");
    }

private:
    std::wstring _text;
};

// A failure outside one section's own handling (here: while disabling a chain)
// ends the pass; the later sections are not configured.
TEST_F(ParserManagerTest, UnexpectedExceptionEndsThePass)
{
    // The sink throws on the "Disabling ..." warning, which is written after the first section's
    // own error, so the exception escapes that section's handling.
    auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<FailingBackend>>(
        boost::make_shared<FailingBackend>(L"Disabling the following parsers"));
    // The sink is attached only around this Read and detached right after, so later tests log
    // normally.
    boost::log::core::get()->add_sink(sink);
    Read("[parser|a]\nbase_parser=nothere\n[parser|k]\nbase_parser=tokens\n");
    boost::log::core::get()->remove_sink(sink);
    EXPECT_EQ(_errors, (Texts{L"Unknown parser 'nothere'. Cannot find parser definition section [parser|nothere]",
                              L"Unexpected exception: sink failed"}));
    // The pass stopped before 'k' was reached and before anything was recorded as disabled, so
    // both sets are empty.
    EXPECT_TRUE(UserParsers().empty());
    EXPECT_TRUE(_manager.GetDisabledParsers().empty());

    // The lock was released.
    Read("[parser|k]\nbase_parser=tokens\n");
    EXPECT_EQ(UserParsers(), Names{L"k"});
}

TEST_F(ParserManagerTest, ReadingAgainStartsOver)
{
    // 'a' naming itself is disabled, while 'k' beside it is configured.
    Read("[parser|a]\nbase_parser=a\n[parser|k]\nbase_parser=tokens\n");
    EXPECT_EQ(_manager.GetDisabledParsers(), Names{L"a"});
    // The second manifest must not inherit the first pass's disabled 'a' or configured 'k'.
    Read("[parser|b]\nbase_parser=tokens\n");
    EXPECT_TRUE(_manager.GetDisabledParsers().empty());
    EXPECT_EQ(UserParsers(), Names{L"b"});
}

TEST_F(ParserManagerTest, ConfiguredParsersAreShared)
{
    Read("[parser|inner]\nbase_parser=commas\n[parser|k]\nbase_parser=tokens\nnext_parser=inner\ndebug=yes\n"
         "[parser|k2]\nbase_parser=k\n");
    // 'k2' is defined by basing it on the user parser 'k', rather than on a built-in.
    auto k = _manager.CreateParseExecutor(L"k", L"");
    auto k2 = _manager.CreateParseExecutor(L"k2", L"");
    auto inner = _manager.CreateParseExecutor(L"inner", L"");
    ASSERT_TRUE(k && k2 && inner);
    EXPECT_EQ(k->GetParser()->GetName(), L"k");
    EXPECT_TRUE(k->GetParser()->IsDebug());
    // The cast to FieldParser is needed to reach GetNextParser, which the generic parser interface
    // does not offer.
    auto* kField = dynamic_cast<FieldParser*>(k->GetParser().get());
    auto* k2Field = dynamic_cast<FieldParser*>(k2->GetParser().get());
    EXPECT_EQ(kField->GetNextParser(), inner->GetParser());
    // A clone of a user parser inherits its next parser but not its debug flag.
    EXPECT_EQ(k2Field->GetNextParser(), inner->GetParser());
    EXPECT_FALSE(k2->GetParser()->IsDebug());
    // Asking again for 'k' gives an executor around the same parser object, so configured parsers
    // are shared, not rebuilt per executor.
    EXPECT_EQ(_manager.CreateParseExecutor(L"k", L"")->GetParser(), k->GetParser());
}

TEST_F(ParserManagerTest, CreateParseExecutorTable)
{
    // The manifest supplies one parser at top level and one in "app" under the same name 'p', a
    // timestamp-based 'ts', a 'bad' with an unknown base, and a 'req' that sets the option that
    // tokensreq requires.
    Read("[parser|p]\nbase_parser=tokens\n[parser|app.p]\nbase_parser=commas\n[parser|ts]\nbase_parser=timestamp\n"
         "[parser|bad]\nbase_parser=nosuch\n[parser|req]\nbase_parser=tokensreq\nfields=x\n");
    struct Case
    {
        const wchar_t* name;
        const wchar_t* scope;
        const wchar_t* parser; // the executor's parser name, nullptr when none
        Texts warnings;
        Texts errors;
    };
    // Resolution rules traced by the cases: a built-in ignores the scope ('tokens' in "app" stays
    // 'tokens'); a user name gets the scope prefix ('p' in "app" becomes 'app.p'), and a scoped
    // miss is reported as not found ('x.bad'), not as disabled. An empty name gives no executor
    // and no record, and timestamp parsers fail with an error rather than a warning.
    const Case cases[] = {
        {L"", L"", nullptr, {}, {}},
        {L"tokens", L"", L"tokens", {}, {}},
        {L"tokens", L"app", L"tokens", {}, {}},
        {L"p", L"", L"p", {}, {}},
        {L"p", L"app", L"app.p", {}, {}},
        {L"app.p", L"", L"app.p", {}, {}},
        {L"p", L"web", nullptr, {L"Cannot find definition for parser 'web.p'."}, {}},
        {L"nope", L"", nullptr, {L"Cannot find definition for parser 'nope'."}, {}},
        {L"bad", L"", nullptr, {L"Cannot use parser 'bad', because it's disabled."}, {}},
        {L"nosuch", L"", nullptr, {L"Cannot use parser 'nosuch', because it's disabled."}, {}},
        {L"bad", L"x", nullptr, {L"Cannot find definition for parser 'x.bad'."}, {}},
        {L"tokensreq", L"", nullptr,
         {L"Cannot use parser 'tokensreq', required configuration option 'fields' is missed."}, {}},
        {L"req", L"", L"req", {}, {}},
        {L"timestamp", L"", nullptr, {}, {L"Parser 'timestamp' can be used only within 'field_decoder' option."}},
        {L"ts", L"", nullptr, {}, {L"Parser 'ts' can be used only within 'field_decoder' option."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(misc::WideToUtf8(std::wstring(c.name) + L"|" + c.scope));
        // A fresh capture per case keeps one lookup's warnings out of the next case's comparison.
        LogCapture log;
        std::unique_ptr<ParseExecutor> executor = _manager.CreateParseExecutor(c.name, c.scope);
        if (c.parser) {
            ASSERT_TRUE(executor);
            EXPECT_EQ(executor->GetParser()->GetName(), c.parser);
        } else {
            EXPECT_FALSE(executor);
        }
        EXPECT_EQ(log.Texts(Logger::warng), c.warnings);
        EXPECT_EQ(log.Texts(Logger::error), c.errors);
    }
}

TEST_F(ParserManagerTest, ManifestTimestampDecoder)
{
    // 'web' splits the line into fields and hands the value of field "timestamp" to 'ts', whose
    // format includes %z so the offset is applied.
    Read("[parser|ts]\nbase_parser=timestamp\nformat=%d/%b/%Y:%H:%M:%S %z\n"
         "[parser|web]\nbase_parser=tokens\nfield_decoder={\"timestamp\":\"ts\"}\n");
    EXPECT_TRUE(_errors.empty());
    auto executor = _manager.CreateParseExecutor(L"web", L"");
    ASSERT_TRUE(executor);
    const UTF8String text = "timestamp=10/Oct/2000:13:55:36 -0700;msg=hello";
    // Worked example: "timestamp=" is 10 characters and the timestamp is 26 more, so ';' ends at
    // 37 and "msg=" at 41; hello therefore starts at 41 with length 5, while 13:55:36 at -0700
    // becomes 20:55:36Z.
    Event::AttributeMap attributes = executor->Execute(text);
    ASSERT_EQ(attributes.size(), 2u);
    const Event::Attribute& ts = attributes.at("timestamp");
    EXPECT_EQ(ValueToUtf8String(ts.value), "2000-10-10T20:55:36Z");
    // A decoded field carries a converted value with a zero span, while an undecoded field keeps
    // an empty value and points into the text instead.
    EXPECT_EQ(ts.start, 0);
    EXPECT_EQ(ts.length, 0);
    const Event::Attribute& msg = attributes.at("msg");
    EXPECT_TRUE(msg.value.IsEmpty());
    EXPECT_EQ(msg.start, 41);
    EXPECT_EQ(msg.length, 5);
}

// Chains of "parser" sections p1 -> p2 -> ... -> pN -> tokens, linked by one
// key, written in either order. A chain longer than the bound disables the
// parsers that lead into it, whatever the order of the sections, and a chain
// of 20,000 sections configures without exhausting the stack.
TEST_F(ParserManagerTest, LongChainsAreBounded)
{
    // Cases sit just at the bound and just past it, and also far past it, where a recursive walk
    // would exhaust the stack.
    const size_t bound = ParserManager::kMaxChainLength;
    struct Case
    {
        const char* title;
        size_t length;
        const char* link; // "base_parser" or "next_parser"
        bool reversed;
        bool firstConfigured;
    };
    const Case cases[] = {
        {"at the bound", bound, "base_parser", false, true},
        {"at the bound, reversed", bound, "next_parser", true, true},
        {"one more", bound + 1, "base_parser", false, false},
        {"one more, reversed", bound + 1, "base_parser", true, false},
        {"one more by next_parser, reversed", bound + 1, "next_parser", true, false},
        {"20,000 by base_parser", 20000, "base_parser", false, false},
        {"20,000 by next_parser", 20000, "next_parser", false, false},
        {"20,000 reversed", 20000, "next_parser", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::vector<std::string> sections;
        for (size_t i = 1; i <= c.length; ++i) {
            // Section i links to p(i+1) and the last one links to tokens; e.g. with length 3 and
            // base_parser: p1→p2, p2→p3, p3→tokens.
            const std::string next = i == c.length ? "tokens" : "p" + std::to_string(i + 1);
            std::string text = "[parser|p" + std::to_string(i) + "]\n";
            if (std::string(c.link) == "base_parser")
                text += "base_parser=" + next + "\n";
            else
                text += "base_parser=tokens\nnext_parser=" + next + "\n";
            sections.push_back(text);
        }
        // Reversing puts pN first, so the test shows that the result does not depend on the order
        // in which sections are met.
        if (c.reversed)
            std::reverse(sections.begin(), sections.end());
        std::string manifest;
        for (const std::string& s : sections)
            manifest += s;
        Read(manifest.c_str());

        const Names configured = UserParsers();
        EXPECT_EQ(configured.count(L"p1"), c.firstConfigured ? 1u : 0u);
        EXPECT_EQ(_manager.GetDisabledParsers().count(L"p1"), c.firstConfigured ? 0u : 1u);
        // The parsers of the chain in progress when it went too long are
        // disabled with it, as for any error; the end of the chain is fine.
        EXPECT_EQ(configured.count(L"p" + std::to_wstring(c.length)), 1u);
        // Every section ends up either configured or disabled; none is silently dropped.
        EXPECT_EQ(configured.size() + _manager.GetDisabledParsers().size(), c.length);
        if (c.firstConfigured) {
            EXPECT_TRUE(_errors.empty());
            EXPECT_TRUE(_manager.CreateParseExecutor(L"p1", L""));
        } else {
            ASSERT_FALSE(_errors.empty());
            // rfind with position 0 returning 0 is a starts-with test; the section named after
            // "[parser|p" depends on where the walk stopped, so only the prefix and the suffix are
            // fixed.
            EXPECT_EQ(_errors[0].rfind(L"Too many linked parsers: the chain through [parser|p", 0), 0u) << _errors[0];
            EXPECT_NE(_errors[0].find(L"] (base_parser, next_parser, decoders) is longer than 100 parsers."),
                      std::wstring::npos);
            EXPECT_FALSE(_manager.CreateParseExecutor(L"p1", L""));
        }
    }
}

// A decoder counts as a link too; a cycle through one is still a cycle.
// The first parser is disabled, the last one not.
TEST_F(ParserManagerTest, DecoderLinksCount)
{
    std::string manifest;
    // Each section dN links to d(N+1) only through a field_decoder entry, one step past the bound.
    const size_t length = ParserManager::kMaxChainLength + 1;
    for (size_t i = 1; i <= length; ++i) {
        manifest += "[parser|d" + std::to_string(i) + "]\nbase_parser=tokens\n";
        if (i < length)
            manifest += "field_decoder={\"f\":\"d" + std::to_string(i + 1) + "\"}\n";
    }
    Read(manifest.c_str());
    EXPECT_EQ(_manager.GetDisabledParsers().count(L"d1"), 1u);
    EXPECT_EQ(UserParsers().count(L"d" + std::to_wstring(length)), 1u);

    // x reaches y through its decoder and y reaches x through next_parser, so the loop mixes both
    // kinds of link and must still be reported as a cycle.
    Read("[parser|x]\nbase_parser=tokens\nfield_decoder={\"f\":\"y\"}\n[parser|y]\nbase_parser=tokens\n"
         "next_parser=x\n");
    EXPECT_EQ(_errors, Texts{L"Circular references detected while configuring parsers."});
}
} // namespace
} // namespace ParserManagerTestFile
