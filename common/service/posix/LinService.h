// Running a Daemon as a background process on Linux: a start-up lock, a fork
// with a handshake between parent and child, a new session, a locked pid
// file, ignored signals, and an orderly stop on SIGTERM.
#pragma once

#include <string>

class Daemon;

// Where the start-up lock and the pid file live, and how long the starting
// process waits for the daemon's start-up signal (tests use their own).
struct DaemonSetup
{
    std::string lockFolder = "/var/lock/subsys"; // start-up lock "<folder>/<name>"
    std::string fallbackLockFolder = "/var/lock"; // when the first cannot be locked
    std::string pidFolder = "/var/run/twagent";  // pid file "<folder>/<name>.pid"
    unsigned startUpSeconds = 30;
};

// Detaches the process and runs the daemon until SIGTERM. The calling process
// never returns: it exits with 0 once the daemon has signalled that it runs,
// with 1 (after "Error: ..." on standard output) otherwise. In the daemon
// process it returns 0 after an orderly stop, 1 when the start failed.
// The option "user" names the user the daemon runs as (from root): once its
// pid file is written, the daemon takes the user's group, supplementary groups
// and id, and only then starts the service (its folders, its log); the
// waiting process takes the same user, so that the start-up signal reaches it.
// The daemon repeats its start-up signal until the waiting process has gone:
// a SIGCONT of someone else still pending there would swallow a single one.
int RunAsDaemon(Daemon& daemon, int argc, const char* const* argv, const DaemonSetup& setup = DaemonSetup());

// Writes the message to the system log and the log and ends the process with
// exit status 1.
[[noreturn]] void DaemonFatalExit(const std::string& message);
// The same with " " and the system's text for the error number appended.
[[noreturn]] void DaemonFatalExitWithError(const std::string& message, int error);
