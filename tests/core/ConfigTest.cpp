#include "common/core/Config.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/utils/Logger.h"
#include "common/utils/SysLog.h"
#include "common/utils/TextUtils.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LogFolder.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TreeDump.h"
#include "tests/support/Utf16Bytes.h"

namespace ConfigTestFile
{

using testsupport::DumpTree;
using testsupport::FileMode;

namespace fs = boost::filesystem;
using Tree = boost::property_tree::wptree;
using Messages = std::vector<std::string>;

namespace
{
// Logger into a temporary folder; Read() returns "<sev> text" of the records
// written since the previous call.
class ConfigTest : public ::testing::Test
{
protected:
    Messages Read() { return _log.NewMessages(); }
    Config Load(const std::string& text)
    {
        Config c(text);
        Read();
        return c;
    }

    testsupport::LogFolder _log;
};

TEST(ConfigSectionNames, Validation)
{
    struct Case
    {
        const wchar_t* name;
        bool ok;
        const wchar_t* error;
    };
    const Case cases[] = {
        {L"server", true, L""},
        {L" server ", true, L""},
        {L"server|x", true, L""},
        {L"storage", true, L""},
        {L"filelog|a.b", true, L""},
        {L"parser| app.web ", true, L""},
        {L"filelog", false, L"Section 'filelog' should have custom name delimited by | character."},
        {L"update|x", false, L"Section 'update' cannot contain | character."},
        {L"files", false, L"Unknown section 'files'."},
        {L"files|x", false, L"Unknown section 'files'."},
        {L"parser|a..b", false, L"Section custom name 'a..b' contains empty parts."},
        {L"filelog|.a", false, L"Section custom name '.a' contains empty parts."},
        {L"filelog|  ", false, L"No custom name mentioned for section 'filelog'."},
        {L"filelog|a|b", false, L"Section name can contain only one | character."},
        {L"a:b", false, L"Section name cannot contain the following characters: ,;:{}~!@#$%^&*()?<>[]'\"."},
        {L"filelog|x\"", false, L"Section name cannot contain the following characters: ,;:{}~!@#$%^&*()?<>[]'\"."},
    };
    for (const auto& c : cases)
    {
        std::wstring error;
        EXPECT_EQ(SectionNameCheck(c.name, error), c.ok) << misc::WideToUtf8(c.name);
        EXPECT_EQ(error, c.error) << misc::WideToUtf8(c.name);
    }
    std::wstring error;
    EXPECT_FALSE(SectionNameCheckNoDot(L"filelog|a.b", error));
    EXPECT_EQ(error, L"Section name cannot contain the following characters: .,;:{}~!@#$%^&*()?<>[]'\".");
    EXPECT_TRUE(SectionNameCheckNoDot(L"filelog|ab", error));
}

TEST(ConfigSectionNames, Scope)
{
    struct Case
    {
        const wchar_t* name;
        const wchar_t* scope;
    };
    const Case cases[] = {
        {L"filelog|a.b", L"a"},         {L"parser|app.web.access", L"app.web"}, {L"filelog|x", L""},
        {L"filelog| a.b.c ", L"a.b"},   {L"a.b", L"a"},                         {L"x|y|z.w", L"y|z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetSectionScope(c.name), c.scope) << misc::WideToUtf8(c.name);
}

TEST_F(ConfigTest, ManifestTextsAndTrees)
{
    struct Case
    {
        std::string text;
        std::wstring tree;
        Messages messages;
    };
    const Case cases[] = {
        {"[filelog|a.b]\nenabled=YES\n", L"filelog{a.b{enabled=YES}}", {}},
        {"[filelog|x]\ndirectory=a\xFF" "b\n", L"filelog{x{directory=ab}}", {}},
        {"[server]\na=caf\xE9\nb=1\n", L"server{a=caf,b=1}", {}},
        {"[server]\nx=\xF0\x9F\x98\n[filelog|s]\nk=\xC3\xA9\n", L"server{x=},filelog{s{k=\u00E9}}", {}},
        {"[filelog]\nk=1\n[server|x]\nk=2\n",
         L"server{x{k=2}}",
         {"<warng> INI parser Error at line: 1. Section 'filelog' should have custom name delimited by | "
          "character., ignoring line.",
          "<warng> INI parser Error: Line 2 is out of section, ignoring line."}},
        {"[update|x]\nk=v\n",
         L"",
         {"<warng> INI parser Error at line: 1. Section 'update' cannot contain | character., ignoring line.",
          "<warng> INI parser Error: Line 2 is out of section, ignoring line."}},
        {"[files|x]\n[parser|a..b]\n[filelog|  ]\n[a:b]\n",
         L"",
         {"<warng> INI parser Error at line: 1. Unknown section 'files'., ignoring line.",
          "<warng> INI parser Error at line: 2. Section custom name 'a..b' contains empty parts., ignoring line.",
          "<warng> INI parser Error at line: 3. No custom name mentioned for section 'filelog'., ignoring line.",
          "<warng> INI parser Error at line: 4. Section name cannot contain the following characters: "
          ",;:{}~!@#$%^&*()?<>[]'\"., ignoring line."}},
    };
    for (const auto& c : cases)
    {
        Config config(c.text);
        EXPECT_EQ(DumpTree(config), c.tree) << c.text;
        EXPECT_EQ(Read(), c.messages) << c.text;
    }
}

TEST_F(ConfigTest, StripCommentedKeysKeepsEmptySections)
{
    Config config = Load("; top\n[filelog|x]\n; only\n# comments\n[server]\n;c\nk=1\n[parser|p]\nk=;v\n");
    EXPECT_EQ(DumpTree(config), L"filelog{x{;=; only,;=# comments}},server{;=;c,k=1},parser{p{k=;v}}");
    StripCommentedKeys(config);
    EXPECT_EQ(DumpTree(config), L"filelog{x=},server{k=1},parser{p{k=;v}}");
    ASSERT_NE(config.find(L"filelog"), config.not_found());
    EXPECT_NE(config.find(L"filelog")->second.find(L"x"), config.find(L"filelog")->second.not_found());
}

TEST_F(ConfigTest, TreeAccessCopyAndDefaultConstruction)
{
    Config options;
    EXPECT_TRUE(options.empty());
    options.put(L"server.hostname", L"h");
    options.put(L"server.hostname", L"h2");
    options.put(L"server.port", L"9000");
    Config copy = options;
    EXPECT_EQ(DumpTree(copy), L"server{hostname=h2,port=9000}");
    EXPECT_EQ(copy.get<std::wstring>(L"server.missing", L"d"), L"d");

    Config manifest = Load("[filelog|app.web]\ninclude=*.log\n");
    auto filelog = manifest.get_child_optional(L"filelog");
    ASSERT_TRUE(filelog);
    EXPECT_EQ(filelog->find(L"app.web")->second.get<std::wstring>(L"include"), L"*.log");
}

TEST_F(ConfigTest, GetBool)
{
    struct Case
    {
        const char* value; // null: key missing
        bool defaultValue;
        int mode;
        bool log;
        bool expected;
        Messages messages;
    };
    const Case cases[] = {
        {"YES", false, 1, true, true, {"<trace> Read config param [filelog|a.b].enabled = yes"}},
        {"1", false, 0, true, true, {"<trace> Read config param [filelog|a.b].enabled = 1"}},
        {"No", true, 0, true, false, {"<trace> Read config param [filelog|a.b].enabled = no"}},
        {"0", true, 2, true, false, {}},
        {"yes", false, 0, false, true, {}},
        {"true",
         true,
         1,
         true,
         true,
         {"<warng> Invalid value for key 'enabled' in section [filelog|a.b]. Only 'yes', 1, 'no' or 0 are "
          "acceptable. Using default: yes"}},
        {"", false, 0, true, false,
         {"<warng> Invalid value for key 'enabled' in section [filelog|a.b]. Only 'yes', 1, 'no' or 0 are "
          "acceptable. Using default: no"}},
        {"true", true, 0, false, true, {}},
        {nullptr, true, 0, true, true,
         {"<trace> Configuration key [filelog|a.b].enabled is not specified. Using default: yes"}},
        {nullptr, false, 1, true, false, {}},
    };
    for (const auto& c : cases)
    {
        Tree section;
        if (c.value)
            section.put(L"enabled", misc::Utf8ToWide(c.value));
        ConfigWarnings warnings;
        EXPECT_EQ(Config::GetBool(BoolKeyParam{L"enabled", c.defaultValue, c.mode}, section, L"filelog|a.b", c.log,
                                  warnings),
                  c.expected)
            << (c.value ? c.value : "<missing>");
        EXPECT_EQ(Read(), c.messages) << (c.value ? c.value : "<missing>");
    }
}

TEST_F(ConfigTest, GetBoolParam)
{
    const Config config = Load("[server]\nhonor_timestamp=Yes\nbad=maybe\n[filelog|x]\nraw=no\n");
    struct Case
    {
        BoolConfigParam param;
        const wchar_t* custom;
        bool expected;
        Messages messages;
    };
    const Case cases[] = {
        {{L"server", L"honor_timestamp", false, 0}, L"", true,
         {"<trace> Read config param [server].honor_timestamp = yes"}},
        {{L"server", L"honor_timestamp", false, 1}, L"", true, {}},
        {{L"server", L"bad", true, 0}, L"", true,
         {"<warng> Invalid value for key 'bad' in section [server]. Only 'yes', 1, 'no' or 0 are acceptable. Using "
          "default: yes"}},
        {{L"server", L"bad", false, 1}, L"", false, {}},
        {{L"server", L"missing", false, 0}, L"", false,
         {"<trace> Configuration key [server].missing is not specified. Using default: no"}},
        {{L"filelog", L"raw", true, 0}, L"x", false, {"<trace> Read config param [filelog|x].raw = no"}},
        {{L"filelog", L"raw", true, 0}, L"y", true,
         {"<warng> Cannot find section for [filelog|y].raw in config. Using default: yes"}},
        {{L"storage", L"k", false, 0}, L"", false,
         {"<warng> Cannot find section for [storage].k in config. Using default: no"}},
        {{L"storage", L"k", true, 1}, L"", true, {}},
    };
    for (const auto& c : cases)
    {
        ConfigWarnings warnings;
        EXPECT_EQ(Config::GetBoolParam(config, c.custom, c.param, warnings), c.expected)
            << misc::WideToUtf8(c.param.key);
        EXPECT_EQ(Read(), c.messages) << misc::WideToUtf8(c.param.key);
    }
}

// A boolean that is neither yes nor no gives its warning whatever the mode
// and log flag, for the program to say; the store itself prints nothing, and
// the log keeps only the getter's own record.
TEST_F(ConfigTest, UnclearBooleanIsAWarningForTheProgram)
{
    const Config config = Load("[server]\nhonor_timestamp=true\nssl=Yes\n[filelog|auth]\nenabled=false\n"
                               "raw_syslog=on\nempty=\n");
    struct Case
    {
        const char* name;
        std::function<bool(ConfigWarnings&)> read;
        bool expected;
        Messages warnings;
        Messages log;
    };
    const Case cases[] = {
        {"silent descriptor read",
         [&](ConfigWarnings& w) {
             return Config::GetBoolParam(config, L"", BoolConfigParam{{L"server", L"honor_timestamp"}, false, 1}, w);
         },
         false,
         {"Value \"true\" of key \"honor_timestamp\" in section [server] is not understood (only yes, 1, no or 0 "
          "are): the default, no, is used."},
         {}},
        {"section at hand, logged",
         [&](ConfigWarnings& w) {
             return Config::GetBool(BoolKeyParam{L"enabled", true, 1}, config.get_child(L"filelog.auth"),
                                    L"filelog|auth", true, w);
         },
         true,
         {"Value \"false\" of key \"enabled\" in section [filelog|auth] is not understood (only yes, 1, no or 0 "
          "are): the default, yes, is used."},
         {"<warng> Invalid value for key 'enabled' in section [filelog|auth]. Only 'yes', 1, 'no' or 0 are "
          "acceptable. Using default: yes"}},
        {"value never logged, still a warning",
         [&](ConfigWarnings& w) {
             return Config::GetBool(BoolKeyParam{L"raw_syslog", false, 2}, config.get_child(L"filelog.auth"),
                                    L"filelog|auth", true, w);
         },
         false,
         {"Value \"on\" of key \"raw_syslog\" in section [filelog|auth] is not understood (only yes, 1, no or 0 "
          "are): the default, no, is used."},
         {"<warng> Invalid value for key 'raw_syslog' in section [filelog|auth]. Only 'yes', 1, 'no' or 0 are "
          "acceptable. Using default: no"}},
        {"empty value",
         [&](ConfigWarnings& w) {
             return Config::GetBool(BoolKeyParam{L"empty", true, 0}, config.get_child(L"filelog.auth"),
                                    L"filelog|auth", false, w);
         },
         true,
         {"Value \"\" of key \"empty\" in section [filelog|auth] is not understood (only yes, 1, no or 0 are): the "
          "default, yes, is used."},
         {}},
        {"clear values say nothing",
         [&](ConfigWarnings& w) {
             return Config::GetBoolParam(config, L"", BoolConfigParam{{L"server", L"ssl"}, false, 1}, w);
         },
         true,
         {},
         {}},
        {"missing key says nothing",
         [&](ConfigWarnings& w) {
             return Config::GetBoolParam(config, L"", BoolConfigParam{{L"server", L"missing"}, true, 1}, w);
         },
         true,
         {},
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        testsupport::ConsoleCapture console;
        // Warnings are added to what the caller gathered before.
        ConfigWarnings warnings{L"earlier"};
        EXPECT_EQ(c.read(warnings), c.expected);
        Messages added;
        for (size_t i = 1; i < warnings.size(); ++i)
            added.push_back(misc::WideToUtf8(warnings[i]));
        EXPECT_EQ(warnings.front(), L"earlier");
        EXPECT_EQ(added, c.warnings);
        EXPECT_EQ(console.Lines(), Messages{});
        EXPECT_EQ(Read(), c.log);
    }
}

// A manifest's warnings: one per line or header the text loses, in the order
// of the text, each naming the line, what is in it and what is used; bytes
// that are not UTF-8 text get one warning alone. The tree is Config's.
TEST_F(ConfigTest, ManifestWarnings)
{
    const std::string good = "[filelog|a]\ndirectory=x\n";
    struct Case
    {
        const char* name;
        std::string bytes;
        Messages warnings;
    };
    const Case cases[] = {
        {"clean text", "\xEF\xBB\xBF" + good + "; note\n[server]\nhonor_timestamp=no\n", {}},
        {"Latin-1 bytes are dropped without a word", "[filelog|a]\ndirectory=caf\xE9\n", {}},
        {"a line without = and a key given twice",
         good + "parser auto\ninclude=*.txt\ninclude = *.log\n",
         {"Line 3 of the manifest is ignored: \"parser auto\" has no \"=\" (key=value is expected), so section "
          "[filelog|a] is read without it.",
          "Line 5 of the manifest is ignored: key \"include\" appears again in section [filelog|a]; its first value "
          "\"*.txt\" (line 4) is used, not \"*.log\"."}},
        {"a long value is shown by its start",
         good + "include=a\ninclude=" + std::string(300, 'x') + "\n",
         {"Line 4 of the manifest is ignored: key \"include\" appears again in section [filelog|a]; its first value "
          "\"a\" (line 3) is used, not \"" + std::string(120, 'x') + "...\"."}},
        {"a key missing before = and one that is not valid",
         good + "=x\nevent marker=^\\d\n",
         {"Line 3 of the manifest is ignored: \"=x\" has no key before \"=\", so section [filelog|a] is read "
          "without it.",
          "Line 4 of the manifest is ignored: \"event marker=^\\d\" has a key that is not valid (only letters, "
          "digits and \"_\"), so section [filelog|a] is read without it."}},
        {"a section given twice",
         good + "[filelog|b]\ndirectory=y\n[ filelog|a ]\ndirectory=z\n",
         {"Section header \"[ filelog|a ]\" on line 5 of the manifest is ignored with its keys: section "
          "[filelog|a] already began on line 1, and only that first one is read."}},
        {"headers refused, unmatched and empty",
         "[filelog|a\ndirectory=x\n[filelgo|x]\nk=1\n[filelog|e]\n" + good,
         {"Section header \"[filelog|a\" on line 1 of the manifest is ignored with its keys: the closing ']' is "
          "missing.",
          "Section header \"[filelgo|x]\" on line 3 of the manifest is ignored with its keys: Unknown section "
          "'filelgo'.",
          "Section header \"[filelog|e]\" on line 5 of the manifest is ignored: the section has no keys."}},
        {"lines outside every section",
         "k=1\n" + good + "@include other.ini\nj=2\n@x\n",
         {"Line 1 of the manifest is ignored: \"k=1\" comes before the first section header.",
          "Line 4 of the manifest is ignored: \"@include other.ini\" is refused: a manifest cannot include other "
          "files.",
          "Line 5 of the manifest is ignored: \"j=2\" belongs to no section: the \"@\" line on line 4 ended the "
          "section above it.",
          "Line 6 of the manifest is ignored: \"@x\" is not a known directive."}},
        {"UTF-16 little-endian with its mark",
         "\xFF\xFE" + testsupport::Utf16Bytes(good),
         {"Manifest \"m.ini\" is not UTF-8 text: it begins with a UTF-16 byte-order mark. It is read as UTF-8 all "
          "the same, which loses what it holds; save it as UTF-8."}},
        {"UTF-16 big-endian with its mark",
         "\xFE\xFF" + testsupport::Utf16Bytes(good, true),
         {"Manifest \"m.ini\" is not UTF-8 text: it begins with a UTF-16 byte-order mark. It is read as UTF-8 all "
          "the same, which loses what it holds; save it as UTF-8."}},
        {"one NUL byte", good + std::string("k=1\0\n", 5),
         {"Manifest \"m.ini\" is not UTF-8 text: it holds 1 NUL byte. It is read as UTF-8 all the same, which "
          "loses what it holds; save it as UTF-8."}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Tree tree;
        const std::vector<std::wstring> warnings = ParseManifestText(c.bytes, tree, L"m.ini");
        Messages texts;
        for (const std::wstring& w : warnings)
            texts.push_back(misc::WideToUtf8(w));
        EXPECT_EQ(texts, c.warnings);
        Read();
        EXPECT_EQ(DumpTree(tree), DumpTree(Config(c.bytes)));
        Read();
    }
}

TEST_F(ConfigTest, GetIntInRange)
{
    struct Case
    {
        const char* value; // null: key missing
        int mode;
        int expected;
        Messages messages;
    };
    const std::string wrong = "<warng> Wrong value is specified for config param [server].port. The value should be "
                              "an integer in range (1,65535)";
    const Case cases[] = {
        {"  30 ", 0, 30, {"<trace> Read config param [server].port = 30"}},
        {"+7", 0, 7, {"<trace> Read config param [server].port = 7"}},
        {"1", 0, 1, {"<trace> Read config param [server].port = 1"}},
        {"65535", 0, 65535, {"<trace> Read config param [server].port = 65535"}},
        {"65535", 2, 65535, {}},
        {"0", 0, 9543,
         {"<warng> Config param [server].port = 0 is out of range (1,65535). Using default: 9543"}},
        {"65536", 1, 9543, {"<warng> Config param [server].port = 65536 is out of range (1,65535)"}},
        {"-5", 2, 9543, {"<warng> Config param [server].port = -5 is out of range (1,65535)"}},
        {"30s", 0, 9543, {wrong + ". Using default: 9543"}},
        {"", 0, 9543, {wrong + ". Using default: 9543"}},
        {"99999999999", 0, 9543, {wrong + ". Using default: 9543"}},
        {"0x10", 1, 9543, {wrong}},
        {" 3 0", 2, 9543, {wrong}},
        {nullptr, 0, 9543, {"<trace> Configuration key [server].port is not specified. Using default: 9543"}},
        {nullptr, 1, 9543, {}},
    };
    for (const auto& c : cases)
    {
        Tree tree;
        tree.put_child(L"server", Tree());
        if (c.value)
            tree.put(L"server.port", misc::Utf8ToWide(c.value));
        const IntConfigParam param{L"server", L"port", 9543, 1, 65535, c.mode};
        EXPECT_EQ(Config::GetIntInRange(tree, L"", param), c.expected) << (c.value ? c.value : "<missing>");
        EXPECT_EQ(Read(), c.messages) << (c.value ? c.value : "<missing>");
    }

    const Config config = Load("[server]\nreconnect=2147483647\n[server|x]\nport=70\n");
    const IntConfigParam reconnect{L"server", L"reconnect", 30, 1, 2147483647, 0};
    EXPECT_EQ(Config::GetIntInRange(config, L"", reconnect), 2147483647);
    EXPECT_EQ(Read(), Messages{"<trace> Read config param [server].reconnect = 2147483647"});
    EXPECT_EQ(Config::GetIntInRange(config, L"x", IntConfigParam{L"server", L"port", 9, 1, 100, 0}), 70);
    EXPECT_EQ(Read(), Messages{"<trace> Read config param [server|x].port = 70"});
    EXPECT_EQ(Config::GetIntInRange(config, L"y", IntConfigParam{L"server", L"port", 9, 1, 100, 2}), 9);
    EXPECT_EQ(Read(), Messages{"<warng> Cannot find section for [server|y].port in config. Using default: 9"});
    EXPECT_EQ(Config::GetIntInRange(config, L"y", IntConfigParam{L"storage", L"port", 9, 1, 100, 0}), 9);
    EXPECT_EQ(Read(), Messages{"<warng> Cannot find section for [storage].port in config. Using default: 9"});
    EXPECT_EQ(Config::GetIntInRange(config, L"", IntConfigParam{L"storage", L"port", 9, 1, 100, 1}), 9);
    EXPECT_EQ(Read(), Messages{});
}

TEST_F(ConfigTest, GetNonEmptyStringAndSecrets)
{
    const Config config =
        Load("[server]\nusername=Admin\npassword=secret\nempty=\nssl_ca_path=/etc/ca.pem\n[server|x]\nk=v\n");
    struct Case
    {
        StringConfigParam param;
        const wchar_t* custom;
        const wchar_t* expected;
        Messages messages;
    };
    const Case cases[] = {
        {{L"server", L"username", L"", 0}, L"", L"Admin", {"<trace> Read config param [server].username = Admin"}},
        {{L"server", L"username", L"", 2}, L"", L"Admin", {}},
        {{L"server", L"password", L"", 2}, L"", L"secret", {}},
        {{L"server", L"password", L"", 0}, L"", L"secret", {}},
        {{L"server", L"ssl_ca_path", L"", 1}, L"", L"/etc/ca.pem",
         {"<trace> Read config param [server].ssl_ca_path = /etc/ca.pem"}},
        {{L"server", L"empty", L"d", 0}, L"", L"d",
         {"<warng> Config param [server].empty is empty. Using default: d"}},
        {{L"server", L"empty", L"d", 1}, L"", L"d", {}},
        {{L"server", L"missing", L"d", 0}, L"", L"d",
         {"<trace> Configuration key [server].missing is not specified. Using default: d"}},
        {{L"server", L"missing", L"d", 2}, L"", L"d", {}},
        {{L"server", L"k", L"d", 0}, L"x", L"v", {"<trace> Read config param [server|x].k = v"}},
        {{L"server", L"k", L"d", 1}, L"y", L"d",
         {"<warng> Cannot find section for [server|y].k in config. Using default: d"}},
        {{L"storage", L"k", L"d", 0}, L"y", L"d",
         {"<warng> Cannot find section for [storage].k in config. Using default: d"}},
        {{L"storage", L"k", L"d", 1}, L"", L"d", {}},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Config::GetNonEmptyString(config, c.custom, c.param), c.expected) << misc::WideToUtf8(c.param.key);
        EXPECT_EQ(Read(), c.messages) << misc::WideToUtf8(c.param.key);
    }
    std::wstring out;
    Config::GetNonEmptyString(out, config, L"", StringConfigParam{L"server", L"username", L"", 2});
    EXPECT_EQ(out, L"Admin");

    // Presence tests log the value found, but never a password or a silent key.
    EXPECT_TRUE(Config::HasParam(config, L"", ConfigParam{L"server", L"username"}));
    EXPECT_EQ(Read(), Messages{"<trace> Read config param [server].username = admin"});
    EXPECT_TRUE(Config::HasParam(config, L"", ConfigParam{L"server", L"password"}));
    EXPECT_TRUE(Config::HasParam(config, L"", StringConfigParam{L"server", L"username", L"", 2}));
    EXPECT_FALSE(Config::HasParam(config, L"", ConfigParam{L"server", L"nothing"}));
    EXPECT_FALSE(Config::HasParam(config, L"y", ConfigParam{L"server", L"k"}));
    EXPECT_EQ(Read(), Messages{});
    EXPECT_TRUE(Config::HasParam(config, L"x", BoolConfigParam{L"server", L"k", false, 1}));
    EXPECT_EQ(Read(), Messages{"<trace> Read config param [server|x].k = v"});

    EXPECT_EQ(_log.Text().find("secret"), std::string::npos);
}

// System-log messages written while the object lives.
class SyslogCapture
{
public:
    SyslogCapture()
    {
        Messages().clear();
        syslogwriter::SetWriterForTest(&Write);
    }
    ~SyslogCapture() { syslogwriter::SetWriterForTest(nullptr); }
    static std::vector<std::string>& Messages()
    {
        static std::vector<std::string> messages;
        return messages;
    }

private:
    static void Write(int priority, const char* text) { Messages().push_back(std::to_string(priority) + " " + text); }
};

// Every "${DIR}" replaced by the folder.
std::string InFolder(std::string text, const std::string& folder)
{
    for (size_t at = text.find("${DIR}"); at != std::string::npos; at = text.find("${DIR}", at))
        text.replace(at, 6, folder);
    return text;
}

// The names in the folder, in name order.
std::vector<std::string> Names(const fs::path& folder)
{
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder), end; it != end; ++it)
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const char kDumpHead1[] = "; Dynamic file representing the effective configuration of Orvane Tova Ledgerwatch Agent "
                          "(merged server-side and client-side configuration)";
const char kDumpHead2[] = ";     DO NOT EDIT THIS FILE BY HAND -- YOUR CHANGES WILL BE OVERWRITTEN";

// The dump after its three header lines; "" (with a failure) when the header
// is not the expected one.
std::string DumpBody(const std::string& path)
{
    const std::string text = testsupport::ReadFile(path);
    std::istringstream in(text);
    std::string l1, l2, l3;
    std::getline(in, l1);
    std::getline(in, l2);
    std::getline(in, l3);
    EXPECT_EQ(l1, kDumpHead1);
    EXPECT_EQ(l2, kDumpHead2);
    // "; Creation time: 2024-05-06T07:08:09.123456"
    const std::string time = l3.substr(std::min(l3.size(), std::string("; Creation time: ").size()));
    EXPECT_EQ(l3.rfind("; Creation time: ", 0), 0u) << l3;
    EXPECT_GE(time.size(), 19u) << l3;
    for (size_t i = 0; i < time.size(); ++i)
    {
        const char c = time[i];
        const bool ok = i == 4 || i == 7 ? c == '-' : i == 10 ? c == 'T' : i == 13 || i == 16 ? c == ':'
                        : i == 19                                         ? c == '.'
                                                                          : (c >= '0' && c <= '9');
        EXPECT_TRUE(ok) << l3;
    }
    return text.substr(std::min(text.size(), l1.size() + l2.size() + l3.size() + 3));
}

// A configuration file alone, or with a server's configuration text merged
// over it: which side wins, the keys a server may not set, "@include", and
// files that cannot be read.
TEST_F(ConfigTest, FilesAndServerTextsMerged)
{
    testsupport::TempFolder temp("tw-config");
    const std::string dir = temp.Path().string();
    const std::string mainFile = dir + "/main.ini";
    struct Case
    {
        const char* name;
        std::map<std::string, std::string> files; // written into the folder; main.ini is read
        const char* server;                        // nullptr: the file alone
        std::wstring tree;
        Messages messages; // after "Reading configuration from: <main.ini>"
        bool readable;     // main.ini is read
    };
    const std::string utf8Error = "<error> Cannot parse config from " + mainFile +
                                  ". Invalid character encountered on line 2. UTF8 encoding is required.\n\n" +
                                  std::string(12, ' ') +
                                  "ERROR! Cannot read configuration file. Please make sure that congif.ini is "
                                  "correct and encoded in UTF8 format.\n";
    const Case cases[] = {
        {"file alone, comments dropped",
         {{"main.ini", "; c\n[server]\nport=9\n# c\n[filelog|a.b]\ndirectory=d\n"}},
         nullptr,
         L"server{port=9}",
         {"<warng> INI parser Error at line: 5. Section name cannot contain the following characters: "
          ".,;:{}~!@#$%^&*()?<>[]'\"., ignoring line.",
          "<warng> INI parser Error: Line 6 is out of section, ignoring line."},
         true},
        {"server keys win, local keys stay",
         {{"main.ini", "[server]\nreconnect=5\nkeep=L\n[filelog|x]\ndirectory=L\n"}},
         "[server]\nreconnect=7\nextra=S\n[filelog|x]\ndirectory=S\n[filelog|y]\ndirectory=S\n",
         L"server{reconnect=7,keep=L,extra=S},filelog{x{directory=S},y{directory=S}}",
         {},
         true},
        {"keys a server may not set",
         {{"main.ini", "[server]\nport=9\nssl=yes\n[update]\nauto_update=no\n"}},
         "[server]\nport=1\nfoo=2\nhostname=h\nproto=p\nssl=no\nssl_accept_any=yes\ncentral_config=no\n"
         "[update]\nauto_update=yes\npackage_type=deb\nchannel=beta\n[server|named]\nhostname=h\n",
         L"server{port=9,ssl=yes,foo=2,named{hostname=h}},update{auto_update=no,channel=beta}",
         {"<warng> Config key [server].proto received from server will be ignored.",
          "<warng> Config key [server].hostname received from server will be ignored.",
          "<warng> Config key [server].port received from server will be ignored.",
          "<warng> Config key [server].ssl received from server will be ignored.",
          "<warng> Config key [server].ssl_accept_any received from server will be ignored.",
          "<warng> Config key [update].auto_update received from server will be ignored.",
          "<warng> Config key [update].package_type received from server will be ignored.",
          "<warng> Config key [server].central_config received from server will be ignored."},
         true},
        {"local priority in a section",
         {{"main.ini", "[server]\nmerge_priority=agent\na=L\n[storage]\na=L\n"}},
         "[server]\na=S\nb=S\n[storage]\na=S\n",
         L"server{merge_priority=agent,a=L,b=S},storage{a=S}",
         {},
         true},
        {"local priority asked by the server's side",
         {{"main.ini", "[server]\na=L\n"}},
         "[server]\nmerge_priority=agent\na=S\nb=S\n",
         L"server{a=L,merge_priority=agent,b=S}",
         {},
         true},
        {"the server's priority value wins over the local one",
         {{"main.ini", "[server]\nmerge_priority=agent\na=L\n"}},
         "[server]\nmerge_priority=server\na=S\n",
         L"server{merge_priority=server,a=S}",
         {},
         true},
        {"another priority value lets the server win",
         {{"main.ini", "[server]\nmerge_priority=Agent\na=L\n"}},
         "[server]\na=S\n",
         L"server{merge_priority=Agent,a=S}",
         {},
         true},
        {"priority per named section",
         {{"main.ini", "[filelog|x]\nmerge_priority=agent\ndirectory=L\n[filelog|y]\ndirectory=L\n"}},
         "[filelog|x]\ndirectory=S\ninclude=*.log\n[filelog|y]\ndirectory=S\n",
         L"filelog{x{merge_priority=agent,directory=L,include=*.log},y{directory=S}}",
         {},
         true},
        {"@include",
         {{"main.ini", "[server]\na=1\n@include ${DIR}/extra.ini\n"}, {"extra.ini", "[filelog|e]\ndirectory=x\n"}},
         nullptr,
         L"server{a=1},filelog{e{directory=x}}",
         {"<trace> Reading configuration from: " + dir + "/extra.ini"},
         true},
        {"the same file included twice",
         {{"main.ini", "@include ${DIR}/extra.ini\n@include ${DIR}/extra.ini\n"},
          {"extra.ini", "[filelog|e]\ndirectory=x\n[storage]\nk=v\n"}},
         nullptr,
         L"filelog{e{directory=x}},storage{k=v}",
         {"<trace> Reading configuration from: " + dir + "/extra.ini",
          "<trace> Reading configuration from: " + dir + "/extra.ini",
          "<warng> Configuration file has duplicate section e ignoring.",
          "<warng> Configuration file has duplicate section storage ignoring."},
         true},
        {"invalid UTF-8", {{"main.ini", "[server]\na=caf\xE9\n"}}, nullptr, L"", {utf8Error}, true},
        {"invalid UTF-8 under a server text",
         {{"main.ini", "[server]\na=caf\xE9\n"}},
         "[server]\na=S\n",
         L"server{a=S}",
         {utf8Error},
         true},
        {"missing file",
         {},
         nullptr,
         L"",
         {"<error> Cannot open config file: " + mainFile + ". No such file or directory"},
         false},
        {"missing file under a server text",
         {},
         "[server]\nfoo=1\nport=2\n",
         L"server{foo=1}",
         {"<error> Cannot open config file: " + mainFile + ". No such file or directory",
          "<warng> Config key [server].port received from server will be ignored."},
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(temp.Path());
        fs::create_directories(temp.Path());
        for (const auto& file : c.files)
            testsupport::WriteFile(temp.Path() / file.first, InFolder(file.second, dir));
        SyslogCapture syslog;
        testsupport::LogCapture log;
        const Config config = c.server ? Config(ConfigFilePath{mainFile}, c.server) : Config(ConfigFilePath{mainFile});
        EXPECT_EQ(DumpTree(config), c.tree);
        Messages expected = c.messages;
        if (c.readable)
            expected.insert(expected.begin(), "<trace> Reading configuration from: " + mainFile);
        Messages records;
        for (const auto& r : log.Records())
            records.push_back("<" + Logger::SeverityName(r.severity) + "> " + misc::WideToUtf8(r.text));
        EXPECT_EQ(records, expected);
        // Failures to read the file go to the system log as well.
        std::vector<std::string> errors;
        for (const std::string& m : expected)
            if (m.rfind("<error> ", 0) == 0)
                errors.push_back("67 " + m.substr(8, m.find("\n\n") == std::string::npos ? std::string::npos
                                                                                           : m.find("\n\n") - 8));
        EXPECT_EQ(SyslogCapture::Messages(), errors);
        if (c.files.count("extra.ini"))
            EXPECT_EQ(config.IncludedFiles(), std::set<std::wstring>{misc::Utf8ToWide(dir + "/extra.ini")});
        else
            EXPECT_TRUE(config.IncludedFiles().empty());
    }
}

TEST(ConfigMerge, SourceWinsFlagAtTheTop)
{
    Config local("[server]\na=L\n[storage]\nb=L\n");
    const Config server("[server]\na=S\nc=S\n[storage]\nb=S\n");
    StripCommentedKeys(local);
    MergeConfigTrees(local, server, false);
    // The flag holds for the top level only: every section without an "agent"
    // priority lets the source win inside it.
    EXPECT_EQ(DumpTree(local), L"server{a=S,c=S},storage{b=S}");
}

// The dump: a header, the tree without its secrets, mode 0600, and the old
// file replaced as a whole or not at all.
TEST_F(ConfigTest, DumpOfTheEffectiveConfiguration)
{
    testsupport::TempFolder temp("tw-dump");
    const std::string dir = temp.Path().string();
    const std::string path = dir + "/effective.ini";
    struct Case
    {
        const char* name;
        const char* text;
        const char* body;
    };
    const Case cases[] = {
        {"sections and keys",
         "[server]\nhostname=h\nport=9\n[filelog|a.x]\ndirectory=d\n[storage]\nk=v\n",
         "\n[server]\nhostname=h\nport=9\n\n[filelog|a.x]\ndirectory=d\n\n[storage]\nk=v\n"},
        {"secrets and silent keys left out",
         "[server]\nhostname=h\nusername=u\npassword=p\ncentral_config=yes\n[server|b]\nusername=u2\n"
         "central_config=no\nPassWord=x\n[server|c]\nk=v\ncentral_config=no\n[filelog|x]\ndirectory=d\n"
         "raw_syslog=yes\n[parser|p]\npassword=x\nk=v\n",
         "\n[server]\nhostname=h\ncentral_config=yes\n\n[server|c]\nk=v\n\n[filelog|x]\ndirectory=d\n\n[parser|p]\n"
         "k=v\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Config config(c.text);
        StripCommentedKeys(config);
        Read();
        Config::DumpEffectiveConfig(config, path);
        EXPECT_EQ(DumpBody(path), c.body);
        EXPECT_EQ(FileMode(path), "0600");
        EXPECT_EQ(Read(), Messages{"<trace> The current effective configuration is dumped into file " + path});
        EXPECT_EQ(Names(temp.Path()), std::vector<std::string>{"effective.ini"});
    }

    // An earlier read-only dump, and a link in its place, are replaced; the
    // link's target is left alone.
    chmod(path.c_str(), 0444);
    Config::DumpEffectiveConfig(Config("[server]\nk=1\n"), path);
    EXPECT_EQ(DumpBody(path), "\n[server]\nk=1\n");
    EXPECT_EQ(FileMode(path), "0600");
    testsupport::WriteFile(temp.Path() / "target.ini", "mine\n");
    fs::remove(path);
    fs::create_symlink(temp.Path() / "target.ini", path);
    Config::DumpEffectiveConfig(Config("[server]\nk=2\n"), path);
    EXPECT_EQ(DumpBody(path), "\n[server]\nk=2\n");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(testsupport::ReadFile(temp.Path() / "target.ini"), "mine\n");
    fs::remove(temp.Path() / "target.ini");
    Read();

    // No folder: nothing is written.
    Config::DumpEffectiveConfig(Config("[server]\nk=3\n"), dir + "/none/effective.ini");
    EXPECT_EQ(Read(), Messages{"<warng> Cannot open " + dir + "/none/effective.ini file for write operation. "
                                                             "No such file or directory"});
    EXPECT_FALSE(fs::exists(dir + "/none"));

    // A failure while writing (the file-size limit, above the log file's
    // size) or while replacing (a folder in the way) leaves the old dump
    // whole and no other file behind.
    const std::string before = testsupport::ReadFile(path);
    {
        uintmax_t largestLog = 0;
        for (fs::directory_iterator it(_log.Folder()), end; it != end; ++it)
            largestLog = std::max(largestLog, fs::file_size(it->path()));
        const rlim_t limit = static_cast<rlim_t>(largestLog + 65536);
        const Config big("[server]\nk=" + std::string(static_cast<size_t>(limit) * 2, 'x') + "\n");
        struct rlimit saved;
        getrlimit(RLIMIT_FSIZE, &saved);
        struct rlimit small = saved;
        small.rlim_cur = limit;
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        Config::DumpEffectiveConfig(big, path);
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldHandler);
    }
    EXPECT_EQ(Read(), Messages{"<error> Cannot write config to " + path + ". File too large"});
    EXPECT_EQ(testsupport::ReadFile(path), before);
    EXPECT_EQ(Names(temp.Path()), std::vector<std::string>{"effective.ini"});

    fs::create_directories(dir + "/taken/inside");
    Config::DumpEffectiveConfig(Config("[server]\nk=4\n"), dir + "/taken");
    EXPECT_EQ(Read(), Messages{"<error> Cannot write config to " + dir + "/taken. Is a directory"});
    EXPECT_EQ(Names(temp.Path()), (std::vector<std::string>{"effective.ini", "taken"}));
    EXPECT_EQ(Names(temp.Path() / "taken"), std::vector<std::string>{"inside"});
}
} // namespace
} // namespace ConfigTestFile
