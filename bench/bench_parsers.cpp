// Each parser on one core: typical entries through BaseParser::Parse (the
// whole field parser pipeline), in entries per second.
//
// One row of kCases per benchmark: a label, the built-in parser a user
// parser is made from, that parser's options (as in a "[parser|NAME]"
// section) and a few typical entries, parsed in turn. Times without a zone
// are read in the machine's zone: with TZ=Europe/Berlin the entries of
// "regex/local-times" fall on both sides of a change of the clocks.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/parsers/BaseParser.h"
#include "common/parsers/ParserRegistry.h"
#include "common/utils/TextUtils.h"

namespace
{
using Options = std::vector<std::pair<std::wstring, std::wstring>>;

// One benchmark row: its name, the registry name of the built-in parser to clone, the options of
// its section, and the entries parsed in turn.
struct ParserCase
{
    const char* label;
    const wchar_t* base;
    Options options;
    std::vector<std::string> entries;
};

const std::vector<ParserCase>& Cases()
{
    // A function-local static, so main can register pointers to its elements, and they stay valid
    // for the whole run.
    static const std::vector<ParserCase> cases = {
        {"ltsv/access",
         L"ltsv",
         {},
         {"time:[06/May/2024:07:08:09 +0000]\thost:10.0.0.1\tmethod:GET\turi:/index.html\tstatus:200\tsize:5120\t"
          "referer:-\tua:Mozilla/5.0 (X11; Linux x86_64)\treqtime:0.012",
          "time:[06/May/2024:07:08:10 +0000]\thost:10.0.0.2\tmethod:POST\turi:/api/v1/login?next=/home\tstatus:401\t"
          "size:\treferer:https://example.com/login\tua:curl/8.5.0\treqtime:0.003",
          "time:[06/May/2024:07:08:11 +0000]\thost:192.168.10.23\tmethod:GET\turi:/static/app.min.js\tstatus:304\t"
          "size:0\treferer:https://example.com/\tua:Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4)\treqtime:0.001"}},
        {"csv/requests",
         L"csv",
         {{L"fields", L"time,client,method,path,status,bytes,agent"}},
         {"2024-05-06 07:08:09,10.0.0.1,GET,/index.html,200,5120,\"Mozilla/5.0 (X11, Linux x86_64)\"",
          "2024-05-06 07:08:10,10.0.0.2,POST,/api/v1/login,401,0,\"curl \"\"8.5.0\"\"\"",
          "2024-05-06 07:08:11,192.168.10.23,GET,/static/app.min.js,304,0,Mozilla/5.0"}},
        {"clf/common",
         L"clf",
         {},
         {"127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET /apache_pb.gif HTTP/1.0\" 200 2326",
          "10.0.0.2 - - [06/May/2024:07:08:10 +0000] \"POST /api/v1/login HTTP/1.1\" 401 0",
          "192.168.10.23 - alice [06/May/2024:07:08:11 +0200] \"GET /static/app.min.js HTTP/2.0\" 304 -"}},
        {"clf/combined",
         L"clf",
         {{L"format", L"%h %l %u %t \"%r\" %>s %b \"%{Referer}i\" \"%{User-agent}i\""}},
         {"127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET /apache_pb.gif HTTP/1.0\" 200 2326 "
          "\"http://www.example.com/start.html\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\"",
          "93.180.71.3 - - [17/May/2015:08:05:32 +0000] \"GET /downloads/product_1 HTTP/1.1\" 304 0 \"-\" "
          "\"Debian APT-HTTP/1.3 (0.8.16~exp12ubuntu10.21)\"",
          "2001:db8::1 - - [06/May/2024:07:08:09 +0200] \"POST /search?q=caf%C3%A9%20au%20lait HTTP/2.0\" 302 - "
          "\"https://example.org/\" \"curl/8.5.0\""}},
        {"clf/combined-time-format",
         L"clf",
         {{L"format",
           L"%h %l %u [%{%d/%b/%Y:%H:%M:%S %z}t] \"%r\" %>s %b \"%{Referer}i\" \"%{User-agent}i\""}},
         {"127.0.0.1 - frank [10/Oct/2000:13:55:36 -0700] \"GET /apache_pb.gif HTTP/1.0\" 200 2326 "
          "\"http://www.example.com/start.html\" \"Mozilla/4.08 [en] (Win98; I ;Nav)\"",
          "93.180.71.3 - - [17/May/2015:08:05:32 +0000] \"GET /downloads/product_1 HTTP/1.1\" 304 0 \"-\" "
          "\"Debian APT-HTTP/1.3 (0.8.16~exp12ubuntu10.21)\"",
          "10.0.0.9 - - [06/May/2024:07:08:09 +0200] \"GET /health HTTP/1.1\" 200 2 \"-\" \"kube-probe/1.29\""}},
        {"clf/apache-error",
         L"clf",
         {{L"format", L"[%{u}t] [%m:%l] [pid %{pid}P:tid %{tid}P] %M"}},
         {"[Wed Oct 11 14:32:52.123456 2000] [core:error] [pid 35708:tid 4328636416] (2)No such file or "
          "directory: [client 72.15.99.187:51812] File does not exist: /usr/local/apache2/htdocs/favicon.ico",
          "[Wed Oct 11 14:33:01.000001 2000] [ssl:warn] [pid 35708:tid 4328636417] AH01909: www.example.com:443:0 "
          "server certificate does NOT include an ID which matches the server name"}},
        {"syslog/rsyslog-file",
         L"syslog",
         {},
         {"2026-12-14T15:17:01.482113+00:00 vm CRON[28465]: (root) CMD (cd / && run-parts --report /etc/cron.hourly)",
          "2026-12-14T15:21:43.713265+00:00 vm sshd[28490]: Accepted publickey for deploy from 192.0.2.10 port 50122 "
          "ssh2: ED25519 SHA256:Zk3vTQ",
          "2026-12-14T15:20:11.000914+00:00 vm systemd[1]: Starting apt-daily.service - Daily apt download "
          "activities..."}},
        {"syslog/bsd",
         L"syslog",
         {},
         {"<13>Dec 14 15:24:36 vm CRON[28465]: (root) CMD (command -v debian-sa1 > /dev/null && debian-sa1 1 1)",
          "<38>Dec 14 15:24:37 web-1 sshd[1021]: Failed password for invalid user admin from 203.0.113.7 port 52144 "
          "ssh2",
          "Dec 14 15:24:38 web-1 kernel: [ 8123.456789] EXT4-fs (sda1): mounted filesystem with ordered data mode"}},
        {"syslog/rfc5424-sd",
         L"syslog",
         {{L"extract_sd", L"yes"}},
         {"<165>1 2026-12-14T15:24:36.393933+00:00 web-1 sshd 28466 AUTH [timeQuality tzKnown=\"1\" isSynced=\"1\"]"
          "[origin@32473 software=\"sshd\"] Accepted publickey for deploy",
          "<34>1 2026-12-14T15:24:37.003Z web-1.example.com su - ID47 - 'su root' failed for lonvick on /dev/pts/8",
          "<13>1 2026-12-14T15:24:38.120-07:00 192.0.2.1 myproc 8710 - - %% It's time to make the do-nuts."}},
        {"json/app-lines",
         L"json",
         {},
         {"{\"ts\":\"2024-05-06T07:08:09.123Z\",\"level\":\"info\",\"msg\":\"request done\",\"http\":{\"method\":\"GET\","
          "\"path\":\"/api/v1/items?limit=50\",\"status\":200},\"duration_ms\":23.5,\"user\":{\"id\":4211,\"name\":"
          "\"alice\"}}",
          "{\"ts\":\"2024-05-06T07:08:10.500Z\",\"level\":\"error\",\"msg\":\"upstream said \\\"no\\\"\",\"http\":"
          "{\"method\":\"POST\",\"path\":\"/api/v1/orders\",\"status\":502},\"error\":{\"kind\":\"Timeout\","
          "\"retries\":3}}",
          "{\"ts\":\"2024-05-06T07:08:11Z\",\"level\":\"debug\",\"msg\":\"cache stats\",\"cache\":{\"hits\":1200,"
          "\"misses\":17,\"ratio\":0.986},\"tags\":[\"cache\",\"lru\"]}"}},
        {"json/selected-paths",
         L"json",
         {{L"fields", L"ts, level, msg, http.*, tags.#"}},
         {"{\"ts\":\"2024-05-06T07:08:09.123Z\",\"level\":\"info\",\"msg\":\"request done\",\"http\":{\"method\":\"GET\","
          "\"path\":\"/api/v1/items?limit=50\",\"status\":200},\"duration_ms\":23.5,\"user\":{\"id\":4211,\"name\":"
          "\"alice\"}}",
          "{\"ts\":\"2024-05-06T07:08:11Z\",\"level\":\"debug\",\"msg\":\"cache stats\",\"cache\":{\"hits\":1200,"
          "\"misses\":17,\"ratio\":0.986},\"tags\":[\"cache\",\"lru\"]}"}},
        {"regex/five-groups",
         L"regex",
         {{L"format", L"^(?<timestamp>\\S+ \\S+) \\[(?<thread>[^\\]]+)\\] (?<level>[A-Z]+) +(?<logger>\\S+) - "
                      L"(?<message>.*)$"}},
         {"2024-05-06 07:08:09.123 [worker-3] WARN  c.v.Scheduler - Job 'reindex' took 5123 ms",
          "2024-05-06 07:08:10.004 [worker-1] INFO  c.v.Scheduler - Job 'compact' took 87 ms",
          "2024-05-06 07:08:11.950 [main] ERROR c.v.Store - Disk /var/lib/vendor is 97% full"}},
        {"regex/local-times",
         L"regex",
         {{L"format", L"^(?<timestamp>\\S+ \\S+) (?<message>.*)$"}, {L"field_decoder", L"{\"timestamp\":\"timestamp\"}"}},
         {"2026-03-29 01:59:58 scheduler: job 'reindex' started",
          "2026-03-29 01:59:59 scheduler: job 'reindex' took 5123 ms",
          "2026-03-29 03:00:00 scheduler: job 'compact' started"}},
        {"kvp/all-keys",
         L"kvp",
         {{L"fields", L"*"}},
         {"ts=2024-05-06T07:08:09Z level=info user=bob action=login status=200 duration=23ms msg=\"user logged in\"",
          "ts=2024-05-06T07:08:10Z level=warn user=amy action=save status=500 duration=112ms msg=\"disk full\""}},
    };
    return cases;
}

// The options of one row; nested parsers are the built-ins.
class TableConfigurator : public BaseParser::Configurator
{
public:
    // Keeps a reference only, so the options must outlive the configurator; here they belong to a
    // static row.
    explicit TableConfigurator(const Options& options) : _options(options) {}

