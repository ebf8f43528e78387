// Picks the reader for a source path, or for an archive found inside a source,
// from the one list of archive kinds (common/streams/ArchiveKinds.h).
#pragma once

#include <istream>
#include <memory>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include "common/streams/ArchiveKinds.h"
#include "sbimporter/ArchiveSourceReader.h"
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
    // that the importer opens (".zip", ".gz", ".tgz", ".tar", ".bz2"). Never
    // throws: an extension that is not valid UTF-8 is no archive's.
    static bool IsArchive(const boost::filesystem::path& path);
    // The file on disk is an archive the importer opens, by its first bytes
    // (KindOfData) or, when it cannot be read, by its name.
    static bool IsArchiveFile(const boost::filesystem::path& path);
    // The file name matches DefaultLogFileMask (case-sensitive), bytes that
    // are not valid UTF-8 decoded as U+FFFD.
    static bool IsLogFile(const boost::filesystem::path& path);

    // The kind data starting with `head` is read as, named `name`: the kind
    // whose magic it holds; else tar for a ".tar" name over a valid tar
    // header; else zip for a ".zip" name (data before the first entry: the
    // zip layer finds the archive by its end record or says why not); else
    // null (plain data, whatever the name says).
    static const ArchiveKindData* KindOfData(const boost::filesystem::path& name, const std::string& head);

    // A folder gets the folder reader whatever its name; then an archive
    // reader by the file's first bytes (KindOfData); then the single-file
    // reader for a log file; else null.
    // Throws std::runtime_error "Source "<path>" does not exist." or
    // "Failed to read data from "<path>": <reason>"; a status query failing
    // for another reason than "not found" throws the file-system error.
    static std::unique_ptr<SourceReaderInterface> CreateReader(const boost::filesystem::path& path);

    // A reader of the given readable kind over the byte stream (borrowed,
    // never closed) of `below`, a file of the reader beneath, which will be
    // the `level`-th archive reader of its chain (its parent's level plus
    // one). Null for a null stream or a failure, which is said as "Error:
    // Failed to read data from "<name>": <reason>" (DamageLayer::Judge: only
    // logged where `below` is not judged, or its data, or what lies beneath
    // it, ends at damage its own layer says); a level beyond
    // kMaxArchiveLevels is such a failure.
    static std::unique_ptr<SourceReaderInterface> CreateNestedReader(const ArchiveKindData& kind,
                                                                     SourceReaderInterface::FileInterface& below,
                                                                     std::istream* stream, unsigned level,
                                                                     const ArchiveContext& context);
};
