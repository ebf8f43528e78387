/*
 * Checks how connection options are read from a wide-string options tree. The tests cover
 * defaults, the hostname rule for bracketed IPv6 addresses, ranges for ports and reconnect times,
 * boolean parsing with its warnings, SSL settings, credentials and the IP version. Every tree puts
 * its keys under section "server", and Read passes 9000 and 9543 as the default ports without and
 * with SSL, with switches for reading credentials and the IP version. LogFolder captures the log
 * during a test, so the records the reader writes can be matched or shown to be absent.
 */
#include "common/transport/ConnectionOptions.h"

#include "common/core/Config.h"
#include "common/utils/Logger.h"
#include "tests/support/LogFolder.h"

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ConnectionOptionsTestFile
{

using testsupport::LogFolder;

namespace fs = boost::filesystem;

namespace
{

// An options tree with the given keys in section "server".
Config ServerOptions(const std::map<std::wstring, std::wstring>& keys)
{
    // Paths use '|' as the separator, so names containing dots, such as alt.one, stay single path
    // parts.
    Config c;
    for (const auto& kv : keys)
        c.put(Config::Tree::path_type(L"server|" + kv.first, L'|'), kv.second);
    return c;
}

ConnectionOptions Read(const Config& c, bool credentials = true, bool ipVersion = false)
{
    // The empty section name selects the main section; 9000 is the default port without SSL and
    // 9543 the default with it.
    return ConnectionOptions(c, L"", 9000, 9543, credentials, ipVersion);
}

}  // namespace

TEST(ConnectionOptionsTest, DefaultConstructedValues)
{
    ConnectionOptions o;
    EXPECT_EQ("", o.hostname);
    EXPECT_EQ(0, o.port);
    EXPECT_TRUE(o.ssl);
    EXPECT_EQ(0, o.SslAcceptMode);
    EXPECT_EQ(30, o.reconnect);
    EXPECT_TRUE(o.compress);
    EXPECT_TRUE(o.central_config);
    EXPECT_FALSE(o.authenticate);
    EXPECT_FALSE(o.honor_timestamp);
    EXPECT_FALSE(o.ssl_fallback_to_os_ca_path);
    EXPECT_EQ(0, o.IpVersion);
    EXPECT_TRUE(o.ssl_ca_path.empty());
}

TEST(ConnectionOptionsTest, HostnameBracketRule)
{
    struct Case
    {
        std::wstring value;
        std::string expected;
    };
    // Brackets are stripped only when what lies inside is an IPv6 address, zone suffix allowed.
    // Names, IPv4 addresses, and empty or unclosed brackets are kept verbatim. Each character
    // keeps its low byte, so U+0142 becomes 0x42, 'B'.
    const Case cases[] = {
        {L"[fe80::1%eth0]", "fe80::1%eth0"},
        {L"[fe80::1]", "fe80::1"},
        {L"[::1]", "::1"},
        {L"[nothost]", "[nothost]"},
        {L"[127.0.0.1]", "[127.0.0.1]"},
        {L"[]", "[]"},
        {L"[", "["},
        {L"fe80::1", "fe80::1"},  // without brackets it stays as it is
        {L"server.example", "server.example"},
        {L"10.0.0.1", "10.0.0.1"},
        {L"h\u00e9st", "h\xe9st"},  // low 8 bits of each character
        {L"h\u0142st", "hBst"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, Read(ServerOptions({{L"hostname", c.value}})).hostname);

    // A missing hostname and an empty one both fall back to kDefaultHostname.
    EXPECT_EQ(ConnectionOptions::kDefaultHostname, Read(ServerOptions({})).hostname);
    EXPECT_EQ(ConnectionOptions::kDefaultHostname, Read(ServerOptions({{L"hostname", L""}})).hostname);
    EXPECT_TRUE(ConnectionOptions::IsIpv6Address("fe80::1%eth0"));
    EXPECT_FALSE(ConnectionOptions::IsIpv6Address("nothost"));
    EXPECT_FALSE(ConnectionOptions::IsIpv6Address("127.0.0.1"));
}

TEST(ConnectionOptionsTest, PortsAndNumbers)
{
    struct Case
    {
        std::map<std::wstring, std::wstring> keys;
        int port;
        int reconnect;
        bool ssl;
        const char* logged;  // a record the log must hold, or ""
    };
    // The default port follows the ssl flag. A port outside 1..65535, or one that is not a number,
    // is logged and replaced by that default, so 65536 with ssl off gives 9000. A reconnect value
    // outside 1..2147483647 likewise leaves 30.
    const Case cases[] = {
        {{{L"ssl", L"no"}}, 9000, 30, false, ""},
        {{{L"ssl", L"yes"}}, 9543, 30, true, ""},
        {{}, 9543, 30, true, ""},
        {{{L"ssl", L"0"}, {L"port", L"8080"}}, 8080, 30, false, ""},
        {{{L"port", L"65535"}, {L"reconnect", L"1"}}, 65535, 1, true, ""},
        {{{L"port", L"0"}}, 9543, 30, true, "[server].port = 0 is out of range (1,65535)"},
        {{{L"port", L"65536"}, {L"ssl", L"no"}}, 9000, 30, false, "out of range (1,65535)"},
        {{{L"port", L"abc"}}, 9543, 30, true, ". The value should be an integer in range (1,65535)"},
        {{{L"reconnect", L"0"}}, 9543, 30, true, "out of range (1,2147483647)"},
        {{{L"reconnect", L"2147483647"}}, 9543, 2147483647, true, ""},
        {{{L"ssl", L"maybe"}}, 9543, 30, true, "Invalid value for key 'ssl' in section [server]"},
    };
    for (const auto& c : cases)
    {
        LogFolder log(L"test");
        ConnectionOptions o = Read(ServerOptions(c.keys));
        EXPECT_EQ(c.port, o.port) << c.logged;
        EXPECT_EQ(c.reconnect, o.reconnect) << c.logged;
        EXPECT_EQ(c.ssl, o.ssl) << c.logged;
        // An empty logged string is found at position 0 of any text, so the cases with "" check
        // nothing about the log.
        EXPECT_NE(std::string::npos, log.Text().find(c.logged)) << c.logged;
    }
}

// A boolean that is not understood keeps its default, and its warning goes
// with the options, in the order they are read, for the program to say.
TEST(ConnectionOptionsTest, UnclearBooleansAreWarningsForTheProgram)
{
    // The warnings follow the order in which the constructor reads the keys (ssl, ssl_accept_any,
    // compress), not the order in which the map inserts them (compress first).
    const ConnectionOptions unclear =
        Read(ServerOptions({{L"ssl", L"maybe"}, {L"compress", L"on"}, {L"ssl_accept_any", L"sure"}}));
    EXPECT_TRUE(unclear.ssl);
    EXPECT_TRUE(unclear.compress);
    EXPECT_EQ(unclear.SslAcceptMode, 0);
    const std::vector<std::wstring> expected = {
        L"Value \"maybe\" of key \"ssl\" in section [server] is not understood (only yes, 1, no or 0 are): the "
        L"default, yes, is used.",
        L"Value \"sure\" of key \"ssl_accept_any\" in section [server] is not understood (only yes, 1, no or 0 "
        L"are): the default, no, is used.",
        L"Value \"on\" of key \"compress\" in section [server] is not understood (only yes, 1, no or 0 are): the "
        L"default, yes, is used.",
    };
    EXPECT_EQ(unclear.warnings, expected);
    // "No" is understood and gives no warning, so case does not matter at least for this word; "1"
    // counts as yes.
    EXPECT_TRUE(Read(ServerOptions({{L"ssl", L"No"}, {L"compress", L"1"}})).warnings.empty());
}

TEST(ConnectionOptionsTest, SslSettings)
{
    struct Case
    {
        std::map<std::wstring, std::wstring> keys;
        int acceptMode;
        bool fallback;
        std::string cn;
        std::string caPath;
    };
    // ssl_accept_any gives mode 2 and wins over ssl_accept_any_trusted, which gives mode 1 on its
    // own.
    const Case cases[] = {
        {{}, 0, false, "", ""},
        {{{L"ssl_accept_any", L"yes"}}, 2, false, "", ""},
        {{{L"ssl_accept_any_trusted", L"yes"}}, 1, false, "", ""},
        {{{L"ssl_accept_any", L"yes"}, {L"ssl_accept_any_trusted", L"yes"}}, 2, false, "", ""},
        {{{L"ssl_accept_any", L"no"}, {L"ssl_accept_any_trusted", L"1"}}, 1, false, "", ""},
        {{{L"ssl_fallback_to_os_ca_path", L"yes"}}, 0, true, "", ""},
        {{{L"ssl_cn", L"Caf\u00e9 \u20ac"}}, 0, false, "Caf\xc3\xa9 \xe2\x82\xac", ""},
        {{{L"ssl_ca_path", L"/etc/ssl/ca.pem"}}, 0, false, "", "/etc/ssl/ca.pem"},
    };
    for (const auto& c : cases)
    {
        ConnectionOptions o = Read(ServerOptions(c.keys));
        EXPECT_EQ(c.acceptMode, o.SslAcceptMode);
        EXPECT_EQ(c.fallback, o.ssl_fallback_to_os_ca_path);
        // ssl_cn is stored as UTF-8, unlike the hostname, which keeps only the low byte of each
        // character.
        EXPECT_EQ(c.cn, o.ssl_cn);
        EXPECT_EQ(c.caPath, o.ssl_ca_path.string());
    }
}

TEST(ConnectionOptionsTest, CredentialsAreReadOnlyWhenAskedAndNeverLogged)
{
    const Config c = ServerOptions({{L"authenticate", L"yes"},
                                    {L"username", L"alice-name-x1"},
                                    {L"password", L"pa\u00dfword-secret-7"},
                                    {L"honor_timestamp", L"yes"}});
    LogFolder log(L"test");
    // With credentials enabled, username and password are converted to UTF-8, and authenticate and
    // honor_timestamp are read.
    ConnectionOptions with = Read(c, true);
    EXPECT_TRUE(with.authenticate);
    EXPECT_EQ("alice-name-x1", with.username);
    EXPECT_EQ("pa\xc3\x9fword-secret-7", with.password);
    EXPECT_TRUE(with.honor_timestamp);

    // With credentials disabled, none of these four keys is read, so all of them keep their
    // defaults even though the tree sets them.
    ConnectionOptions without = Read(c, false);
    EXPECT_FALSE(without.authenticate);
    EXPECT_EQ("", without.username);
    EXPECT_EQ("", without.password);
    EXPECT_FALSE(without.honor_timestamp);

    // Missing credentials are not reported either.
    ConnectionOptions none = Read(ServerOptions({}), true);
    EXPECT_EQ("", none.password);

    const std::string text = log.Text();
    // This check shows that the log was captured at all, so the absence checks below mean
    // something.
    EXPECT_NE(std::string::npos, text.find("[server].ssl")) << "the log is captured";
    EXPECT_EQ(std::string::npos, text.find("secret-7"));
    EXPECT_EQ(std::string::npos, text.find("alice-name-x1"));
    EXPECT_EQ(std::string::npos, text.find("username"));
    EXPECT_EQ(std::string::npos, text.find("password"));
}

TEST(ConnectionOptionsTest, IpVersion)
{
    struct Case
    {
        const wchar_t* value;
        int expected;
    };
    // Only "auto", "4" and "6" are recognised; any other value, "v6" or empty included, gives 0.
    // With IP version reading switched off, the key is ignored.
    const Case cases[] = {{L"auto", 0}, {L"4", 1}, {L"6", 2}, {L"v6", 0}, {L"", 0}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.expected, Read(ServerOptions({{L"ipv", c.value}}), true, true).IpVersion) << c.value;
        EXPECT_EQ(0, Read(ServerOptions({{L"ipv", c.value}}), true, false).IpVersion) << c.value;
    }
}

TEST(ConnectionOptionsTest, CustomSection)
{
    Config c;
    c.put(Config::Tree::path_type(L"server|alt.one|hostname", L'|'), L"alt.example");
    c.put(Config::Tree::path_type(L"server|alt.one|central_config", L'|'), L"no");
    c.put(Config::Tree::path_type(L"server|hostname", L'|'), L"main.example");
    c.put(Config::Tree::path_type(L"server|central_config", L'|'), L"no");

    LogFolder log(L"test");
    // A custom section lives at server|alt.one. central_config is not read there but logged as
    // ignored, while the main section still reads it.
    ConnectionOptions alt(c, L"alt.one", 9000, 9543, false, false);
    EXPECT_EQ("alt.example", alt.hostname);
    EXPECT_TRUE(alt.central_config);  // not read for a custom section
    EXPECT_NE(std::string::npos,
              log.Text().find("Option 'central_config' will be ignored for [server|alt.one] section."));

    ConnectionOptions main = Read(c);
    EXPECT_EQ("main.example", main.hostname);
    EXPECT_FALSE(main.central_config);
}
} // namespace ConnectionOptionsTestFile
