#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "common/core/JsonHelpers.h"
#include "common/core/Config.h"
#include "common/core/EventAssembler.h"
#include "common/parsers/ParserManager.h"
#include "common/parsers/SyslogParser.h"
#include "tests/support/LogCapture.h"
#include "FieldDescription.h"
#include "TimeTestHelpers.h"

namespace SyslogParserTestFile
{

using testsupport::LogCapture;

using boost::string_ref;
using Strings = std::vector<std::string>;
using Texts = std::vector<std::wstring>;

namespace
{
const std::string kBom = "\xEF\xBB\xBF";

class SyslogParserTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PinTimeZone("UTC");
        // Years of BSD timestamps are inferred from this date.
        FreezeClock("2024-12-20 12:00:00");
    }
    void TearDown() override { ReleaseClock(); }

    static const BaseParser& Syslog() { return *GetParserRegistry().at(L"syslog"); }

    static std::shared_ptr<SyslogParser> Make(const TestConfigurator& options)
    {
        return MakeConfiguredParser<SyslogParser>(L"syslog", options);
    }
};

struct Case
{
    std::string input;
    Strings fields;
};

void RunCases(const BaseParser& parser, const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(DescribeFields(parser.Parse(c.input, std::string()), c.input), c.fields);
    }
}

// The sample messages printed in RFC 5424 (section 6.5) and RFC 3164
// (section 5.4), and lines this machine's syslog client (util-linux logger on
// Debian 12) sent to /dev/log, as the built-in parser reads them.
TEST_F(SyslogParserTest, RfcExamplesAndLocalLines)
{
    const std::vector<Case> cases = {
        // RFC 5424: the BOM starts the message; nil PROCID and STRUCTURED-DATA.
        {"<34>1 2003-10-11T22:14:15.003Z mymachine.example.com su - ID47 - " + kBom +
             "'su root' failed for lonvick on /dev/pts/8",
         {"timestamp:time 2003-10-11T22:14:15.003000", "pri_facility:integer 4", "pri_severity:integer 2",
          "procid:'-'@56+1", "msgid:'ID47'@58+4", "appname:'su'@53+2"}},
        {"<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time to make the do-nuts.",
         {"timestamp:time 2003-08-24T12:14:15.000003", "pri_facility:integer 20", "pri_severity:integer 5",
          "procid:'8710'@57+4", "msgid:'-'@62+1", "appname:'myproc'@50+6"}},
        // Structured data is read over but not taken without "extract_sd".
        {"<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut=\"3\" "
         "eventSource=\"Application\" eventID=\"1011\"] " +
             kBom + "An application event log entry...",
         {"timestamp:time 2003-10-11T22:14:15.003000", "pri_facility:integer 20", "pri_severity:integer 5",
          "procid:'-'@63+1", "msgid:'ID47'@65+4", "appname:'evntslog'@54+8"}},
        {"<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 [exampleSDID@32473 iut=\"3\" "
         "eventSource=\"Application\" eventID=\"1011\"][examplePriority@32473 class=\"high\"]",
         {"timestamp:time 2003-10-11T22:14:15.003000", "pri_facility:integer 20", "pri_severity:integer 5",
          "procid:'-'@63+1", "msgid:'ID47'@65+4", "appname:'evntslog'@54+8"}},
        // RFC 3164: the year comes from the current date.
        {"<34>Oct 11 22:14:15 mymachine su: 'su root' failed for lonvick on /dev/pts/8",
         {"timestamp:time 2024-10-11T22:14:15", "pri_facility:integer 4", "pri_severity:integer 2",
          "appname:'su'@30+2"}},
        // A message without a TAG: its first word is taken as the APP-NAME.
        {"<13>Feb  5 17:32:18 10.0.0.99 Use the BFG!",
         {"timestamp:time 2024-02-05T17:32:18", "pri_facility:integer 1", "pri_severity:integer 5",
          "appname:'Use'@30+3"}},
        // A time zone and a year after the time, which RFC 3164 calls a
        // malformed TIMESTAMP: the zone is read as HOSTNAME.
        {"<165>Aug 24 05:34:00 CST 1987 mymachine myproc[10]: %% It's time to make the do-nuts.  %%  Ingres "
         "database is running.",
         {"timestamp:time 2024-08-24T05:34:00", "pri_facility:integer 20", "pri_severity:integer 5",
          "appname:'1987'@25+4"}},
        // A year first is no timestamp the header can read.
        {"<0>1990 Oct 22 10:52:01 TZ-6 scapegoat.dmz.example.org 10.1.2.3 sched[0]: That's All Folks!", {}},

        // logger --rfc3164 -i -t CRON
        {"<13>Dec 14 15:24:36 vm CRON[28465]: (root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 1)",
         {"timestamp:time 2024-12-14T15:24:36", "pri_facility:integer 1", "pri_severity:integer 5",
          "appname:'CRON'@23+4"}},
        // logger --rfc5424 -i -t sshd --msgid AUTH --sd-id origin@32473 ...
        {"<13>1 2026-12-14T15:24:36.393933+00:00 vm sshd 28466 AUTH [timeQuality tzKnown=\"1\" isSynced=\"0\"]"
         "[origin@32473 software=\"sshd\"] Accepted publickey for deploy from 192.0.2.10 port 50122 ssh2",
         {"timestamp:time 2026-12-14T15:24:36.393933", "pri_facility:integer 1", "pri_severity:integer 5",
          "procid:'28466'@47+5", "msgid:'AUTH'@53+4", "appname:'sshd'@42+4"}},
        // logger --rfc5424 -p auth.warning -t su
        {"<36>1 2026-12-14T15:24:36.428429+00:00 vm su - - [timeQuality tzKnown=\"1\" isSynced=\"0\"] FAILED SU "
         "(to root) operator on pts/0",
         {"timestamp:time 2026-12-14T15:24:36.428429", "pri_facility:integer 4", "pri_severity:integer 4",
          "procid:'-'@45+1", "msgid:'-'@47+1", "appname:'su'@42+2"}},
        // logger -p kern.err -t kernel: the local form has no HOSTNAME, so the
        // tag stands in for it and the message's first word is the APP-NAME.
        {"<11>Dec 14 15:24:36 kernel: EXT4-fs (sda1): mounted filesystem with ordered data mode",
         {"timestamp:time 2024-12-14T15:24:36", "pri_facility:integer 1", "pri_severity:integer 3",
          "appname:'EXT4-fs'@28+7"}},
        // The same messages as rsyslog writes them to /var/log/syslog: the
        // high-precision and the traditional file formats, without PRI.
        {"2026-12-14T15:24:36.393933+00:00 vm CRON[28465]: (root) CMD (command -v debian-sa1 > /dev/null && "
         "debian-sa1 1 1)",
         {"timestamp:time 2026-12-14T15:24:36.393933", "appname:'CRON'@36+4"}},
        {"Dec 14 15:24:36 vm sshd[28466]: Accepted publickey for deploy from 192.0.2.10 port 50122 ssh2",
         {"timestamp:time 2024-12-14T15:24:36", "appname:'sshd'@19+4"}},
        // Lines of /var/log/dpkg.log and /var/log/alternatives.log: not
        // syslog; the first only looks like a header without PRI.
        {"2025-06-24 14:36:25 startup archives unpack",
         {"timestamp:time 2025-06-24T14:36:25", "appname:'archives'@28+8"}},
        {"update-alternatives 2025-06-24 14:36:53: link group pager updated to point to /usr/bin/less", {}},
    };
    RunCases(Syslog(), cases);
}

