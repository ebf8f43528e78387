#include "common/core/Config.h"

#include <fstream>
#include <functional>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"
#include "tests/support/LogFolder.h"
#include "tests/support/TreeDump.h"

using testsupport::DumpTree;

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
} // namespace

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
        EXPECT_EQ(Config::GetBool(BoolKeyParam{L"enabled", c.defaultValue, c.mode}, section, L"filelog|a.b", c.log),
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
        EXPECT_EQ(Config::GetBoolParam(config, c.custom, c.param), c.expected) << misc::WideToUtf8(c.param.key);
        EXPECT_EQ(Read(), c.messages) << misc::WideToUtf8(c.param.key);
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
