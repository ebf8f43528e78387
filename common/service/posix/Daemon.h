// The base of a program that runs as a background service: its data and log
// folders from the command line, created on start, and the process-wide log.
// RunAsDaemon (LinService.h) detaches the process and drives the service.
#pragma once

#include <string>

class Daemon
{
public:
    // The folders used unless the command line names others.
    Daemon(const std::string& dataFolder, const std::string& logFolder);
    // Shuts the process-wide log down.
    virtual ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts the service's work; called once the process is a daemon.
    virtual void Run() = 0;
    // Ends the service's work; called after the termination signal.
    virtual void Stop() = 0;
    // Parses the command line ("--datadir", "--logdir" replace the folders),
    // creates the folders, calls Prepare and starts the log. Throws
    // std::runtime_error ("Invalid start parameters: ...", "Preparing failed
    // during daemon initialization: ...") and file-system errors.
    virtual void Start(int argc, const char* const* argv);
    // Work before the log starts; empty unless a service needs it.
    virtual void Prepare() {}
    virtual void ExtraHook() {}

    const std::string& DataFolder() const { return _dataFolder; }
    const std::string& LogFolder() const { return _logFolder; }
    // The program's file name without folder and extension: the base name of
    // the log files, the lock file and the pid file.
    const std::wstring& Name() const { return _name; }

private:
    std::string _logFolder;
    std::string _dataFolder;
    std::wstring _name;
};