TEST_F(SyslogParserTest, HeaderEdgeCases)
{
    const std::vector<Case> cases = {
        // Too short for a header.
        {"<13>Oct 11 ", {}},
        {"kernel: oops", {}},
        // Entries without a header.
        {"kernel panic - not syncing: Fatal exception", {}},
        {"   ", {}},
        // PRIVAL out of range, unclosed, missing; a fourth digit.
        {"<192>Oct 11 22:14:15 mymachine su: x", {}},
        {"<13 Oct 11 22:14:15 mymachine su: x", {}},
        {"<>Oct 11 22:14:15 mymachine su: x", {}},
        {"<1234>Oct 11 22:14:15 mymachine su: x", {}},
        {"<191>Oct 11 22:14:15 mymachine su: x",
         {"timestamp:time 2024-10-11T22:14:15", "pri_facility:integer 23", "pri_severity:integer 7",
          "appname:'su'@31+2"}},
        // Leading zeros; no blank after ">" (BSD).
        {"<013>Oct 11 22:14:15 mymachine su: x",
         {"timestamp:time 2024-10-11T22:14:15", "pri_facility:integer 1", "pri_severity:integer 5",
          "appname:'su'@31+2"}},
        // A version other than 1 stays in place: BSD with an ISO time.
        {"<13>2003-10-11T22:14:15Z host app: m",
         {"timestamp:time 2003-10-11T22:14:15", "pri_facility:integer 1", "pri_severity:integer 5",
          "appname:'app'@30+3"}},
        // Nothing after the time, or no blank after HOSTNAME or APP-NAME.
        {"<13>Oct 11 22:14:15", {}},
        {"<13>1 2003-10-11T22:14:15Z", {}},
        {"<13>Oct 11 22:14:15 mymachine", {}},
        {"<13>Oct 11 22:14:15 mymachine su", {}},
        // Two blanks: an empty HOSTNAME.
        {"<13>Oct 11 22:14:15  mymachine su: x", {}},
        // The nil time gives no timestamp field.
        {"<13>1 - host app 12 ID - msg",
         {"pri_facility:integer 1", "pri_severity:integer 5", "procid:'12'@17+2", "msgid:'ID'@20+2",
          "appname:'app'@13+3"}},
        // APP-NAME ends at "[" or ":".
        {"Oct 11 22:14:15 host sshd[42]: x", {"timestamp:time 2024-10-11T22:14:15", "appname:'sshd'@21+4"}},
        {"Oct 11 22:14:15 host a:b c", {"timestamp:time 2024-10-11T22:14:15", "appname:'a'@21+1"}},
        // RFC 5424 needs PROCID and MSGID ended by a blank.
        {"<13>1 2003-10-11T22:14:15Z host app 12", {}},
        {"<13>1 2003-10-11T22:14:15Z host app 12 ID", {}},
        // Structured data: an unclosed element fails; an escaped "]" does not
        // end an element; no SD at all is the message.
        {"<13>1 2003-10-11T22:14:15Z host app - ID [a x=1 msg", {}},
        {"<13>1 2003-10-11T22:14:15Z host app - ID [a x=\"a\\]b\"] msg",
         {"timestamp:time 2003-10-11T22:14:15", "pri_facility:integer 1", "pri_severity:integer 5",
          "procid:'-'@36+1", "msgid:'ID'@38+2", "appname:'app'@32+3"}},
        {"<13>1 2003-10-11T22:14:15Z host app - ID msg",
         {"timestamp:time 2003-10-11T22:14:15", "pri_facility:integer 1", "pri_severity:integer 5",
          "procid:'-'@36+1", "msgid:'ID'@38+2", "appname:'app'@32+3"}},
        // Invalid UTF-8 and control bytes pass as they are.
        {"Oct 11 22:14:15 h\xFF\x01st ap\xC3\xA9: m\xFF",
         {"timestamp:time 2024-10-11T22:14:15", "appname:'ap\xC3\xA9'@22+4"}},
    };
    RunCases(Syslog(), cases);
}

