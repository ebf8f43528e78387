/*
 * Fills a ConnectionOptions from the "server" section of a Config through the Config getters, and
 * turns wide-string values into the narrow strings the transport uses. The helpers fix the section
 * name and pass each getter a mode. The constructor reads the keys in an order where a later
 * default can depend on an earlier value, as the port does on ssl. Boolean values that could not
 * be read clearly are gathered in the warnings member.
 */
#include "common/transport/ConnectionOptions.h"

#include "common/core/Config.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

#include <boost/asio/ip/address_v6.hpp>

const char* const ConnectionOptions::kDefaultHostname = "tidewarden-server";

namespace
{

const wchar_t* const kSection = L"server";

// Low 8 bits of each character.
std::string ToNarrowBytes(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text)
        out += static_cast<char>(static_cast<unsigned char>(static_cast<unsigned long>(c) & 0xFFu));
    return out;
}

// UTF-8; characters that are not valid code points are skipped.
std::string ToUtf8Skipping(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text)
    {
        const unsigned long c = static_cast<unsigned long>(wc);
        // Values above 0x10FFFF and UTF-16 surrogate halves have no UTF-8 form, so they are
        // dropped instead of replaced.
        if (c > 0x10FFFFul || (c >= 0xD800ul && c <= 0xDFFFul))
            continue;
        misc::AppendCodePointUtf8(out, static_cast<uint32_t>(c));
    }
    return out;
}

bool ReadBool(const Config& tree, const std::wstring& customName, const wchar_t* key, bool dflt, int mode,
              ConfigWarnings& warnings)
{
    return Config::GetBoolParam(tree, customName, BoolConfigParam{{kSection, key}, dflt, mode}, warnings);
}

std::wstring ReadString(const Config& tree, const std::wstring& customName, const wchar_t* key, const wchar_t* dflt,
                        int mode)
{
    return Config::GetNonEmptyString(tree, customName, StringConfigParam{{kSection, key}, dflt, mode});
}

int ReadInt(const Config& tree, const std::wstring& customName, const wchar_t* key, int dflt, int min, int max, int mode)
{
    return Config::GetIntInRange(tree, customName, IntConfigParam{{kSection, key}, dflt, min, max, mode});
}

}  // namespace

bool ConnectionOptions::IsIpv6Address(const std::string& text)
{
    boost::system::error_code ec;
    // The error_code overload reports a failed parse without throwing.
    boost::asio::ip::make_address_v6(text, ec);
    return !ec;
}

std::string ConnectionOptions::StripIpv6Brackets(const std::string& host)
{
    // The size check rejects "[]"; brackets around anything that is not an IPv6 address, such as
    // "[host]", are kept.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    {
        const std::string inner = host.substr(1, host.size() - 2);
        if (IsIpv6Address(inner))
            return inner;
    }
    return host;
}

ConnectionOptions::ConnectionOptions(const Config& options, const std::wstring& customName, int defaultPort,
                                     int defaultSslPort, bool readCredentials, bool readIpVersion)
{
    // The default is widened byte by byte, which is exact for its ASCII text.
    const std::wstring defaultHost(kDefaultHostname, kDefaultHostname + std::char_traits<char>::length(kDefaultHostname));
    hostname = StripIpv6Brackets(ToNarrowBytes(ReadString(options, customName, L"hostname", defaultHost.c_str(), 0)));
    ssl = ReadBool(options, customName, L"ssl", true, 0, warnings);
    ssl_cn = ToUtf8Skipping(ReadString(options, customName, L"ssl_cn", L"", 1));
    ssl_ca_path = boost::filesystem::path(ReadString(options, customName, L"ssl_ca_path", L"", 1));
    ssl_fallback_to_os_ca_path = ReadBool(options, customName, L"ssl_fallback_to_os_ca_path", false, 1, warnings);
    // ssl_accept_any wins: ssl_accept_any_trusted is read only when it is false, and when both are
    // false SslAcceptMode keeps its default 0.
    if (ReadBool(options, customName, L"ssl_accept_any", false, 1, warnings))
        SslAcceptMode = 2;
    else if (ReadBool(options, customName, L"ssl_accept_any_trusted", false, 1, warnings))
        SslAcceptMode = 1;
    // The default port depends on ssl, so ssl must be read first.
    port = ReadInt(options, customName, L"port", ssl ? defaultSslPort : defaultPort, 1, 65535, 0);
    reconnect = ReadInt(options, customName, L"reconnect", 30, 1, 2147483647, 0);
    compress = ReadBool(options, customName, L"compress", true, 0, warnings);
    if (readCredentials)
    {
        authenticate = ReadBool(options, customName, L"authenticate", false, 1, warnings);
        // Mode 2: neither the values nor their absence reach the log.
        username = ToUtf8Skipping(ReadString(options, customName, L"username", L"", 2));
        password = ToUtf8Skipping(ReadString(options, customName, L"password", L"", 2));
        honor_timestamp = ReadBool(options, customName, L"honor_timestamp", false, 1, warnings);
    }
    if (readIpVersion)
    {
        const std::wstring ipv = ReadString(options, customName, L"ipv", L"auto", 0);
        // Any other text, including "auto" or an unknown value, gives 0.
        IpVersion = ipv == L"4" ? 1 : ipv == L"6" ? 2 : 0;
    }
    // Only the plain section reads central_config; a custom section keeps the default and only
    // warns when the key is present.
    if (customName.empty())
        central_config = ReadBool(options, customName, L"central_config", true, 0, warnings);
    else if (Config::HasParam(options, customName, StringConfigParam{{kSection, L"central_config"}, L"", 2}))
        LOG_WARNING << L"Option 'central_config' will be ignored for [server|" << customName << L"] section.";
}
