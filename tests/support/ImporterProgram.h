// Runs the built tidewarden-importer as a child process for black-box tests:
// standard input from a pipe or a pseudo-terminal, output collected, every
// wait bounded, the child killed at the end.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/FileLock.h"
#include "tests/support/WaitUntil.h"

namespace testsupport
{
extern const char* const kImporterBinary;
// A uid and gid without a password-database entry, for runs as another user.
extern const uid_t kStrangerUid;
extern const gid_t kStrangerGid;

// The usage text with this build's version and the user's folders.
std::string ImporterUsage(const std::string& home = ImporterHome());
// How often what occurs in text (without overlaps).
size_t CountOf(const std::string& text, const std::string& what);
// The content fields of each stored event (one JSON text each) by name, and
// its text under "text".
std::vector<std::map<std::string, std::string>> EventFields(const std::vector<std::string>& events);
// ("filepath", text) of each stored event from index `from` on, sorted.
std::vector<std::pair<std::string, std::string>> FileEvents(const std::vector<std::string>& events, size_t from = 0);
// The texts of each stored event from index `from` on, in arrival order, by
// the last component of its "filepath".
std::map<std::string, std::vector<std::string>> EventsByFileName(const std::vector<std::string>& events, size_t from = 0);
// The arguments of a plain-HTTP run of `source` against the server on
// 127.0.0.1:`port`, with its log in `logdir`.
std::vector<std::string> LoopbackRunArgs(const std::string& source, int port, const std::string& logdir);

class ImporterProgram
{
public:
    struct Options
    {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;  // set on top of ours
        std::vector<std::string> unsetEnv;
        std::string input;        // written to standard input, which is then closed
        bool keepInputOpen = false;
        bool pty = false;         // standard input, output and error on a pseudo-terminal
        uid_t uid = static_cast<uid_t>(-1);
    };

    // Gives `folder` an empty "no-modules" folder and a "no-providers.cnf".
    static void PrepareNoFips(const std::string& folder);
    // A run in which no FIPS provider can be found, times in UTC; `folder`
    // was given to PrepareNoFips.
    static Options NoFipsOptions(const std::string& folder, std::vector<std::string> args);

    explicit ImporterProgram(const Options& options);
    ~ImporterProgram();
    ImporterProgram(const ImporterProgram&) = delete;
    ImporterProgram& operator=(const ImporterProgram&) = delete;

    void WriteInput(const std::string& text);
    void CloseInput();
    // Waits until the output holds the text; false on timeout or exit. The
    // bound is a safety net for a busy machine, never less than kWaitBoundMs.
    bool WaitForOutput(const std::string& text, int timeoutMs = testsupport::kWaitBoundMs);
    // Waits for the end of the program; false on timeout (never less than
    // kWaitBoundMs).
    bool Wait(int timeoutMs = testsupport::kWaitBoundMs);

    void Signal(int number);
    pid_t Pid() const { return _pid; }
    int Master() const { return _master; }
    const std::string& Output() const { return _stdout; }
    const std::string& Errors() const { return _stderr; }
    // The exit code, or 128 + the signal that ended the program.
    int ExitCode() const;

private:
    // Reads what is there within the time; true when something was read.
    bool Pump(int timeoutMs);
    void Reap();

    pid_t _pid = -1;
    int _in = -1, _out = -1, _err = -1, _master = -1, _slave = -1;
    bool _exited = false;
    int _status = 0;
    std::string _stdout;
    std::string _stderr;
};
} // namespace testsupport