TEST_F(SyslogParserTest, HeaderFieldLimits)
{
    EXPECT_EQ(SyslogHeaderFieldLimit(0), 255);
    EXPECT_EQ(SyslogHeaderFieldLimit(1), 48);
    EXPECT_EQ(SyslogHeaderFieldLimit(2), 128);
    EXPECT_EQ(SyslogHeaderFieldLimit(3), 32);
    EXPECT_EQ(SyslogHeaderFieldLimit(4), -1);
    EXPECT_EQ(SyslogHeaderFieldLimit(-1), -1);

    struct Limit
    {
        int index;
        size_t limit;
    };
    for (const Limit& l : {Limit{0, 255}, Limit{1, 48}, Limit{2, 128}, Limit{3, 32}}) {
        for (size_t length : {l.limit, l.limit + 1}) {
            std::string parts[4] = {"host", "app", "12", "ID"};
            parts[l.index] = std::string(length, 'x');
            const std::string input = "<13>1 2003-10-11T22:14:15Z " + parts[0] + " " + parts[1] + " " + parts[2] +
                                      " " + parts[3] + " - msg";
            SCOPED_TRACE(std::to_string(l.index) + ":" + std::to_string(length));
            const ParsedFieldList fields = Syslog().Parse(input, std::string());
            EXPECT_EQ(fields.size(), length == l.limit ? 6u : 0u);
        }
    }
}

