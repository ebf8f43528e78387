// The archive and compressed-data kinds the importer knows, one row each, in
// ArchiveKinds(). Both the reader choice (SourceReaderManager) and the masks
// that every manifest section excludes by default (FLogConfig::ApplyDefaults)
// come from this one list.
//
// Adding a kind is one row in ArchiveKind.cpp:
//     {"label", {L".ext", ...}, magicOffset, std::string("magic", n),
//      &SomeSourceReader::OpenPath, &SomeSourceReader::OpenStream},
// OpenPath builds the reader over a source file (top-level constructor);
// OpenStream builds it over an archive member's byte stream, which the reader
// borrows and never closes (nested constructor, given the member's name and
// time). Both throw std::exception on failure; SourceReaderManager reports it.
//
// A row without reader functions is a kind the importer cannot open: its
// extensions are only excluded from sections, and a file whose first bytes
// are its magic is skipped when its text is opened, never read as text.
#pragma once

#include <cstddef>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

class SourceReaderInterface;

struct ArchiveKind
{
    using OpenPathFn = std::unique_ptr<SourceReaderInterface> (*)(const boost::filesystem::path& path);
    using OpenStreamFn = std::unique_ptr<SourceReaderInterface> (*)(const boost::filesystem::path& name,
                                                                    const boost::posix_time::ptime& mtime,
                                                                    std::istream& stream);

    const char* label;                    // "gzip", "tar", ... as messages name the kind
    std::vector<std::wstring> extensions; // lower-case, with the dot
    size_t magicOffset;                   // where the magic stands in the data
    std::string magic;                    // the bytes that mark such data
    OpenPathFn openPath;                  // both null: never opened
    OpenStreamFn openStream;

    bool IsReadable() const { return openPath != nullptr && openStream != nullptr; }
    // The data (its first `size` bytes) holds this kind's magic.
    bool HasMagic(const char* data, size_t size) const;
};

const std::vector<ArchiveKind>& ArchiveKinds();

// The kind one of whose extensions is the file name's extension (from its last
// ".", compared lower-cased), or null. The extension is decoded from UTF-8:
// invalid text throws boost::system::system_error.
const ArchiveKind* FindArchiveKindByName(const boost::filesystem::path& path);

// A kind the importer cannot open whose magic the data begins with, or null.
const ArchiveKind* FindUnreadableKindByMagic(const char* data, size_t size);

// How many leading bytes FindUnreadableKindByMagic needs at most.
size_t UnreadableMagicProbeSize();
