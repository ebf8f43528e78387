// The binary form: exact bytes of items and records, round trips, and the
// errors of corrupt or truncated input.
#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "common/core/DataStore.h"
#include "common/core/Event.h"
#include "common/flatlog/FLogEvent.h"

namespace EventBinaryTestFile
{

namespace pt = boost::posix_time;
namespace gr = boost::gregorian;

namespace
{
// Builds a ptime from calendar fields plus optional microseconds.
pt::ptime Time(int y, int mo, int d, int h, int mi, int s, int64_t us = 0)
{
    return pt::ptime(gr::date(y, mo, d), pt::hours(h) + pt::minutes(mi) + pt::seconds(s) + pt::microseconds(us));
}

// Formats bytes as upper-case hex pairs separated by single spaces, so {0x01, 0xFF} becomes "01
// FF" and an empty input gives an empty string; every expected byte string here uses this form.
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Runs the given writes against a fresh DataStoreWriter over a string stream and returns exactly
// the bytes it produced.
std::string Written(const std::function<void(DataStoreWriter&)>& write)
{
    std::ostringstream os;
    DataStoreWriter writer(os);
    write(writer);
    return os.str();
}

// Writes one value and reads it back from the same stream with Value::Deserialize. It flags any
// payload left unread, so a writer that emits more than the reader takes fails here even when the
// two values compare equal.
Value RoundTrip(const Value& value)
{
    std::stringstream ss;
    DataStoreWriter(ss).WriteValue(value);
    DataStoreReader reader(ss);
    Value back = Value::Deserialize(reader);
    EXPECT_EQ(ss.peek(), std::char_traits<char>::eof()) << "payload left over";
    return back;
}

// Returns the what() text of the std::exception the call throws, or "(no error)" when it returns
// normally. An expected message can then be compared against a readable result instead of aborting
// the test; throws not derived from std::exception pass through.
std::string ErrorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}
} // namespace

