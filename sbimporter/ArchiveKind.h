// The reader half of the archive kinds (common/streams/ArchiveKinds.h holds
// the data half): the one function that opens a reader of a readable kind.
//
// Adding a kind is a row in ArchiveKindTable() and a line in ArchiveKind.cpp
// naming its reader, which has a constructor over a source file and one over
// an archive member's byte stream (borrowed, never closed), given the
// member's name and time. Both throw std::exception on failure;
// SourceReaderManager reports it.
#pragma once

#include <istream>
#include <memory>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include "common/streams/ArchiveKinds.h"

class SourceReaderInterface;

// Opens a reader: over `stream` when it is given (a nested archive named
// `name`, of time `mtime`), else over the file at `name`.
using OpenArchiveReaderFn = std::unique_ptr<SourceReaderInterface> (*)(const boost::filesystem::path& name,
                                                                       const boost::posix_time::ptime& mtime,
                                                                       std::istream* stream);

// The opener of a readable kind; null for a kind that is never opened.
OpenArchiveReaderFn ArchiveReaderOpener(const ArchiveKindData& kind);
