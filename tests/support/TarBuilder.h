// Tar archives put together block by block in memory, for archives no tool
// writes on purpose (bad checksums, odd types, huge records).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace testsupport
{
struct TarEntry
{
    std::string name;
    std::string data;
    char type = '0';
    uint64_t mtime = 1600000000;
    std::string prefix{};
    const char* magic = "ustar"; // 6 bytes with the NUL; "ustar  " for GNU
    bool signedChecksum = false;
    uint64_t sizeField = UINT64_MAX; // the size written, when not the data's
    std::string rawSize{};           // the size field's 12 bytes as they stand, when given
};

// One 512-byte header for the entry.
inline std::string TarHeader(const TarEntry& e)
{
    std::string h(512, '\0');
    std::memcpy(&h[0], e.name.data(), std::min<size_t>(e.name.size(), 100));
    std::snprintf(&h[100], 8, "%07o", 0644);
    std::snprintf(&h[108], 8, "%07o", 0);
    std::snprintf(&h[116], 8, "%07o", 0);
    const uint64_t size = e.sizeField == UINT64_MAX ? e.data.size() : e.sizeField;
    std::snprintf(&h[124], 12, "%011llo", static_cast<unsigned long long>(size));
    if (!e.rawSize.empty())
        std::memcpy(&h[124], e.rawSize.data(), std::min<size_t>(e.rawSize.size(), 12));
    std::snprintf(&h[136], 12, "%011llo", static_cast<unsigned long long>(e.mtime));
    h[156] = e.type;
    std::memcpy(&h[257], e.magic, std::strlen(e.magic));
    if (std::strcmp(e.magic, "ustar") == 0)
        std::memcpy(&h[263], "00", 2);
    std::memcpy(&h[345], e.prefix.data(), std::min<size_t>(e.prefix.size(), 155));
    long sum = 0;
    std::memset(&h[148], ' ', 8);
    for (char c : h)
        sum += e.signedChecksum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
    std::snprintf(&h[148], 8, "%06lo", static_cast<unsigned long>(sum) & 0777777);
    h[155] = ' ';
    return h;
}

// Header, data and padding of one member.
inline std::string TarMember(const TarEntry& e)
{
    std::string out = TarHeader(e) + e.data;
    out.append((512 - e.data.size() % 512) % 512, '\0');
    return out;
}

// A pax extended header record "<length> <key>=<value>\n".
inline std::string PaxRecord(const std::string& key, const std::string& value)
{
    const std::string body = " " + key + "=" + value + "\n";
    size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length)
        ++length;
    return std::to_string(length) + body;
}

inline std::string TarEnd()
{
    return std::string(1024, '\0');
}
} // namespace testsupport