// As the cases show, each item is a tag followed by a little-endian payload. The tag's low bits
// name the type (0 empty, 1 double, 2 int64, 3 uint64, 4 string, 5 time, 6 binary). Its high bits
// give the payload width: 0x20 for one byte, 0x40 for two, 0xC0 for six, 0xE0 for eight. Zero
// integers, empty strings and empty byte vectors are the bare tag.
TEST(DataStoreWriter, ExactItemBytes)
{
    struct Case
    {
        std::function<void(DataStoreWriter&)> write;
        const char* hex;
    };
    // Signed integers take the fewest bytes that keep the sign: 128 needs two bytes, 80 00,
    // because the single byte 80 reads back as -128. 2^47 jumps from six bytes straight to eight.
    // Unsigned values use the full byte, so 255 fits in one. Both zeros of double are the bare
    // tag. A time is a signed eight-byte tick count, with the infinities at the int64 extremes.
    const Case cases[] = {
        {[](DataStoreWriter& w) { w.WriteInt64(1); }, "22 01"},
        {[](DataStoreWriter& w) { w.WriteInt64(-1); }, "22 FF"},
        {[](DataStoreWriter& w) { w.WriteInt64(127); }, "22 7F"},
        {[](DataStoreWriter& w) { w.WriteInt64(128); }, "42 80 00"},
        {[](DataStoreWriter& w) { w.WriteInt64(-128); }, "22 80"},
        {[](DataStoreWriter& w) { w.WriteInt64(-129); }, "42 7F FF"},
        {[](DataStoreWriter& w) { w.WriteInt64(0); }, "02"},
        {[](DataStoreWriter& w) { w.WriteInt64((int64_t(1) << 47) - 1); }, "C2 FF FF FF FF FF 7F"},
        {[](DataStoreWriter& w) { w.WriteInt64(int64_t(1) << 47); }, "E2 00 00 00 00 00 80 00 00"},
        {[](DataStoreWriter& w) { w.WriteInt64(int64_t(1) << 48); }, "E2 00 00 00 00 00 00 01 00"},
        {[](DataStoreWriter& w) { w.WriteInt64(std::numeric_limits<int64_t>::min()); },
         "E2 00 00 00 00 00 00 00 80"},
        {[](DataStoreWriter& w) { w.WriteUint64(255); }, "23 FF"},
        {[](DataStoreWriter& w) { w.WriteUint64(256); }, "43 00 01"},
        {[](DataStoreWriter& w) { w.WriteUint64(0); }, "03"},
        {[](DataStoreWriter& w) { w.WriteUint64((uint64_t(1) << 48) - 1); }, "C3 FF FF FF FF FF FF"},
        {[](DataStoreWriter& w) { w.WriteUint64(uint64_t(1) << 48); }, "E3 00 00 00 00 00 00 01 00"},
        {[](DataStoreWriter& w) { w.WriteUint64(uint64_t(1) << 63); }, "E3 00 00 00 00 00 00 00 80"},
        {[](DataStoreWriter& w) { w.WriteString("abc"); }, "24 03 61 62 63"},
        {[](DataStoreWriter& w) { w.WriteString(""); }, "04"},
        {[](DataStoreWriter& w) { w.WriteDouble(-0.0); }, "01"},
        {[](DataStoreWriter& w) { w.WriteDouble(0.0); }, "01"},
        {[](DataStoreWriter& w) { w.WriteDouble(1.0); }, "21 00 00 00 00 00 00 F0 3F"},
        {[](DataStoreWriter& w) { w.WriteTime(pt::ptime()); }, "05"},
        // 1970-01-01T00:00:00 is tick 210866803200000000 = 0x02ED263D83A88000.
        {[](DataStoreWriter& w) { w.WriteTime(Time(1970, 1, 1, 0, 0, 0)); }, "25 00 80 A8 83 3D 26 ED 02"},
        {[](DataStoreWriter& w) { w.WriteTime(pt::ptime(pt::pos_infin)); }, "25 FF FF FF FF FF FF FF 7F"},
        {[](DataStoreWriter& w) { w.WriteTime(pt::ptime(pt::neg_infin)); }, "25 00 00 00 00 00 00 00 80"},
        {[](DataStoreWriter& w) { w.WriteBinary({}); }, "06"},
        {[](DataStoreWriter& w) { w.WriteBinary({'\x01', '\xFF'}); }, "26 02 01 FF"},
        {[](DataStoreWriter& w) { w.WriteValue(Value()); }, "00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(Written(c.write)), c.hex);
}

// String length prefixes use the integer widths: up to 255 takes one byte, 300 and 65535 take two,
// 65536 takes three and 16777216 takes four, with the raw text right after the header.
TEST(DataStoreWriter, LengthClassesOfLongStrings)
{
    struct Case
    {
        size_t size;
        const char* header;
    };
    const Case cases[] = {
        {255, "24 FF"},
        {300, "44 2C 01"},
        {65535, "44 FF FF"},
        {65536, "64 00 00 01"},
        {16777216, "84 00 00 00 01"},
    };
    for (const auto& c : cases) {
        const std::string text(c.size, 'x');
        const std::string bytes = Written([&](DataStoreWriter& w) { w.WriteString(text); });
        // Header size in bytes from its hex form: "44 2C 01" has 8 characters, and (8 + 1) / 3 =
        // 3.
        const size_t headerSize = (std::string(c.header).size() + 1) / 3;
        EXPECT_EQ(Hex(bytes.substr(0, headerSize)), c.header) << c.size;
        EXPECT_EQ(bytes.size(), headerSize + c.size);
        EXPECT_EQ(bytes.substr(headerSize), text);
    }
}

// Every value type must survive a write and a read unchanged. The list includes integer extremes,
// infinities, a non-ASCII string, a 70000-byte string with a three-byte length, a time before 1970
// and the three special times.
TEST(DataStoreRoundTrip, EveryValueType)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Value> values = {
        Value(),
        Value(1.5),
        Value(-1e300),
        Value(std::numeric_limits<double>::infinity()),
        Value(int64_t(0)),
        Value(int64_t(-129)),
        Value(int64_t(1) << 40),
        Value(std::numeric_limits<int64_t>::min()),
        Value(std::numeric_limits<int64_t>::max()),
        Value(uint64_t(0)),
        Value(uint64_t(65536)),
        Value(std::numeric_limits<uint64_t>::max()),
        Value(""),
        Value("caf\xC3\xA9"),
        Value(std::string(70000, 'z')),
        Value(Time(2024, 5, 6, 7, 8, 9, 123456)),
        Value(Time(1400, 1, 1, 0, 0, 0)),
        Value(pt::ptime()),
        Value(pt::ptime(pt::pos_infin)),
        Value(pt::ptime(pt::neg_infin)),
        Value(Value::BinaryData{}),
        Value(Value::BinaryData{'\0', '\xFF', 'a'}),
    };
    for (const auto& v : values)
        EXPECT_EQ(RoundTrip(v), v) << Value::TypeName(v.GetType());

    // NaN is checked with isnan on the result rather than by comparing Values.
    EXPECT_TRUE(std::isnan(RoundTrip(Value(nan)).ToDouble()));
    // Negative zero is written as the bare double tag, so it reads back as a Double holding
    // positive zero and its sign is not kept.
    const Value negativeZero = RoundTrip(Value(-0.0));
    EXPECT_EQ(negativeZero.GetType(), Value::Double);
    EXPECT_FALSE(std::signbit(negativeZero.ToDouble()));
}

// Each case feeds raw bytes and a sequence of reader calls, then checks the exact exception text.
// The reader keeps state: ReadType must come before a typed read, and a type's payload must be
// read before the next ReadType.
TEST(DataStoreReader, ErrorsOfCorruptItems)
{
    struct Case
    {
        std::string bytes;
        std::function<void(DataStoreReader&)> read;
        const char* error;
    };
    // The widths a type rejects: a two-byte double, a five-byte string length, a two-byte time and
    // a five-byte binary length. A string whose payload is skipped, and an empty-value tag
    // announcing one payload byte, both leave data pending for the next ReadType. A uint64 tag
    // read as int64 mismatches. ReadRequiredUint64 reads its own tag and refuses an int64 one.
    const Case cases[] = {
        {"\x41", [](DataStoreReader& r) { r.ReadType(); r.ReadDouble(); }, "Invalid data store type."},
        {std::string("\xA4\x01\x00\x00\x00\x00", 6), [](DataStoreReader& r) { r.ReadType(); r.ReadString(); },
         "Invalid data store type."},
        {"\x45", [](DataStoreReader& r) { r.ReadType(); r.ReadTime(); }, "Invalid data store type."},
        {"\xA6", [](DataStoreReader& r) { r.ReadType(); r.ReadBinary(); }, "Invalid data store type."},
        {"\x24\x01z\x24", [](DataStoreReader& r) { r.ReadType(); r.ReadType(); }, "Previous data not deserialized."},
        {"\x20\x02", [](DataStoreReader& r) { Value::Deserialize(r); r.ReadType(); },
         "Previous data not deserialized."},
        {"\x22\x01", [](DataStoreReader& r) { r.ReadInt64(); }, "Data type must be read first."},
        {"\x23\x01", [](DataStoreReader& r) { r.ReadType(); r.ReadInt64(); }, "Data type mismatch."},
        {"\x22\x01", [](DataStoreReader& r) { r.ReadRequiredUint64(); },
         "Binary deserialize error: uint64_t type expected"},
        {"\x22\x01", [](DataStoreReader& r) { r.ReadType(); r.ReadInt64(); r.ReadInt64(); },
         "Data type must be read first."},
        // 8 bytes of a tick count past the year 9999.
        {"\x25\x01\x01\x01\x01\x01\x01\x01\x7F", [](DataStoreReader& r) { Value::Deserialize(r); },
         "Binary deserialize error: invalid time value"},
    };
    // A fresh stream and reader per case, so state left by one case never reaches the next.
    for (const auto& c : cases) {
        std::istringstream is(c.bytes);
        DataStoreReader reader(is);
        EXPECT_EQ(ErrorOf([&] { c.read(reader); }), c.error) << Hex(c.bytes);
    }
}

// The stream holds int64 zero, uint64 zero, an empty value and uint64 7; ReadRequiredUint64 reads
// both the tag and the payload of the last item by itself.
TEST(DataStoreReader, PendingTagsOfClassZero)
{
    // After a payload-less tag the next tag may be read at once.
    std::istringstream is(std::string("\x02\x03\x00\x23\x07", 5));
    DataStoreReader reader(is);
    EXPECT_EQ(reader.ReadType(), 2u);
    EXPECT_EQ(reader.ReadType(), 3u);
    EXPECT_TRUE(Value::Deserialize(reader).IsEmpty());
    EXPECT_EQ(reader.ReadRequiredUint64(), 7u);
}

// Type codes 7 and 31 with no payload, and type 7 with a one-byte width, make Value::Deserialize
// throw BadDeserializer instead of producing a value.
TEST(DataStoreReader, TypesAboveSixAreNotValues)
{
    for (const char tag : {'\x07', '\x1F', '\x27'}) {
        std::istringstream is(std::string(1, tag));
        DataStoreReader reader(is);
        EXPECT_THROW(Value::Deserialize(reader), Value::BadDeserializer) << int(tag);
    }
}

// A stream that ends inside a tag, a fixed-width payload, a length prefix or the bytes a length
// announces gives the same end-of-data message. This holds even when the prefix announces about 4
// GiB and only three bytes follow.
TEST(DataStoreReader, TruncatedInput)
{
    const char* truncated = "Binary deserialize error: unexpected end of data";
    struct Case
    {
        std::string bytes;
    };
    const Case cases[] = {
        {""},                                  // no tag at all
        {"\x42\x80"},                          // 2-byte integer with 1 byte
        {"\xE3\x01\x02\x03"},                  // 8-byte integer with 3 bytes
        {std::string("\x21\x00\x00", 3)},                      // double with 2 of 8 bytes
        {"\x24\x05" "ab"},                     // string of 5 with 2 bytes
        {"\x44\x01"},                          // string length cut
        {"\x84\xFF\xFF\xFF\xFF" "abc"},        // 4 GiB announced, 3 bytes there
        {"\x26\x03\x01"},                      // byte vector cut
        {std::string("\x25\x00\x80", 3)},                      // time cut
    };
    for (const auto& c : cases) {
        std::istringstream is(c.bytes);
        DataStoreReader reader(is);
        EXPECT_EQ(ErrorOf([&] { Value::Deserialize(reader); }), truncated) << Hex(c.bytes);
    }
}

// The record is a sequence of data store items. It holds a uint64 event type, the text and a
// uint64 attribute count. Then, per attribute, it holds the name, the value, a uint64 start and a
// uint64 length. An attribute without a slice is stored with start FF FF and length zero, and the
// event id does not appear.
TEST(EventBinary, RecordBytesOfAPlainEvent)
{
    Event event;
    event.SetText("hi");
    Event::AttributeMap map;
    map.emplace("n", Event::Attribute(Value(int64_t(5))));
    event.SetAttributes(std::move(map));
    std::ostringstream os;
    event.Serialize(os);
    EXPECT_EQ(Hex(os.str()), "23 01 24 02 68 69 23 01 24 01 6E 22 05 43 FF FF 03");

    FLogEvent fileEvent;
    fileEvent.SetText("");
    std::ostringstream fos;
    fileEvent.Serialize(fos);
    // A file-log event with empty text and no attributes writes type 3, the bare empty-string tag
    // and a zero count.
    EXPECT_EQ(Hex(fos.str()), "23 03 04 03");
}

// Attributes of every value type, with and without slices, including a name starting with a plus,
// must come back with the same value, start and length.
TEST(EventBinary, RoundTripOfEveryAttributeKind)
{
    Event event;
    event.SetText("user=bob n=5 \xC3\xA9");
    Event::AttributeMap map;
    map.emplace("user", Event::Attribute(Value(), 5, 3));
    map.emplace("n", Event::Attribute(Value(int64_t(5)), 11, 1));
    map.emplace("d", Event::Attribute(Value(0.25)));
    map.emplace("u", Event::Attribute(Value(uint64_t(1) << 63)));
    map.emplace("s", Event::Attribute(Value("x")));
    map.emplace("timestamp", Event::Attribute(Value(Time(2024, 5, 6, 7, 8, 9, 123456))));
    map.emplace("bin", Event::Attribute(Value(Value::BinaryData{'\x80'})));
    map.emplace("+rawsyslog", Event::Attribute(Value(int64_t(1))));
    event.SetAttributes(std::move(map));
    event.SetId(99);

    std::stringstream ss;
    event.Serialize(ss);
    // DeserializeEvent builds the event with the id it is given; the id 99 set above is not in the
    // record, so the result carries 77.
    Event::Ptr back = DeserializeEvent(77, ss);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->GetType(), GenericEventType);
    EXPECT_EQ(back->GetId(), 77);
    EXPECT_EQ(back->GetText(), event.GetText());
    ASSERT_EQ(back->GetAttributes().size(), event.GetAttributes().size());
    for (const auto& entry : event.GetAttributes()) {
        const Event::Attribute a = back->GetAttribute(entry.first);
        EXPECT_EQ(a.value, entry.second.value) << entry.first;
        EXPECT_EQ(a.start, entry.second.start) << entry.first;
        EXPECT_EQ(a.length, entry.second.length) << entry.first;
    }
    // The whole record must be consumed, with nothing left for a following record to trip over.
    EXPECT_EQ(ss.peek(), std::char_traits<char>::eof());
}

