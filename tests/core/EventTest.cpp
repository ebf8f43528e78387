/*
 * Exercises the event model through gtest cases: attribute slices, size limits and their warnings
 * when attributes are set, footprint accounting, cloning, debug description, field-name checks and
 * normalization, the process-wide creator registry keyed by event type, and values shared across a
 * file's events. Each test builds its own events, and a LogCapture collects logger records while
 * it is in scope so that warnings and debug lines can be compared by severity and text. The
 * registry test gives its table slot back on exit because the table outlives any single test.
 */
#include "common/core/Event.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "common/flatlog/FLogEvent.h"
#include "common/utils/Logger.h"
#include "tests/support/LogCapture.h"

namespace EventTestFile
{

using testsupport::LogCapture;

namespace
{
// Concatenates piece n times, so n of zero gives an empty string; used to build names whose byte
// length and character count differ.
std::string Repeat(const std::string& piece, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += piece;
    return out;
}

// Three UTF-8 bytes that form one character, so 64 repeats are 192 bytes but only 64 characters.
const std::string kThreeByteChar = "\xE2\x82\xAC"; // U+20AC
} // namespace

// A default Attribute has an empty value, the sentinel start 0xFFFF and length 0; building from a
// value alone keeps that sentinel, which HasSlice reports as no slice.
TEST(EventAttribute, EmptyAndValueOnlyAttributes)
{
    Event::Attribute empty;
    EXPECT_TRUE(empty.value.IsEmpty());
    EXPECT_EQ(empty.start, 0xFFFF);
    EXPECT_EQ(empty.length, 0);

    Event::Attribute fromValue(Value("x"));
    EXPECT_EQ(fromValue.value, Value("x"));
    EXPECT_EQ(fromValue.start, 0xFFFF);
    EXPECT_EQ(fromValue.length, 0);
    EXPECT_FALSE(fromValue.HasSlice());
}

TEST(EventAttribute, SlicesThatDoNotFitSixteenBitsBecomeContent)
{
    // 70000 'a's put "XYZ" at offset 70000, beyond what a uint16_t start can hold, with ten 'b's
    // after it.
    const std::string text = std::string(70000, 'a') + "XYZ" + std::string(10, 'b');
    struct Case
    {
        size_t start;
        size_t length;
        Value value;
        uint16_t expectStart;
        uint16_t expectLength;
        Value expectValue;
    };
    // A slice keeps its offsets only when both fit in 16 bits with start below the 0xFFFF
    // sentinel; otherwise start becomes 0xFFFF, length 0, and the sliced text is copied in unless
    // a value was given. E.g. start 65535 length 2 collides with the sentinel, so bytes 65535 and
    // 65536 become the value "aa"; length 65536 with value 7 keeps 7; start 80000 lies past the
    // 70013-byte text and yields an empty string.
    const Case cases[] = {
        {5, 3, Value(), 5, 3, Value()},
        {65534, 1, Value(), 65534, 1, Value()},
        {0, 65535, Value(), 0, 65535, Value()},
        {70000, 3, Value(), 0xFFFF, 0, Value("XYZ")},
        {65535, 2, Value(), 0xFFFF, 0, Value("aa")},
        {0, 65536, Value(int64_t(7)), 0xFFFF, 0, Value(int64_t(7))},
        {70000, 3, Value(uint64_t(1)), 0xFFFF, 0, Value(uint64_t(1))},
        {80000, 3, Value(), 0xFFFF, 0, Value("")},
    };
    for (const auto& c : cases) {
        const Event::Attribute a = Event::Attribute::Slice(text, c.start, c.length, c.value);
        EXPECT_EQ(a.start, c.expectStart) << c.start << "/" << c.length;
        EXPECT_EQ(a.length, c.expectLength) << c.start << "/" << c.length;
        EXPECT_EQ(a.value, c.expectValue) << c.start << "/" << c.length;
    }
}

// Names are limited to 64 characters, counted as characters, not bytes: 64 three-byte characters
// pass and 65 are refused with "65 chars". Values are limited to 65536 bytes, so 65537 is refused;
// a large uint64 is unaffected.
TEST(EventAttributes, SetAttributesDropsOversizedNamesAndValues)
{
    struct Case
    {
        std::string name;
        Value value;
        bool kept;
        const wchar_t* warning; // nullptr: none
    };
    const Case cases[] = {
        {std::string(64, 'a'), Value(int64_t(1)), true, nullptr},
        {std::string(65, 'b'), Value(int64_t(1)), false, L"Field name size is too big: 65 chars. Ignoring the field."},
        {Repeat(kThreeByteChar, 64), Value(int64_t(1)), true, nullptr},
        {Repeat(kThreeByteChar, 65), Value(int64_t(1)), false,
         L"Field name size is too big: 65 chars. Ignoring the field."},
        {"big", Value(std::string(65537, 'x')), false,
         L"Field 'big' value size is too big: 65537 bytes. Ignoring the field."},
        {"fits", Value(std::string(65536, 'x')), true, nullptr},
        {"number", Value(uint64_t(1) << 63), true, nullptr},
    };
    for (const auto& c : cases) {
        LogCapture log(1); // a non-zero level shows every repeat
        Event event;
        Event::AttributeMap map;
        // "other" is always small, so it shows that dropping one entry leaves the rest of the map
        // in place.
        map.emplace(c.name, Event::Attribute(c.value));
        map.emplace("other", Event::Attribute(Value("o")));
        event.SetAttributes(std::move(map));
        // The moved-from map is expected to be empty afterwards, so the caller cannot keep using
        // its entries.
        EXPECT_TRUE(map.empty());
        EXPECT_EQ(event.GetAttributes().count(c.name), c.kept ? 1u : 0u) << c.name.size();
        EXPECT_EQ(event.GetAttributes().count("other"), 1u);
        if (c.warning) {
            // Each dropped field gives exactly one warning; a kept field logs nothing.
            ASSERT_EQ(log.Records().size(), 1u) << c.name.size();
            EXPECT_EQ(log.Records()[0].severity, Logger::warng);
            EXPECT_EQ(log.Records()[0].text, c.warning);
        } else {
            EXPECT_TRUE(log.Records().empty());
        }
    }
}

TEST(EventAttributes, SetAttributesEdgeOrders)
{
    LogCapture log(1);
    // The last attribute in name order is over-long; two over-long ones follow each other.
    Event event;
    Event::AttributeMap map;
    map.emplace("a", Event::Attribute(Value(int64_t(1))));
    map.emplace("b" + std::string(70, 'x'), Event::Attribute(Value(int64_t(2))));
    map.emplace("c" + std::string(70, 'x'), Event::Attribute(Value(int64_t(3))));
    map.emplace("d", Event::Attribute(Value(int64_t(4))));
    map.emplace("z" + std::string(70, 'x'), Event::Attribute(Value(int64_t(5))));
    event.SetAttributes(std::move(map));
    // All three over-long names are dropped, including the adjacent pair and the last in name
    // order, leaving "a" and "d" and logging one warning each.
    ASSERT_EQ(event.GetAttributes().size(), 2u);
    EXPECT_EQ(event.GetAttributes().begin()->first, "a");
    EXPECT_EQ(event.GetAttributes().rbegin()->first, "d");
    EXPECT_EQ(log.Records().size(), 3u);

    Event fresh;
    fresh.SetAttributes(Event::AttributeMap());
    EXPECT_TRUE(fresh.GetAttributes().empty());
    // An event with no attributes has a base footprint of 80.
    EXPECT_EQ(fresh.GetFootprint(), 80);
}

// A second SetAttributes discards the first map entirely rather than merging with it, and the
// footprint counts only the new entry.
TEST(EventAttributes, SetAttributesReplacesEverything)
{
    Event event;
    Event::AttributeMap first;
    first.emplace("old", Event::Attribute(Value("x")));
    event.SetAttributes(std::move(first));
    Event::AttributeMap second;
    second.emplace("new", Event::Attribute(Value(int64_t(1))));
    event.SetAttributes(std::move(second));
    ASSERT_EQ(event.GetAttributes().size(), 1u);
    EXPECT_EQ(event.GetAttributes().begin()->first, "new");
    // 80 + name capacity + 8 + the value's 32.
    EXPECT_EQ(event.GetFootprint(), 80 + static_cast<int64_t>(event.GetAttributes().begin()->first.capacity()) + 8 + 32);
}

// SetAttribute for one attribute has its own size check and warning text. Setting an existing name
// replaces the whole attribute, slice start included, and removing an unknown name changes
// nothing.
TEST(EventAttributes, SetAttributeAndRemoveAttribute)
{
    // Even at level 0 the warning is captured.
    LogCapture log(0);
    Event event;
    event.SetAttribute("big", Event::Attribute(Value(std::string(65537, 'x'))));
    EXPECT_TRUE(event.GetAttributes().empty());
    ASSERT_EQ(log.Records().size(), 1u);
    EXPECT_EQ(log.Records()[0].severity, Logger::warng);
    EXPECT_EQ(log.Records()[0].text, L"Attribute: big size to big: 65537. Ignoring.");

    event.SetAttribute("n", Event::Attribute(Value(int64_t(1)), 2, 3));
    EXPECT_EQ(event.GetAttribute("n").value, Value(int64_t(1)));
    EXPECT_EQ(event.GetAttribute("n").start, 2);
    event.SetAttribute("n", Event::Attribute(Value(std::string(500, 'y'))));
    const Event::Attribute replaced = event.GetAttribute("n");
    EXPECT_EQ(replaced.value.GetString().size(), 500u);
    EXPECT_EQ(replaced.start, 0xFFFF);
    // The footprint grows with the stored value, so a 500-byte string lifts it past 80 + 500.
    EXPECT_GT(event.GetFootprint(), 80 + 500);

    event.RemoveAttribute("missing");
    event.RemoveAttribute("n");
    EXPECT_TRUE(event.GetAttributes().empty());
    // Removing the last attribute returns the footprint to the base 80.
    EXPECT_EQ(event.GetFootprint(), 80);
}

// GetAttribute returns a default Attribute by value for an unknown name instead of failing.
TEST(EventAttributes, GetAttributeOfMissingNameIsEmpty)
{
    Event event;
    const Event::Attribute a = event.GetAttribute("missing");
    EXPECT_TRUE(a.value.IsEmpty());
    EXPECT_EQ(a.start, 0xFFFF);
    EXPECT_EQ(a.length, 0);
}

// Keys sort by unsigned byte value: 'Z' (0x5A) precedes 'b' (0x62), and é, whose first byte is
// 0xC3, sorts last. insert leaves an existing key untouched, so "b" keeps "first".
TEST(EventAttributes, MapOrderIsByteWiseAndInsertKeepsExisting)
{
    Event::AttributeMap map;
    map.insert({"b", Event::Attribute(Value("first"))});
    map.insert({"b", Event::Attribute(Value("second"))});
    map.insert({"\xC3\xA9", Event::Attribute(Value("e"))});
    map.insert({"Z", Event::Attribute(Value("z"))});
    EXPECT_EQ(map.at("b").value, Value("first"));
    std::vector<std::string> order;
    for (const auto& e : map)
        order.push_back(e.first);
    EXPECT_EQ(order, (std::vector<std::string>{"Z", "b", "\xC3\xA9"}));
}

// Clone copies text, type, attributes and footprint but gives the copy id 0; the copy's attributes
// are independent, so removing one leaves the original intact.
TEST(EventClone, CopiesTextAndAttributesWithIdZero)
{
    Event event;
    event.SetText("line");
    Event::AttributeMap map;
    map.emplace("a", Event::Attribute(Value(int64_t(1)), 0, 4));
    event.SetAttributes(std::move(map));
    event.SetId(42);

    Event::Ptr clone = event.Clone();
    EXPECT_EQ(clone->GetId(), 0);
    EXPECT_EQ(clone->GetText(), "line");
    EXPECT_EQ(clone->GetType(), GenericEventType);
    EXPECT_EQ(clone->GetFootprint(), event.GetFootprint());
    ASSERT_EQ(clone->GetAttributes().size(), 1u);
    EXPECT_EQ(clone->GetAttribute("a").length, 4);
    clone->RemoveAttribute("a");
    EXPECT_EQ(event.GetAttributes().size(), 1u);
    EXPECT_EQ(event.GetId(), 42);
}

// Describe writes a header line and one line per attribute, all at debg2, only when the capture
// level is 2 or -1; levels 0 and 1 produce nothing. A multi-line string shows only its first line,
// an empty value prints nothing after the colon, and UTF-8 names and values come out as wide text.
TEST(EventDescribe, WritesAttributesAtDebugLevelTwo)
{
    Event event;
    Event::AttributeMap map;
    map.emplace("n", Event::Attribute(Value(int64_t(5))));
    map.emplace("s", Event::Attribute(Value("first line\nsecond")));
    map.emplace("u", Event::Attribute(Value(), 0, 3));
    map.emplace("\xC3\xA9", Event::Attribute(Value("caf\xC3\xA9")));
    event.SetAttributes(std::move(map));

    struct Case
    {
        int level;
        size_t records;
    };
    // Five records: the prefix plus the four attributes in name order.
    const Case cases[] = {{0, 0}, {1, 0}, {2, 5}, {-1, 5}};
    for (const auto& c : cases) {
        LogCapture log(c.level);
        event.Describe(L"Describing:");
        ASSERT_EQ(log.Records().size(), c.records) << c.level;
        if (c.records == 0)
            continue;
        const std::vector<std::wstring> expected = {L"Describing:", L"n : 5", L"s : first line", L"u : ",
                                                    L"\u00E9 : caf\u00E9"};
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(log.Records()[i].text, expected[i]);
            EXPECT_EQ(log.Records()[i].severity, Logger::debg2);
        }
    }
}

