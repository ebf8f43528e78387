#include "sbimporter/Classify.h"

#include <cstring>

namespace
{
bool IsTarKind(const ArchiveKindData& kind)
{
    return std::strcmp(kind.label, "tar") == 0;
}

bool IsZipKind(const ArchiveKindData& kind)
{
    return std::strcmp(kind.label, "zip") == 0;
}

// The name says archive: its extension is a readable kind's (given, or
// null), or it ends as compressed data does.
bool IsArchiveName(const boost::filesystem::path& name, const ArchiveKindData* named)
{
    return (named && named->IsReadable()) || FindCompressedSuffix(name) != nullptr;
}
} // namespace

FileClass Classify(const boost::filesystem::path& name, const std::string& head)
{
    using Kind = FileClass::Kind;
    if (head.empty())
        return {Kind::Empty, nullptr};
    if (const ArchiveKindData* kind = FindArchiveKindByBytes(head.data(), head.size())) {
        switch (kind->use) {
        case ArchiveKindData::Use::Metadata:
            return {Kind::Metadata, kind};
        case ArchiveKindData::Use::Refused:
            return {Kind::Refused, kind};
        case ArchiveKindData::Use::Read:
            return {Kind::Archive, kind};
        }
    }
    const ArchiveKindData* named = FindArchiveKindByExtension(name);
    if (named && named->IsReadable() && IsTarKind(*named) && HoldsTarHeader(head.data(), head.size()))
        return {Kind::Archive, named};
    // A zip is found by its end as well: a self-extracting stub or padding
    // may stand before its first entry. The zip layer looks for the end record.
    if (named && named->IsReadable() && IsZipKind(*named))
        return {Kind::Archive, named};
    if (IsArchiveName(name, named))
        return {Kind::Misnamed, nullptr};
    return {Kind::Plain, nullptr};
}
