// Test fixture around tools/ingest-server/ingest_server.py: starts the server
// as a child process on a free loopback port, reads what it recorded, and
// stops it in the destructor. Files live in a temporary folder that is
// removed with the object (set TW_KEEP_TEST_FILES=1 to keep it).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempFolder.h"
#include "tests/support/WaitUntil.h"

class IngestServer
{
public:
    struct Options
    {
        bool tls = false;
        std::string certFile;  // PEM, with tls
        std::string keyFile;   // PEM, with tls
        std::vector<std::pair<std::string, std::string>> users;  // login name, password
        bool fixedApiKey = false;  // hand out apiKey (may be empty) instead of a random one
        std::string apiKey;
        std::string auth = "auto";  // "auto", "required" or "off"
        long maxBody = -1;          // > 0: answer 413 above this uncompressed size
        bool store = true;          // store events in the events file
        std::string script;         // initial script (JSON text), empty for none
        double idleTimeoutSec = 120;
        std::string host = "127.0.0.1";  // or "::1"
        std::vector<std::string> extraArgs;
    };

    // One request as the server recorded it.
    struct Request
    {
        int n = 0;
        int conn = 0;
        double t = 0;  // monotonic seconds
        std::string method;
        std::string path;
        std::string kind;    // "login", "ingest" or "other"
        std::string action;  // "ok", "reply", "close", "hang", "error"
        int status = 0;      // 0 for close/hang
        std::string auth;    // "ok", "unsigned", or why the signature was refused
        bool gzip = false;
        long bodyLen = -1;
        std::string body;                           // uncompressed (first 64 KiB)
        std::map<std::string, std::string> headers;  // names lower-cased
        std::vector<long long> ids;                  // event ids of a batch
        std::vector<std::string> problems;           // protocol deviations
        std::string line;                            // the raw JSON line

        std::string Header(const std::string& name) const;  // any case; "" when absent
        bool HasHeader(const std::string& name) const;
    };

    // Options of a TLS server presenting this certificate (PEM files).
    static Options Tls(const std::string& certFile, const std::string& keyFile);

    IngestServer();
    explicit IngestServer(const Options& options);
    ~IngestServer();
    IngestServer(const IngestServer&) = delete;
    IngestServer& operator=(const IngestServer&) = delete;

    // Started by the constructor: waits for the port file the server writes
    // once it listens (throws std::runtime_error when the server ends first, or
    // does not listen within the start-up safety bound, testsupport::kStartBoundMs);
    // Stop sends SIGTERM and waits (bounded); Start after Stop listens on the
    // same port again (free it first) and keeps the files.
    void Start();
    void Stop();
    bool IsRunning() const { return _pid > 0; }

    int Port() const { return _port; }
    const std::string& Host() const { return _options.host; }
    std::string BaseUrl() const;  // "http(s)://127.0.0.1:<port>"
    const std::string& Folder() const { return _folder; }
    std::string EventsFile() const { return _folder + "/events.jsonl"; }
    std::string RequestLogFile() const { return _folder + "/requests.jsonl"; }
    std::string StdoutFile() const { return _folder + "/stdout.txt"; }

    // Stored events: one JSON text per line of the events file.
    std::vector<std::string> Events() const;
    // Empties the events file (the server appends to its end): a run
    // between calls stores from the first line on.
    void ForgetEvents() const;
    // Requests (control requests excluded), in arrival order.
    std::vector<Request> Requests() const;
    std::vector<Request> Requests(const std::string& kind) const;
    // Every line of the request log (requests, connections, closes, TLS errors).
    std::vector<std::string> LogLines() const;
    int ConnectionCount() const;  // accepted TCP connections
    int TlsErrorCount() const;    // failed TLS handshakes
    std::string Stdout() const;

    // Waits (bounded) until at least n requests were recorded.
    bool WaitForRequests(size_t n, int timeoutMs = testsupport::kWaitBoundMs) const;

    // Control endpoint; throws std::runtime_error when the server refuses.
    void SetScript(const std::string& scriptJson);     // replaces the script
    void AppendActions(const std::string& actionsJson);  // a JSON array of actions
    void ResetScript();
    void SetMaxBody(long maxBody);  // <= 0: no limit
    void SetCertificate(const std::string& certFile, const std::string& keyFile);
    // Posts JSON to /_control/<what>; returns the status, *answer gets the body.
    int Control(const std::string& what, const std::string& json, std::string* answer = nullptr);

    static std::string ScriptPath();

private:
    std::string Python() const;

    Options _options;
    testsupport::TempFolder _temp{"tw-ingest"};
    const std::string _folder = _temp.Path().string();
    pid_t _pid = -1;
    int _port = 0;
};
