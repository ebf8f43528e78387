/*
 * Tests FLogEvent as a subclass of Event. They check that Describe writes one debg2 record whose
 * text carries the event id, and that Clone keeps the type, text, footprint and attributes but not
 * the id. They also check how ConvertToSyslogMsg fills a SyslogRecord, which attributes throw
 * Value::BadConversion, and that a plain Event leaves the record unfilled.
 */
#include "common/flatlog/FLogEvent.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "common/utils/Logger.h"
#include "tests/support/LogCapture.h"

namespace FLogEventTestFile
{

using testsupport::LogCapture;

namespace pt = boost::posix_time;

namespace
{
// The map is moved into the event, so each caller builds a fresh AttributeMap for every event it
// makes.
std::shared_ptr<FLogEvent> MakeEvent(const std::string& text, Event::AttributeMap map)
{
    auto event = std::make_shared<FLogEvent>();
    event->SetText(text);
    event->SetAttributes(std::move(map));
    return event;
}
} // namespace

TEST(FLogEvent, DescribeIsOneDebg2RecordWithTheId)
{
    Event::AttributeMap map;
    map.emplace("a", Event::Attribute(Value("x")));
    map.emplace("b", Event::Attribute(Value(int64_t(2))));
    auto event = MakeEvent("text", std::move(map));
    event->SetId(7);

    struct Case
    {
        int level;
        bool written;
    };
    // Levels 0 and 1 must write nothing; levels 2, 3 and -1 must each write exactly one record.
    const Case cases[] = {{0, false}, {1, false}, {2, true}, {3, true}, {-1, true}};
    for (const auto& c : cases) {
        LogCapture log(c.level);
        // The call goes through the base pointer, so the test reaches FLogEvent's Describe only
        // through the virtual call.
        Event::Ptr asBase = event;
        asBase->Describe(L"Packaging Event:");
        if (!c.written) {
            EXPECT_TRUE(log.Records().empty()) << c.level;
            continue;
        }
        ASSERT_EQ(log.Records().size(), 1u) << c.level;
        EXPECT_EQ(log.Records()[0].severity, Logger::debg2);
        const std::wstring message = log.Records()[0].message;
        EXPECT_EQ(message.substr(0, 10), L"FLogEvent:");
        // After the first "| " comes only the caller's prefix and "EventId=7"; attributes a and b
        // must not appear in the message.
        EXPECT_EQ(message.substr(message.find(L"| ") + 2), L"Packaging Event: EventId=7");
    }
}

TEST(FLogEvent, TypeAndClone)
{
    Event::AttributeMap map;
    map.emplace(FLogEvent::FilepathField, Event::Attribute(Value("logs/app.log")));
    auto event = MakeEvent("entry", std::move(map));
    event->SetId(12);
    EXPECT_EQ(event->GetType(), FLogEventType);
    EXPECT_EQ(FLogEvent::FilepathField, "filepath");

    Event::Ptr clone = event->Clone();
    EXPECT_EQ(clone->GetType(), FLogEventType);
    EXPECT_TRUE(std::dynamic_pointer_cast<FLogEvent>(clone));
    // The clone's id is 0 while the original's is 12, so Clone does not carry the id over.
    EXPECT_EQ(clone->GetId(), 0);
    EXPECT_EQ(clone->GetText(), "entry");
    EXPECT_EQ(clone->GetFootprint(), event->GetFootprint());
    // FilepathField equals "filepath" (checked above), so the attribute can be looked up by the
    // literal.
    EXPECT_EQ(clone->GetAttribute("filepath").value, Value("logs/app.log"));
}

TEST(FLogEvent, SyslogFormOfTheRawFlag)
{
    struct Case
    {
        Value value;
        bool raw;
    };
    // Only a signed 64-bit 1 sets raw; an unsigned 1, the string "1", the double 1.0 and an empty
    // Value all leave it false.
    const Case cases[] = {
        {Value(int64_t(1)), true},  {Value(int64_t(0)), false}, {Value(uint64_t(1)), false},
        {Value("1"), false},        {Value(1.0), false},        {Value(), false},
    };
    for (const auto& c : cases) {
        Event::AttributeMap map;
        map.emplace("+rawsyslog", Event::Attribute(c.value));
        SyslogRecord msg;
        MakeEvent("x", std::move(map))->ConvertToSyslogMsg(msg);
        // The value's type name tells which case failed.
        EXPECT_EQ(msg.raw, c.raw) << Value::TypeName(c.value.GetType());
        // The "+rawsyslog" attribute never becomes a field, whatever its value.
        EXPECT_TRUE(msg.fields.empty());
    }
}

TEST(FLogEvent, SyslogFormOfFields)
{
    const pt::ptime time(boost::gregorian::date(2024, 5, 6), pt::hours(7));
    Event::AttributeMap map;
    map.emplace("timestamp", Event::Attribute(Value(time)));
    // The hostname's bytes are converted rather than copied; the expected value below is one byte
    // shorter than this one.
    map.emplace("hostname", Event::Attribute(Value("h\xC3\xA9")));
    map.emplace("appname", Event::Attribute(Value("app")));
    // An attribute whose name starts with "+" is left out of the fields.
    map.emplace("+other", Event::Attribute(Value("ignored")));
    // The two numbers select a span of the text: 3 characters from position 5 of "user=bob n=5"
    // give "bob". The span of 5 from position 10 runs past the 12-character text and gives "". A
    // position of 0xFFFF gives "" as well.
    map.emplace("user", Event::Attribute(Value(), 5, 3));
    map.emplace("past", Event::Attribute(Value(), 10, 5));
    map.emplace("none", Event::Attribute(Value(), 0xFFFF, 0));
    map.emplace("n", Event::Attribute(Value(int64_t(5)), 11, 1));
    map.emplace("d", Event::Attribute(Value(0.5)));

    SyslogRecord msg;
    MakeEvent("user=bob n=5", std::move(map))->ConvertToSyslogMsg(msg);
    // Facility 1 and severity 6 come from the conversion itself, since no attribute sets them.
    EXPECT_EQ(msg.facility, 1);
    EXPECT_EQ(msg.severity, 6);
    EXPECT_EQ(msg.text, "user=bob n=5");
    EXPECT_EQ(msg.time, time);
    EXPECT_EQ(msg.hostname, "h\xE9");
    EXPECT_EQ(msg.appname, "app");
    EXPECT_FALSE(msg.raw);
    // timestamp, hostname and appname fill their own members, not fields; the remaining fields
    // come ordered by name.
    const std::list<std::pair<std::string, std::string>> expected = {
        {"d", "0.5"}, {"n", "5"}, {"none", ""}, {"past", ""}, {"user", "bob"}};
    EXPECT_EQ(msg.fields, expected);
}

TEST(FLogEvent, SyslogFormRefusesAWrongTimestamp)
{
    Event::AttributeMap map;
    map.emplace("timestamp", Event::Attribute(Value("2024-05-06")));
    SyslogRecord msg;
    try {
        MakeEvent("x", std::move(map))->ConvertToSyslogMsg(msg);
        // Reached only if the string timestamp converted without throwing.
        ADD_FAILURE() << "no error";
    } catch (const Value::BadConversion& e) {
        EXPECT_STREQ(e.what(), "Can't convert string value to time");
    }

    Event::AttributeMap binary;
    binary.emplace("b", Event::Attribute(Value(Value::BinaryData{'x'})));
    // A binary value throws even under a name with no special meaning.
    EXPECT_THROW(MakeEvent("x", std::move(binary))->ConvertToSyslogMsg(msg), Value::BadConversion);
}

TEST(FLogEvent, GenericEventHasNoSyslogForm)
{
    Event event;
    event.SetText("x");
    SyslogRecord msg;
    event.ConvertToSyslogMsg(msg);
    // The base Event fills nothing, so the record keeps its defaults.
    EXPECT_EQ(msg.facility, 0);
    EXPECT_TRUE(msg.text.empty());
}
} // namespace FLogEventTestFile
