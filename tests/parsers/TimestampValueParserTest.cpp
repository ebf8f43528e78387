/*
 * Tests the registry's "timestamp" parser, both the prototype that recognises formats by itself
 * and clones that Make configures with a "format" option through TestConfigurator. Make clones the
 * prototype, names it "ts", configures it and checks its options. Read then runs Parse on the
 * field "time" and checks the shape of the single field a match yields. The fixture pins the UTC0
 * zone before each test, and after each one it resets the debug level and pins UTC, because some
 * tests change both. The tests cover conversions, local offsets under a frozen clock, the detect
 * or format mode, configuration errors, debug logging and cloning.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/parsers/ParserRegistry.h"
#include "common/parsers/TimestampParser.h"
#include "tests/support/LogCapture.h"
#include "TestParsers.h"
#include "TimeTestHelpers.h"

namespace TimestampValueParserTestFile
{

using testsupport::LogCapture;

namespace
{
class TimestampValueParserTest : public ::testing::Test
{
protected:
    // Inputs without an offset are read in this zone, so "2015-03-07 04:05:06" with "%F %T" comes
    // back as the same wall time with Z.
    void SetUp() override { PinTimeZone("UTC0"); }
    void TearDown() override
    {
        // CheckRequiredOptionsNeverFails raises the level to 1, and the next test must not start
        // with it.
        Logger::SetDebugLevel(0);
        // LocalTimesTakeTheOffsetOfTheirDate leaves Berlin or New York pinned, so every test ends
        // back on UTC.
        PinTimeZone("UTC");
    }

    // A "ts" parser cloned from the prototype and configured with the options.
    static std::shared_ptr<TimestampValueParser> Make(std::initializer_list<std::pair<std::wstring, std::wstring>> options)
    {
        // The prototype is cloned, so configuring it never changes the shared instance that other
        // tests read directly.
        BaseParser::Ptr clone = GetParserRegistry().at(L"timestamp")->Clone();
        auto parser = std::dynamic_pointer_cast<TimestampValueParser>(clone);
        // The name "ts" is what the trace and warning texts quote in the logging tests.
        parser->SetName(L"ts");
        TestConfigurator configurator(options);
        parser->Configure(configurator);
        // Per CheckRequiredOptionsNeverFails this only logs, so a bad format must already throw
        // before it, inside Make.
        parser->CheckRequiredOptions();
        return parser;
    }

    // The time the parser gives, as text, or "" when it gives no field.
    static std::string Read(const BaseParser& parser, const char* input)
    {
        // An empty list means no time was found, which Read reports as "".
        ParsedFieldList out = parser.Parse(input, "time");
        if (out.empty())
            return "";
        EXPECT_EQ(out.size(), 1u);
        EXPECT_EQ(out.front().name, "time");
        EXPECT_EQ(out.front().value.GetType(), Value::Time);
        // A matched field carries no raw text, only the converted value.
        EXPECT_EQ(out.front().raw.data(), nullptr);
        // Fractions print as microseconds, e.g. ".123" becomes ".123000".
        return ValueToUtf8String(out.front().value);
    }
};

TEST_F(TimestampValueParserTest, WithAndWithoutFormat)
{
    struct Case
    {
        const wchar_t* format; // nullptr: the prototype itself
        const char* input;
        const char* expected;
    };
    // With %z the offset is subtracted: 13:55:36 -0700 gives 20:55:36Z. Text after what the format
    // consumes (" GET /") is ignored, but the prototype rejects "abc" glued to the time. A blank
    // format falls back to detection. %s reads seconds since 1970, so 1234567890 gives
    // 2009-02-13T23:31:30Z.
    const Case cases[] = {
        {nullptr, "2015-03-07T04:05:06Z", "2015-03-07T04:05:06Z"},
        {nullptr, "2015-03-07T04:05:06.123Z", "2015-03-07T04:05:06.123000Z"},
        {nullptr, "hello", ""},
        {nullptr, "2015-03-07 04:05:06abc", ""},
        {L"%d/%b/%Y:%H:%M:%S %z", "10/Oct/2000:13:55:36 -0700", "2000-10-10T20:55:36Z"},
        {L"%d/%b/%Y:%H:%M:%S %z", "10/Oct/2000:13:55:36 -0700 GET /", "2000-10-10T20:55:36Z"},
        {L"%d/%b/%Y:%H:%M:%S %z", "2015-03-07T04:05:06Z", ""},
        {L"   ", "2015-03-07T04:05:06Z", "2015-03-07T04:05:06Z"},
        {L" %s ", "1234567890", "2009-02-13T23:31:30Z"},
        {L"%s\xD800", "1234567890", "2009-02-13T23:31:30Z"},
        {L"%F %T", "2015-03-07 04:05:06", "2015-03-07T04:05:06Z"},
    };
    // The prototype runs unconfigured, which means it detects the format.
    const BaseParser& prototype = *GetParserRegistry().at(L"timestamp");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        if (c.format == nullptr) {
            EXPECT_EQ(Read(prototype, c.input), c.expected);
        } else {
            EXPECT_EQ(Read(*Make({{L"format", c.format}}), c.input), c.expected);
        }
    }
}

// Without a zone, the machine's zone at the value's own date (clock: winter).
TEST_F(TimestampValueParserTest, LocalTimesTakeTheOffsetOfTheirDate)
{
    struct Case
    {
        const char* tz;
        const wchar_t* format; // nullptr: recognised
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"Europe/Berlin", nullptr, "2026-07-01 12:00:00", "2026-07-01T10:00:00Z"},
        {"Europe/Berlin", L"%F %T", "2026-07-01 12:00:00", "2026-07-01T10:00:00Z"},
        {"Europe/Berlin", L"%F %T", "2026-12-01 12:00:00", "2026-12-01T11:00:00Z"},
        {"Europe/Berlin", L"%b %d %H:%M:%S", "Jul 01 12:00:00", "2026-07-01T10:00:00Z"},
        {"America/New_York", nullptr, "Jul  4 08:00:00", "2026-07-04T12:00:00Z"},
        {"America/New_York", L"%d.%m.%Y %H:%M", "04.07.2026 08:00", "2026-07-04T12:00:00Z"},
        {"America/New_York", L"%d.%m.%Y %H:%M %z", "04.07.2026 08:00 -0500", "2026-07-04T13:00:00Z"},
    };
    // The frozen winter date supplies the year for inputs without one ("Jul 01", "Jul  4"). The
    // offset still comes from the value's own date: Berlin 12:00 in July is 10:00Z (+2), in
    // December 11:00Z (+1). An explicit -0500 wins over New York's summer -0400, so 08:00 gives
    // 13:00Z.
    FreezeClock("2026-12-15 12:00:00");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.input);
        // The zone is pinned per case because consecutive rows switch zones.
        PinTimeZone(c.tz);
        if (c.format == nullptr) {
            EXPECT_EQ(Read(*GetParserRegistry().at(L"timestamp"), c.input), c.expected);
        } else {
            EXPECT_EQ(Read(*Make({{L"format", c.format}}), c.input), c.expected);
        }
    }
    // Later tests must see the real clock again.
    ReleaseClock();
}

TEST_F(TimestampValueParserTest, Modes)
{
    // An absent or whitespace-only format selects detection mode.
    EXPECT_TRUE(Make({})->IsDetectingFormat());
    EXPECT_TRUE(Make({{L"format", L" \t "}})->IsDetectingFormat());
    auto parser = Make({{L"format", L" %D %T "}});
    EXPECT_FALSE(parser->IsDetectingFormat());
    // The stored format is trimmed, and %D and %T are expanded into their parts.
    EXPECT_EQ(parser->GetFormat().GetFormat(), "%m/%d/%y %H:%M:%S");
}

TEST_F(TimestampValueParserTest, FormatErrors)
{
    struct Case
    {
        const wchar_t* format;
        const wchar_t* prefix;
        const char* message;
        const wchar_t* input;
        size_t position;
        const wchar_t* hint;
    };
    // The position is an index into the format: 1 points at 'Q' after the '%', and 16 is the
    // length of "%Y-%m-%d %H:%M:%", just past its trailing '%'. A format without a month has no
    // input or position to point at.
    const Case cases[] = {
        {L"%H:%M:%S", L"Cannot find month specifier for ", "Cannot parse timestamps with such format.", L"", 0, L""},
        {L"%Q", L"Invalid timestamp format for ", "Cannot parse timestamps with such format:", L"%Q", 1,
         L"Format specifier 'Q' is not supported."},
        {L"%Y-%m-%d %H:%M:%", L"Invalid timestamp format for ", "Cannot parse timestamps with such format:",
         L"%Y-%m-%d %H:%M:%", 16, L"Timestamp format specifier was expected after '%' character."},
    };
    for (const Case& c : cases) {
        try {
            Make({{L"format", c.format}});
            // Reaching this line means Make returned without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const BaseParser::ConfigError& e) {
            EXPECT_EQ(e._prefix, c.prefix);
            EXPECT_EQ(e._option, L"format");
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e._input, c.input);
            EXPECT_EQ(e._position, c.position);
            EXPECT_EQ(e._hint, c.hint);
        }
    }
}

TEST_F(TimestampValueParserTest, DebugWarningWithHint)
{
    struct Case
    {
        const wchar_t* format; // nullptr: recognition
        const char* input;
        const wchar_t* warning;
    };
    const Case cases[] = {
        {L"%d/%b/%Y:%H:%M:%S %z", "10/Oct/2000:13:55:36",
         L"Cannot parse timestamp. \n    10/Oct/2000:13:55:36\n                        ^----- Received timestamp and "
         L"the format are inconsistent. Cannot evaluate all specifiers mentioned in the format."},
        {nullptr, "2015-03-07 04:05",
         L"Cannot parse timestamp. \n    2015-03-07 04:05\n               ^----- Cannot find time of day in the "
         L"timestamp from this position."},
    };
    for (const Case& c : cases) {
        // "debug" set to "yes" turns on both the warning and the trace records for this parser.
        auto parser = c.format ? Make({{L"debug", L"yes"}, {L"format", c.format}}) : Make({{L"debug", L"yes"}});
        LogCapture log;
        EXPECT_EQ(Read(*parser, c.input), "");
        // The caret line is indented four spaces like the echoed input. In the first case it sits
        // right after the 20 input characters (column 24). In the second it sits at column 15,
        // under "04", where the time of day should begin.
        EXPECT_EQ(log.Texts(Logger::warng), std::vector<std::wstring>{c.warning});
        std::vector<std::wstring> traces = log.Texts(Logger::trace);
        // Traces are "Running parser" then "Returned", so index 1 is the empty result.
        ASSERT_EQ(traces.size(), 2u);
        EXPECT_EQ(traces[1], L"Parser 'ts' returned the following value: \"\"");
    }
}

TEST_F(TimestampValueParserTest, QuietWithoutDebug)
{
    auto parser = Make({{L"format", L"%d/%b/%Y:%H:%M:%S %z"}});
    LogCapture log;
    EXPECT_EQ(Read(*parser, "10/Oct/2000:13:55:36"), "");
    // Without debug, a failed parse leaves no log record at all.
    EXPECT_TRUE(log.Records().empty());
}

TEST_F(TimestampValueParserTest, ValueTrace)
{
    auto parser = Make({{L"debug", L"yes"}, {L"format", L"%d/%b/%Y:%H:%M:%S %z"}});
    LogCapture log;
    EXPECT_EQ(Read(*parser, "10/Oct/2000:13:55:36 -0700"), "2000-10-10T20:55:36Z");
    EXPECT_EQ(log.Texts(Logger::trace),
              (std::vector<std::wstring>{L"Running parser 'ts' on 'time' value: \"10/Oct/2000:13:55:36 -0700\"",
                                         L"Parser 'ts' returned the following value: \"2000-10-10T20:55:36Z\""}));
}

TEST_F(TimestampValueParserTest, CheckRequiredOptionsNeverFails)
{
    auto detecting = Make({});
    auto formatted = Make({{L"format", L"%s"}});
    LogCapture log;
    // At debug level 0 the missing format is not reported.
    detecting->CheckRequiredOptions();
    EXPECT_TRUE(log.Records().empty());
    Logger::SetDebugLevel(1);
    detecting->CheckRequiredOptions();
    formatted->CheckRequiredOptions();
    // Only the detecting parser logs at level 1; one with a format logs nothing.
    EXPECT_EQ(log.Texts(Logger::debug),
              std::vector<std::wstring>{L"No format is defined for the timestamp parser. Timestamp format should be "
                                        L"detected automatically."});
}

TEST_F(TimestampValueParserTest, CloneKeepsFormatAndMode)
{
    auto parser = Make({{L"debug", L"yes"}, {L"format", L"%s"}});
    BaseParser::Ptr clone = parser->Clone();
    auto copy = std::dynamic_pointer_cast<TimestampValueParser>(clone);
    ASSERT_TRUE(copy);
    // A clone keeps the format and mode but not the debug flag or the name.
    EXPECT_FALSE(copy->IsDebug());
    EXPECT_TRUE(copy->GetName().empty());
    EXPECT_FALSE(copy->IsDetectingFormat());
    EXPECT_EQ(copy->GetFormat().GetFormat(), "%s");
    EXPECT_EQ(Read(*copy, "1234567890"), "2009-02-13T23:31:30Z");
}
} // namespace
} // namespace TimestampValueParserTestFile
