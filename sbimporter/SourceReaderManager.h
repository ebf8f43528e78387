// Picks the reader for a source path, or for an archive found inside a source,
// from the one list of archive kinds (ArchiveKind.h).
#pragma once

#include <istream>
#include <memory>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include "sbimporter/SourceReaderInterface.h"

class FileMaskFilter;

// "*.log*;*.txt*", case-sensitive: what makes a plain file a log file.
const FileMaskFilter& DefaultLogFileMask();

class SourceReaderManager
{
public:
    // Archive readers nested deeper than this are refused.
    static const unsigned kMaxArchiveLevels = 16;

    // The lower-cased extension of the file name is one of an archive kind
    // that the importer opens (".zip", ".gz", ".tgz", ".tar", ".bz2"). A name
    // that is not valid UTF-8 throws boost::system::system_error.
    static bool IsArchive(const boost::filesystem::path& path);
    // The file name matches DefaultLogFileMask (case-sensitive). A name that
    // is not valid UTF-8 throws boost::system::system_error.
    static bool IsLogFile(const boost::filesystem::path& path);

    // A folder gets the folder reader whatever its name; then an archive reader
    // by extension; then the single-file reader for a log file; else null.
    // Throws std::runtime_error "Source "<path>" does not exist." or
    // "Failed to read data from "<path>": <reason>"; a status query failing
    // for another reason than "not found" throws the file-system error.
    static std::unique_ptr<SourceReaderInterface> CreateReader(const boost::filesystem::path& path);

    // A reader over an archive member's byte stream (borrowed, never closed),
    // which will be the `level`-th archive reader of its chain (its parent's
    // level plus one). Null for a null stream, a name that is no archive, or
    // a failure, which is logged and printed as "Error: Failed to read data
    // from "<name>": <reason>"; a level beyond kMaxArchiveLevels is such a
    // failure.
    static std::unique_ptr<SourceReaderInterface> CreateNestedReader(const boost::filesystem::path& name,
                                                                     const boost::posix_time::ptime& mtime,
                                                                     std::istream* stream, unsigned level = 1);
};
