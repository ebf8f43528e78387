// The event JSON object, byte for byte, through the document form, the
// direct writer form and the appended form.
#include <limits>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/core/JsonHelpers.h"
#include "common/core/Event.h"
#include "common/flatlog/FLogEvent.h"
#include "common/utils/Logger.h"
#include "tests/support/LogCapture.h"

namespace EventJsonTestFile
{

using testsupport::LogCapture;

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace
{
// Builds a ptime from calendar fields plus optional microseconds.
pt::ptime Time(int y, int mo, int d, int h, int mi, int s, int64_t us = 0)
{
    return pt::ptime(gr::date(y, mo, d), pt::hours(h) + pt::minutes(mi) + pt::seconds(s) + pt::microseconds(us));
}

// One attribute to build: a name, a value, and a slice given as byte start and byte length within
// the text.
struct AttrSpec
{
    std::string name;
    Value value;
    uint16_t start;
    uint16_t length;
};

// Start that marks an attribute without a slice; as the expected JSON shows, such fields get no
// startPosition or length.
const uint16_t kNo = 0xFFFF;

// Builds an event of type E with the given id, text and attributes, so plain and file-log events
// go through the same setup.
template <typename E = Event>
std::shared_ptr<E> MakeEvent(int64_t id, const std::string& text, const std::vector<AttrSpec>& attrs)
{
    auto event = std::make_shared<E>();
    event->SetId(id);
    event->SetText(text);
    Event::AttributeMap map;
    for (const auto& a : attrs)
        map.emplace(a.name, Event::Attribute(a.value, a.start, a.length));
    event->SetAttributes(std::move(map));
    return event;
}

// JSON made by filling a rapidjson document with ConvertToJsonMsg and serializing it.
std::string ViaDocument(const Event& event)
{
    rapidjson::Document doc;
    event.ConvertToJsonMsg(doc);
    EXPECT_TRUE(doc.IsObject());
    return JsonToString(doc);
}

// JSON written straight to a rapidjson writer by WriteJson.
std::string ViaWriter(const Event& event)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    event.WriteJson(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// JSON appended by AppendJson; the leading bracket checks that the call appends rather than
// replaces, and it is stripped before comparing.
std::string ViaAppend(const Event& event)
{
    std::string text = "[";
    event.AppendJson(text);
    EXPECT_EQ(text.substr(0, 1), "[");
    return text.substr(1);
}

// All three forms must produce exactly the expected bytes.
void ExpectJson(const Event& event, const std::string& expected)
{
    EXPECT_EQ(ViaDocument(event), expected);
    EXPECT_EQ(ViaWriter(event), expected);
    EXPECT_EQ(ViaAppend(event), expected);
}

} // namespace

// A slice whose text equals the value's text, such as 5 at byte 11, is written without content,
// and an empty value with a slice gets positions only. The timestamp attribute leaves the field
// list and follows the text as milliseconds since 1970: 1714979289123 for 07:08:09.123456.
TEST(EventJson, SliceOnlyFieldsAndTimestampAfterText)
{
    auto event = MakeEvent(7, "user=bob n=5",
                           {{"filepath", Value("logs/app.log"), kNo, 0},
                            {"hostname", Value("host1"), kNo, 0},
                            {"n", Value(int64_t(5)), 11, 1},
                            {"timestamp", Value(Time(2024, 5, 6, 7, 8, 9, 123456)), kNo, 0},
                            {"user", Value(), 5, 3}});
    ExpectJson(*event, "{\"id\":7,\"fields\":[{\"name\":\"filepath\",\"content\":\"logs/app.log\"},{\"name\":"
                       "\"hostname\",\"content\":\"host1\"},{\"name\":\"n\",\"startPosition\":11,\"length\":1},{"
                       "\"name\":\"user\",\"startPosition\":5,\"length\":3}],\"text\":\"user=bob "
                       "n=5\",\"timestamp\":1714979289123}");
}

TEST(EventJson, EveryKindOfFieldInOneEvent)
{
    auto event = MakeEvent(42, "caf\xC3\xA9 \"q\" n=042 r=0.1\tend",
                           {{"+rawsyslog", Value(int64_t(1)), kNo, 0},
                            {"bundle", Value("bundle.zip"), kNo, 0},
                            {"env", Value(uint64_t(1)), kNo, 0},
                            {"filepath", Value("var/log/app.log"), kNo, 0},
                            {"hostname", Value("host1.example.com"), kNo, 0},
                            {"n", Value(int64_t(42)), 12, 3},
                            {"q", Value(), 7, 1},
                            {"r", Value(0.1), 18, 3},
                            {"timestamp", Value(Time(2024, 5, 6, 7, 8, 9, 123456)), kNo, 0}});
    ExpectJson(*event,
               "{\"id\":42,\"fields\":[{\"name\":\"bundle\",\"content\":\"bundle.zip\"},{\"name\":\"env\",\"content\":"
               "\"1\"},{\"name\":\"filepath\",\"content\":\"var/log/app.log\"},{\"name\":\"hostname\",\"content\":"
               "\"host1.example.com\"},{\"name\":\"n\",\"content\":\"42\",\"startPosition\":11,\"length\":3},{"
               "\"name\":\"q\",\"startPosition\":6,\"length\":1},{\"name\":\"r\",\"content\":\"0.10000000000000001\","
               "\"startPosition\":17,\"length\":3}],\"text\":\"caf\xC3\xA9 \\\"q\\\" "
               "n=042 r=0.1\\tend\",\"timestamp\":1714979289123}");
}

// Without attributes, fields is an empty array and no timestamp key is written; the smallest int64
// id prints in full.
TEST(EventJson, EventWithoutAttributes)
{
    ExpectJson(*MakeEvent(0, "", {}), "{\"id\":0,\"fields\":[],\"text\":\"\"}");
    ExpectJson(*MakeEvent(std::numeric_limits<int64_t>::min(), "x", {}),
               "{\"id\":-9223372036854775808,\"fields\":[],\"text\":\"x\"}");
    ExpectJson(*MakeEvent(1, "only plus", {{"+a", Value("x"), kNo, 0}, {"+rawsyslog", Value(int64_t(1)), kNo, 0}}),
               "{\"id\":1,\"fields\":[],\"text\":\"only plus\"}");
}

// Content is left out for a and d, whose int64 and uint64 42 lie over the text 42. It is also left
// out for h, whose time lies over its ISO text from byte 25. It stays for 042 and 0.1, for the
// string abc even over matching text, for a zero-length slice, and for i, whose slice starts two
// bytes early. Slices past the 45 bytes are clipped: j keeps one byte, and l keeps start 45 and
// length 0.
TEST(EventJson, ContentIsLeftOutOnlyWhenTheSliceHoldsTheSameText)
{
    // x=42 y=042 d=0.1 s=abc t=2024-05-06T07:08:09Z  (45 bytes)
    const pt::ptime t = Time(2024, 5, 6, 7, 8, 9);
    auto event = MakeEvent(1, "x=42 y=042 d=0.1 s=abc t=2024-05-06T07:08:09Z",
                           {{"a", Value(int64_t(42)), 2, 2},
                            {"b", Value(int64_t(42)), 7, 3},
                            {"c", Value(0.1), 13, 3},
                            {"d", Value(uint64_t(42)), 2, 2},
                            {"e", Value("abc"), 19, 3},
                            {"f", Value(), kNo, 0},
                            {"g", Value(int64_t(42)), 2, 0},
                            {"h", Value(t), 25, 20},
                            {"i", Value(t), 23, 20},
                            {"j", Value(int64_t(42)), 44, 10},
                            {"l", Value(int64_t(42)), 45, 2}});
    ExpectJson(*event,
               "{\"id\":1,\"fields\":["
               "{\"name\":\"a\",\"startPosition\":2,\"length\":2},"
               "{\"name\":\"b\",\"content\":\"42\",\"startPosition\":7,\"length\":3},"
               "{\"name\":\"c\",\"content\":\"0.10000000000000001\",\"startPosition\":13,\"length\":3},"
               "{\"name\":\"d\",\"startPosition\":2,\"length\":2},"
               "{\"name\":\"e\",\"content\":\"abc\",\"startPosition\":19,\"length\":3},"
               "{\"name\":\"f\"},"
               "{\"name\":\"g\",\"content\":\"42\",\"startPosition\":2,\"length\":0},"
               "{\"name\":\"h\",\"startPosition\":25,\"length\":20},"
               "{\"name\":\"i\",\"content\":\"2024-05-06T07:08:09Z\",\"startPosition\":23,\"length\":20},"
               "{\"name\":\"j\",\"content\":\"42\",\"startPosition\":44,\"length\":1},"
               "{\"name\":\"l\",\"content\":\"42\",\"startPosition\":45,\"length\":0}"
               "],\"text\":\"x=42 y=042 d=0.1 s=abc t=2024-05-06T07:08:09Z\"}");
}

// Byte positions become character positions whatever order the slices come in: a at byte 17 is
// character 14 after three two-byte letters, c at 12 becomes 10 and f at 9 becomes 8. The slice
// over both bytes of é gets length 1. e starts on é's second byte and is written as position 1,
// length 1.
TEST(EventJson, PositionsCountCharactersInAnyOrder)
{
    // é=1 x=2 ü=3 ñ=4: 18 bytes, 15 characters.
    auto event = MakeEvent(3, "\xC3\xA9=1 x=2 \xC3\xBC=3 \xC3\xB1=4",
                           {{"a", Value(), 17, 1},
                            {"b", Value(), 5, 1},
                            {"c", Value(), 12, 1},
                            {"d", Value(), 0, 2},
                            {"e", Value(), 1, 2},
                            {"f", Value(), 9, 0}});
    ExpectJson(*event, "{\"id\":3,\"fields\":["
                       "{\"name\":\"a\",\"startPosition\":14,\"length\":1},"
                       "{\"name\":\"b\",\"startPosition\":4,\"length\":1},"
                       "{\"name\":\"c\",\"startPosition\":10,\"length\":1},"
                       "{\"name\":\"d\",\"startPosition\":0,\"length\":1},"
                       "{\"name\":\"e\",\"startPosition\":1,\"length\":1},"
                       "{\"name\":\"f\",\"startPosition\":8,\"length\":0}"
                       "],\"text\":\"\xC3\xA9=1 x=2 \xC3\xBC=3 \xC3\xB1=4\"}");

    // Only characters before the start are counted: one é moves x from byte 5 to position 4.
    ExpectJson(*MakeEvent(0, "\xC3\xA9=1 x=2", {{"x", Value(), 5, 1}}),
               "{\"id\":0,\"fields\":[{\"name\":\"x\",\"startPosition\":4,\"length\":1}],\"text\":\"\xC3\xA9=1 x=2\"}");
}

// Microseconds are divided down toward zero: 999 us after 1970 gives 0, -500 us gives 0 and -1000
// us gives -1, while 1.001999 s gives 1001. The unset time and positive infinity both print the
// int64 maximum divided by 1000, and negative infinity prints its negation.
TEST(EventJson, TimestampMilliseconds)
{
    struct Case
    {
        pt::ptime time;
        const char* written;
    };
    const Case cases[] = {
        {pt::ptime(), "9223372036854775"},
        {pt::ptime(pt::pos_infin), "9223372036854775"},
        {pt::ptime(pt::neg_infin), "-9223372036854775"},
        {Time(1970, 1, 1, 0, 0, 0, 999), "0"},
        {Time(1969, 12, 31, 23, 59, 59, 999500), "0"},
        {Time(1969, 12, 31, 23, 59, 59, 999000), "-1"},
        {Time(1970, 1, 1, 0, 0, 1, 1999), "1001"},
        {Time(2024, 5, 6, 7, 8, 9), "1714979289000"},
    };
    for (const auto& c : cases)
        ExpectJson(*MakeEvent(0, "", {{"timestamp", Value(c.time), kNo, 0}}),
                   std::string("{\"id\":0,\"fields\":[],\"text\":\"\",\"timestamp\":") + c.written + "}");
}

// A timestamp that is not a time is written by its own type. Bytes become an array of signed
// numbers, so FF is -1. An int64 is written as a number. An empty value becomes null and logs one
// error per form.
TEST(EventJson, TimestampOfOtherTypes)
{
    ExpectJson(*MakeEvent(0, "", {{"timestamp", Value(Value::BinaryData{'\xFF', '\x00', '\x7F'}), kNo, 0}}),
               "{\"id\":0,\"fields\":[],\"text\":\"\",\"timestamp\":[-1,0,127]}");
    ExpectJson(*MakeEvent(0, "", {{"timestamp", Value(int64_t(5)), kNo, 0}}),
               "{\"id\":0,\"fields\":[],\"text\":\"\",\"timestamp\":5}");

    LogCapture log;
    ExpectJson(*MakeEvent(0, "", {{"timestamp", Value(), kNo, 0}}),
               "{\"id\":0,\"fields\":[],\"text\":\"\",\"timestamp\":null}");
    ASSERT_EQ(log.Records().size(), 3u); // one per form
    for (const auto& m : log.Records()) {
        EXPECT_EQ(m.severity, Logger::error);
        EXPECT_EQ(m.text, L"ConvertToJSON: Attribute Value seems to be of unknown type or is EMPTY");
    }
}

TEST(EventJson, Escaping)
{
    // Bytes that are not UTF-8 (a lone surrogate among them) are written as
    // U+FFFD, one for each byte.
    const std::string text = "tab\there \"q\" back\\slash /\x01\x1B\x7F\n\r\b\f \xC3\xA9 \xFF \xED\xB0\x80";
    const std::string escaped = "tab\\there \\\"q\\\" back\\\\slash /\\u0001\\u001B\x7F\\n\\r\\b\\f \xC3\xA9 "
                                "\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD";
    ExpectJson(*MakeEvent(0, text, {{"na\"me", Value(text), kNo, 0}}),
               "{\"id\":0,\"fields\":[{\"name\":\"na\\\"me\",\"content\":\"" + escaped + "\"}],\"text\":\"" +
                   escaped + "\"}");
}

// Binary content throws BadConversion. An int64 whose slice starts at 4 in the three-byte text
// throws out_of_range from the substring. Both must happen in all three forms.
TEST(EventJson, FailuresOfTheConversion)
{
    auto binaryField = MakeEvent(0, "abc", {{"b", Value(Value::BinaryData{'x'}), kNo, 0}});
    auto pastTheEnd = MakeEvent(0, "abc", {{"n", Value(int64_t(1)), 4, 1}});
    struct Case
    {
        std::shared_ptr<Event> event;
        std::string error;
    };
    const Case cases[] = {
        {binaryField, "Can't convert binary value to UTF8String"},
        {pastTheEnd, "string_ref::substr"},
    };
    for (const auto& c : cases) {
        for (int form = 0; form < 3; ++form) {
            try {
                // Picks the form by index; the returned string is discarded because only the
                // exception matters.
                form == 0 ? ViaDocument(*c.event) : form == 1 ? ViaWriter(*c.event) : ViaAppend(*c.event);
                ADD_FAILURE() << "no error, expected " << c.error;
            } catch (const Value::BadConversion& e) {
                EXPECT_EQ(e.what(), c.error);
            } catch (const std::out_of_range& e) {
                EXPECT_EQ(e.what(), c.error);
            }
        }
    }
    // Slices past the end of strings and empty values do not fail.
    ExpectJson(*MakeEvent(0, "abc", {{"e", Value(), 10, 2}, {"s", Value("x"), 10, 2}}),
               "{\"id\":0,\"fields\":[{\"name\":\"e\",\"startPosition\":3,\"length\":0},{\"name\":\"s\",\"content\":"
               "\"x\",\"startPosition\":3,\"length\":0}],\"text\":\"abc\"}");
}

// A slice starting at byte 70000, beyond sixteen bits, becomes content holding its text XYZ with
// no position, while the near slice keeps its position.
TEST(EventJson, SliceBeyondSixteenBitsTravelsAsContent)
{
    const std::string text = std::string(70000, 'a') + "XYZ";
    auto event = std::make_shared<Event>();
    event->SetText(text);
    Event::AttributeMap map;
    map.emplace("far", Event::Attribute::Slice(text, 70000, 3));
    map.emplace("near", Event::Attribute::Slice(text, 1, 2));
    event->SetAttributes(std::move(map));
    const std::string json = ViaWriter(*event);
    const std::string start = "{\"id\":0,\"fields\":[{\"name\":\"far\",\"content\":\"XYZ\"},{\"name\":\"near\","
                              "\"startPosition\":1,\"length\":2}],\"text\":\"aaa";
    EXPECT_EQ(json.substr(0, start.size()), start);
    // The prefix ends with the first three letters of the text, so the total is the prefix without
    // them, the whole text, and the closing quote and brace.
    EXPECT_EQ(json.size(), start.size() - 3 + text.size() + 2);
    EXPECT_EQ(ViaDocument(*event), json);
    EXPECT_EQ(ViaAppend(*event), json);
    // Escapes can grow a string sixfold.
    event->SetText(std::string(20000, '\x01'));
    EXPECT_EQ(ViaAppend(*event), ViaDocument(*event));
}

// A file-log event produces the same object shape as a plain event.
TEST(EventJson, FileLogEventsUseTheSameForm)
{
    auto event = MakeEvent<FLogEvent>(9, "a=1", {{"a", Value(), 2, 1}, {"filepath", Value("f.log"), kNo, 0}});
    ExpectJson(*event, "{\"id\":9,\"fields\":[{\"name\":\"a\",\"startPosition\":2,\"length\":1},{\"name\":"
                       "\"filepath\",\"content\":\"f.log\"}],\"text\":\"a=1\"}");
}

TEST(EventJson, AppendedTextIsTheDocumentTextForEveryByte)
{
    // Every byte value, and each escaped byte at every offset of an 8-byte word.
    std::string all;
    for (int c = 0; c < 256; ++c)
        all.push_back(static_cast<char>(c));
    std::vector<std::string> texts = {all, std::string(17, 'a'), "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80 \xFF\xC3"};
    for (char special : {'"', '\\', '\x00', '\x1F', '\n', ' ', '\x7F', '\x80'})
        for (size_t at = 0; at < 17; ++at) {
            std::string text(17, 'x');
            text[at] = special;
            texts.push_back(text);
        }
    for (const std::string& text : texts) {
        // The text goes in as content, as the event text, and through its first nine bytes as a
        // sliced attribute name, so escaping is compared in names, content and text.
        auto event = MakeEvent(3, text, {{"v", Value(text), kNo, 0}, {text.substr(0, 9), Value(), 0, 2}});
        EXPECT_EQ(ViaAppend(*event), ViaDocument(*event));
    }
}

TEST(EventJson, AppendedTextStopsWhereTheDocumentTextStops)
{
    // A double the writer refuses ends the document's text at that value.
    struct Case
    {
        double value;
        const char* written;
    };
    const Case cases[] = {
        {1.5, "1.5"},
        {-0.0, "-0.0"},
        {1e300, "1e300"},
        {std::numeric_limits<double>::quiet_NaN(), ""},
        {std::numeric_limits<double>::infinity(), ""},
        {-std::numeric_limits<double>::infinity(), ""},
    };
    for (const auto& c : cases) {
        auto event = MakeEvent(0, "t", {{"timestamp", Value(c.value), kNo, 0}});
        // The closing brace is expected only when the double was written; for NaN and the
        // infinities the document text ends right after the timestamp key and its colon.
        const std::string complete = *c.written ? "}" : "";
        EXPECT_EQ(ViaDocument(*event), "{\"id\":0,\"fields\":[],\"text\":\"t\",\"timestamp\":" +
                                           std::string(c.written) + complete);
        EXPECT_EQ(ViaAppend(*event), ViaDocument(*event));
    }
}
} // namespace EventJsonTestFile
