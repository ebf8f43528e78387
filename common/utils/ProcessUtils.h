// Processes, users and whole folder trees.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/regex.hpp>

namespace misc
{
// Largest output the command runners collect (one piece more may be appended).
constexpr size_t kMaxCommandOutput = 0xFFFFF;

// Runs a fixed command text through popen with standard error discarded and
// returns its standard output untrimmed. Never pass outside text here.
std::string RunShellCommand(const char* command);
// Runs argv[0] (PATH searched) with the given arguments, no shell; standard
// error discarded; returns standard output untrimmed, empty on failure.
std::string RunProgramOutput(const std::vector<std::string>& argv);

// Login name of the real user; the numeric uid when there is no entry.
std::wstring GetCurrentUserName();
std::wstring GetUserNamePrefix();
// Target of /proc/self/exe; the system's error text on failure.
std::wstring GetExecutablePath();
// Last component of the executable path without its extension.
std::wstring GetExecutableName();

// Runs the program with the arguments (no shell) and waits. With limitedWait
// the child is given about five seconds; returns its exit status, -1 on
// timeout or failure. A child left running is reaped once it ends.
int SpawnAndWait(const std::wstring& program, const std::vector<std::wstring>& arguments, bool limitedWait);
int SpawnAndWait(const std::string& program, const std::vector<std::string>& arguments, bool limitedWait);

// Runs argv (no shell), collects standard output into output and logs
// standard error; returns the exit code, -1 on failure or signal.
int RunCommandCapture(const std::vector<std::string>& argv, std::string& output);

// Recursive copy merging into an existing destination; links are copied as
// links. False when some entry could not be copied.
bool CopyDirectory(const boost::filesystem::path& source, const boost::filesystem::path& destination);
// Recursive removal that never follows links. False for a missing path.
bool RemoveTree(const boost::filesystem::path& path);
// Regular files of the folder (not its sub-folders) whose name matches.
bool CollectMatchingFiles(const boost::filesystem::path& folder, const boost::regex& expression,
                          std::list<std::string>& files, uint64_t* totalSize = nullptr);

// For tests: the pause between the checks of a limited wait (default 1 s).
void SetSpawnWaitPauseForTest(int milliseconds);
} // namespace misc

// System UUID from SMBIOS; empty (with an error record) on failure.
std::wstring GetMachineIdInt();
// GetMachineIdInt cached for one second.
std::wstring GetMachineId();

int OpenFileReadOnly(const std::string& path);
FILE* OpenFileBinary(const std::string& path);