TEST_F(SyslogParserTest, StructuredDataParameters)
{
    const std::string sd = "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 ";
    const Strings head = {"timestamp:time 2003-10-11T22:14:15.003000", "pri_facility:integer 20",
                          "pri_severity:integer 5", "procid:'-'@63+1", "msgid:'ID47'@65+4"};
    auto with = [&head](Strings parameters, const char* appname) {
        Strings all = head;
        all.insert(all.end(), parameters.begin(), parameters.end());
        all.push_back(appname);
        return all;
    };
    const std::vector<Case> cases = {
        {sd + "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"] An entry",
         with({"iut:'3'@94+1", "eventsource:'Application'@110+11", "eventid:'1011'@132+4"},
              "appname:'evntslog'@54+8")},
        {sd + "[exampleSDID@32473 iut=\"3\"][examplePriority@32473 class=\"high\"]",
         with({"iut:'3'@94+1", "class:'high'@127+4"}, "appname:'evntslog'@54+8")},
        // The second element's text starts after its "[".
        {sd + "[a x=1][y=2] m", with({"x:'1'@75+1", "y:'2'@80+1"}, "appname:'evntslog'@54+8")},
        {sd + "[meta sequenceId=\"1\" language=\"en\"] 'su root' failed",
         with({"sequenceid:'1'@88+1", "language:'en'@101+2"}, "appname:'evntslog'@54+8")},
        // An escaped quote inside a value is unescaped.
        {sd + "[a msg=\"say \\\"hi\\\"\"] m", with({"msg:\"say \"hi\"\"@78+10"}, "appname:'evntslog'@54+8")},
        {sd + "- m", with({}, "appname:'evntslog'@54+8")},
    };
    RunCases(*Make({{L"extract_sd", L"YES"}}), cases);
}

TEST_F(SyslogParserTest, MessageDecoder)
{
    TestConfigurator options{{L"message_decoder", L" kv "}};
    auto kv = GetParserRegistry().at(L"kvp")->Clone();
    TestConfigurator kvOptions{{L"fields", L"*"}};
    kv->Configure(kvOptions);
    options.AddParser(L"kv", kv);
    auto parser = Make(options);
    EXPECT_EQ(parser->GetMessageDecoder(), kv);

    const std::vector<Case> cases = {
        // The process id in brackets goes with the tag; the rest is the
        // message.
        {"<13>Oct 11 22:14:15 host app[123]: user=bob status=200",
         {"timestamp:time 2024-10-11T22:14:15", "pri_facility:integer 1", "pri_severity:integer 5",
          "appname:'app'@25+3", "user:'bob'@40+3", "status:'200'@51+3"}},
        {"Oct 11 22:14:15 host app: user=bob",
         {"timestamp:time 2024-10-11T22:14:15", "appname:'app'@21+3", "user:'bob'@31+3"}},
        // A "[" without "]" is consumed alone.
        {"Oct 11 22:14:15 host app[x=1 y=2",
         {"timestamp:time 2024-10-11T22:14:15", "appname:'app'@21+3", "x:'1'@27+1", "y:'2'@31+1"}},
        {"<13>1 2003-10-11T22:14:15Z host app 12 ID [a x=1] user=bob",
         {"timestamp:time 2003-10-11T22:14:15", "pri_facility:integer 1", "pri_severity:integer 5",
          "procid:'12'@36+2", "msgid:'ID'@39+2", "appname:'app'@32+3", "user:'bob'@55+3"}},
        // A header that fails gives nothing, the message is not decoded.
        {"no header user=bob", {}},
    };
    RunCases(*parser, cases);

    // Without a decoder the tag's "[" ends the APP-NAME as well.
    const std::string input = "<13>Oct 11 22:14:15 host app[123]: user=bob status=200";
    EXPECT_EQ(DescribeFields(Syslog().Parse(input, std::string()), input),
              (Strings{"timestamp:time 2024-10-11T22:14:15", "pri_facility:integer 1", "pri_severity:integer 5",
                       "appname:'app'@25+3"}));
}