// Every proper prefix of a valid record, from zero bytes up to one byte short, must throw
// SerializerError rather than return an event.
TEST(EventBinary, EveryCutOfARecordIsAnError)
{
    Event event;
    event.SetText("hi");
    Event::AttributeMap map;
    map.emplace("n", Event::Attribute(Value(int64_t(5))));
    map.emplace("s", Event::Attribute(Value("text"), 0, 2));
    event.SetAttributes(std::move(map));
    std::ostringstream os;
    event.Serialize(os);
    const std::string record = os.str();
    for (size_t cut = 0; cut < record.size(); ++cut) {
        std::istringstream is(record.substr(0, cut));
        EXPECT_THROW(DeserializeEvent(1, is), SerializerError) << "cut at " << cut;
    }
}

// Record-level errors name the field being read. DeserializeEvent refuses type 3, which the
// file-log event writes. It also refuses types 0 and 6, and the five-byte type value 4294967297.
// An unknown value tag 07 surfaces only as the text std::exception. An int64 start tag is refused,
// and an empty value tag announcing one payload byte leaves that byte pending when the start is
// read.
TEST(EventBinary, RecordErrors)
{
    struct Case
    {
        std::string bytes;
        const char* error;
    };
    const Case cases[] = {
        {"\x24\x01x", "Can't deserialize EventTypeId, uint64_t type expected"},
        {"\x23\x03\x04\x03", "Can't find Event constructor for type: 3"},
        {"\x03", "Can't create Event, invalid type: 0"},
        {"\x23\x06", "Can't create Event, invalid type: 6"},
        {std::string("\xA3\x01\x00\x00\x00\x01", 6), "Can't create Event, invalid type: 4294967297"},
        {"\x23\x01\x23\x01", "Can't deserialize Event message text, UTF8String type expected"},
        {"\x23\x01\x04\x24\x01x", "Can't deserialize Event attributes count, uint64_t type expected"},
        {"\x23\x01\x04\x23\x01\x22\x01", "Can't deserialize Event attribute name, UTF8String type expected"},
        {"\x23\x01\x04\x23\x01\x24\x01n\x07", "std::exception"},
        {"\x23\x01\x04\x23\x01\x24\x01n\x22\x05\x22", "Binary deserialize error: uint64_t type expected"},
        {"\x23\x01\x04\x23\x01\x24\x01n\x20\x03\x03", "Previous data not deserialized."},
    };
    for (const auto& c : cases) {
        std::istringstream is(c.bytes);
        EXPECT_EQ(ErrorOf([&] { DeserializeEvent(1, is); }), c.error) << Hex(c.bytes);
    }
}

