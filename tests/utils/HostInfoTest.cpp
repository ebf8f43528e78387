/*
 * Tests the host information helpers: trimming and key=value splitting, the OS description taken
 * from lsb_release or from release files under a given root, the fully qualified and short host
 * names, the version text and the machine architecture. Fixed inputs come from a FakeRoot folder
 * and from hooks that replace the program runner, the canonical-name lookup, the host name lookups
 * and the clock. Each hook records its calls in file-level counters, so a test can check how often
 * the real work would run. Hooks are reset to nullptr after use, so later tests see the real
 * behaviour.
 */
#include "common/utils/HostInfo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/TempFolder.h"

namespace HostInfoTestFile
{

namespace fs = boost::filesystem;

namespace
{
// A throw-away root folder with an "etc" folder holding the given files.
class FakeRoot
{
public:
    explicit FakeRoot(const std::map<std::string, std::string>& files)
    {
        fs::create_directories(_root + "/etc");
        for (const auto& f : files)
            testsupport::WriteFile(_root + "/etc/" + f.first, f.second);
    }
    const std::string& Path() const { return _root; }

private:
    // Declared before _root, so the folder already exists when _root is initialized from its path;
    // swapping the two would read an unconstructed member.
    testsupport::TempFolder _folder{"hostinfo-test"};
    const std::string _root = _folder.Path().string();
};

TEST(HostInfo, TrimAndSplitKeyValue)
{
    std::string t = " \t x y \n";
    TrimWhitespace(t);
    EXPECT_EQ(t, "x y");

    struct Case
    {
        std::string line;
        bool ok;
        std::string key;
        std::string value;
    };
    // SplitKeyValue splits at the first '=', trims both sides and drops every double quote from
    // the value. It fails when the key or the value ends up empty, but it still fills in what it
    // found.
    const Case cases[] = {
        {" K = \"v\" ", true, "K", "v"},
        {"K=a\"b\"c", true, "K", "abc"},
        {"K=", false, "K", ""},
        {"=v", false, "", "v"},
        {"K=\"\"", false, "K", ""},
        {"A=b=c", true, "A", "b=c"},
    };
    for (const Case& c : cases) {
        std::string key, value;
        EXPECT_EQ(SplitKeyValue(c.line, key, value), c.ok) << c.line;
        EXPECT_EQ(key, c.key) << c.line;
        EXPECT_EQ(value, c.value) << c.line;
    }
    // Without an '=' the outputs keep their old values.
    std::string key = "old", value = "old";
    EXPECT_FALSE(SplitKeyValue("no equals sign", key, value));
    EXPECT_EQ(key, "old");
    EXPECT_EQ(value, "old");
}

TEST(HostInfo, OsDescriptionFromFiles)
{
    struct Case
    {
        const char* what;
        std::map<std::string, std::string> files;
        std::string description;
    };
    // Order of preference: DISTRIB_DESCRIPTION from lsb-release, then os-release NAME and VERSION
    // joined by a space, then PRETTY_NAME, then NAME alone, then the first line of any other
    // *-release file, unquoted only when it is key=value, and finally Linux. Within os-release the
    // first NAME wins. Files not named *-release, and empty ones, are passed over.
    const Case cases[] = {
        {"lsb-release", {{"lsb-release", "DISTRIB_ID=X\nDISTRIB_DESCRIPTION=\"X 2 (y)\"\n"}}, "X 2 (y)"},
        {"lsb-release key without =",
         {{"lsb-release", "DISTRIB_DESCRIPTION\nDISTRIB_DESCRIPTION = \"Z\"\n"}},
         "Z"},
        {"os-release name and version",
         {{"os-release", "NAME=\"X\"\nVERSION=\"2 (y)\"\nNAME=Z\nPRETTY_NAME=P\n"}},
         "X 2 (y)"},
        {"os-release pretty name", {{"os-release", "PRETTY_NAME=\"X 2\"\nNAME=N\n"}}, "X 2"},
        {"os-release name only", {{"os-release", "NAME=N\n"}}, "N"},
        {"lsb-release without description falls through",
         {{"lsb-release", "DISTRIB_ID=X\n"}, {"os-release", "NAME=N\nVERSION=1\n"}},
         "N 1"},
        {"other release file", {{"foo-release", "  A \"B\"  \nsecond line\n"}}, "A \"B\""},
        {"other release file key=value", {{"bar-release", "ID=\"q\"\n"}}, "q"},
        {"nothing usable", {{"issue", "Hello\n"}, {"empty-release", ""}}, "Linux"},
    };
    for (const Case& c : cases) {
        FakeRoot root(c.files);
        EXPECT_EQ(GetOsDescriptionFromFiles(root.Path()), c.description) << c.what;
    }
}

// Entries whose status cannot be read are skipped; the scan goes on.
TEST(HostInfo, ReleaseScanSkipsBrokenEntries)
{
    FakeRoot root(std::map<std::string, std::string>{{"good-release", "Good OS 7\n"}});
    // Each link points at itself, so reading its status fails with too many levels of links.
    for (int i = 0; i < 8; ++i) {
        const std::string link = root.Path() + "/etc/loop" + std::to_string(i) + "-release";
        ASSERT_EQ(symlink(link.c_str(), link.c_str()), 0);
    }
    // Self-links in place of the two fixed files too.
    for (const char* name : {"/etc/os-release", "/etc/lsb-release"}) {
        const std::string link = root.Path() + name;
        ASSERT_EQ(symlink(link.c_str(), link.c_str()), 0);
    }
    EXPECT_EQ(GetOsDescriptionFromFiles(root.Path()), "Good OS 7");
    // A root without the folder yields an empty result, not an error.
    EXPECT_EQ(ScanReleaseFiles(root.Path() + "/missing"), "");
}

TEST(HostInfo, LiveSystemDescriptions)
{
    const std::string os = GetOsDescription();
    EXPECT_FALSE(os.empty());
    EXPECT_EQ(os.find('"'), std::string::npos);
    EXPECT_EQ(os.find('\n'), std::string::npos);
    // GetOsVersion is expected to give an empty wide string.
    EXPECT_EQ(GetOsVersion(), L"");

    utsname u;
    ASSERT_EQ(uname(&u), 0);
    const std::string machine = u.machine;
    // The machine field is widened byte by byte for the comparison.
    EXPECT_EQ(GetMachineArchitecture(), std::wstring(machine.begin(), machine.end()));
}

std::string sLsbOutput;
std::vector<std::vector<std::string>> sRuns;

// Records every command line and answers only lsb_release, with the text the current case sets.
std::string FakeRun(const std::vector<std::string>& argv)
{
    sRuns.push_back(argv);
    return argv.at(0) == "lsb_release" ? sLsbOutput : std::string();
}

// The "lsb_release -d -s" answer: trimmed and unquoted, or refused so that the
// system files decide.
TEST(HostInfo, OsDescriptionFromLsbRelease)
{
    // Read from the real root before the runner is replaced; it is the answer whenever the
    // lsb_release output is refused.
    const std::string fromFiles = GetOsDescriptionFromFiles("/");
    struct Case
    {
        std::string output;
        std::string expected; // empty: the files decide
    };
    // Output is trimmed and stripped of double quotes. Empty output, blanks only, quotes only or
    // (none) fall back to the files.
    const Case cases[] = {
        {"\"Ubuntu 22.04.4 LTS\"\n", "Ubuntu 22.04.4 LTS"},
        {"  Debian GNU/Linux 12 (bookworm) \t\n", "Debian GNU/Linux 12 (bookworm)"},
        {"A \"quoted\" word\n", "A quoted word"},
        {"(none)\n", ""},
        {"  (none)  ", ""},
        {"", ""},
        {" \n", ""},
        {"\"\"\n", ""},
    };
    hostinfo::SetProgramRunnerForTest(&FakeRun);
    for (const Case& c : cases) {
        sLsbOutput = c.output;
        sRuns.clear();
        EXPECT_EQ(GetOsDescription(), c.expected.empty() ? fromFiles : c.expected) << c.output;
        // Exactly one run per call, so the lsb_release answer is not kept between calls.
        ASSERT_EQ(sRuns.size(), 1u) << c.output;
        EXPECT_EQ(sRuns[0], (std::vector<std::string>{"lsb_release", "-d", "-s"}));
    }
    hostinfo::SetProgramRunnerForTest(nullptr);
    EXPECT_NE(fromFiles, "(none)");
}

std::atomic<int> sCanonicalLookups{0};
bool LookupFails(const std::string&, std::string&)
{
    ++sCanonicalLookups;
    return false;
}
bool LookupFindsName(const std::string& host, std::string& canonical)
{
    ++sCanonicalLookups;
    canonical = host + ".corp.example.test";
    return true;
}
bool LookupFindsNoName(const std::string&, std::string& canonical)
{
    ++sCanonicalLookups;
    canonical.clear();
    return true;
}

TEST(HostInfo, FullyQualifiedNameFallsBackToHostName)
{
    struct Case
    {
        const char* what;
        hostinfo::CanonicalNameFn lookup;
        std::string host;
        std::string expected;
        int lookups;
    };
    // An empty host name gives an empty result without a lookup; a failed lookup or an empty
    // canonical name falls back to the host name.
    const Case cases[] = {
        {"lookup fails", &LookupFails, "box", "box", 1},
        {"canonical name", &LookupFindsName, "box", "box.corp.example.test", 1},
        {"no canonical name", &LookupFindsNoName, "box", "box", 1},
        {"no host name", &LookupFindsName, "", "", 0},
    };
    for (const Case& c : cases) {
        sCanonicalLookups = 0;
        EXPECT_EQ(hostinfo::FullyQualifiedName(c.host, c.lookup), c.expected) << c.what;
        EXPECT_EQ(sCanonicalLookups.load(), c.lookups) << c.what;
    }
}

TEST(HostInfo, VersionText)
{
    const std::string build = GetBuildNumberString();
    const std::string version = GetVersionString();
    ASSERT_FALSE(build.empty());
    // major.minor.patch.build, all decimal
    int parts = 0;
    // Splits the version at dots; four decimal parts are expected, and the string must end with
    // the build number.
    std::istringstream in(version);
    std::string part;
    while (std::getline(in, part, '.')) {
        ++parts;
        EXPECT_FALSE(part.empty());
        EXPECT_EQ(part.find_first_not_of("0123456789"), std::string::npos) << version;
    }
    EXPECT_EQ(parts, 4) << version;
    EXPECT_EQ(version.substr(version.size() - build.size()), build);
}

std::atomic<int64_t> sNow{0};
std::atomic<int> sFqdnLookups{0};
std::atomic<int> sHostLookups{0};

int64_t FakeClock()
{
    return sNow.load();
}
// Each lookup returns a name with a new number, so a test can tell a fresh lookup from a cached
// one.
std::string FakeFqdn()
{
    ++sFqdnLookups;
    return "host" + std::to_string(sFqdnLookups.load()) + ".example.test";
}
std::string FakeHost()
{
    ++sHostLookups;
    return "host" + std::to_string(sHostLookups.load());
}

TEST(HostInfo, HostNameCacheLooksUpAtMostOncePerSecond)
{
    // The caches are process-wide: start the fake clock past the real clock
    // and any earlier run, so the first call of this test looks up.
    const int64_t real = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
    // Ten seconds past both the real steady clock and any earlier value of sNow, so no entry
    // cached before this point counts as fresh.
    sNow = std::max(sNow.load(), real) + 10000000000LL;
    sFqdnLookups = 0;
    sHostLookups = 0;
    hostinfo::SetClockForTest(&FakeClock);
    hostinfo::SetLookupsForTest(&FakeFqdn, &FakeHost);

    EXPECT_EQ(GetFullyQualifiedHostName(), "host1.example.test");
    sNow += 999999999; // not more than 999,999,999 ns: cached
    EXPECT_EQ(GetFullyQualifiedHostName(), "host1.example.test");
    EXPECT_EQ(sFqdnLookups.load(), 1);
    sNow += 1; // exactly one second after the lookup
    EXPECT_EQ(GetFullyQualifiedHostName(), "host2.example.test");
    EXPECT_EQ(GetFullyQualifiedHostName(), "host2.example.test");
    EXPECT_EQ(sFqdnLookups.load(), 2);

    // The short name has its own cache and counter, so its first lookup happens here even though
    // the clock has not moved.
    EXPECT_EQ(GetHostName(), "host1");
    EXPECT_EQ(GetHostName(), "host1");
    EXPECT_EQ(sHostLookups.load(), 1);

    // The real lookup, only when it cannot leave the machine (name in /etc/hosts).
    hostinfo::SetLookupsForTest(nullptr, nullptr);
    // Two seconds on, so both caches must look up again, now with the real functions.
    sNow += 2000000000;
    char name[256] = {0};
    // One byte is held back so the name stays terminated even if gethostname truncates it.
    gethostname(name, sizeof(name) - 1);
    std::ifstream hosts("/etc/hosts");
    std::string word;
    bool listed = false;
    // Any whitespace-separated word of /etc/hosts equal to the name counts as listed.
    while (hosts >> word)
        listed = listed || word == name;
    EXPECT_EQ(GetHostName(), name);
    if (listed) {
        EXPECT_FALSE(GetFullyQualifiedHostName().empty());
    }
    hostinfo::SetClockForTest(nullptr);
}
} // namespace
} // namespace HostInfoTestFile