TEST_F(SyslogParserTest, CloneKeepsOptions)
{
    auto parser = Make({{L"extract_sd", L"yes"}});
    auto copy = std::dynamic_pointer_cast<SyslogParser>(parser->Clone());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(copy->IsExtractingStructuredData());
    EXPECT_FALSE(std::dynamic_pointer_cast<SyslogParser>(Syslog().Clone())->IsExtractingStructuredData());
    const std::string input = "<13>1 2003-10-11T22:14:15Z host app 12 ID [a x=1] m";
    EXPECT_EQ(copy->Parse(input, std::string()).size(), 7u);
}

// Configuration errors as the parser manager reports them.
TEST_F(SyslogParserTest, ConfigurationErrors)
{
    struct ErrorCase
    {
        const char* options;
        Texts errors;
        Texts warnings;
    };
    const ErrorCase cases[] = {
        {"extract_sd=1\n",
         {L"Error in configuration option 'extract_sd' in section [parser|sl]: Invalid value '1' specified in the "
          L"configuration. Only 'yes' and 'no' values are supported."},
         {L"Disabling the following parsers: 'sl'"}},
        {"extract_sd=Maybe\n",
         {L"Error in configuration option 'extract_sd' in section [parser|sl]: Invalid value 'Maybe' specified in "
          L"the configuration. Only 'yes' and 'no' values are supported."},
         {L"Disabling the following parsers: 'sl'"}},
        {"extract_sd=\n",
         {L"Invalid configuration option 'extract_sd' in section [parser|sl]:  empty value is not allowed."},
         {L"Disabling the following parsers: 'sl'"}},
        {"message_decoder=\n",
         {L"Invalid configuration option 'message_decoder' in section [parser|sl]:  empty value is not allowed."},
         {L"Disabling the following parsers: 'sl'"}},
        {"message_decoder=nosuch\n",
         {L"Unknown parser 'nosuch'. Cannot find parser definition section [parser|nosuch]"},
         {L"Disabling the following parsers: 'nosuch','sl'"}},
        {"message_decoder=sl\n",
         {L"Circular references detected while configuring parsers."},
         {L"Disabling the following parsers: 'sl'"}},
        {"extract_sd=YES\nmessage_decoder=json\n", {}, {}},
        {"extract_sd= no \n", {}, {}},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.options);
        ParserManager manager;
        LogCapture log;
        manager.ReadConfiguration(Config{std::string("[parser|sl]\nbase_parser=syslog\n") + c.options});
        EXPECT_EQ(log.Texts(Logger::error), c.errors);
        EXPECT_EQ(log.Texts(Logger::warng), c.warnings);
        EXPECT_EQ(manager.CreateParseExecutor(L"sl", L"") != nullptr, c.errors.empty());
    }
}