// A binary value throws BadConversion partway through: the prefix and "a" are already logged,
// which gives two records, and "c" is never reached.
TEST(EventDescribe, BinaryValueStopsTheDescription)
{
    Event event;
    Event::AttributeMap map;
    map.emplace("a", Event::Attribute(Value(int64_t(1))));
    map.emplace("b", Event::Attribute(Value(Value::BinaryData{'x'})));
    map.emplace("c", Event::Attribute(Value(int64_t(3))));
    event.SetAttributes(std::move(map));
    LogCapture log(2);
    try {
        event.Describe(L"p");
        ADD_FAILURE() << "no exception";
    } catch (const Value::BadConversion& e) {
        EXPECT_STREQ(e.what(), "Can't convert binary value to UTF8String");
    }
    EXPECT_EQ(log.Records().size(), 2u);
}

// A valid name is non-empty, starts with an ASCII letter or underscore and continues with letters,
// digits or underscores. Lowercase reserved names are refused while "Text" and "Hostname" pass.
// Length is checked first: "a" plus 64 euro signs is 65 characters and is reported as too long,
// not as invalid; its message keeps the first 64 bytes, that is 1 + 21 × 3.
TEST(FieldNames, CheckFieldName)
{
    struct Case
    {
        std::string name;
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        {"_a1", true, ""},
        {"Hostname", true, ""},
        {"Text", true, ""},
        {std::string(64, 'a'), true, ""},
        {"", false, "Tag name cannot be empty"},
        {"1a", false,
         "'1a' is not a valid field name. Field name should begin with a letter or underscore character."},
        {"a-b", false,
         "'a-b' is not a valid field name. Field name can contain letters, decimal digits or underscore character "
         "only."},
        {"caf\xC3\xA9", false,
         "'caf\xC3\xA9' is not a valid field name. Field name can contain letters, decimal digits or underscore "
         "character only."},
        {"\xC3\xA9t\xC3\xA9", false,
         "'\xC3\xA9t\xC3\xA9' is not a valid field name. Field name should begin with a letter or underscore "
         "character."},
        {"hostname", false, "'hostname' is not allowed to use as field name."},
        {"event_type", false, "'event_type' is not allowed to use as field name."},
        {"source", false, "'source' is not allowed to use as field name."},
        {"text", false, "'text' is not allowed to use as field name."},
        {std::string(65, 'a'), false,
         "Field name '" + std::string(64, 'a') + "...' is too long. Max allowed length is 64 characters."},
        // The cut counts bytes and may split a character.
        {"a" + Repeat(kThreeByteChar, 64), false,
         "Field name 'a" + Repeat(kThreeByteChar, 21) + "...' is too long. Max allowed length is 64 characters."},
        // A name of invalid bytes only has no first character.
        {"\xFF\xFE", false,
         "'\xFF\xFE' is not a valid field name. Field name should begin with a letter or underscore character."},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(CheckFieldName(c.name, &error), c.ok) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        // The overload without an error pointer must give the same result.
        EXPECT_EQ(CheckFieldName(c.name), c.ok) << c.name;
    }
}

