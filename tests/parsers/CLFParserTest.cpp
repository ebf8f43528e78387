// The "clf" parser's options and format language: what formats compile to,
// and every configuration error. Matching entries: CLFMatchTest.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/core/Config.h"
#include "common/parsers/CLFParser.h"
#include "common/parsers/ParserManager.h"
#include "common/parsers/ParserRegistry.h"
#include "tests/support/LogCapture.h"
#include "FieldDescription.h"

namespace CLFParserTestFile
{

using Strings = std::vector<std::string>;
using testsupport::LogCapture;
using Texts = std::vector<std::wstring>;

namespace
{
std::shared_ptr<CLFParser> MakeParser(const wchar_t* format)
{
    return MakeUserParser<CLFParser>(L"clf", L"w", TestConfigurator{{L"format", format}});
}

// The "clf" registry prototype holds the default format. Its compiled form equals its text because
// the text has no "%>" and no "%{...}" argument, so it yields no field names. Its plain "%t"
// leaves the timestamp kind at Detect. CheckRequiredOptions must not throw, so "format" is
// optional.
TEST(CLFParser, DefaultFormat)
{
    // dynamic_pointer_cast gives null if the registry entry is not a CLFParser, and ASSERT_TRUE
    // stops the test before that null is dereferenced.
    const auto prototype = std::dynamic_pointer_cast<CLFParser>(GetParserRegistry().at(L"clf"));
    ASSERT_TRUE(prototype);
    EXPECT_EQ(prototype->GetCompiledFormat(), "%h %l %u %t \"%r\" %s %b");
    EXPECT_EQ(prototype->GetFormatText(), L"%h %l %u %t \"%r\" %s %b");
    EXPECT_TRUE(prototype->GetFieldNames().empty());
    EXPECT_EQ(prototype->GetTimestampKind(), CLFParser::Detect);
    EXPECT_NO_THROW(prototype->CheckRequiredOptions());

    // A user parser without "format" keeps it.
    auto parser = MakeUserParser<CLFParser>(L"clf", L"w", TestConfigurator{});
    EXPECT_EQ(parser->GetCompiledFormat(), "%h %l %u %t \"%r\" %s %b");
}

// Each row gives a format and what it must compile to. "%>s" drops the '>'. Outer blanks are
// trimmed. "%{Name}X" compiles to "%{X" and records a repaired lower-case name with '-' turned to
// '_'. The pid, tid and hextid arguments of %P, and canonical, local and remote of %p, map to
// fixed names. A time argument moves into the timestamp format and picks the kind.
TEST(CLFParser, CompiledFormats)
{
    // One expectation: the configured format, the compiled string, the field names in order, the
    // gathered time format and the resulting timestamp kind.
    struct Case
    {
        const wchar_t* format;
        const char* compiled;
        Strings names;
        const char* timestampFormat;
        // Detect when no time argument was given, Format when a time format was gathered, and the
        // epoch kinds for msec and usec, whose time format stays empty.
        CLFParser::TimestampKind kind;
    };
    const Case cases[] = {
        {L"%h %>s", "%h %s", {}, "", CLFParser::Detect},
        {L"  %h %s\t", "%h %s", {}, "", CLFParser::Detect},
        // Apache's common, combined and error-log formats, NGINX's error log.
        {L"%h %l %u %t \\\"%r\\\" %>s %b", "%h %l %u %t \"%r\" %s %b", {}, "", CLFParser::Detect},
        {L"%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-agent}i\"",
         "%h %l %u %t \"%r\" %s %b \"%{i\" \"%{i\"",
         {"referer", "user_agent"},
         "",
         CLFParser::Detect},
        {L"[%{u}t] [%m:%l] [pid %{pid}P:tid %{tid}P] %E: [client %a] %M",
         "[%{t] [%m:%l] [pid %{P:tid %{P] %E: [client %a] %M",
         {"process_id", "thread_id"},
         "%a %b %e %H:%M:%S%f %Y",
         CLFParser::Format},
        {L"%{%Y/%m/%d %H:%M:%S}t [%{level}e] %{pid}P#%{tid}P: %M",
         "%{t [%{e] %{P#%{P: %M",
         {"level", "process_id", "thread_id"},
         "%Y/%m/%d %H:%M:%S",
         CLFParser::Format},
        // Named directives: the name repaired, "%{}X" as "%X".
        {L"%{X-Forwarded-For}i", "%{i", {"x_forwarded_for"}, "", CLFParser::Detect},
        {L"%{}i %{}C", "%i %C", {}, "", CLFParser::Detect},
        {L"%{a}C %{b}c %{c}e %{d}i %{e}n %{f}o %{g}x", "%{C %{c %{e %{i %{n %{o %{x",
         {"a", "b", "c", "d", "e", "f", "g"}, "", CLFParser::Detect},
        {L"%{canonical}p %{local}p %{remote}p %p", "%{p %{p %{p %p",
         {"server_port", "local_server_port", "remote_server_port"}, "", CLFParser::Detect},
        {L"%{pid}P %{tid}P %{hextid}P %P", "%{P %{P %{P %P", {"process_id", "thread_id", "thread_id"}, "",
         CLFParser::Detect},
        // Timestamp arguments and runs of timestamp directives.
        {L"[%{%d/%b/%Y:%H:%M:%S}t.%{msec_frac}t]", "[%{t]", {}, "%d/%b/%Y:%H:%M:%S%f", CLFParser::Format},
        {L"%{%d/%b/%Y %T}t %h", "%{t %h", {}, "%d/%b/%Y %T", CLFParser::Format},
        {L"%{%d/%b/%Y:%H:%M}t %t", "%{t %t", {}, "%d/%b/%Y:%H:%M", CLFParser::Format},
        {L"%{%d/%b/%Y:%H:%M}t %{%d/%b/%Y:%H:%M}t", "%{t", {}, "%d/%b/%Y:%H:%M %d/%b/%Y:%H:%M",
         CLFParser::Format},
        {L"%{sec}t", "%{t", {}, "%s", CLFParser::Format},
        {L"%{msec}t", "%{t", {}, "", CLFParser::EpochMilliseconds},
        {L"%{usec}t %h", "%{t %h", {}, "", CLFParser::EpochMicroseconds},
        {L"%{u}t", "%{t", {}, "%a %b %e %H:%M:%S%f %Y", CLFParser::Format},
        {L"%{cu}t", "%{t", {}, "%Y-%m-%e %H:%M:%S%f", CLFParser::Format},
        {L"%{begin:%d/%b/%Y:%H:%M:%S %z}t", "%{t", {}, "%d/%b/%Y:%H:%M:%S %z", CLFParser::Format},
        {L"%{end:%d/%b/%Y:%H:%M:%S}t", "%{t", {}, "%d/%b/%Y:%H:%M:%S", CLFParser::Format},
        // A named directive after a timestamp is no part of its time format.
        {L"%{msec}t %{X-Forwarded-For}i", "%{t %{i", {"x_forwarded_for"}, "", CLFParser::EpochMilliseconds},
        {L"%{%d/%b/%Y:%H:%M:%S}t %{msec}i", "%{t %{i", {"msec"}, "%d/%b/%Y:%H:%M:%S", CLFParser::Format},
        // Directives next to each other where allowed.
        {L"%U%q %s", "%U%q %s", {}, "", CLFParser::Detect},
        {L"%h%%", "%h%%", {}, "", CLFParser::Detect},
        // Escapes: \n \r \t \" \\ are replaced, a backslash before a blank
        // becomes a blank, any other backslash stays with its character.
        {L"%h\\ %u", "%h %u", {}, "", CLFParser::Detect},
        {L"%h \\q", "%h \\q", {}, "", CLFParser::Detect},
        {L"\\t%h\\n\\r\\\\", "\t%h\n\r\\", {}, "", CLFParser::Detect},
        {L"\\%h %s", "\\%h %s", {}, "", CLFParser::Detect},
        {L"%h \\", "%h \\", {}, "", CLFParser::Detect},
    };
    // Every case builds a fresh parser through MakeParser. SCOPED_TRACE tags any failure with the
    // format, converted to UTF-8 for the gtest output.
    for (const Case& c : cases) {
        SCOPED_TRACE(misc::WideToUtf8(c.format));
        // Trace of "[%{%d/%b/%Y:%H:%M:%S}t.%{msec_frac}t]": the two adjacent time directives merge
        // into one "%{t". Their formats join, with msec_frac contributing "%f", giving
        // "%d/%b/%Y:%H:%M:%S%f".
        auto parser = MakeParser(c.format);
        EXPECT_EQ(parser->GetCompiledFormat(), c.compiled);
        EXPECT_EQ(parser->GetFieldNames(), c.names);
        EXPECT_EQ(parser->GetTimestampFormat(), c.timestampFormat);
        EXPECT_EQ(parser->GetTimestampKind(), c.kind);
    }
}

// Repairing a field name is logged at trace level, naming the option and the user parser 'w' set
// by MakeParser.
TEST(CLFParser, FieldNameRepairIsTraced)
{
    // The capture is created before the parser so that it collects the message emitted while the
    // format compiles.
    LogCapture log;
    MakeParser(L"%{X-Forwarded-For}i");
    EXPECT_EQ(log.Texts(Logger::trace),
              Texts{L"Field name 'X-Forwarded-For' specified in configuration option 'format' of parser 'w' contains "
                    L"invalid characters. Renamed it to 'x_forwarded_for'."});
}

// A new format replaces everything an earlier one (a base parser's) set.
TEST(CLFParser, DerivedFormatStartsAfresh)
{
    // The base sets both a time format and a named field, so the derived parser shows whether a
    // new format clears each of them.
    auto base = MakeParser(L"%{%d/%b/%Y:%H:%M:%S %z}t %{Referer}i");
    auto derived = std::dynamic_pointer_cast<CLFParser>(base->Clone());
    TestConfigurator configurator{{L"format", L"%{msec}t %h"}};
    // Reconfiguring the clone must drop the base's field name and time format, leaving only what
    // "%{msec}t %h" sets.
    derived->Configure(configurator);
    EXPECT_EQ(derived->GetCompiledFormat(), "%{t %h");
    EXPECT_TRUE(derived->GetFieldNames().empty());
    EXPECT_EQ(derived->GetTimestampFormat(), "");
    EXPECT_EQ(derived->GetTimestampKind(), CLFParser::EpochMilliseconds);
    // A second Configure with only a plain "%t" must bring the kind back from EpochMilliseconds to
    // Detect, so the kind is reset by each format rather than carried over.
    TestConfigurator plain{{L"format", L"%h %t"}};
    derived->Configure(plain);
    EXPECT_EQ(derived->GetTimestampKind(), CLFParser::Detect);
    // The base keeps its own time format, so configuring the clone did not change the parser it
    // was cloned from.
    EXPECT_EQ(base->GetTimestampFormat(), "%d/%b/%Y:%H:%M:%S %z");
}

// Expected ConfigError contents. The position is a zero-based character index into the trimmed
// format. For "%h %z" it is 4, the 'z'. For a format that ends too early, such as "%h %", it is
// the length of the format.
struct ErrorCase
{
    const wchar_t* format;
    const wchar_t* prefix;
    const char* message;
    const wchar_t* hint;
    size_t position;
};

// Every compilation error: prefix, message, hint and the column in the format.
TEST(CLFParser, FormatErrors)
{
    // Prefixes differ by check: "Invalid CLF format " comes with an empty message, while most
    // "Error in " cases carry a message. Trace of the last row: in "éé %z" the 'z' is character 4,
    // whereas it would be byte 6 in UTF-8.
    const ErrorCase cases[] = {
        {L"%h %", L"Error in ", "Invalid CLF format:", L"Format specifier is expected after '%' sign.", 4},
        {L"%h %>", L"Error in ", "Invalid CLF format:", L"Format specifier is expected after '%' sign.", 5},
        {L"%{abc", L"Error in ", "", L"Cannot find closing } character in the format.", 1},
        {L"%h %{abc}", L"Error in ", "", L"Expected format specifier after '}' symbol.", 9},
        {L"%h %z", L"Error in ", "Invalid log format:", L"Invalid or unsupported format specifier 'z'.", 4},
        {L"%h %{", L"Error in ", "", L"Cannot find closing } character in the format.", 4},
        {L"%{foo}h", L"Error in ", "Invalid log format:", L"Named fields are not supported with format specifier 'h'.",
         6},
        {L"%{}h", L"Error in ", "Invalid log format:", L"Named fields are not supported with format specifier 'h'.",
         3},
        {L"%{x}s", L"Error in ", "Invalid log format:", L"Named fields are not supported with format specifier 's'.",
         4},
        {L"% h", L"Error in ", "Invalid log format:", L"Format specifier is missing.", 1},
        {L"%{a} h", L"Error in ", "Invalid log format:", L"Format specifier is missing.", 4},
        {L"%{other}p", L"Invalid CLF format ", "", L"'other' is invalid format for server port number", 8},
        {L"%{x}P", L"Invalid CLF format ", "", L"'x' is invalid format for process ID or thread ID", 4},
        {L"%{%d/%b/%Y:%H:%M}t %h %{%Y-%m-%d %H:%M}t", L"Error in ", "Defined format is not supported:",
         L"Timestamp is already defined before which is different from this definition.", 39},
        {L"%{%d/%b/%Y:%H:%M}t %h %t", L"Invalid CLF format ", "",
         L"Timestamp formats which are scattered in the CLF format are not supported.", 23},
        {L"%h%u", L"Error in ", "Invalid CLF format:", L"Delimiter is expected before '%' sign.", 2},
        {L"%%%h", L"Error in ", "Invalid CLF format:", L"Delimiter is expected before '%' sign.", 2},
        {L"%{a}i%{b}i", L"Error in ", "Invalid CLF format:", L"Delimiter is expected before '%' sign.", 5},
        {L"%{%d/%b/%Y:%H:%M}t%", L"Error in ", "Invalid timestamp format in CLF format:",
         L"Format specifier is expected after '%' sign.", 19},
        {L"%{%d/%b/%Y:%H:%M}t %{abc", L"Error in ", "", L"Cannot find closing } character in the format.", 20},
        {L"%{%d/%b/%Y:%H:%M}t %{abc}", L"Error in ", "",
         L"No format specifier after closing } character in the format.", 20},
        // Columns count characters, not bytes.
        {L"\u00E9\u00E9 %z", L"Error in ", "Invalid log format:", L"Invalid or unsupported format specifier 'z'.", 4},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(misc::WideToUtf8(c.format));
        // Each case configures a clone of the registry prototype, so a failed Configure never
        // touches the shared prototype and every case starts from the default state.
        auto parser = std::dynamic_pointer_cast<CLFParser>(GetParserRegistry().at(L"clf")->Clone());
        TestConfigurator configurator{{L"format", c.format}};
        try {
            parser->Configure(configurator);
            // ADD_FAILURE rather than FAIL, so one format that compiles by mistake still lets the
            // remaining cases run.
            ADD_FAILURE() << "no error";
        } catch (const BaseParser::ConfigError& e) {
            EXPECT_EQ(e._prefix, c.prefix);
            EXPECT_EQ(e._option, L"format");
            EXPECT_STREQ(e.what(), c.message);
            EXPECT_EQ(e._hint, c.hint);
            EXPECT_EQ(e._position, c.position);
            // The stored input is the trimmed format, the text that the position indexes.
            EXPECT_EQ(e._input, misc::TrimBlanks(c.format));
        }
    }
}

// Errors as the parser manager reports them, including those of the time
// format checks and of field names.
TEST(CLFParser, ReportedConfigurationErrors)
{
    // These messages go through ParserManager, which prints the input indented by four blanks and
    // puts a caret under the error position. For "%h%u" with position 2 the caret follows 6
    // blanks; for "%{foo}h" with position 6 it follows 10.
    struct ReportCase
    {
        const char* format;
        const wchar_t* error;
    };
    // "%{%d/%b/%Y}t", "%{}t" and "%{begin:sec}t" are rejected by the time format checks, which
    // report the first missing hour or month specifier. "text" is refused as a field name.
    const ReportCase cases[] = {
        {"format=  \n", L"Invalid configuration option 'format' in section [parser|w]:  empty value is not allowed."},
        {"format=%{other}p\n",
         L"Invalid CLF format configuration option 'format' in section [parser|w]\n    %{other}p\n            ^----- "
         L"'other' is invalid format for server port number"},
        {"format=%h%u\n",
         L"Error in configuration option 'format' in section [parser|w]: Invalid CLF format:\n    %h%u\n      ^----- "
         L"Delimiter is expected before '%' sign."},
        {"format=%{foo}h\n",
         L"Error in configuration option 'format' in section [parser|w]: Invalid log format:\n    %{foo}h\n          "
         L"^----- Named fields are not supported with format specifier 'h'."},
        {"format=%{%d/%b/%Y}t\n",
         L"Cannot find hour specifier for configuration option 'format' in section [parser|w]: Cannot parse "
         L"timestamps with such format."},
        {"format=%{}t\n",
         L"Cannot find month specifier for configuration option 'format' in section [parser|w]: Cannot parse "
         L"timestamps with such format."},
        {"format=%{begin:sec}t\n",
         L"Cannot find month specifier for configuration option 'format' in section [parser|w]: Cannot parse "
         L"timestamps with such format."},
        {"format=%{text}i\n",
         L"Error in configuration option 'format' in section [parser|w]: Invalid field name is specified in the "
         L"configuration. 'text' is not allowed to use as field name."},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.format);
        // The section derives user parser 'w' from "clf" through base_parser, and each case
        // appends only its format line.
        Config manifest{std::string("[parser|w]\nbase_parser=clf\n") + c.format};
        LogCapture log;
        ParserManager manager;
        manager.ReadConfiguration(manifest);
        EXPECT_EQ(log.Texts(Logger::error), Texts{c.error});
        // Whatever the error, the section must end up in the disabled set exactly once.
        EXPECT_EQ(manager.GetDisabledParsers().count(L"w"), 1u);
    }
}

// The table gives each specifier letter's default field name and whether its value is numeric. An
// empty name covers letters that need a "%{name}" argument (C, c, e, i, n, o, x), the literal '%',
// and unsupported letters such as 'z' and 'w'. Some letters share a name, as b and B do.
TEST(CLFParser, SpecifierTables)
{
    struct LetterCase
    {
        char letter;
        const char* name;
        bool numeric;
    };
    const LetterCase cases[] = {
        {'a', "remote_ip", false},
        {'A', "local_ip", false},
        {'b', "response_size", true},
        {'B', "response_size", true},
        {'C', "", false},
        {'c', "", false},
        {'D', "request_time_mcs", true},
        {'e', "", false},
        {'E', "error_status", false},
        {'f', "file_name", false},
        {'F', "file_name", false},
        {'h', "remote_host", false},
        {'H', "request_protocol", false},
        {'i', "", false},
        {'I', "received_bytes", true},
        {'k', "keepalive_request_count", true},
        {'l', "remote_log_name", false},
        {'L', "request_log_id", false},
        {'m', "request_method", false},
        {'M', "log_message", false},
        {'n', "", false},
        {'o', "", false},
        {'O', "sent_bytes", true},
        {'p', "server_port", false},
        {'P', "process_id", false},
        {'q', "query_string", false},
        {'r', "request", false},
        {'R', "response_handler", false},
        {'s', "status_code", true},
        {'S', "transferred_size", true},
        {'t', "timestamp", false},
        {'T', "request_time_sec", true},
        {'u', "remote_auth_user", false},
        {'U', "requested_url", false},
        {'v', "server_name", false},
        {'V', "self_referential_server_name", false},
        {'x', "", false},
        {'X', "connection_status", false},
        {'%', "", false},
        {'z', "", false},
        {'w', "", false},
    };
    for (const LetterCase& c : cases) {
        SCOPED_TRACE(std::string(1, c.letter));
        EXPECT_STREQ(SpecifierFieldName(c.letter), c.name);
        EXPECT_EQ(IsNumericSpecifier(c.letter), c.numeric);
    }
}

TEST(CLFParser, CloneKeepsTheCompiledFormat)
{
    // The source format mixes an epoch timestamp, a named field and a plain specifier, so the
    // clone must carry the compiled string, the repaired names, the kind and the original text.
    auto parser = MakeParser(L"%{msec}t %{Referer}i %s");
    auto clone = std::dynamic_pointer_cast<CLFParser>(parser->Clone());
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->GetCompiledFormat(), "%{t %{i %s");
    EXPECT_EQ(clone->GetFieldNames(), Strings{"referer"});
    EXPECT_EQ(clone->GetTimestampKind(), CLFParser::EpochMilliseconds);
    EXPECT_EQ(clone->GetFormatText(), L"%{msec}t %{Referer}i %s");
}
} // namespace
} // namespace CLFParserTestFile
