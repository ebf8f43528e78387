// Compressed test data made in memory with zlib and libbz2, and pseudo-random
// text that does not compress to nothing.
#pragma once

#include <bzlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <ios>
#include <stdexcept>
#include <string>

namespace testsupport
{
// The data deflated whole with zlib's `windowBits` (31: a gzip member, with
// `header` when given; -15: raw deflate, as a zip entry holds it).
inline std::string DeflateWith(const std::string& data, int windowBits, int level, gz_header* header,
                               size_t extra = 64)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    if (header)
        deflateSetHeader(&z, header);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + extra, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One gzip member; `name` goes into the header when not empty.
inline std::string GzipBytes(const std::string& data, const std::string& name = std::string(), uint32_t mtime = 0)
{
    gz_header header{};
    std::string nameCopy = name;
    header.name = name.empty() ? Z_NULL : reinterpret_cast<Bytef*>(&nameCopy[0]);
    header.time = mtime;
    return DeflateWith(data, 31, 6, &header, 64 + name.size());
}

// Raw deflate data, as a zip entry holds it.
inline std::string DeflateBytes(const std::string& data, int level = 6)
{
    return DeflateWith(data, -15, level, nullptr);
}

// One bzip2 stream of blocks of `level` times 100,000 bytes.
inline std::string Bzip2Bytes(const std::string& data, int level)
{
    std::string out(data.size() + data.size() / 100 + 1024, '\0');
    unsigned int size = static_cast<unsigned int>(out.size());
    if (BZ2_bzBuffToBuffCompress(&out[0], &size, const_cast<char*>(data.data()),
                                 static_cast<unsigned int>(data.size()), level, 0, 0) != BZ_OK)
        throw std::runtime_error("BZ2_bzBuffToBuffCompress");
    out.resize(size);
    return out;
}

inline std::string Bzip2Bytes(const std::string& data)
{
    return Bzip2Bytes(data, 9);
}

// Everything a decompressor device delivers, read in pieces of `chunk`
// bytes, appended to `out` (which keeps what came before a failure).
template <typename Device>
void ReadDeviceInto(Device& device, std::string& out, std::streamsize chunk = 1000)
{
    std::string buffer(static_cast<size_t>(chunk), '\0');
    while (std::streamsize got = device.Read(&buffer[0], chunk))
        out.append(buffer, 0, static_cast<size_t>(got));
}

// Lines of pseudo-random words, the same for the same seed.
inline std::string TextOfSize(size_t size, uint32_t seed = 1)
{
    static const char* const words[] = {"alpha", "beta", "gamma", "delta", "error", "warn", "info", "x", "42", "id="};
    std::string out;
    out.reserve(size + 16);
    uint32_t state = seed;
    while (out.size() < size)
    {
        state = state * 1103515245u + 12345u;
        out += words[(state >> 16) % 10];
        out += ((state >> 8) % 7 == 0) ? '\n' : ' ';
    }
    out.resize(size);
    return out;
}
} // namespace testsupport