// Normalization lowercases ASCII, turns a space or one multi-byte character into '_', drops
// invalid bytes and prefixes '_' when the first character is a digit. A name that ends up empty or
// too long is left as given; a reserved name is stored lowercased and still refused.
TEST(FieldNames, NormalizeFieldName)
{
    struct Case
    {
        std::string name;
        bool ok;
        std::string stored;
        std::string error;
    };
    // 64 characters that become 65 once the leading digit gets its underscore prefix.
    const std::string startsWithDigit = "1" + std::string(63, 'a');
    const Case cases[] = {
        {"Request Time", true, "request_time", ""},
        {"2xx", true, "_2xx", ""},
        {"caf\xC3\xA9", true, "caf_", ""},
        {"a\xFF" "b", true, "ab", ""},
        {"_Under", true, "_under", ""},
        {"TEXT", false, "text", "'text' is not allowed to use as field name."},
        {"Host Name", true, "host_name", ""},
        {"HOSTNAME", false, "hostname", "'hostname' is not allowed to use as field name."},
        {"", false, "", "Field name cannot be empty"},
        {"\xFF", false, "\xFF", "Field name cannot be empty"},
        {std::string(64, 'A'), true, std::string(64, 'a'), ""},
        {startsWithDigit, false, startsWithDigit,
         "Field name '" + startsWithDigit + "...' is too long. Max allowed length is 64 characters."},
    };
    for (const auto& c : cases) {
        std::string name = c.name;
        std::string error;
        EXPECT_EQ(NormalizeFieldName(name, &error), c.ok) << c.name;
        EXPECT_EQ(name, c.stored) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
}

// Only ASCII letters change; a valid multi-byte character is kept and a lone lead byte is dropped.
TEST(FieldNames, ToLowerUtf8ChangesAsciiLettersOnly)
{
    struct Case
    {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"ABC xyz 09", "abc xyz 09"},
        {"\xC3\x84" "BC", "\xC3\x84" "bc"}, // Ä stays
        {"A\xC3" "B", "ab"},                // the broken byte goes, B stays
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToLowerUtf8(c.in), c.out) << c.in;
}

