// The "clf" parser matching entries against a compiled format: the fields of
// real access and error log lines, every directive, and entries that do not fit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/core/Config.h"
#include "common/parsers/CLFParser.h"
#include "common/parsers/ParserManager.h"
#include "common/parsers/ParserRegistry.h"
#include "tests/support/LogCapture.h"
#include "FieldDescription.h"

namespace CLFParserMatchTestFile
{

using boost::string_ref;
using Strings = std::vector<std::string>;
using testsupport::LogCapture;
using Texts = std::vector<std::wstring>;

namespace
{
// Combined log format: the common fields followed by the quoted Referer and User-agent request
// headers.
const wchar_t kCombined[] = L"%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-agent}i\"";

// Expected fields are written as "name:'text'@offset+length" for text, with "integer" or "time"
// before typed values. Times carry no offset.
struct Case
{
    const wchar_t* format; // nullptr: the default format
    std::string input;
    Strings fields;
};

// Builds a "clf" parser named "w" from only the options given. The name appears in debug warnings
// as "Parser 'w'".
std::shared_ptr<CLFParser> MakeParser(const wchar_t* format, bool debug = false)
{
    TestConfigurator configurator;
    if (format != nullptr)
        configurator.AddOption(L"format", format);
    if (debug)
        configurator.AddOption(L"debug", L"yes");
    return MakeUserParser<CLFParser>(L"clf", L"w", configurator);
}

void RunCases(const Case* begin, const Case* end)
{
    for (const Case* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->input);
        // A new parser for each case, since each case may bring its own format.
        auto parser = MakeParser(c->format);
        EXPECT_EQ(DescribeFields(parser->Parse(c->input, std::string()), c->input), c->fields);
    }
}

// Access and error log lines as Apache httpd and NGINX write them.
TEST(CLFParserMatch, RealLogLines)
{
    // Times with a zone offset come out in UTC: 13:55:36 at -0700 gives 20:55:36. A request with
    // percent escapes is shown decoded, in double quotes, while its slice still covers the 45 raw
    // bytes. In the error-log layout, %m and %l keep their access-log field names.
    const Case cases[] = {
        {nullptr,
         "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET /apache_pb.gif HTTP/1.0\" 200 2326",
         {"remote_host:'127.0.0.1'@0+9", "remote_log_name:'-'@10+1", "remote_auth_user:'frank'@12+5",
          "timestamp:time 2000-10-10T20:55:36", "request:'GET /apache_pb.gif HTTP/1.0'@48+27",
          "status_code:integer 200@77+3", "response_size:integer 2326@81+4"}},
        {kCombined,
         "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET /apache_pb.gif HTTP/1.0\" 200 2326 "
         "\"http://www.example.com/start.html\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\"",
         {"remote_host:'127.0.0.1'@0+9", "remote_log_name:'-'@10+1", "remote_auth_user:'frank'@12+5",
          "timestamp:time 2000-10-10T20:55:36", "request:'GET /apache_pb.gif HTTP/1.0'@48+27",
          "status_code:integer 200@77+3", "response_size:integer 2326@81+4",
          "referer:'http://www.example.com/start.html'@87+33", "user_agent:'Mozilla/4.08 [en] (Win98; I ;Nav)'@123+33"}},
        // NGINX "combined": no body is "0", an unknown user "-".
        {kCombined,
         "93.180.71.3 - - [17/May/2015:08:05:32 +0000] \"GET /downloads/product_1 HTTP/1.1\" 304 0 \"-\" "
         "\"Debian APT-HTTP/1.3 (0.8.16~exp12ubuntu10.21)\"",
         {"remote_host:'93.180.71.3'@0+11", "remote_log_name:'-'@12+1", "remote_auth_user:'-'@14+1",
          "timestamp:time 2015-05-17T08:05:32", "request:'GET /downloads/product_1 HTTP/1.1'@46+33",
          "status_code:integer 304@81+3", "response_size:integer 0@85+1", "referer:'-'@88+1",
          "user_agent:'Debian APT-HTTP/1.3 (0.8.16~exp12ubuntu10.21)'@92+45"}},
        // Apache with "-" for no body, a URL-encoded request, IPv6.
        {kCombined,
         "2001:db8::1 - - [06/May/2024:07:08:09 +0200] \"POST /search?q=caf%C3%A9%20au%20lait HTTP/2.0\" 302 - "
         "\"https://example.org/\" \"curl/8.5.0\"",
         {"remote_host:'2001:db8::1'@0+11", "remote_log_name:'-'@12+1", "remote_auth_user:'-'@14+1",
          "timestamp:time 2024-05-06T05:08:09",
          "request:\"POST /search?q=caf\xC3\xA9 au lait HTTP/2.0\"@46+45", "status_code:integer 302@93+3",
          "response_size:'-'@97+1", "referer:'https://example.org/'@100+20", "user_agent:'curl/8.5.0'@123+10"}},
        // Apache 2.4 error log.
        {L"[%{u}t] [%m:%l] [pid %{pid}P:tid %{tid}P] %E: [client %a] %M",
         "[Wed Oct 11 14:32:52.123456 2000] [core:error] [pid 35708:tid 4328636416] (2)No such file or directory: "
         "[client 72.15.99.187:51812] File does not exist: /usr/local/apache2/htdocs/favicon.ico",
         {"timestamp:time 2000-10-11T14:32:52.123456", "request_method:'core'@35+4", "remote_log_name:'error'@40+5",
          "process_id:'35708'@52+5", "thread_id:'4328636416'@62+10",
          "error_status:'(2)No such file or directory'@74+28", "remote_ip:'72.15.99.187:51812'@112+18",
          "log_message:'File does not exist: /usr/local/apache2/htdocs/favicon.ico'@132+58"}},
        // NGINX error log.
        {L"%{%Y/%m/%d %H:%M:%S}t [%{level}e] %{pid}P#%{tid}P: %M",
         "2015/05/17 08:05:32 [error] 1234#0: *1 open() \"/usr/share/nginx/html/favicon.ico\" failed (2: No such "
         "file or directory), client: 1.2.3.4, server: localhost",
         {"timestamp:time 2015-05-17T08:05:32", "level:'error'@21+5", "process_id:'1234'@28+4",
          "thread_id:'0'@33+1",
          "log_message:'*1 open() \"/usr/share/nginx/html/favicon.ico\" failed (2: No such file or directory), "
          "client: 1.2.3.4, server: localhost'@36+119"}},
        // Millisecond timestamps with a fraction, as a custom Apache format.
        {L"[%{%d/%b/%Y:%H:%M:%S}t.%{msec_frac}t] %h \"%r\" %>s",
         "[06/May/2024:07:08:09.123] 10.0.0.5 \"GET / HTTP/1.1\" 200",
         {"timestamp:time 2024-05-06T07:08:09.123000", "remote_host:'10.0.0.5'@27+8",
          "request:'GET / HTTP/1.1'@37+14", "status_code:integer 200@53+3"}},
    };
    RunCases(std::begin(cases), std::end(cases));
}

// Every directive with the field it gives and the field's type.
TEST(CLFParserMatch, EveryDirective)
{
    // Directives are separated by "|" so each value's offset can be checked. "%U%q" has no
    // separator between its two values, and "%M" comes last because it takes the rest of the
    // entry, "|" included.
    const wchar_t* format =
        L"%a|%A|%b|%B|%D|%E|%f|%F|%h|%H|%I|%k|%l|%L|%m|%O|%R|%s|%S|%T|%u|%v|%V|%X|%{c1}C|%{c2}c|%{e1}e|%{i1}i|"
        L"%{n1}n|%{o1}o|%{x1}x|%C|%c|%e|%i|%n|%o|%x|%{local}p|%p|%{tid}P|%P|%U%q|%r|%t|%%|%M";
    const std::string input =
        "10.0.0.1|10.0.0.2|512|-|1500|OK|/var/www/a.html|/var/www/b.html|client.example|HTTP/1.1|700|3|-|req-1|"
        "GET|900|handler|200|1400|2|frank|www.example.com|example.com|+|sid=1|cv|envv|Mozilla|noteval|outval|xval|"
        "a|b|c|d|e|f|g|8080|443|77|42|/p?q=1%21|GET /x HTTP/1.1|[06/May/2024:07:08:09 +0000]|%|rest | of it";
    // The bare %C, %c, %e, %i, %n, %o and %x match "a" to "g" but give no fields, so the list
    // jumps from x1 at 202 to the port at 221. "%%" matches "%" without a field, the "%B" value
    // "-" stays text, and "%21" in the query is decoded to "!".
    const Strings expected = {
        "remote_ip:'10.0.0.1'@0+8",
        "local_ip:'10.0.0.2'@9+8",
        "response_size:integer 512@18+3",
        "response_size:'-'@22+1",
        "request_time_mcs:integer 1500@24+4",
        "error_status:'OK'@29+2",
        "file_name:'/var/www/a.html'@32+15",
        "file_name:'/var/www/b.html'@48+15",
        "remote_host:'client.example'@64+14",
        "request_protocol:'HTTP/1.1'@79+8",
        "received_bytes:integer 700@88+3",
        "keepalive_request_count:integer 3@92+1",
        "remote_log_name:'-'@94+1",
        "request_log_id:'req-1'@96+5",
        "request_method:'GET'@102+3",
        "sent_bytes:integer 900@106+3",
        "response_handler:'handler'@110+7",
        "status_code:integer 200@118+3",
        "transferred_size:integer 1400@122+4",
        "request_time_sec:integer 2@127+1",
        "remote_auth_user:'frank'@129+5",
        "server_name:'www.example.com'@135+15",
        "self_referential_server_name:'example.com'@151+11",
        "connection_status:'+'@163+1",
        "c1:'sid=1'@165+5",
        "c2:'cv'@171+2",
        "e1:'envv'@174+4",
        "i1:'Mozilla'@179+7",
        "n1:'noteval'@187+7",
        "o1:'outval'@195+6",
        "x1:'xval'@202+4",
        "local_server_port:integer 8080@221+4",
        "server_port:integer 443@226+3",
        "thread_id:'77'@230+2",
        "process_id:'42'@233+2",
        "requested_url:'/p'@236+2",
        "query_string:\"?q=1!\"@238+7",
        "request:'GET /x HTTP/1.1'@246+15",
        "timestamp:time 2024-05-06T07:08:09",
        "log_message:'rest | of it'@293+12",
    };
    auto parser = MakeParser(format);
    // One Parse covers all directives, so a single mismatch anywhere would leave the whole list
    // empty.
    EXPECT_EQ(DescribeFields(parser->Parse(input, std::string()), input), expected);
}

TEST(CLFParserMatch, ValuesAndSeparators)
{
    // Two blanks in "%h  %s" need at least two in the entry, so "h1 200" fails, while three blanks
    // are accepted. "%41%2G" decodes the valid escape and keeps the invalid one as written. For
    // "%U %s", "/p?x 200" fails because %U stops at "?" where a blank is expected. The usec time
    // keeps its last six digits as microseconds.
    const Case cases[] = {
        {L"%h %l %u %s %b", "127.0.0.1 - user1 200 2326\n",
         {"remote_host:'127.0.0.1'@0+9", "remote_log_name:'-'@10+1", "remote_auth_user:'user1'@12+5",
          "status_code:integer 200@18+3", "response_size:integer 2326@22+4"}},
        {L"%h %s", "h1 200\r\n", {"remote_host:'h1'@0+2", "status_code:integer 200@3+3"}},
        // Numbers: "-" is text, digits stop at the first other character,
        // values past the 64-bit range saturate.
        {L"%bx%h", "12xhost", {"response_size:integer 12@0+2", "remote_host:'host'@3+4"}},
        {L"%b %h", "- h", {"response_size:'-'@0+1", "remote_host:'h'@2+1"}},
        {L"%s", "99999999999999999999", {"status_code:integer 9223372036854775807@0+20"}},
        {L"%s", "9223372036854775807", {"status_code:integer 9223372036854775807@0+19"}},
        // A blank or tab matches a run of blanks and tabs, unless the format
        // itself has the next one.
        {L"%h %s", "h1  \t 200", {"remote_host:'h1'@0+2", "status_code:integer 200@6+3"}},
        {L"%h  %s", "h1  200", {"remote_host:'h1'@0+2", "status_code:integer 200@4+3"}},
        {L"%h  %s", "h1   200", {"remote_host:'h1'@0+2", "status_code:integer 200@5+3"}},
        {L"%h  %s", "h1 200", {}},
        {L"%h\\t%s", "h1\t \t200", {"remote_host:'h1'@0+2", "status_code:integer 200@5+3"}},
        // URL and query string.
        {L"%U%q %s", "/p?a=1 200", {"requested_url:'/p'@0+2", "query_string:'?a=1'@2+4", "status_code:integer 200@7+3"}},
        {L"%U%q %s", "/p 200", {"requested_url:'/p'@0+2", "status_code:integer 200@3+3"}},
        {L"%U%q %s", "/p?a=%41%2G 200",
         {"requested_url:'/p'@0+2", "query_string:\"?a=A%2G\"@2+9", "status_code:integer 200@12+3"}},
        {L"%U %s", "/a%20b 200", {"requested_url:'/a%20b'@0+6", "status_code:integer 200@7+3"}},
        {L"%U", "/p?x", {"requested_url:'/p'@0+2"}},
        {L"%U %s", "/p?x 200", {}},
        // The request line: "-", empty, decoded, or refused.
        {L"\"%r\" %s", "\"-\" 400", {"request:'-'@1+1", "status_code:integer 400@4+3"}},
        {L"\"%r\" %s", "\"\" 400", {"status_code:integer 400@3+3"}},
        {L"\"%r\"", "\"GET /a%20b HTTP/1.1\"", {"request:\"GET /a b HTTP/1.1\"@1+19"}},
        {L"%r %s", "OPTIONS * HTTP/1.1 200", {"request:'OPTIONS * HTTP/1.1'@0+18", "status_code:integer 200@19+3"}},
        {L"%r", "PATCH /x HTTP/1.1", {"request:'PATCH /x HTTP/1.1'@0+17"}},
        // Timestamps by kind.
        {L"%{msec}t %h", "1500000000000 host1", {"timestamp:time 2017-07-14T02:40:00", "remote_host:'host1'@14+5"}},
        {L"%{usec}t %h", "1500000000000123 host1",
         {"timestamp:time 2017-07-14T02:40:00.000123", "remote_host:'host1'@17+5"}},
        {L"%{sec}t %h", "1500000000 host1", {"timestamp:time 2017-07-14T02:40:00", "remote_host:'host1'@11+5"}},
        {L"%t %h", "2024-05-06 07:08:09 h", {"timestamp:time 2024-05-06T07:08:09", "remote_host:'h'@20+1"}},
        {L"%{begin:%d/%b/%Y:%H:%M:%S %z}t %h", "[06/May/2024:07:08:09 +0200] h",
         {"timestamp:time 2024-05-06T05:08:09", "remote_host:'h'@29+1"}},
        // "%M" takes the rest and ends matching; unnamed values are dropped.
        {L"%h %M %s", "h1 the \"rest\" 200", {"remote_host:'h1'@0+2", "log_message:'the \"rest\" 200'@3+14"}},
        {L"%h %M", "h1 ", {"remote_host:'h1'@0+2"}},
        {L"%i %h", " h1", {"remote_host:'h1'@1+2"}},
        {L"%{sid}C %h", "- h1", {"sid:'-'@0+1", "remote_host:'h1'@2+2"}},
        // Literal percent signs and backslashes.
        {L"%h %% %s", "h1 % 200", {"remote_host:'h1'@0+2", "status_code:integer 200@5+3"}},
        {L"%h \\q", "h1 \\q", {"remote_host:'h1'@0+2"}},
        // Text after the last directive is left over; after a last literal
        // it is ignored.
        {L"%h %s", "h1 200 extra", {"remote_host:'h1'@0+2", "status_code:integer 200@3+3"}},
        {L"[%h]", "[h1] extra", {"remote_host:'h1'@1+2"}},
    };
    RunCases(std::begin(cases), std::end(cases));
}

// Entries that do not fit the format give no fields at all.
TEST(CLFParserMatch, EntriesThatDoNotFit)
{
    // Each case contrasts with one that fits: an unknown or lowercase method, a request without a
    // path or protocol, a missing quote or bracket, or "OK" where a number belongs. A 12-digit
    // msec time is refused where 13 digits were taken, and a 13-digit usec time where 16 were
    // taken. "%h,%u,%s" needs a value between the commas, and the last format differs from its
    // entry only where ":" is expected but a blank stands.
    const Case cases[] = {
        {nullptr, "", {}},
        {nullptr, "\n", {}},
        {nullptr, "not an access log line", {}},
        {nullptr, "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"FETCH / HTTP/1.1\" 200 2326", {}},
        {nullptr, "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET /\" 200 2326", {}},
        {nullptr, "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.1 200 2326", {}},
        {nullptr, "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700 \"GET / HTTP/1.1\" 200 2326", {}},
        {nullptr, "127.0.0.1 - frank [yesterday] \"GET / HTTP/1.1\" 200 2326", {}},
        {nullptr, "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.1\" OK 2326", {}},
        {nullptr, "127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.1\" 200", {}},
        {L"%h %u", "h1", {}},
        {L"%h,%u,%s", "h1,,200", {}},
        {L"%{X-Forwarded-For}i %h", " h1", {}},
        {L"%{msec}t %h", "150000000000 host1", {}},
        {L"%{usec}t %h", "1500000000000 host1", {}},
        {L"[%t] %h", "[] h", {}},
        {L"%t", "[", {}},
        {L"%h %t", "h ", {}},
        {L"%U", "?a", {}},
        {L"%h %P", "h ", {}},
        {L"%h %p", "h x", {}},
        {L"%h %i", "h ", {}},
        {L"%r", "GET", {}},
        {L"%r", "GET /", {}},
        {L"%r", "get / HTTP/1.1", {}},
        {L"%{%d/%b/%Y:%H:%M:%S}t %h", "06/May/2024 07:08:09 h", {}},
    };
    RunCases(std::begin(cases), std::end(cases));
}

TEST(CLFParserMatch, UrlDecoding)
{
    struct DecodeCase
    {
        std::string text;
        std::string decoded;
        bool result;
    };
    // UrlDecode returns true only if it changed something, either by decoding an escape or by
    // replacing bytes that are not UTF-8. "%%41" keeps the first lone "%" and decodes the
    // following pair, while "%00" is left as written.
    const DecodeCase cases[] = {
        {"a%20b", "a b", true},
        {"caf%C3%A9", "caf\xC3\xA9", true},
        {"%41%42", "AB", true},
        {"%%41", "%A", true},
        {"a%41", "aA", true},
        // Anything but "%" and two hexadecimal digits stays as written.
        {"%2G", "%2G", false},
        {"%-1", "%-1", false},
        {"% 1", "% 1", false},
        {"%00", "%00", false},
        {"%4", "%4", false},
        {"%", "%", false},
        {"plain", "plain", false},
        // Bytes that are not UTF-8 become U+FFFD.
        {"%E9t%E9", "\xEF\xBF\xBDt\xEF\xBF\xBD", true},
        {"%C3", "\xEF\xBF\xBD", true},
        {"\xFF%41", "\xEF\xBF\xBD" "A", true},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.text);
        // out starts non-empty to show that it is overwritten even when nothing is decoded.
        std::string out = "old";
        EXPECT_EQ(UrlDecode(c.text, out), c.result);
        EXPECT_EQ(out, c.decoded);
    }
}