    // Linear search where the first matching key wins; when no key matches, value is left as it
    // was.
    bool GetOption(const std::wstring& key, std::wstring& value) override
    {
        for (const auto& option : _options) {
            if (option.first == key) {
                value = option.second;
                return true;
            }
        }
        return false;
    }

    // Nested parsers come straight from the registry, without this row's options.
    BaseParser::Ptr GetParser(const std::wstring& name) override { return GetParserRegistry().at(name); }
    // Warnings are dropped; a row whose entries give no fields is caught by the check in BM_Parse
    // instead.
    void Warn(const std::wstring&) override {}

private:
    const Options& _options;
};

BaseParser::Ptr MakeParser(const ParserCase& c)
{
    // Configures a clone, so the registry's own instance is not handed this row's options.
    BaseParser::Ptr parser = GetParserRegistry().at(c.base)->Clone();
    parser->SetName(L"bench");
    TableConfigurator configurator(c.options);
    parser->Configure(configurator);
    // Checked after Configure has applied every option of the row.
    parser->CheckRequiredOptions();
    return parser;
}

// c is the row pointer passed at registration in main.
void BM_Parse(benchmark::State& st, const ParserCase* c)
{
    const BaseParser::Ptr parser = MakeParser(*c);
    size_t fields = 0;
    // Before timing, every entry must give at least one field, else the row throws with its label
    // and entry, so a broken configuration cannot report a fast but empty parse.
    for (const std::string& entry : c->entries) {
        if (parser->Parse(entry, std::string()).empty())
            throw std::runtime_error(std::string(c->label) + ": an entry gives no fields: " + entry);
    }
    size_t bytes = 0;
    // Round robin over the entries: with three entries, next runs 0, 1, 2, 0, 1, ..., so each kind
    // of line weighs the same.
    size_t next = 0;
    for (auto _ : st) {
        const std::string& entry = c->entries[next];
        next = next + 1 == c->entries.size() ? 0 : next + 1;
        ParsedFieldList result = parser->Parse(entry, std::string());
        fields += result.size();
        bytes += entry.size();
        benchmark::DoNotOptimize(result);
    }
    // Counts the bytes of the entries actually parsed, so MB/s is of input text.
    st.SetBytesProcessed(static_cast<int64_t>(bytes));
    // Iterations as a rate: each iteration parses one entry, so this is entries per second.
    st.counters["entries/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
    // The mean number of fields per entry, guarded against zero iterations; for example, entries
    // giving 9, 10 and 9 fields over 300 iterations give 2800 / 300 = 9.33.
    st.counters["fields/entry"] =
        benchmark::Counter(st.iterations() ? static_cast<double>(fields) / st.iterations() : 0.0);
}
} // namespace

// The rows are a runtime table, so each is registered by hand before Initialize parses the flags;
// an unknown flag ends the run with status 1.
int main(int argc, char** argv)
{
    // Each row is named by its label, and times are shown in microseconds.
    for (const ParserCase& c : Cases())
        benchmark::RegisterBenchmark(c.label, BM_Parse, &c)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
