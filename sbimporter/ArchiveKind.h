// The reader half of the archive kinds (common/streams/ArchiveKinds.h holds
// the data half): the format the archive reader walks a readable kind with.
//
// Adding a kind is a row in ArchiveKindTable(), a device or archive class
// and a member source (ArchiveSourceReader.h) over it, and a line in
// ArchiveKind.cpp naming the source's opener.
#pragma once

#include "common/streams/ArchiveKinds.h"

struct ArchiveFormat;

// The format of a readable kind; null for a kind that is never opened.
const ArchiveFormat* FindArchiveFormat(const ArchiveKindData& kind);
