// The names a zip gives its entries: a header's stored name decoded, and the
// name a header means once its Unicode path field is applied, by which a
// directory record and a local header are compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// An entry name as stored: UTF-8 when the entry is flagged so (bad bytes
// become U+FFFD) or when it is valid UTF-8, else code page 437.
std::wstring DecodeZipEntryName(const std::string& raw, bool utf8Flag);

// The name a directory record or local header means, its stored name and
// extra fields given: the UTF-8 name of its Unicode path field (0x7075,
// version 1) where that field's CRC-32 of the stored name holds, else the
// stored name decoded (DecodeZipEntryName).
std::wstring ZipEntryNameMeant(const std::string& stored, bool utf8Flag, const unsigned char* extra,
                               size_t extraLength);
// What two names meant are compared by: the CRC-32 of the name's UTF-8.
uint32_t ZipEntryNameKey(const std::wstring& name);
