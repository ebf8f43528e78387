// The built importer run as a child process for black-box tests: its console
// (standard output and error) goes to files that the test reads while it
// runs. Every wait is bounded; a child still running at the end is killed.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"

class IngestServer;

namespace testsupport
{
class ImporterProcess
{
public:
    // Starts the binary with the arguments, in the folder `cwd` when it is
    // not empty; `env` is set on top of ours, TZ is UTC and no FIPS provider
    // can be found. Throws when it cannot start.
    explicit ImporterProcess(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env = {}, const std::string& cwd = "");
    ~ImporterProcess();
    ImporterProcess(const ImporterProcess&) = delete;
    ImporterProcess& operator=(const ImporterProcess&) = delete;

    // Waits until the console holds the text; false on timeout or exit. The
    // time-outs are safety bounds, grown under a sanitizer.
    bool WaitForOutput(const std::string& text, int timeoutMs = 60000);
    // Waits for the end; false on timeout.
    bool Wait(int timeoutMs = 120000);
    bool HasExited();

    void Signal(int number);
    pid_t Pid() const { return _pid; }
    // The exit code, or 128 + the signal that ended the program.
    int ExitCode() const;
    // The child's peak resident set in KiB, as the kernel kept it; 0 before
    // the child was reaped.
    long PeakRssKb() const { return _usage.ru_maxrss; }
    std::string Output() const;
    std::string Errors() const;

    static std::string Binary();

private:
    TempFolder _folder{"tw-run"};
    pid_t _pid = -1;
    bool _exited = false;
    int _status = 0;
    struct rusage _usage = {};
};

// What one run of the built program sent and said.
struct ImporterRun
{
    bool ended = false; // within the wait's bound
    int exitCode = -1;
    std::string output;
    // The texts of the events it sent, by file name (EventsByFileName).
    std::map<std::string, std::vector<std::string>> arrived;
};

// Runs the built program on `source` against the server on loopback, its log
// in `logdir`, with `extra` arguments after those, to its end.
ImporterRun RunAgainst(const IngestServer& server, const std::string& source, const std::string& logdir,
                       const std::vector<std::string>& extra = {});
} // namespace testsupport
