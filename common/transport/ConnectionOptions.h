// Everything the transport needs to reach the server, read from the "server"
// section of the options tree. A value record: copied into the transport, each
// connection object and each certificate check.
#pragma once

#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

class Config;

struct ConnectionOptions
{
    // Used when the options name no host.
    static const char* const kDefaultHostname;

    std::string hostname;  // an IPv6 address is kept without brackets
    int port = 0;
    bool ssl = true;
    int SslAcceptMode = 0;  // 0 strict, 1 "ssl_accept_any_trusted", 2 "ssl_accept_any"
    std::string ssl_cn;     // UTF-8
    boost::filesystem::path ssl_ca_path;
    bool ssl_fallback_to_os_ca_path = false;
    int reconnect = 30;  // minutes
    bool compress = true;
    bool central_config = true;
    bool authenticate = false;
    std::string username;  // UTF-8
    std::string password;  // UTF-8
    bool honor_timestamp = false;
    int IpVersion = 0;  // 0 auto, 1 IPv4 only, 2 IPv6 only
    // Values read that were not understood (Config::UnclearBoolText), for the
    // program to say.
    std::vector<std::wstring> warnings;

    ConnectionOptions() = default;
    // Reads section "server" (or "server|<customName>"); problems fall back to
    // the defaults as the Config getters do. Only a path-conversion error of
    // "ssl_ca_path" is thrown.
    ConnectionOptions(const Config& options, const std::wstring& customName, int defaultPort, int defaultSslPort,
                      bool readCredentials, bool readIpVersion);

    // True for an IPv6 address, with or without a "%zone" suffix.
    static bool IsIpv6Address(const std::string& text);
    // "[addr]" -> "addr" when addr is an IPv6 address; anything else unchanged.
    static std::string StripIpv6Brackets(const std::string& host);
};
