// What a file is, decided once from its name and its first bytes, and handed
// on to whatever reads the file next.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "common/streams/ArchiveKinds.h"

struct FileClass
{
    enum class Kind
    {
        Empty,     // no byte
        Metadata,  // AppleDouble metadata: never read
        Refused,   // data of a kind never opened (xz, 7z, ...): `archive` names it
        Archive,   // opened by an archive reader: `archive` is its kind
        Plain,     // read as text
        Misnamed   // named like an archive, yet its bytes are of no kind that is read
    };

    Kind kind = Kind::Plain;
    const ArchiveKindData* archive = nullptr;

    bool operator==(const FileClass& other) const { return kind == other.kind && archive == other.archive; }
};

// The kind of a file named `name` whose data starts with `head` (at most
// ArchiveKindProbeSize() bytes): the kind whose magic the head holds, else tar
// for a ".tar" name over a valid tar header, else Misnamed for a name whose
// extension is a readable archive kind's or that ends as compressed data does
// (CompressedSuffixTable), else Plain. Never throws.
FileClass Classify(const boost::filesystem::path& name, const std::string& head);
