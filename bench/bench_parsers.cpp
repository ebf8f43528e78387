// Each parser on one core: typical entries through BaseParser::Parse (the
// whole field parser pipeline), in entries per second.
//
// One row of kCases per benchmark: a label, the built-in parser a user
// parser is made from, that parser's options (as in a "[parser|NAME]"
// section) and a few typical entries, parsed in turn.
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

struct ParserCase
{
    const char* label;
    const wchar_t* base;
    Options options;
    std::vector<std::string> entries;
};

const std::vector<ParserCase>& Cases()
{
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
    explicit TableConfigurator(const Options& options) : _options(options) {}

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

    BaseParser::Ptr GetParser(const std::wstring& name) override { return GetParserRegistry().at(name); }

private:
    const Options& _options;
};

BaseParser::Ptr MakeParser(const ParserCase& c)
{
    BaseParser::Ptr parser = GetParserRegistry().at(c.base)->Clone();
    parser->SetName(L"bench");
    TableConfigurator configurator(c.options);
    parser->Configure(configurator);
    parser->CheckRequiredOptions();
    return parser;
}

void BM_Parse(benchmark::State& st, const ParserCase* c)
{
    const BaseParser::Ptr parser = MakeParser(*c);
    size_t fields = 0;
    for (const std::string& entry : c->entries) {
        if (parser->Parse(entry, std::string()).empty())
            throw std::runtime_error(std::string(c->label) + ": an entry gives no fields: " + entry);
    }
    size_t bytes = 0;
    size_t next = 0;
    for (auto _ : st) {
        const std::string& entry = c->entries[next];
        next = next + 1 == c->entries.size() ? 0 : next + 1;
        ParsedFieldList result = parser->Parse(entry, std::string());
        fields += result.size();
        bytes += entry.size();
        benchmark::DoNotOptimize(result);
    }
    st.SetBytesProcessed(static_cast<int64_t>(bytes));
    st.counters["entries/s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["fields/entry"] =
        benchmark::Counter(st.iterations() ? static_cast<double>(fields) / st.iterations() : 0.0);
}
} // namespace

int main(int argc, char** argv)
{
    for (const ParserCase& c : Cases())
        benchmark::RegisterBenchmark(c.label, BM_Parse, &c)->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
