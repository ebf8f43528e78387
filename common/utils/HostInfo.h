// Host, operating system and program version descriptions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One line naming the operating system; "Linux" at worst.
std::string GetOsDescription();
// The two above asked once per process: the system does not change while
// the program runs, and each asks another program.
const std::string& OsDescriptionOnce();
const std::wstring& MachineArchitectureOnce();
// Always empty; callers write it after the description.
std::wstring GetOsVersion();
// "uname -m" output, trimmed, widened byte by byte.
std::wstring GetMachineArchitecture();
// Cached host names, looked up again once more than a second has passed.
std::string GetFullyQualifiedHostName();
std::string GetHostName();
// "major.minor.patch.build" and the build number alone.
std::string GetVersionString();
std::string GetBuildNumberString();

// Building blocks of GetOsDescription. The readers take the root folder the
// system files are looked up under ("/" on a live system).
void TrimWhitespace(std::string& text);
bool SplitKeyValue(const std::string& line, std::string& key, std::string& value);
std::string ReadLsbReleaseDescription(const std::string& root = "/");
std::string ReadOsRelease(const std::string& root = "/");
std::string ReadReleaseFileFirstLine(const std::string& path);
// First non-empty first line of a "<root>etc/*-release" regular file.
std::string ScanReleaseFiles(const std::string& root = "/");
// Steps after "lsb_release": lsb-release, os-release, the folder scan, "Linux".
std::string GetOsDescriptionFromFiles(const std::string& root = "/");

namespace hostinfo
{
// For tests: replace the resolver lookups and the monotonic clock (nullptr restores).
using LookupFn = std::string (*)();
using ClockFn = int64_t (*)();
void SetLookupsForTest(LookupFn fqdnLookup, LookupFn hostLookup);
void SetClockForTest(ClockFn clock);

// Runs a program and returns its standard output ("lsb_release", "uname").
using RunFn = std::string (*)(const std::vector<std::string>& argv);
// For tests: replace the program runner (nullptr restores).
void SetProgramRunnerForTest(RunFn run);

// Resolver step of the fully qualified name: false when the lookup fails,
// else canonical holds the first non-empty canonical name (or stays empty).
using CanonicalNameFn = bool (*)(const std::string& host, std::string& canonical);
bool LookupCanonicalName(const std::string& host, std::string& canonical);
// The canonical name of host; host itself when the lookup fails or finds none.
std::string FullyQualifiedName(const std::string& host, CanonicalNameFn lookup = &LookupCanonicalName);
} // namespace hostinfo