TEST(EventBinary, DuplicateNamesAndOutsizedSlices)
{
    // Text "hello", two attributes "a": the later one wins.
    const std::string duplicates("\x23\x01\x24\x05hello\x23\x02"
                                 "\x24\x01" "a\x22\x01\x43\xFF\xFF\x03"
                                 "\x24\x01" "a\x22\x02\x43\xFF\xFF\x03");
    std::istringstream is(duplicates);
    Event::Ptr event = DeserializeEvent(5, is);
    ASSERT_EQ(event->GetAttributes().size(), 1u);
    EXPECT_EQ(event->GetAttribute("a").value, Value(int64_t(2)));

    // A slice whose length needs more than 16 bits keeps its bytes as content.
    const std::string outsized("\x23\x01\x24\x05hello\x23\x01"
                               "\x24\x01" "b\x00\x23\x02\x63\x00\x00\x01",
                               21);
    // Built with an explicit size of 21 because of its zero byte. It holds the text "hello" and an
    // attribute b with an empty value, start 2 and a three-byte length of 65536.
    std::istringstream is2(outsized);
    Event::Ptr event2 = DeserializeEvent(6, is2);
    const Event::Attribute b = event2->GetAttribute("b");
    // The empty value is replaced by the text from byte 2 of "hello" to its end, since the
    // announced length runs past it, and the slice is cleared to start FFFF and length 0.
    EXPECT_EQ(b.value, Value("llo"));
    EXPECT_EQ(b.start, 0xFFFF);
    EXPECT_EQ(b.length, 0);
}

// Event::Deserialize reads a record from the text on, without the type item. It merges the
// record's attributes into those the event already has: a name in the record replaces the old
// value, and other names stay.
TEST(EventBinary, DeserializeKeepsAttributesTheEventHad)
{
    Event event;
    Event::AttributeMap map;
    map.emplace("kept", Event::Attribute(Value("k")));
    map.emplace("a", Event::Attribute(Value("old")));
    event.SetAttributes(std::move(map));
    std::istringstream is("\x24\x02hi\x23\x01\x24\x01" "a\x24\x03new\x43\xFF\xFF\x03");
    event.Deserialize(is);
    EXPECT_EQ(event.GetText(), "hi");
    EXPECT_EQ(event.GetAttribute("kept").value, Value("k"));
    EXPECT_EQ(event.GetAttribute("a").value, Value("new"));
}
} // namespace EventBinaryTestFile
