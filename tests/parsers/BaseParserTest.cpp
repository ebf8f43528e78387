/*
 * Checks helpers shared by all parsers: how a ConfigError becomes one error record, what its
 * constructors keep, how TrimRawFields and MaterializeFieldSlices rewrite field lists in place,
 * and how ValueToString renders each value type. Each test builds its inputs inline and checks the
 * results directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/parsers/BaseParser.h"
#include "tests/support/LogCapture.h"

namespace BaseParserTestFile
{

using testsupport::LogCapture;

using boost::string_ref;

namespace
{
// A record is the prefix, then "configuration option '<option>'", then " in section [<section>]"
// if the copying constructor added one, then ": " and the message when the message is not empty. A
// prefix without a trailing blank gets one, as the escape-character case shows. With an input and
// a position, a caret line follows, indented four columns plus the position: position 3 in "%h %z"
// gives seven blanks before "^", and position 1 in "%Q" gives five.
TEST(ReportConfigErrorTest, Table)
{
    using Error = BaseParser::ConfigError;
    struct Case
    {
        Error error;
        const wchar_t* record;
    };
    const Case cases[] = {
        {Error(Error(L"Error in ", L"fields", "Invalid fields definition."), L"parser|p"),
         L"Error in configuration option 'fields' in section [parser|p]: Invalid fields definition."},
        {Error(Error(L"Missing required ", L"fields", ""), L"parser|p"),
         L"Missing required configuration option 'fields' in section [parser|p]"},
        {Error(L"Error in ", L"format", "Bad format.", std::wstring(L"%h %z"), 3, L"unknown"),
         L"Error in configuration option 'format': Bad format.\n    %h %z\n       ^----- unknown"},
        {Error(Error(L"Invalid escape character observed after backslash character.", L"delimiter", ""), L"parser|k"),
         L"Invalid escape character observed after backslash character. configuration option 'delimiter' in section "
         L"[parser|k]"},
        {Error(Error(L"Invalid timestamp format for ", L"format", "Cannot parse timestamps with such format:",
                     std::string("%Q"), 1, L"Format specifier 'Q' is not supported."),
               L"parser|ts"),
         L"Invalid timestamp format for configuration option 'format' in section [parser|ts]: Cannot parse "
         L"timestamps with such format:\n    %Q\n     ^----- Format specifier 'Q' is not supported."},
        // A position past the input drops the hint line; the hint follows the text.
        {Error(L"Error in ", L"x", "Bad.", std::wstring(L"ab"), 5, L"look here"),
         L"Error in configuration option 'x': Bad.. look here"},
        // Without an option the section is not written either.
        {Error(Error(L"Something failed.", L"", ""), L"parser|p"), L"Something failed."},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case makes the check below mean exactly one record from this
        // call, at error level.
        LogCapture log;
        ReportConfigError(c.error);
        EXPECT_EQ(log.Texts(Logger::error), std::vector<std::wstring>{c.record});
        EXPECT_EQ(log.Records().size(), 1u);
    }
}

TEST(ConfigErrorTest, Members)
{
    // The literal is split after "\xFF" so that "b" is not read as a further hex digit. Converting
    // the UTF-8 input to wide text drops the invalid byte 0xFF and decodes the two-byte é, giving
    // L"abé". what() keeps the message bytes as given.
    BaseParser::ConfigError utf8(L"P ", L"o", "m\xC3\xA9", std::string("a\xFF" "b\xC3\xA9"), 2, L"h");
    EXPECT_EQ(utf8._input, L"ab\u00E9");
    EXPECT_STREQ(utf8.what(), "m\xC3\xA9");
    // Copying with a section keeps every other member, including the position and the hint.
    BaseParser::ConfigError copy(utf8, L"parser|s");
    EXPECT_EQ(copy._prefix, L"P ");
    EXPECT_EQ(copy._option, L"o");
    EXPECT_EQ(copy._section, L"parser|s");
    EXPECT_EQ(copy._input, L"ab\u00E9");
    EXPECT_EQ(copy._position, 2u);
    EXPECT_EQ(copy._hint, L"h");
    EXPECT_STREQ(copy.what(), "m\xC3\xA9");
    BaseParser::ConfigError plain(L"Error in ", L"o", "m");
    EXPECT_TRUE(plain._section.empty());
    EXPECT_TRUE(plain._input.empty());
    EXPECT_EQ(plain._position, 0u);
}

TEST(TrimRawFieldsTest, Table)
{
    // Byte layout: " abc " spans 0 to 4, the three blanks 6 to 8, "abc" 10 to 12, and "5" sits at
    // 14. The expected pointers below follow from these offsets.
    const std::string text = " abc |   |abc|5";
    const string_ref all(text);
    ParsedFieldList fields;
    fields.emplace_back("a", Value(), all.substr(0, 5));         // " abc "
    fields.emplace_back("b", Value(), all.substr(6, 3));         // "   "
    fields.emplace_back("c", Value(std::string(" abc ")), all.substr(0, 5));
    fields.emplace_back("d", Value(std::string("abc")), all.substr(10, 3));
    fields.emplace_back("e", Value(5), all.substr(14, 1));
    // Tab, carriage return and line feed all count as blanks, so only "x" remains.
    fields.emplace_back("f", Value(std::string("\tx\r\n")));
    fields.emplace_back("g", Value(std::string("\xC2\xA0x")));
    fields.emplace_back("h", Value(), string_ref());

    TrimRawFields(fields);
    auto it = fields.begin();
    // A slice is narrowed within the same buffer.
    EXPECT_EQ(it->raw.data(), text.data() + 1);
    EXPECT_EQ(it->raw, "abc");
    ++it;
    // Blanks only: an empty slice at its end.
    EXPECT_EQ(it->raw.data(), text.data() + 9);
    EXPECT_TRUE(it->raw.empty());
    EXPECT_TRUE(it->value.IsEmpty());
    ++it;
    // A string becomes a trimmed copy without slice.
    EXPECT_EQ(it->value.GetString(), "abc");
    EXPECT_EQ(it->raw.data(), nullptr);
    ++it;
    // A string without blanks keeps its slice.
    EXPECT_EQ(it->value.GetString(), "abc");
    EXPECT_EQ(it->raw.data(), text.data() + 10);
    ++it;
    EXPECT_EQ(it->value, Value(5));
    EXPECT_EQ(it->raw, "5");
    ++it;
    EXPECT_EQ(it->value.GetString(), "x");
    ++it;
    // Bytes of 0x80 and above are never blanks.
    EXPECT_EQ(it->value.GetString(), "\xC2\xA0x");
    ++it;
    EXPECT_EQ(it->raw.data(), nullptr);
}

TEST(MaterializeFieldSlicesTest, DetachesOnlySlicesIntoTheOwner)
{
    const std::string owner = "hello world";
    const std::string other = "elsewhere";
    ParsedFieldList fields;
    // The range passed below starts at the second field, so this one keeps its slice and empty
    // value.
    fields.emplace_back("skip", Value(), string_ref(owner).substr(0, 5)); // outside the range
    fields.emplace_back("a", Value(), string_ref(owner).substr(6, 5));
    fields.emplace_back("n", Value(7), string_ref(owner).substr(0, 5));
    fields.emplace_back("o", Value(), string_ref(other));
    fields.emplace_back("e", Value(), string_ref(owner.data() + 2, 0));

    // Only fields whose slice points into owner are changed. An empty value gets a copy of the
    // sliced text and loses the slice; a set value stays and also loses the slice. A slice into
    // another buffer and a zero-length slice are left as they are.
    MaterializeFieldSlices(std::next(fields.begin()), fields.end(), owner);
    auto it = fields.begin();
    EXPECT_TRUE(it->value.IsEmpty());
    EXPECT_EQ(it->raw, "hello");
    ++it;
    EXPECT_EQ(it->value.GetString(), "world");
    EXPECT_TRUE(it->raw.empty());
    ++it;
    EXPECT_EQ(it->value, Value(7));
    EXPECT_TRUE(it->raw.empty());
    ++it;
    EXPECT_TRUE(it->value.IsEmpty());
    EXPECT_EQ(it->raw.data(), other.data());
    ++it;
    EXPECT_TRUE(it->value.IsEmpty());
    EXPECT_EQ(it->raw.data(), owner.data() + 2);
}

TEST(ValueToStringTest, Table)
{
    const boost::posix_time::ptime t = boost::posix_time::time_from_string("2015-03-07 04:05:06.5");
    // Times use ISO form with a microsecond fraction, so .5 seconds prints as .500000.
    EXPECT_EQ(ValueToString(Value(t)), "2015-03-07T04:05:06.500000");
    EXPECT_EQ(ValueToString(Value(-5)), "-5");
    // A double is written with 17 significant digits, which is enough to read the same value back.
    EXPECT_EQ(ValueToString(Value(0.1)), "0.10000000000000001");
    EXPECT_EQ(ValueToString(Value(std::string("x"))), "x");
    EXPECT_EQ(ValueToString(Value()), "");
    try {
        // Binary data has no text form, so the conversion throws; ADD_FAILURE marks the path where
        // it does not.
        ValueToString(Value(Value::BinaryData{'a'}));
        ADD_FAILURE();
    } catch (const Value::BadConversion& e) {
        EXPECT_STREQ(e.what(), "Can't convert binary value to string");
    }
}
} // namespace
} // namespace BaseParserTestFile
