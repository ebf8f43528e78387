/*
 * Describes the host for the rest of the program: the host names, the operating system and
 * architecture, and the program version. The host names come from the resolver and are kept in
 * small caches that look again after more than a second. The OS description first asks the
 * lsb_release program, then reads release files under a root folder in a fixed order, and falls
 * back to "Linux". Tests can swap the lookups, the clock and the program runner through atomic
 * function pointers, where null selects the built-in one.
 */
#include "common/utils/HostInfo.h"

#include "common/utils/Logger.h"
#include "common/utils/ProcessUtils.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

namespace fs = boost::filesystem;

namespace
{
std::string LookupHostName()
{
    // gethostname gets one byte less than the zeroed buffer, so the text stays terminated even
    // when the name is cut short.
    char buf[1025];
    std::memset(buf, 0, sizeof(buf));
    if (gethostname(buf, sizeof(buf) - 1) != 0)
        return std::string();
    return std::string(buf);
}

std::string LookupFullyQualifiedHostName()
{
    return hostinfo::FullyQualifiedName(LookupHostName());
}

int64_t MonotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Atomic, so tests can swap a hook while other threads read it; each call loads the pointer once.
std::atomic<hostinfo::LookupFn> sFqdnLookup{nullptr};
std::atomic<hostinfo::LookupFn> sHostLookup{nullptr};
std::atomic<hostinfo::ClockFn> sClock{nullptr};
std::atomic<hostinfo::RunFn> sRunner{nullptr};

std::string RunProgram(const std::vector<std::string>& argv)
{
    const hostinfo::RunFn run = sRunner.load();
    return run ? run(argv) : misc::RunProgramOutput(argv);
}

int64_t Now()
{
    const hostinfo::ClockFn clock = sClock.load();
    return clock ? clock() : MonotonicNs();
}

struct HostNameCache
{
    boost::mutex mutex;
    std::string text;
    int64_t lastLookup = 0;

    // The mutex is held during the lookup, so callers that arrive together wait for one lookup
    // instead of each running their own. lastLookup starts at 0, so the first call looks up only
    // when the clock reads more than 999999999 ns.
    std::string Get(std::string (*lookup)())
    {
        boost::lock_guard<boost::mutex> lock(mutex);
        const int64_t now = Now();
        if (now - lastLookup > 999999999) {
            lastLookup = now;
            text = lookup();
        }
        return text;
    }
};

std::string JoinRoot(const std::string& root, const char* rel)
{
    // An empty root counts as "/". A root of "/tmp/x" with "etc/lsb-release" gives
    // "/tmp/x/etc/lsb-release".
    return (fs::path(root.empty() ? std::string("/") : root) / rel).string();
}

// A status error is logged and the file skipped, so a cosmetic text never ends a run.
bool IsRegularFileLogged(const std::string& path)
{
    boost::system::error_code ec;
    const bool regular = fs::is_regular_file(path, ec);
    // A file that does not exist gives false with no warning; only other status errors are logged.
    if (ec && ec != boost::system::errc::no_such_file_or_directory) {
        LOG_WARNING << L"Cannot read the status of " << Utf8Text{path} << L": " << Utf8Text{ec.message()};
        return false;
    }
    return regular;
}

void RemoveQuotes(std::string& text)
{
    // This removes every double quote, not only the outer pair: a"b"c becomes abc.
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
}
} // namespace

namespace hostinfo
{
void SetLookupsForTest(LookupFn fqdnLookup, LookupFn hostLookup)
{
    sFqdnLookup = fqdnLookup;
    sHostLookup = hostLookup;
}

void SetClockForTest(ClockFn clock)
{
    sClock = clock;
}

void SetProgramRunnerForTest(RunFn run)
{
    sRunner = run;
}

bool LookupCanonicalName(const std::string& host, std::string& canonical)
{
    // Zeroed hints allow any address family and socket type; AI_CANONNAME asks for the canonical
    // name.
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
        return false;
    // canonical is cleared only after a successful lookup, so a failed lookup leaves the caller's
    // text as it was.
    canonical.clear();
    for (addrinfo* p = list; p != nullptr; p = p->ai_next) {
        if (p->ai_canonname != nullptr && p->ai_canonname[0] != '\0') {
            canonical = p->ai_canonname;
            break;
        }
    }
    // The name is copied into canonical before the list is freed.
    freeaddrinfo(list);
    return true;
}

std::string FullyQualifiedName(const std::string& host, CanonicalNameFn lookup)
{
    // An empty host is returned without a lookup.
    if (host.empty())
        return host;
    std::string canonical;
    if (!lookup(host, canonical) || canonical.empty())
        return host;
    return canonical;
}
} // namespace hostinfo

void TrimWhitespace(std::string& text)
{
    // The cast to unsigned char keeps bytes above 127 from reaching isspace as negative values.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    size_t start = 0;
    while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start])))
        ++start;
    text.erase(0, start);
}

bool SplitKeyValue(const std::string& line, std::string& key, std::string& value)
{
    // The line splits at the first '=', so the value may hold more: A = "x=y" gives key A and
    // value x=y. key and value are written even when the result is false.
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    key = line.substr(0, eq);
    value = line.substr(eq + 1);
    TrimWhitespace(key);
    TrimWhitespace(value);
    RemoveQuotes(value);
    return !key.empty() && !value.empty();
}

