/*
 * Checks the parser registered as "auto", which picks a timestamp out of free text and reads
 * key=value pairs around it. DescribeAll turns each parsed field into a string holding its byte
 * offset and length in the input, so whole results compare as string vectors. The fixture pins the
 * time zone to UTC and freezes the clock before every test, then releases it afterwards, so parsed
 * times and default event times do not depend on the host. The tests run from the full Parse down
 * to LooksLikeTimestampStart and FindTimestamp, then cover cloning, debug logging and the JSON an
 * event carries.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "common/core/JsonHelpers.h"
#include "common/core/EventAssembler.h"
#include "common/parsers/AutoParser.h"
#include "common/parsers/ParserManager.h"
#include "common/parsers/ParserRegistry.h"
#include "tests/support/LogCapture.h"
#include "TestParsers.h"
#include "TimeTestHelpers.h"

namespace AutoParserTestFile
{

using testsupport::LogCapture;

using boost::string_ref;
using Strings = std::vector<std::string>;

namespace
{
// "name:'text'@offset+length" for slice-only fields, "timestamp=<ISO>" for
// the time field (which has no slice).
Strings DescribeAll(const ParsedFieldList& fields, string_ref input)
{
    Strings out;
    // std::less_equal gives a total order even for pointers into different buffers, where the
    // built-in <= does not, so a slice lying outside the input can be tested without an
    // unspecified comparison.
    std::less_equal<const char*> le;
    for (const ParsedField& field : fields) {
        if (field.value.GetType() == Value::Time) {
            // A time field is written without an offset. "@slice" is added only if the field also
            // carries a raw slice, so an expected plain "timestamp=..." also checks that there is
            // none.
            out.push_back(field.name + "=" + Iso(field.value.ToTime()) + (field.raw.data() ? "@slice" : ""));
            continue;
        }
        // Single quotes mark a field whose value is empty and which exists only as a slice of the
        // input. Double quotes mark a converted value, such as a decoded string.
        std::string text = field.value.IsEmpty() ? "'" + field.raw.to_string() + "'"
                                                 : "\"" + ValueToUtf8String(field.value) + "\"";
        const char* p = field.raw.data();
        // The end pointer counts as inside, so an empty slice at the very end of the input still
        // gets an offset. For example, "user=bob" after the 20-byte "2024-05-06 07:08:09 " gives
        // "user:'bob'@25+3".
        if (p != nullptr && le(input.data(), p) && le(p, input.data() + input.size()))
            text += "@" + std::to_string(p - input.data()) + "+" + std::to_string(field.raw.size());
        out.push_back(field.name + ":" + text);
    }
    return out;
}

class AutoParserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // With this clock, year-less dates such as "May 6 07:08:09" are expected to fall in 2024,
        // the year of the frozen time.
        PinTimeZone("UTC");
        FreezeClock("2024-06-01 12:00:00");
    }
    // Releasing the clock keeps the frozen time from reaching later tests.
    void TearDown() override { ReleaseClock(); }

    // This returns the shared registered instance. Tests that set options work on a Clone instead,
    // so this instance stays unconfigured.
    const BaseParser& Auto() const { return *GetParserRegistry().at(L"auto"); }
};

TEST_F(AutoParserTest, FieldsAndTimestamp)
{
    struct Case
    {
        std::string input;
        Strings fields;
    };
    // "k=" plus 220 bytes and a blank puts the timestamp at byte 223, wholly past the search
    // window. Only k is found, and its value stops at the blank.
    const std::string pastWindow = "k=" + std::string(220, 'v') + " 2024-05-06 07:08:09";
    // The timestamp's last byte is the window's last byte, or lies past it.
    const std::string endsAtWindow = "p=" + std::string(192, 'v') + " 2024-05-06 07:08:09 x=1";
    // With 192 bytes, the timestamp covers bytes 195 to 213, ending on the window's last byte, and
    // x's value sits at 217. With 197 bytes it would end at 218, past the window, so it is not
    // taken and x's value moves to 222.
    const std::string cutByWindow = "p=" + std::string(197, 'v') + " 2024-05-06 07:08:09 x=1";
    // Pairs come in input order, with the timestamp last and without an offset. In the first case,
    // the 19-byte time and a blank put "user" at 20 and "bob" at 25.
    const Case cases[] = {
        {"2024-05-06 07:08:09 user=bob status=200",
         {"user:'bob'@25+3", "status:'200'@36+3", "timestamp=2024-05-06T07:08:09"}},
        // A key joined to the timestamp by "=" gives no field of its own.
        {"host=a1 time=2024-05-06 07:08:09 code=5", {"host:'a1'@5+2", "code:'5'@38+1", "timestamp=2024-05-06T07:08:09"}},
        {"time= 2024-05-06 07:08:09 x=1", {"x:'1'@28+1", "timestamp=2024-05-06T07:08:09"}},
        // A prefix of three bytes or less is ignored.
        {"abc 2024-05-06 07:08:09 x=1", {"x:'1'@26+1", "timestamp=2024-05-06T07:08:09"}},
        {"x=1 2024-05-06 07:08:09 y=2", {"y:'2'@26+1", "timestamp=2024-05-06T07:08:09"}},
        {"ab:2024-05-06 07:08:09 c=1", {"c:'1'@25+1", "timestamp=2024-05-06T07:08:09"}},
        // A prefix that ends in another separator is parsed whole.
        {"id=7;2024-05-06 07:08:09 y=2", {"id:'7'@3+1", "y:'2'@27+1", "timestamp=2024-05-06T07:08:09"}},
        {"May 6 07:08:09 x=1", {"x:'1'@17+1", "timestamp=2024-05-06T07:08:09"}},
        {"[2024-05-06T07:08:09Z] level=info", {"level:'info'@29+4", "timestamp=2024-05-06T07:08:09"}},
        // No timestamp: key=value pairs only.
        {"a=1", {"a:'1'@2+1"}},
        {"12345 user=somebody", {"user:'somebody'@11+8"}},
        {pastWindow, {"k:'" + std::string(220, 'v') + "'@2+220"}},
        {endsAtWindow, {"p:'" + std::string(192, 'v') + "'@2+192", "x:'1'@217+1", "timestamp=2024-05-06T07:08:09"}},
        {cutByWindow, {"p:'" + std::string(197, 'v') + "'@2+197", "x:'1'@222+1"}},
        // A key with nothing after its "=" but a blank has an empty value.
        {"pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=NODEVssh ruser= rhost=218.188.2.4",
         {"logname:''@54+0", "uid:'0'@58+1", "euid:'0'@65+1", "tty:'NODEVssh'@71+8", "ruser:''@87+0",
          "rhost:'218.188.2.4'@93+11"}},
        {"no pairs and no time here", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // DescribeAll gets the same string the slices point into, so offsets are measured against
        // the parsed text.
        EXPECT_EQ(DescribeAll(Auto().Parse(c.input, std::string()), c.input), c.fields);
    }
}

// The cursor is passed by reference. An accepted start leaves it in place, while a rejected run of
// digits moves it past the digits read: "12345 user" moves 5, "12:30:00" stops at the colon after
// 2, and "1a" stops after 1. A rejected month name such as "Dex" does not move it, and neither
// does the out-of-range year 2124.
TEST_F(AutoParserTest, TimestampStartTest)
{
    struct Case
    {
        const char* text;
        bool accepted;
        size_t moved; // bytes the cursor moved
    };
    const Case cases[] = {
        {"May 6 07:08:09 x=1", true, 0},
        {"dec 24 10:00:00 x", true, 0},
        {"Dex 24 10:00:00 x", false, 0},
        {"2024-05-06 07:08:09", true, 0},
        {"1999/05/06 07:08:09", true, 0},
        {"2124-05-06 07:08:09", false, 0},
        {"12/05/2024 07:08:09", true, 0},
        {"7/May/2024:07:08:09", true, 0},
        {"0-05-06 07:08:09 xx", false, 0},
        {"123-45-67 07:08:09 x", false, 0},
        {"12345 user=somebody", false, 5},
        {"12:30:00 and more text", false, 2},
        {"1a and some more text", false, 1},
    };
    const AutoParser parser;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const char* cursor = c.text;
        // end is found with char_traits length, so the scan sees exactly the case's text up to its
        // terminating null.
        const char* end = c.text + std::char_traits<char>::length(c.text);
        EXPECT_EQ(parser.LooksLikeTimestampStart(cursor, end), c.accepted);
        EXPECT_EQ(static_cast<size_t>(cursor - c.text), c.moved);
    }
}

// The timestamp found in free text: where it starts, how many bytes it takes
// and the time; or none, with the slice left as it was.
TEST_F(AutoParserTest, FindTimestampTable)
{
    struct Case
    {
        std::string text;
        long offset; // -1: none found
        size_t length;
        const char* time;
    };
    const std::string atWindowEnd = "p=" + std::string(192, 'v') + " 2024-05-06 07:08:09 x=1";
    const std::string cutByWindow = "p=" + std::string(197, 'v') + " 2024-05-06 07:08:09 x=1";
    const Case cases[] = {
        {"2024-05-06 07:08:09 user=bob status=200", 0, 19, "2024-05-06T07:08:09"},
        {"host=a1 time=2024-05-06 07:08:09 code=5", 13, 19, "2024-05-06T07:08:09"},
        {"[2024-05-06T07:08:09Z] level=info", 1, 20, "2024-05-06T07:08:09"},
        // Starts at a month name.
        {"level=info May 6 07:08:09 x=1", 11, 14, "2024-05-06T07:08:09"},
        {"Dex 6 07:08:09 x=1 May 6 07:08:09 y", 19, 14, "2024-05-06T07:08:09"},
        // A rest of fewer than 15 bytes is not searched.
        {"Dex 6 07:08:09 x=1 May 6 07:08:09", -1, 0, nullptr},
        // A run of digits that is no date is passed over.
        {"12345 2024-05-06 07:08:09 x=1", 6, 19, "2024-05-06T07:08:09"},
        {"12345 user=somebody", -1, 0, nullptr},
        // The timestamp must end within the first 214 bytes.
        {atWindowEnd, 195, 19, "2024-05-06T07:08:09"},
        {cutByWindow, -1, 0, nullptr},
        {"2024-05-06 07:", -1, 0, nullptr},
        {"no pairs and no time here", -1, 0, nullptr},
    };
    const AutoParser parser;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        string_ref slice = c.text;
        // On a hit, FindTimestamp narrows the slice in place to the timestamp's bytes; on a miss,
        // it returns not_a_date_time.
        const boost::posix_time::ptime t = parser.FindTimestamp(slice);
        if (c.offset < 0) {
            EXPECT_TRUE(t.is_not_a_date_time());
            EXPECT_EQ(slice.data(), c.text.data());
            EXPECT_EQ(slice.size(), c.text.size());
        } else {
            // The bracketed case shows that a trailing "Z" belongs to the slice: offset 1, 20
            // bytes.
            EXPECT_EQ(Iso(t), c.time);
            EXPECT_EQ(slice.data() - c.text.data(), c.offset);
            EXPECT_EQ(slice.size(), c.length);
        }
    }
}

TEST_F(AutoParserTest, CloneTakesTheCommonOptions)
{
    // Cloning gives a separate instance, so the option set below does not reach the registered
    // parser.
    BaseParser::Ptr parser = Auto().Clone();
    TestConfigurator configurator{{L"exclude_fields", L"user"}};
    parser->Configure(configurator);
    // The common option exclude_fields is read by Configure. CheckRequiredOptions is called
    // afterwards, as option loading would, and must not throw.
    parser->CheckRequiredOptions();
    ASSERT_TRUE(std::dynamic_pointer_cast<AutoParser>(parser));
    const std::string input = "2024-05-06 07:08:09 user=bob status=200";
    // Only "user" is dropped; "status" keeps its offset 36 in the unchanged input.
    EXPECT_EQ(DescribeAll(parser->Parse(input, std::string()), input),
              (Strings{"status:'200'@36+3", "timestamp=2024-05-06T07:08:09"}));
}

TEST_F(AutoParserTest, EmbeddedParserWritesNoWarnings)
{
    // The auto parser traces with "debug" on; its key-value part stays quiet
    // about refused keys and an unclosed quote.
    BaseParser::Ptr parser = Auto().Clone();
    parser->SetName(L"a");
    TestConfigurator configurator{{L"debug", L"yes"}};
    parser->Configure(configurator);
    // The capture starts after Configure, so only records written while parsing are counted.
    LogCapture log;
    const std::string input = "text=1 hostname=h b=\"open";
    EXPECT_TRUE(parser->Parse(input, std::string()).empty());
    EXPECT_FALSE(log.Texts(Logger::trace).empty());
    EXPECT_TRUE(log.Texts(Logger::warng).empty());
    EXPECT_TRUE(log.Texts(Logger::error).empty());
}

// The JSON the server receives for entries of a section with "parser=auto".
TEST_F(AutoParserTest, EventJson)
{
    struct Case
    {
        std::wstring entry;
        const char* json;
    };
    // A lone high surrogate sits between "a=1" and " b=2". The expected text leaves it out, and
    // b's position 6 counts from that text.
    std::wstring withSurrogate = L"a=1";
    withSurrogate.push_back(static_cast<wchar_t>(0xD800));
    withSurrogate += L" b=2";
    // Positions count characters of the entry, not UTF-8 bytes: in "user=bé x=2", "bé" has length
    // 2 and x's value starts at 10. Fields come in name order, including filepath and hostname
    // from the arguments of CreateFileLogEvent. An entry without its own time gets defaultTime,
    // 1704067200000 in epoch milliseconds. A quoted value gives its decoded content together with
    // the position of its escaped text, while "k=" gives empty content and no position.
    const Case cases[] = {
        {L"2024-05-06 07:08:09 user=bob status=200",
         R"({"id":0,"fields":[{"name":"filepath","content":"logs/app.log"},{"name":"hostname","content":"host1"},)"
         R"({"name":"status","startPosition":36,"length":3},{"name":"user","startPosition":25,"length":3}],)"
         R"("text":"2024-05-06 07:08:09 user=bob status=200","timestamp":1714979289000})"},
        {L"a=1",
         R"({"id":0,"fields":[{"name":"a","startPosition":2,"length":1},{"name":"filepath","content":"logs/app.log"},)"
         R"({"name":"hostname","content":"host1"}],"text":"a=1","timestamp":1704067200000})"},
        {L"msg=\"a\\\"b\" k=",
         R"({"id":0,"fields":[{"name":"filepath","content":"logs/app.log"},{"name":"hostname","content":"host1"},)"
         R"({"name":"k","content":""},{"name":"msg","content":"a\"b","startPosition":5,"length":4}],)"
         R"("text":"msg=\"a\\\"b\" k=","timestamp":1704067200000})"},
        {L"user=b\u00e9 x=2",
         "{\"id\":0,\"fields\":[{\"name\":\"filepath\",\"content\":\"logs/app.log\"},{\"name\":\"hostname\",\"content\":"
         "\"host1\"},{\"name\":\"user\",\"startPosition\":5,\"length\":2},{\"name\":\"x\",\"startPosition\":10,"
         "\"length\":1}],\"text\":\"user=b\xC3\xA9 x=2\",\"timestamp\":1704067200000}"},
        {withSurrogate,
         R"({"id":0,"fields":[{"name":"a","startPosition":2,"length":1},{"name":"b","startPosition":6,"length":1},)"
         R"({"name":"filepath","content":"logs/app.log"},{"name":"hostname","content":"host1"}],"text":"a=1 b=2",)"
         R"("timestamp":1704067200000})"},
    };
    // The assembler gets only the executor built for the "auto" section; its other arguments stay
    // empty or null.
    EventAssembler assembler({}, {}, ParserManager::Instance().CreateParseExecutor(L"auto", L""), {}, nullptr,
                             nullptr);
    ASSERT_NE(assembler.GetParseExecutor(), nullptr);
    // This becomes the event time of every case except the first, since only the first entry holds
    // a timestamp.
    const boost::posix_time::ptime defaultTime = boost::posix_time::time_from_string("2024-01-01 00:00:00");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        Event::Ptr event;
        // The event is returned through the out parameter, which is why it is checked right after.
        CreateFileLogEvent(event, c.entry, "logs/app.log", "host1", defaultTime, assembler);
        ASSERT_TRUE(event);
        rapidjson::Document doc;
        event->ConvertToJsonMsg(doc);
        EXPECT_EQ(JsonToString(doc), c.json);
    }
}
} // namespace
} // namespace AutoParserTestFile