// With "debug" on, a header that cannot be read is reported with the entry
// on one line and a marker under the column; without it nothing is written.
TEST_F(SyslogParserTest, DebugReports)
{
    struct ReportCase
    {
        std::string input;
        std::wstring message;
        size_t column;
        std::wstring echo;
    };
    const ReportCase cases[] = {
        {"<192>Oct 11 22:14:15 h a: x",
         L"An invalid PRIVAL detected in the log. PRIVAL can be only in range 0-191.", 1,
         L"<192>Oct 11 22:14:15 h a: x"},
        {"<13 Oct 11 22:14:15 h a: x", L"Failed to find '>' character after PRIVAL.", 1, L"<13 Oct 11 22:14:15 h a: x"},
        {"<>Oct 11 22:14:15 h a: x", L"Failed to find PRIVAL after '<' character.", 1, L"<>Oct 11 22:14:15 h a: x"},
        {"<13>Hello world, no time", L"Cannot find date in the timestamp from this position.", 4,
         L"<13>Hello world, no time"},
        {"<13>Oct 11 22:14:15  h a: x", L"Failed to find HOSTNAME in the log.", 20, L"<13>Oct 11 22:14:15  h a: x"},
        {"<13>Oct 11 22:14:15 h a", L"Failed to find APP-NAME in the log.", 22, L"<13>Oct 11 22:14:15 h a"},
        {"<13>1 2003-10-11T22:14:15Z h " + std::string(49, 'a') + " 1 2 - x",
         L"APP-NAME detected in the log is too long for Syslog.", 29,
         L"<13>1 2003-10-11T22:14:15Z h " + std::wstring(49, L'a') + L" 1 2 - x"},
        {"<13>1 2003-10-11T22:14:15Z h a 1 2 [x y=1 msg",
         L"Invalid Structured Data detected in the log. Cannot find ']' character.", 35,
         L"<13>1 2003-10-11T22:14:15Z h a 1 2 [x y=1 msg"},
        // Line breaks, tabs and control bytes are escaped on the echoed line,
        // and the column counts what is shown.
        {"<13>Oct 11 22:14:15 h\t\r\n\x01 x", L"Failed to find APP-NAME in the log.", 32,
         L"<13>Oct 11 22:14:15 h\\t\\r\\n\\x01 x"},
        {"<13>Oct 11 22:14:15 \xC3\xA9\xFF  a: x", L"Failed to find APP-NAME in the log.", 22,
         L"<13>Oct 11 22:14:15 \u00e9  a: x"},
    };
    auto parser = Make({{L"debug", L"yes"}});
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.input);
        // A debug level keeps repeats of one site from being suppressed.
        LogCapture log(1);
        EXPECT_TRUE(parser->Parse(c.input, std::string()).empty());
        const Texts warnings = log.Texts(Logger::warng);
        ASSERT_EQ(warnings.size(), 1u);
        const std::wstring head = L"Parser 'p' error:\n    \n    Failed to parse the following input:\n    \n    \"" +
                                  c.echo + L"\"\n";
        ASSERT_EQ(warnings[0].substr(0, head.size()), head);
        const std::wstring hint = warnings[0].substr(head.size());
        EXPECT_EQ(hint.find(L'^'), 4 + c.column);
        EXPECT_NE(hint.find(c.message), std::wstring::npos);
        EXPECT_EQ(hint.find(L'\n'), hint.find(L"\n    \n    "));

        LogCapture quiet(1);
        EXPECT_TRUE(Syslog().Parse(c.input, std::string()).empty());
        EXPECT_TRUE(quiet.Texts(Logger::warng).empty());
    }
    // Short entries and a header ending at the time are not reported.
    LogCapture log;
    EXPECT_TRUE(parser->Parse("<13>Oct 11 ", std::string()).empty());
    EXPECT_TRUE(parser->Parse("<13>Oct 11 22:14:15", std::string()).empty());
    EXPECT_TRUE(log.Texts(Logger::warng).empty());
}

// The JSON the server receives for entries of a section with "parser=syslog".
TEST_F(SyslogParserTest, EventJson)
{
    struct JsonCase
    {
        std::wstring entry;
        const char* json;
    };
    const JsonCase cases[] = {
        {L"<34>1 2003-10-11T22:14:15.003Z mymachine su - ID47 - 'su root' failed",
         R"({"id":0,"fields":[{"name":"appname","startPosition":41,"length":2},)"
         R"({"name":"filepath","content":"var/log/syslog"},{"name":"hostname","content":"host1"},)"
         R"({"name":"msgid","startPosition":46,"length":4},)"
         R"({"name":"pri_facility","content":"4","startPosition":0,"length":0},)"
         R"({"name":"pri_severity","content":"2","startPosition":0,"length":0},)"
         R"({"name":"procid","startPosition":44,"length":1}],)"
         R"("text":"<34>1 2003-10-11T22:14:15.003Z mymachine su - ID47 - 'su root' failed",)"
         R"("timestamp":1065910455003})"},
        {L"not a syslog line at all",
         R"({"id":0,"fields":[{"name":"filepath","content":"var/log/syslog"},{"name":"hostname","content":"host1"}],)"
         R"("text":"not a syslog line at all","timestamp":1704067200000})"},
    };
    EventAssembler assembler({}, {}, ParserManager::Instance().CreateParseExecutor(L"syslog", L""), {}, nullptr,
                             nullptr);
    ASSERT_NE(assembler.GetParseExecutor(), nullptr);
    const boost::posix_time::ptime defaultTime = boost::posix_time::time_from_string("2024-01-01 00:00:00");
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(c.json);
        Event::Ptr event;
        CreateFileLogEvent(event, c.entry, "var/log/syslog", "host1", defaultTime, assembler);
        ASSERT_TRUE(event);
        rapidjson::Document doc;
        event->ConvertToJsonMsg(doc);
        EXPECT_EQ(JsonToString(doc), c.json);
    }
}
} // namespace
} // namespace SyslogParserTestFile