TEST(CLFParserMatch, EchoHelpers)
{
    std::wstring text = L"a\r\nb\rc\n";
    // Carriage returns and line feeds become two-character escapes.
    EscapeCarriageReturns(text);
    EXPECT_EQ(text, L"a\\r\\nb\\rc\\n");
    // Each CR and each LF is counted, so a CRLF pair adds two and this sample gives 4.
    EXPECT_EQ(CountLineBreaks("a\r\nb\rc\n"), 4u);
    EXPECT_EQ(CountLineBreaks("none"), 0u);
    // The tab is kept, control byte 0x01 is written as "\x01", and the UTF-8 é is decoded.
    EXPECT_EQ(ShowEntryText("a\tb\x01\xC3\xA9", false), L"a\tb\\x01\u00E9");
}

TEST(CLFParserMatch, Readers)
{
    string_ref value;
    // ReadUntil returns the number of bytes consumed. Without the delimiter it takes the whole
    // text, 3 for "abc".
    EXPECT_EQ(CLFParser::ReadUntil("abc def", value, ' '), 3u);
    EXPECT_EQ(value, "abc");
    EXPECT_EQ(CLFParser::ReadUntil("abc", value, ' '), 3u);
    // Only 1 byte of "-12" is read: a leading "-" is taken by itself, not as a sign. "12x" stops
    // at the letter, and "x" reads nothing.
    EXPECT_EQ(CLFParser::ReadNumber("-12", value), 1u);
    EXPECT_EQ(CLFParser::ReadNumber("12x", value), 2u);
    EXPECT_EQ(CLFParser::ReadNumber("x", value), 0u);
    // The unary "+" turns each captureless lambda into a plain function pointer, so both share one
    // element type in the braced list. Both readers must throw the same runtime_error on empty
    // input.
    for (auto read : {+[] { string_ref v; CLFParser::ReadUntil("", v, ' '); },
                      +[] { string_ref v; CLFParser::ReadNumber("", v); }}) {
        try {
            read();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Incomplete log received. Cannot continue parsing process.");
        }
    }

    struct RequestCase
    {
        const char* rest;
        char end;
        const char* request; // nullptr: the error below
        const char* error;
    };
    // Reading stops at the given end character. With a blank as the end character, text with no
    // blank is taken whole, and "-" needs no closing quote. An empty text, a request lacking a
    // path or protocol, a method not written in capitals, and a missing closing quote each raise
    // their own message.
    const RequestCase cases[] = {
        {"GET / HTTP/1.1\" 200", '"', "GET / HTTP/1.1", nullptr},
        {"GET / HTTP/1.1", ' ', "GET / HTTP/1.1", nullptr},
        {"\" 200", '"', "", nullptr},
        {"-\" 200", '"', "-", nullptr},
        {"-", '"', "-", nullptr},
        {"", '"', nullptr, "Invalid log. Request is empty."},
        {"GET\"", '"', nullptr, "Invalid log. Request format is wrong."},
        {"GET /\"", '"', nullptr, "Invalid log. Request format is wrong."},
        {"GET / ", '"', nullptr, "Invalid log. Request format is wrong."},
        {"Get / HTTP/1.1\"", '"', nullptr, "Cannot parse the request. Invalid method specified in the request."},
        {"GET / HTTP/1.1", '"', nullptr,
         "Invalid log format. Cannot find closing double quote character of the request."},
    };
    for (const RequestCase& c : cases) {
        SCOPED_TRACE(c.rest);
        try {
            CLFParser::ParseRequestLine(c.rest, value, c.end);
            // Each case sets exactly one of request and error, so an unexpected success or throw
            // fails the matching ASSERT.
            ASSERT_NE(c.request, nullptr);
            EXPECT_EQ(value, c.request);
        } catch (const std::runtime_error& e) {
            ASSERT_NE(c.error, nullptr);
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

// With "debug" on, an entry that does not fit writes one warning that echoes
// it and points where matching stopped; without it nothing is written.
TEST(CLFParserMatch, DebugWarnings)
{
    struct WarningCase
    {
        const wchar_t* format;
        std::string input;
        bool fields;
        std::wstring warning;
    };
    // The caret column is 4 blanks of indent, 1 for the opening quote, plus the position. Matching
    // "h1" stops at 2, giving 7; the format line points at the blank after "%h" the same way. In
    // the second case, the entry's "\r\n" is echoed escaped and the caret lands on "\r" at column
    // 11. The last case still returns fields, but warns about the leftover text.
    const WarningCase cases[] = {
        {L"%h %u", "h1", false,
         L"Parser 'w' error:\n    \n    Failed to parse the following input:\n    \n    \"h1\"\n       ^----- "
         L"character sequence ' ' was expected but 'end of log' encountered instead.\n    \n    The above input does "
         L"not match the expected format:\n    \n    \"%h %u\"\n       ^----- cannot continue matching starting from "
         L"here.\n    \n    "},
        {L"%h [%u] %s", "h1 [u]\r\n200", false,
         L"Parser 'w' error:\n    \n    Failed to parse the following input:\n    \n    \"h1 [u]\\r\\n200\"\n"
         L"           ^----- character sequence ' ' was expected but '\\r' encountered instead.\n    \n    The above "
         L"input does not match the expected format:\n    \n    \"%h [%u] %s\"\n            ^----- cannot continue "
         L"matching starting from here.\n    \n    "},
        {L"%h,%u,%s", "h1,,200", false,
         L"Parser 'w' error:\n    \n    Failed to parse the following input:\n    \n    \"h1,,200\"\n        ^----- "
         L"Value was expected to exist in this position for format specifier 'u'. Failed to extract value for the "
         L"field 'remote_auth_user'\n    \n    "},
        {L"%h \"%r\"", "h1 \"FETCH / HTTP/1.1\"", false,
         L"Cannot parse the request. Invalid method specified in the request.\n    h1 \"FETCH / HTTP/1.1\"\n"
         L"        ^-----  Inconsistent data is detected for the format specifier 'r'. Failed to extract value for "
         L"the field 'request'"},
        {L"%{msec}t %h", "150000000000 h", false,
         L"Parser 'w' error: Failed to extract value for the field 'timestamp':\n    \n    Failed to parse the "
         L"following input:\n    \n    \"150000000000 h\"\n                 ^----- Failed to parse time represented "
         L"in milliseconds.\n    \n    "},
        {L"%h %s", "h1 200 extra", true,
         L"Parser 'w' could not completely parse the log. Log entry contains more fields than specified in the "
         L"format:\t\"%h %s\"\n    h1 200 extra\n          ^----- This part of log did not pass through the defined "
         L"format."},
    };
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.input);
        LogCapture log(1);
        // The same capture serves both parses: without debug it must stay free of warnings, and
        // after the debug parse it must hold exactly the one expected warning.
        EXPECT_EQ(MakeParser(c.format)->Parse(c.input, std::string()).empty(), !c.fields);
        EXPECT_TRUE(log.Texts(Logger::warng).empty());
        EXPECT_EQ(MakeParser(c.format, true)->Parse(c.input, std::string()).empty(), !c.fields);
        EXPECT_EQ(log.Texts(Logger::warng), Texts{c.warning});
    }
}

TEST(CLFParserMatch, TimestampWarningShowsTheTimeFormat)
{
    LogCapture log(1);
    auto parser = MakeParser(L"[%{%d/%b/%Y:%H:%M:%S %z}t] %h", true);
    // The entry has a blank where the time format expects ":", so the warning also quotes the
    // expected time format. Only that piece is searched for, and on failure the whole warning is
    // printed as UTF-8.
    EXPECT_TRUE(parser->Parse("[06/May/2024 07:08:09 +0000] h", std::string()).empty());
    const Texts warnings = log.Texts(Logger::warng);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(L"Timestamp of the above input does not match the expected timestamp format: \n"
                               L"    \n    %d/%b/%Y:%H:%M:%S %z\n"),
              std::wstring::npos)
        << misc::WideToUtf8(warnings[0]);
}