std::string ReadLsbReleaseDescription(const std::string& root)
{
    const std::string path = JoinRoot(root, "etc/lsb-release");
    if (!IsRegularFileLogged(path))
        return std::string();
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The first line that contains the name anywhere and has an '=' wins, and its value is
        // returned even when it is empty.
        if (line.find("DISTRIB_DESCRIPTION") == std::string::npos)
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string value = line.substr(eq + 1);
        TrimWhitespace(value);
        RemoveQuotes(value);
        return value;
    }
    return std::string();
}

std::string ReadOsRelease(const std::string& root)
{
    const std::string path = JoinRoot(root, "etc/os-release");
    if (!IsRegularFileLogged(path))
        return std::string();
    std::ifstream in(path);
    std::string name, version, pretty, line, key, value;
    while (in.good() && std::getline(in, line)) {
        if (!SplitKeyValue(line, key, value))
            continue;
        // For each key the first value seen is kept. NAME with VERSION wins, then PRETTY_NAME,
        // then NAME alone, which may be empty.
        if (key == "NAME" && name.empty())
            name = value;
        else if (key == "VERSION" && version.empty())
            version = value;
        else if (key == "PRETTY_NAME" && pretty.empty())
            pretty = value;
    }
    if (!name.empty() && !version.empty())
        return name + " " + version;
    if (!pretty.empty())
        return pretty;
    return name;
}

std::string ReadReleaseFileFirstLine(const std::string& path)
{
    if (!IsRegularFileLogged(path))
        return std::string();
    std::ifstream in(path);
    if (!in.is_open())
        return std::string();
    std::string line, key, value;
    std::getline(in, line);
    // Only the first line is read: a KEY=VALUE line gives its value, any other line gives itself
    // trimmed, and an empty file gives "".
    if (SplitKeyValue(line, key, value))
        return value;
    TrimWhitespace(line);
    return line;
}

std::string ScanReleaseFiles(const std::string& root)
{
    // regex_match must match the whole path, and the leading ".+" takes in the folder part. The
    // first match in directory order wins.
    static const boost::regex pattern(".+-release");
    const fs::path folder = JoinRoot(root, "etc");
    boost::system::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        LOG_WARNING << L"Cannot scan " << Utf8Text{folder.string()} << L" for release files: "
                    << Utf8Text{ec.message()};
        return std::string();
    }
    for (; it != fs::directory_iterator();) {
        const std::string path = it->path().string();
        boost::system::error_code sec;
        const bool regular = fs::is_regular_file(it->status(sec));
        // A bad entry is logged and skipped, but an error while moving to the next entry ends the
        // scan.
        if (sec) {
            LOG_WARNING << L"Cannot read the status of " << Utf8Text{path} << L": " << Utf8Text{sec.message()};
        } else if (regular && boost::regex_match(path, pattern)) {
            const std::string line = ReadReleaseFileFirstLine(path);
            if (!line.empty())
                return line;
        }
        it.increment(ec);
        if (ec) {
            LOG_WARNING << L"Cannot scan " << Utf8Text{folder.string()} << L" for release files: "
                        << Utf8Text{ec.message()};
            break;
        }
    }
    return std::string();
}

std::string GetOsDescriptionFromFiles(const std::string& root)
{
    std::string text = ReadLsbReleaseDescription(root);
    if (text.empty())
        text = ReadOsRelease(root);
    if (text.empty())
        text = ScanReleaseFiles(root);
    if (text.empty())
        text = "Linux";
    return text;
}

std::string GetOsDescription()
{
    std::string text = RunProgram({"lsb_release", "-d", "-s"});
    TrimWhitespace(text);
    // "(none)" counts as no answer. So does text that is empty once its quotes are removed; both
    // fall through to the files under "/".
    if (!text.empty() && text != "(none)") {
        RemoveQuotes(text);
        if (!text.empty())
            return text;
    }
    return GetOsDescriptionFromFiles("/");
}

const std::string& OsDescriptionOnce()
{
    // A function-local static: the first caller computes it and the others wait for that result.
    static const std::string description = GetOsDescription();
    return description;
}

const std::wstring& MachineArchitectureOnce()
{
    static const std::wstring architecture = GetMachineArchitecture();
    return architecture;
}

std::wstring GetOsVersion()
{
    return std::wstring();
}

std::wstring GetMachineArchitecture()
{
    std::string text = RunProgram({"uname", "-m"});
    TrimWhitespace(text);
    std::wstring result;
    // Each byte becomes the code point of the same number, with no UTF-8 decoding, so non-ASCII
    // bytes turn into U+0080 to U+00FF.
    for (unsigned char c : text)
        result.push_back(static_cast<wchar_t>(c));
    return result;
}

std::string GetFullyQualifiedHostName()
{
    // Each name has its own cache, and the test lookup is read again on every call.
    static HostNameCache cache;
    const hostinfo::LookupFn lookup = sFqdnLookup.load();
    return cache.Get(lookup ? lookup : &LookupFullyQualifiedHostName);
}

std::string GetHostName()
{
    static HostNameCache cache;
    const hostinfo::LookupFn lookup = sHostLookup.load();
    return cache.Get(lookup ? lookup : &LookupHostName);
}

std::string GetBuildNumberString()
{
    return boost::lexical_cast<std::string>(TW_BUILD_NUMBER);
}

std::string GetVersionString()
{
    return (boost::format("%d.%d.%d.%s") % TW_VERSION_MAJOR % TW_VERSION_MINOR % TW_VERSION_PATCH %
            GetBuildNumberString())
        .str();
}
