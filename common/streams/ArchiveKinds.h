// The archive and compressed-data kinds the importer knows, one row each:
// what messages call the kind, the file extensions that name it and the bytes
// that mark its data. The devices test their magic with it, the manifest's
// always-excluded masks come from its extensions, and the readers are chosen
// by its rows (sbimporter/ArchiveKind.h adds the reader half).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

struct ArchiveKindData
{
    enum class Use
    {
        Read,     // opened by an archive reader
        Refused,  // never opened: skipped with a console line (xz, 7z, ...)
        Metadata  // never opened: skipped with a log record (AppleDouble)
    };

    const char* label;                   // "gzip", "tar", ... as messages name the kind
    std::vector<std::wstring> extensions; // lower-case, with the dot
    std::vector<std::string> magics;      // any of them marks the data; none: `confirm` alone does
    size_t magicOffset;                   // where the magic stands in the data
    Use use;
    // When set, the bytes behind a magic must pass it too (a magic too short
    // to tell the kind alone), or alone mark a kind without magic; it sees
    // the data's first `size` bytes.
    bool (*confirm)(const unsigned char* data, size_t size) = nullptr;

    bool IsReadable() const { return use == Use::Read; }
    // The data (its first `size` bytes) holds one of this kind's magics and
    // passes `confirm`.
    bool HasMagic(const char* data, size_t size) const;
};

const std::vector<ArchiveKindData>& ArchiveKindTable();

// The row with this label; throws std::logic_error for an unknown one.
const ArchiveKindData& ArchiveKindByLabel(const char* label);

// The kind one of whose extensions is the file name's extension (from its
// last ".", compared lower-cased, ASCII only), or null. Never throws: an
// extension that is not valid UTF-8 is no kind's.
const ArchiveKindData* FindArchiveKindByExtension(const boost::filesystem::path& path);

// The kind whose magic the data begins with, or null.
const ArchiveKindData* FindArchiveKindByBytes(const char* data, size_t size);

// The data begins with a tar header whose checksum holds (old tar archives
// carry no magic).
bool HoldsTarHeader(const char* data, size_t size);

// How many leading bytes FindArchiveKindByBytes and HoldsTarHeader need at most.
size_t ArchiveKindProbeSize();

// A name's ending that says the file is compressed data: the kind of its data
// and what its one content is named. Compressed tars (".tgz", ".taz", ".tbz",
// ".tbz2", ".tb2") hold "<stem>.tar"; ".tar.gz", ".tar.bz2", ".gz" and ".bz2"
// are dropped.
struct CompressedSuffix
{
    const char* suffix;        // lower-case, with the dot
    const char* kind;          // the label of its kind's row in ArchiveKindTable()
    size_t replaced;           // the last characters of the name that give way in the content's name
    const char* contentSuffix; // what takes their place
};

const std::vector<CompressedSuffix>& CompressedSuffixTable();

// The row whose suffix the file name ends with (compared lower-cased, ASCII
// only; the longest wins), or null. A name that is its suffix alone has none.
const CompressedSuffix* FindCompressedSuffix(const boost::filesystem::path& path);

// The kind is compressed data, one content under the name a suffix gives
// it (a kind some row of CompressedSuffixTable names), not an archive of
// members.
bool IsCompressedKind(const ArchiveKindData& kind);

// The name of what the compressed file named `fileName` holds: its suffix's
// row gives it; a name no row ends (data known by its bytes) is kept whole,
// so that "app.log" holds "app.log".
std::string CompressedContentName(const std::string& fileName);
