/*
 * Runs the Python ingest server as a child process and turns its files back into test data. Start
 * forks and execs the interpreter with arguments built from Options, then polls for the port file
 * until the server listens, dies or passes the start bound; Stop sends SIGTERM and reaps it. The
 * server writes stored events, a JSON request log and its output into the fixture folder, and
 * Events, Requests, ConnectionCount and TlsErrorCount reread those files on every call, reading
 * complete lines only. Control and its wrappers change a running server through HTTP POSTs to its
 * /_control/ paths, so they need Start to have succeeded and BaseUrl to hold the current port.
 */
#include "tests/support/IngestServer.h"

#include <boost/filesystem.hpp>
#include <curl/curl.h>
#include <rapidjson/document.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/WaitUntil.h"

using testsupport::ReadFile;
using testsupport::kStartBoundMs;
using testsupport::kWaitBoundMs;

namespace
{

// Returns the non-empty lines that end in a newline.
std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream f(path, std::ios::binary);
    std::string line;
    // Only complete lines: the server may be writing the next one.
    while (std::getline(f, line))
    {
        // std::getline sets eof only when the line it just read had no newline, so for "a\nb" the
        // result is {"a"} and "b" waits for a later call.
        if (f.eof())
            break;
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

// Lowers ASCII letters byte by byte, going through unsigned char so bytes above 0x7f never reach
// tolower as negative values.
std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The string member `name` of obj, or "" when it is missing or not a string; embedded NUL bytes
// are kept because the length comes from rapidjson.
std::string Str(const rapidjson::Value& obj, const char* name)
{
    auto it = obj.FindMember(name);
    return it != obj.MemberEnd() && it->value.IsString()
               ? std::string(it->value.GetString(), it->value.GetStringLength())
               : std::string();
}

// The member as a 64-bit integer, or dflt when it is missing or not an integer, so a value such as
// 1.5 also gives dflt.
long long Int(const rapidjson::Value& obj, const char* name, long long dflt)
{
    auto it = obj.FindMember(name);
    return it != obj.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : dflt;
}

std::string JsonQuote(const std::string& s)
{
    std::string out = "\"";
    for (unsigned char c : s)
    {
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += static_cast<char>(c);
        }
        else if (c < 0x20)
        {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
        else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

// libcurl write callback: appends each chunk to the std::string given as CURLOPT_WRITEDATA and
// returns the full size, since any other value makes libcurl abort the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Calls curl_global_init once, through the function-local static in Control; nothing here pairs it
// with curl_global_cleanup.
struct CurlGlobal
{
    CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
};

}  // namespace

// Requests stores headers under lower-cased names, so lowering the asked name makes this lookup
// case-insensitive.
std::string IngestServer::Request::Header(const std::string& name) const
{
    auto it = headers.find(Lower(name));
    return it == headers.end() ? std::string() : it->second;
}

bool IngestServer::Request::HasHeader(const std::string& name) const
{
    return headers.count(Lower(name)) != 0;
}

std::string IngestServer::ScriptPath()
{
    return std::string(TW_SOURCE_DIR) + "/tools/ingest-server/ingest_server.py";
}

// TW_PYTHON3 wins when set and non-empty; otherwise the first executable python3 along PATH is
// taken, an empty PATH entry standing for the current folder; /usr/bin/python3 when none is found.
std::string IngestServer::Python() const
{
    const char* forced = std::getenv("TW_PYTHON3");
    if (forced && *forced)
        return forced;
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':'))
    {
        std::string candidate = (dir.empty() ? "." : dir) + "/python3";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "/usr/bin/python3";
}

// All other options keep their defaults.
IngestServer::Options IngestServer::Tls(const std::string& certFile, const std::string& keyFile)
{
    Options options;
    options.tls = true;
    options.certFile = certFile;
    options.keyFile = keyFile;
    return options;
}

IngestServer::IngestServer()
    : IngestServer(Options())
{
}

IngestServer::IngestServer(const Options& options)
    : _options(options)
{
    Start();
}

IngestServer::~IngestServer()
{
    Stop();
}

void IngestServer::Start()
{
    // A running server is left alone, so a second Start does nothing.
    if (_pid > 0)
        return;
    const std::string portFile = _folder + "/port";
    // A port file left from an earlier run would otherwise be read as the new server's port before
    // it listens.
    unlink(portFile.c_str());

    // Started again after Stop, it listens on its port again.
    std::vector<std::string> args{Python(), ScriptPath(), "--host", _options.host, "--port", std::to_string(_port),
                                  "--port-file", portFile, "--request-log", RequestLogFile(),
                                  "--idle-timeout", std::to_string(_options.idleTimeoutSec),
                                  // A client on a busy machine may be slow to answer its part of the handshake.
                                  "--handshake-timeout", std::to_string(kWaitBoundMs / 1000),
                                  "--auth", _options.auth};
    // Flags are added only for options that are set.
    if (_options.store)
        args.insert(args.end(), {"--output", EventsFile()});
    if (_options.tls)
        args.insert(args.end(), {"--tls-cert", _options.certFile, "--tls-key", _options.keyFile});
    for (const auto& u : _options.users)
        args.insert(args.end(), {"--user", u.first + ":" + u.second});
    if (_options.fixedApiKey)
        args.insert(args.end(), {"--api-key", _options.apiKey});
    if (_options.maxBody > 0)
        args.insert(args.end(), {"--max-body", std::to_string(_options.maxBody)});
    if (!_options.script.empty())
    {
        const std::string scriptFile = _folder + "/script.json";
        // The initial script reaches the server through a file in the fixture folder rather than
        // on the command line.
        std::ofstream(scriptFile, std::ios::binary | std::ios::trunc) << _options.script;
        args.insert(args.end(), {"--script", scriptFile});
    }
    // extraArgs come last, after every flag built above.
    args.insert(args.end(), _options.extraArgs.begin(), _options.extraArgs.end());

    // Everything the child uses is prepared before fork.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null-terminated array; the pointers stay valid because args lives until Start
    // returns, and the child has its own copy of memory after fork.
    argv.push_back(nullptr);
    const std::string out = StdoutFile();
    const std::string err = _folder + "/stderr.txt";
    // Taken before fork so the child can tell whether it was already orphaned.
    const pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
    {
        // The server ends with the thread that started it, even after a crash.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended between fork and prctl, no death signal would ever come, so the
        // child quits at once.
        if (getppid() != parent)
            _exit(1);
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // Exit codes 126 and 127 follow the shell convention for a command that cannot run and one
        // that is not found.
        if (in < 0 || o < 0 || e < 0)
            _exit(126);
        // Both log files are opened for append, so a restart after Stop adds to the same
        // stdout.txt and stderr.txt.
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    _pid = pid;

    // Ready once the port file exists (the server writes it atomically after
    // it listens); the bound is only a safety net for a server that hangs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBoundMs);
    for (;;)
    {
        std::string text = ReadFile(portFile);
        // The trailing newline marks a complete write; a text "8080" without it is read again on
        // the next pass.
        if (!text.empty() && text.back() == '\n')
        {
            _port = std::atoi(text.c_str());
            if (_port > 0)
                return;
        }
        int status = 0;
        // A child reaped here has already ended, so _pid is cleared before the throw and the
        // destructor's Stop does nothing.
        if (waitpid(_pid, &status, WNOHANG) == _pid)
        {
            _pid = -1;
            const std::string how = WIFEXITED(status) ? "with code " + std::to_string(WEXITSTATUS(status))
                                                      : "by signal " + std::to_string(WTERMSIG(status));
            throw std::runtime_error("ingest server exited at start " + how + ": " + ReadFile(err));
        }
        if (std::chrono::steady_clock::now() > deadline)
        {
            // Stop kills and reaps the hung server so no process outlives the throw.
            Stop();
            throw std::runtime_error("ingest server did not start within " + std::to_string(kStartBoundMs / 1000) +
                                     " s: " + ReadFile(err));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void IngestServer::Stop()
{
    if (_pid <= 0)
        return;
    // SIGTERM lets the server close connections and flush its files; SIGKILL
    // only for one that does not end within the safety bound.
    kill(_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitBoundMs);
    int status = 0;
    for (;;)
    {
        pid_t r = waitpid(_pid, &status, WNOHANG);
        // Leaves the loop once the child is reaped, or when waitpid fails for a reason other than
        // an interrupted call, such as ECHILD.
        if (r == _pid || (r < 0 && errno != EINTR))
            break;
        if (std::chrono::steady_clock::now() > deadline)
        {
            kill(_pid, SIGKILL);
            // After SIGKILL the wait blocks without a bound, since that signal cannot be caught.
            waitpid(_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    _pid = -1;
}

std::string IngestServer::BaseUrl() const
{
    std::string host = _options.host.find(':') != std::string::npos ? "[" + _options.host + "]"
                                                                    : _options.host;
    return std::string(_options.tls ? "https" : "http") + "://" + host + ":" + std::to_string(_port);
}

std::vector<std::string> IngestServer::Events() const
{
    return ReadLines(EventsFile());
}

void IngestServer::ForgetEvents() const
{
    // A missing events file already counts as empty, so ENOENT is not an error.
    if (::truncate(EventsFile().c_str(), 0) != 0 && errno != ENOENT)
        throw std::runtime_error("Cannot empty " + EventsFile());
}

std::vector<std::string> IngestServer::LogLines() const
{
    return ReadLines(RequestLogFile());
}

std::vector<IngestServer::Request> IngestServer::Requests() const
{
    std::vector<Request> result;
    for (const auto& line : LogLines())
    {
        rapidjson::Document doc;
        doc.Parse(line.c_str(), line.size());
        // Lines that are not JSON objects, and events other than "request" such as connections,
        // closes and TLS errors, are skipped.
        if (doc.HasParseError() || !doc.IsObject() || Str(doc, "event") != "request")
            continue;
        Request r;
        r.line = line;
        // Missing fields keep neutral values: 0 for n, conn and status, -1 for body_len, "" for
        // strings.
        r.n = static_cast<int>(Int(doc, "n", 0));
        r.conn = static_cast<int>(Int(doc, "conn", 0));
        auto t = doc.FindMember("t");
        // IsNumber accepts both integer and fractional JSON values for t.
        if (t != doc.MemberEnd() && t->value.IsNumber())
            r.t = t->value.GetDouble();
        r.method = Str(doc, "method");
        r.path = Str(doc, "path");
        r.kind = Str(doc, "kind");
        r.action = Str(doc, "action");
        r.status = static_cast<int>(Int(doc, "status", 0));
        r.auth = Str(doc, "auth");
        r.bodyLen = static_cast<long>(Int(doc, "body_len", -1));
        r.body = Str(doc, "body");
        auto gz = doc.FindMember("gzip");
        // gzip is true only for a JSON true; a string "true" gives false.
        r.gzip = gz != doc.MemberEnd() && gz->value.IsBool() && gz->value.GetBool();
        auto h = doc.FindMember("headers");
        if (h != doc.MemberEnd() && h->value.IsObject())
            for (auto m = h->value.MemberBegin(); m != h->value.MemberEnd(); ++m)
                if (m->value.IsString())
                    r.headers[Lower(m->name.GetString())] = m->value.GetString();
        auto ids = doc.FindMember("ids");
        if (ids != doc.MemberEnd() && ids->value.IsArray())
            for (const auto& v : ids->value.GetArray())
                r.ids.push_back(v.IsInt64() ? v.GetInt64() : -1);
        auto p = doc.FindMember("problems");
        if (p != doc.MemberEnd() && p->value.IsArray())
            for (const auto& v : p->value.GetArray())
                if (v.IsString())
                    r.problems.push_back(v.GetString());
        result.push_back(std::move(r));
    }
    return result;
}

// Filters the parsed requests by kind, keeping their log order.
std::vector<IngestServer::Request> IngestServer::Requests(const std::string& kind) const
{
    std::vector<Request> all = Requests();
    all.erase(std::remove_if(all.begin(), all.end(), [&](const Request& r) { return r.kind != kind; }),
              all.end());
    return all;
}

int IngestServer::ConnectionCount() const
{
    // Sets collapse repeated lines for one connection id.
    std::set<long long> conns;
    std::set<long long> control;
    for (const auto& line : LogLines())
    {
        rapidjson::Document doc;
        doc.Parse(line.c_str(), line.size());
        if (doc.HasParseError() || !doc.IsObject())
            continue;
        const std::string ev = Str(doc, "event");
        if (ev == "connection")
            conns.insert(Int(doc, "conn", 0));
        else if (ev == "control")
            control.insert(Int(doc, "conn", 0));
    }
    int n = 0;
    // Connections that also carried a control request are not counted: with connections {1, 2, 3}
    // and a control event on 2, the result is 2.
    for (long long c : conns)
        n += control.count(c) ? 0 : 1;
    return n;
}

int IngestServer::TlsErrorCount() const
{
    int n = 0;
    // Matches this exact compact text in each raw line, without parsing it.
    for (const auto& line : LogLines())
        n += line.find("\"event\":\"tls_error\"") != std::string::npos ? 1 : 0;
    return n;
}

std::string IngestServer::Stdout() const
{
    return ReadFile(StdoutFile());
}

bool IngestServer::WaitForRequests(size_t n, int timeoutMs) const
{
    // Each poll rereads and parses the whole request log.
    return testsupport::WaitUntil([&] { return Requests().size() >= n; }, timeoutMs);
}

int IngestServer::Control(const std::string& what, const std::string& json, std::string* answer)
{
    // Initialised on the first call only; C++ makes that initialisation thread-safe.
    static CurlGlobal global;
    CURL* curl = curl_easy_init();
    if (!curl)
        throw std::runtime_error("curl_easy_init failed");
    std::string url = BaseUrl() + "/_control/" + what;
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // NOSIGNAL keeps libcurl from using signals, which matters when tests run several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kWaitBoundMs));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.c_str());
    // The size is given explicitly so libcurl does not measure the body with strlen.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    // Test-only control channel on loopback: the server's certificate is the
    // one under test, so it is not checked here.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // The status stays 0 when no response arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle is released before any throw, so it is freed on every path.
    curl_easy_cleanup(curl);
    // Only transport failures throw; an HTTP error status is returned for the caller to judge.
    if (rc != CURLE_OK)
        throw std::runtime_error("control request " + what + " failed: " + curl_easy_strerror(rc));
    if (answer)
        *answer = body;
    return static_cast<int>(status);
}

namespace
{
// Any status other than 200 throws, with the server's answer in the message.
void Expect200(int status, const std::string& what, const std::string& answer)
{
    if (status != 200)
        throw std::runtime_error("control " + what + " refused (" + std::to_string(status) + "): " + answer);
}
}  // namespace

void IngestServer::SetScript(const std::string& scriptJson)
{
    std::string answer;
    Expect200(Control("script", scriptJson, &answer), "script", answer);
}

void IngestServer::AppendActions(const std::string& actionsJson)
{
    std::string answer;
    // Wraps the array as {"append":true,"actions":[...]}; actionsJson is inserted as it is, so it
    // must already be valid JSON.
    Expect200(Control("script", "{\"append\":true,\"actions\":" + actionsJson + "}", &answer), "script",
              answer);
}

void IngestServer::ResetScript()
{
    std::string answer;
    Expect200(Control("reset", "{}", &answer), "reset", answer);
}

void IngestServer::SetMaxBody(long maxBody)
{
    std::string answer;
    // A limit of 0 or less is sent as JSON null: SetMaxBody(0) posts {"max_body":null},
    // SetMaxBody(1024) posts {"max_body":1024}.
    std::string json = maxBody > 0 ? "{\"max_body\":" + std::to_string(maxBody) + "}" : "{\"max_body\":null}";
    Expect200(Control("config", json, &answer), "config", answer);
}

void IngestServer::SetCertificate(const std::string& certFile, const std::string& keyFile)
{
    std::string answer;
    // Paths go through JsonQuote so quotes or backslashes in them keep the body valid JSON.
    Expect200(Control("tls", "{\"cert\":" + JsonQuote(certFile) + ",\"key\":" + JsonQuote(keyFile) + "}", &answer),
              "tls", answer);
}
