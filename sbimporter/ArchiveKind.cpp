#include "sbimporter/ArchiveKind.h"

#include <cstring>

#include "sbimporter/BzipSourceReader.h"
#include "sbimporter/GzipSourceReader.h"
#include "sbimporter/TarSourceReader.h"
#include "sbimporter/ZipSourceReader.h"

namespace
{
template <class Reader>
std::unique_ptr<SourceReaderInterface> OpenReader(const boost::filesystem::path& name,
                                                  const boost::posix_time::ptime& mtime, std::istream* stream)
{
    return std::unique_ptr<SourceReaderInterface>(stream ? new Reader(name, mtime, *stream) : new Reader(name));
}

struct Opener
{
    const char* label;
    OpenArchiveReaderFn open;
};

const Opener kOpeners[] = {
    {"zip", &OpenReader<ZipSourceReader>},
    {"gzip", &OpenReader<GzipSourceReader>},
    {"tar", &OpenReader<TarSourceReader>},
    {"bzip2", &OpenReader<BzipSourceReader>},
};
} // namespace

OpenArchiveReaderFn ArchiveReaderOpener(const ArchiveKindData& kind)
{
    if (!kind.IsReadable())
        return nullptr;
    for (const Opener& opener : kOpeners)
    {
        if (std::strcmp(opener.label, kind.label) == 0)
            return opener.open;
    }
    return nullptr;
}