// Through the parser manager and executor: typed fields become attributes,
// the time becomes the event's time.
TEST(CLFParserMatch, AsAnExecutorSeesIt)
{
    // The manifest defines section "parser|web" on the clf base parser with one field excluded.
    // Executors are then created by section name.
    Config manifest{"[parser|web]\nbase_parser=clf\nexclude_fields=remote_log_name\n"};
    ParserManager manager;
    manager.ReadConfiguration(manifest);
    auto executor = manager.CreateParseExecutor(L"web", L"");
    ASSERT_TRUE(executor);
    const Event::AttributeMap attributes =
        executor->Execute("127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET / HTTP/1.0\" 200 2326");
    EXPECT_EQ(attributes.count("remote_log_name"), 0u);
    ASSERT_EQ(attributes.count("timestamp"), 1u);
    EXPECT_EQ(attributes.at("timestamp").value.GetType(), Value::Time);
    ASSERT_EQ(attributes.count("status_code"), 1u);
    EXPECT_EQ(attributes.at("status_code").value.GetType(), Value::Int64);
    EXPECT_EQ(attributes.at("status_code").start, 64u);
    EXPECT_EQ(attributes.at("status_code").length, 3u);
    // The built-in name "clf" also yields an executor, without a section of its own in the
    // manifest.
    EXPECT_TRUE(manager.CreateParseExecutor(L"clf", L""));
}
} // namespace
} // namespace CLFParserMatchTestFile