namespace
{
// Has the creator signature: it fills the out-parameter and returns the same pointer, with marker
// text that shows this creator ran.
Event::Ptr CreateTestEvent(Event::Ptr& ptr)
{
    ptr = std::make_shared<Event>();
    ptr->SetText("made by test creator");
    return ptr;
}
} // namespace

// FLogEventType (3) has no creator in this binary; ids 0 and 6 are refused for creation, 0 and 9
// for registration. Registering over GenericEventType is a duplicate, and a null creator is
// refused.
TEST(EventRegistry, Errors)
{
    struct Case
    {
        std::function<void()> call;
        const char* error;
    };
    const Case cases[] = {
        {[] { Event::Ptr p; CreateEvent(p, FLogEventType); }, "Can't find Event constructor for type: 3"},
        {[] { Event::Ptr p; CreateEvent(p, static_cast<EventTypeId>(0)); }, "Can't create Event, invalid type: 0"},
        {[] { Event::Ptr p; CreateEvent(p, static_cast<EventTypeId>(6)); }, "Can't create Event, invalid type: 6"},
        {[] { RegisterEventCreator(GenericEventType, &CreateTestEvent); },
         "Duplicate Event constructor registration for type: 1"},
        {[] { RegisterEventCreator(static_cast<EventTypeId>(2), nullptr); }, "Event constructor can not be null"},
        {[] { RegisterEventCreator(static_cast<EventTypeId>(9), &CreateTestEvent); }, "Invalid event type: 9"},
        {[] { RegisterEventCreator(static_cast<EventTypeId>(0), &CreateTestEvent); }, "Invalid event type: 0"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no error, expected " << c.error;
        } catch (const EventCreatorError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(EventRegistry, CreatesRegisteredTypes)
{
    Event::Ptr ptr;
    // CreateEvent both fills the out-parameter and returns the same pointer.
    Event::Ptr created = CreateEvent(ptr, GenericEventType);
    ASSERT_TRUE(ptr);
    EXPECT_EQ(created, ptr);
    EXPECT_EQ(ptr->GetType(), GenericEventType);
    EXPECT_EQ(ptr->GetId(), 0);
    // The generic creator gives an empty event with id 0 and the base footprint of 80.
    EXPECT_EQ(ptr->GetFootprint(), 80);
    EXPECT_TRUE(ptr->GetText().empty());

    // The table is process-wide: the slot is given back, so a rerun starts empty.
    struct FreeSlot
    {
        // The destructor runs on every exit from the test, a failed ASSERT included, so slot 5 is
        // always cleared.
        ~FreeSlot() { GetEventCreatorTable()[5] = nullptr; }
    } freeSlot;
    RegisterEventCreator(static_cast<EventTypeId>(5), &CreateTestEvent);
    Event::Ptr other;
    CreateEvent(other, static_cast<EventTypeId>(5));
    EXPECT_EQ(other->GetText(), "made by test creator");
    // Registration stores the function pointer in the table at the type's index.
    EXPECT_EQ(GetEventCreatorTable()[5], &CreateTestEvent);
}

namespace
{
using Fields = std::vector<std::pair<std::string, std::string>>;

// insert_or_assign lets a later duplicate name win; every value is a string.
Event::AttributeMap StringAttributes(const Fields& fields)
{
    Event::AttributeMap map;
    for (const auto& field : fields)
        map.insert_or_assign(field.first, Event::Attribute(Value(field.second)));
    return map;
}

// Serializes into a string so that two events can be compared byte for byte.
std::string SerializedBytes(const Event& event)
{
    std::ostringstream out;
    event.Serialize(out);
    return out.str();
}

// Flattens the syslog record into "host|k=v;..." so that host and fields compare in a single
// string.
std::string SyslogFields(const Event& event)
{
    SyslogRecord record;
    event.ConvertToSyslogMsg(record);
    std::string text = record.hostname + "|";
    for (const auto& field : record.fields)
        text += field.first + "=" + field.second + ";";
    return text;
}
} // namespace

// Values a file's events share read as each event's own attributes in every
// form: an event's own field wins over a default, an override wins over both.
TEST(EventFileValues, SharedValuesReadAsTheEventsOwn)
{
    struct Case
    {
        const char* what;
        Fields own;
        Fields defaults;
        Fields overrides;
        Fields all; // what the event carries
    };
    // "all" is listed in name order, the order in which GetAllAttributes yields the merged set;
    // e.g. "interleaved names" mixes own b and level with default filepath and hostname and
    // override env and zone.
    const Case cases[] = {
        {"none shared", {{"a", "1"}}, {}, {}, {{"a", "1"}}},
        {"interleaved names",
         {{"b", "own"}, {"level", "info"}},
         {{"filepath", "logs/app.log"}, {"hostname", "h"}},
         {{"env", "prod"}, {"zone", "z"}},
         {{"b", "own"}, {"env", "prod"}, {"filepath", "logs/app.log"}, {"hostname", "h"}, {"level", "info"}, {"zone", "z"}}},
        {"own field wins over a default", {{"filepath", "parsed"}}, {{"filepath", "file"}, {"hostname", "h"}}, {},
         {{"filepath", "parsed"}, {"hostname", "h"}}},
        {"override wins over an own field", {{"user", "bob"}}, {}, {{"user", "alice"}}, {{"user", "alice"}}},
        {"only shared", {}, {{"hostname", "h"}}, {{"z", "1"}}, {{"hostname", "h"}, {"z", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Held by shared_ptr, so the same values object can back several events.
        auto values = std::make_shared<EventFileValues>();
        values->defaults = StringAttributes(c.defaults);
        values->overrides = StringAttributes(c.overrides);
        FLogEvent shared;
        shared.SetText("line");
        shared.SetAttributes(StringAttributes(c.own));
        shared.SetFileValues(values);
        // plain carries the expected merged fields as its own and supplies the reference output
        // for every form.
        FLogEvent plain;
        plain.SetText("line");
        plain.SetAttributes(StringAttributes(c.all));

        Fields all;
        // Both content and order of the merged view must match.
        for (const auto& entry : shared.GetAllAttributes())
            all.emplace_back(entry.first, entry.second.value.GetString());
        EXPECT_EQ(all, c.all);
        for (const auto& field : c.all)
            EXPECT_EQ(shared.GetAttribute(field.first).value, Value(field.second)) << field.first;
        EXPECT_TRUE(shared.GetAttribute("missing").value.IsEmpty());

        std::string sharedJson;
        std::string plainJson;
        shared.AppendJson(sharedJson);
        plain.AppendJson(plainJson);
        EXPECT_EQ(sharedJson, plainJson);
        EXPECT_EQ(SerializedBytes(shared), SerializedBytes(plain));
        EXPECT_EQ(SyslogFields(shared), SyslogFields(plain));
        // The shared values are not charged to the event.
        Event ownOnly;
        ownOnly.SetAttributes(StringAttributes(c.own));
        EXPECT_EQ(shared.GetFootprint(), ownOnly.GetFootprint());
    }
}
} // namespace EventTestFile
