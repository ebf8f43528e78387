/*
 * Chooses and builds the source reader for a path on disk, or for an archive found inside another
 * source. A file's archive kind comes from its first bytes through Classify, or from its name when
 * those bytes are empty or cannot be read; only kinds marked readable count. CreateReader tries a
 * folder reader first, then a top-level archive reader at level 1, then a single-file reader for
 * log names. CreateNestedReader builds the deeper archive readers and turns each failure into
 * damage said on the file beneath.
 */
#include "sbimporter/SourceReaderManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/flatlog/FileMaskFilter.h"
#include "common/streams/FileDescriptorSource.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/ArchiveKind.h"
#include "sbimporter/ArchiveSourceReader.h"
#include "sbimporter/Classify.h"
#include "sbimporter/DirectorySourceReader.h"
#include "sbimporter/FileSourceReader.h"

namespace fs = boost::filesystem;

namespace
{
// The kind of archive that the importer opens for this file name, or null.
const ArchiveKindData* FindReadableKind(const fs::path& path)
{
    // A known extension is not enough: a kind that is found but not readable also yields null.
    const ArchiveKindData* kind = FindArchiveKindByExtension(path);
    return kind && kind->IsReadable() ? kind : nullptr;
}

// The first bytes of the file on disk; false when it cannot be read.
bool ReadHead(const fs::path& path, std::string& head)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    head.assign(ArchiveKindProbeSize(), '\0');
    size_t have = 0;
    // Reads until ArchiveKindProbeSize bytes are in or the file ends. An interrupted read is
    // retried; any other error stops with what was read so far, and the result is still true.
    while (have < head.size())
    {
        const ssize_t got = ::read(fd, &head[have], head.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
    }
    ::close(fd);
    // A file shorter than the probe size leaves a shorter head; a 10-byte file gives a 10-byte
    // head.
    head.resize(have);
    errno = 0;
    return true;
}

// The readable kind of the file on disk, by its bytes (by its name when it
// is empty or cannot be read: opening it reports why).
const ArchiveKindData* ReadableKindOfFile(const fs::path& path)
{
    std::string head;
    // An empty or unopenable file falls back to its extension, so an empty "a.zip" still counts as
    // zip and opening it later reports the problem.
    const ArchiveKindData* kind = ReadHead(path, head) && !head.empty() ? SourceReaderManager::KindOfData(path, head)
                                                                        : FindReadableKind(path);
    return kind && kind->IsReadable() ? kind : nullptr;
}
} // namespace

const FileMaskFilter& DefaultLogFileMask()
{
    static const FileMaskFilter mask(L"*.log*;*.txt*", L"");
    return mask;
}

bool SourceReaderManager::IsArchive(const fs::path& path)
{
    return FindReadableKind(path) != nullptr;
}

bool SourceReaderManager::IsArchiveFile(const fs::path& path)
{
    return ReadableKindOfFile(path) != nullptr;
}

bool SourceReaderManager::IsLogFile(const fs::path& path)
{
    return DefaultLogFileMask().Matches(misc::Utf8ToWide(path.filename().string()));
}

const ArchiveKindData* SourceReaderManager::KindOfData(const fs::path& name, const std::string& head)
{
    return Classify(name, head).archive;
}

std::unique_ptr<SourceReaderInterface> SourceReaderManager::CreateReader(const fs::path& path)
{
    const fs::file_status status = fs::status(path);
    if (status.type() == fs::file_not_found)
        throw std::runtime_error("Source \"" + path.string() + "\" does not exist.");
    std::unique_ptr<SourceReaderInterface> reader;
    try
    {
        // The order settles overlaps: a folder named "x.zip" is still read as a folder, and a file
        // is tried as an archive before its name is matched against the log mask.
        if (fs::is_directory(status))
            reader.reset(new DirectorySourceReader(path));
        else if (const ArchiveKindData* kind = ReadableKindOfFile(path))
        {
            // A readable kind with no format yields no reader, and the log-file check is not
            // reached either, so the result is null.
            if (const ArchiveFormat* format = FindArchiveFormat(*kind))
            {
                reader.reset(new ArchiveSourceReader(*format, path));
                reader->_archiveLevel = 1;
            }
        }
        else if (IsLogFile(path))
            reader.reset(new FileSourceReader(path));
    }
    catch (const fs::filesystem_error& e)
    {
        // Anything thrown while building the reader comes out as runtime_error naming the path; a
        // file-system error contributes its error code's message.
        reader.reset();
        throw std::runtime_error("Failed to read data from \"" + path.string() + "\": " + e.code().message());
    }
    catch (const std::exception& e)
    {
        reader.reset();
        throw std::runtime_error("Failed to read data from \"" + path.string() + "\": " + e.what());
    }
    return reader;
}

std::unique_ptr<SourceReaderInterface> SourceReaderManager::CreateNestedReader(
    const ArchiveKindData& kind, SourceReaderInterface::FileInterface& below, std::istream* stream,
    unsigned level, const ArchiveContext& context)
{
    const ArchiveFormat* format = FindArchiveFormat(kind);
    if (!stream || !format)
        return nullptr;
    const fs::path name = below.GetName();
    std::string reason;
    try
    {
        // The level check sits inside the try so that nesting too deep (level 17 against
        // kMaxArchiveLevels 16) is reported through the same damage path as a reader that fails to
        // build.
        if (level > kMaxArchiveLevels)
            throw std::runtime_error("Archives are nested more than " + std::to_string(kMaxArchiveLevels) +
                                     " levels deep.");
        std::unique_ptr<SourceReaderInterface> reader(
            new ArchiveSourceReader(*format, name, below.GetModificationTime(), *stream, context));
        reader->_archiveLevel = level;
        return reader;
    }
    catch (const fs::filesystem_error& e)
    {
        reason = e.code().message();
    }
    catch (const std::exception& e)
    {
        reason = e.what();
    }
    // Where its data ends early at damage, the reader it came from says it
    // when the walk asks it for its next file.
    DamageLayer::Judge(below, &below,
                       Damage{L"Failed to read data from \"" + misc::Utf8ToWide(name.string(), misc::InvalidUtf8::Replace) +
                              L"\": " + misc::Utf8ToWide(reason, misc::InvalidUtf8::Drop)});
    return nullptr;
}
