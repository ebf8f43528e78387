/*
 * Turns an entry's stored name bytes into wide text: UTF-8 when flagged or valid as UTF-8, else
 * code page 437, or the UTF-8 name of a Unicode path extra field whose CRC-32 matches the stored
 * bytes. ZipEntryNameKey gives a CRC-32 of a name's UTF-8 form for comparing names.
 */
#include "common/streams/ZipEntryName.h"

#include <zlib.h>

#include "common/streams/ZipIStreamApi.h"
#include "common/utils/TextUtils.h"

namespace
{
const uint16_t kUnicodePathId = 0x7075;

// Code page 437, the zip format's own, from 0x80 on.
const wchar_t kCodePage437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC,
    0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310,
    0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C,
    0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF,
    0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2,
    0x25A0, 0x00A0};

uint32_t Crc32(const char* bytes, size_t length)
{
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(length)));
}
} // namespace

std::wstring DecodeZipEntryName(const std::string& raw, bool utf8Flag)
{
    // Unflagged names that decode fully as UTF-8 are taken as UTF-8; one invalid byte anywhere
    // sends the whole name to code page 437.
    if (utf8Flag || misc::ValidUtf8Prefix(raw.data(), raw.size()) == raw.size())
        return misc::Utf8ToWide(raw, misc::InvalidUtf8::Replace);
    std::wstring name;
    name.reserve(raw.size());
    for (char c : raw)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        // Bytes below 0x80 map to the same code point.
        name.push_back(byte < 0x80 ? static_cast<wchar_t>(byte) : kCodePage437High[byte - 0x80]);
    }
    return name;
}

std::wstring ZipEntryNameMeant(const std::string& stored, bool utf8Flag, const unsigned char* extra,
                               size_t extraLength)
{
    uint16_t size = 0;
    const unsigned char* field = extra ? FindZipExtraField(extra, extraLength, kUnicodePathId, size) : nullptr;
    // Version 1, the CRC-32 of the stored name, then the name in UTF-8.
    if (field && size >= 5 && field[0] == 1)
    {
        // The field's CRC-32 is little-endian; when the stored name no longer matches it, the
        // field is ignored.
        const uint32_t check = static_cast<uint32_t>(field[1]) | (static_cast<uint32_t>(field[2]) << 8) |
                               (static_cast<uint32_t>(field[3]) << 16) | (static_cast<uint32_t>(field[4]) << 24);
        if (check == Crc32(stored.data(), stored.size()))
            return misc::Utf8ToWide(reinterpret_cast<const char*>(field + 5), size - 5u, misc::InvalidUtf8::Replace);
    }
    // No usable field, a version other than 1, or a CRC mismatch falls back to the stored bytes.
    return DecodeZipEntryName(stored, utf8Flag);
}

uint32_t ZipEntryNameKey(const std::wstring& name)
{
    const std::string utf8 = misc::WideToUtf8(name);
    // Equal names give equal keys; unequal names can still collide, so a matching key alone does
    // not prove the names equal.
    return Crc32(utf8.data(), utf8.size());
}
