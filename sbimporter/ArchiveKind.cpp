/*
 * Maps a readable archive kind to the format the archive reader walks it with. The table is built
 * once, on first use, and searched by the kind's label. Each row gives the kind's label, its name
 * in damage messages, the member times that count as missing, and its member source's opener; gzip
 * and bzip2 are also marked as having one content.
 */
#include "sbimporter/ArchiveKind.h"

#include <cstring>
#include <vector>

#include <boost/date_time/gregorian/gregorian_types.hpp>

#include "sbimporter/ArchiveSourceReader.h"
#include "sbimporter/CompressedMemberSource.h"
#include "sbimporter/TarMemberSource.h"
#include "sbimporter/ZipMemberSource.h"

namespace
{
const std::vector<ArchiveFormat>& Formats()
{
    // Times that stand for a missing one: none stored, the Unix epoch and
    // (in zip) the earliest DOS time.
    static const boost::posix_time::ptime none;
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    static const boost::posix_time::ptime earliestDos(boost::gregorian::date(1980, 1, 1));
    // Rows are matched by label, so each label here must equal its row's label in
    // ArchiveKindTable(). The bzip2 row's damage name, "bzip", gives "Corrupted bzip archive.".
    static const std::vector<ArchiveFormat> formats = {
        {"zip", "zip", {earliestDos, epoch, none}, &ZipMemberSource::Open},
        {"gzip", "gzip", {epoch, none}, &CompressedMemberSource::OpenGzip, true},
        {"tar", "tar", {epoch}, &TarMemberSource::Open},
        {"bzip2", "bzip", {epoch, none}, &CompressedMemberSource::OpenBzip2, true},
    };
    return formats;
}
} // namespace

const ArchiveFormat* FindArchiveFormat(const ArchiveKindData& kind)
{
    // An unreadable kind gets null before the search, even where a row carries its label.
    if (!kind.IsReadable())
        return nullptr;
    for (const ArchiveFormat& format : Formats())
    {
        if (std::strcmp(format.label, kind.label) == 0)
            return &format;
    }
    return nullptr;
}
