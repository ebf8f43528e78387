// The one reader over an archive (zip, tar, gzip, bzip2): a single read loop
// over the archive's member source, which the archive's format gives. A
// member that is itself an archive is opened by the walk (NestedReader).
#pragma once

#include <istream>
#include <memory>
#include <vector>

#include "sbimporter/SourceReaderInterface.h"

// The members of one archive, one after the other.
class ArchiveMemberSource
{
public:
    using FileInterface = SourceReaderInterface::FileInterface;

    virtual ~ArchiveMemberSource();
    // The next member as a file, owned by the source and valid until the
    // next call; null at the end. Damage of the archive throws std::exception.
    virtual FileInterface* Next() = 0;
};

// What an archive is opened with besides its bytes.
struct ArchiveContext
{
    ArchiveContext(RunAllowances& runAllowances, SourceReaderInterface::FileInterface* file, FileNestedAllowance& allowance)
        : allowances(&runAllowances), below(file), fileAllowance(&allowance)
    {
    }

    // The run's (borrowed): archives opened by path record their reads in
    // its ledger; readers pay their structure work and caches from it.
    RunAllowances* allowances;
    // The file of the reader beneath whose bytes the archive reads (current
    // while the archive's reader lives); null for an archive on disk.
    SourceReaderInterface::FileInterface* below;
    // The nested allowance of the file on disk the archive lies in, the
    // archive itself where it is that file (borrowed, outliving the
    // archive's reader).
    FileNestedAllowance* fileAllowance;

    // A compressed layer lies beneath the archive's bytes: its own
    // compressed layers are nested ones.
    bool InsideCompression() const { return below && below->ThroughCompression(); }
    // What a compressed layer of the archive is given of the allowances.
    LayerBudgets ForLayer(bool nested) const { return allowances->ForLayer(nested, fileAllowance); }
};

// What the archive reader needs of one readable kind.
struct ArchiveFormat
{
    const char* label;      // the kind's row in ArchiveKindTable()
    const char* damageName; // "Corrupted <damageName> archive."
    // Member times that stand for a missing one: the archive's time is used.
    std::vector<boost::posix_time::ptime> missingTimes;
    // The member source over `stream` when it is given (a nested archive
    // named `name`; borrowed, never closed), else over the file at `name`.
    // Throws std::exception when the archive cannot be opened.
    std::unique_ptr<ArchiveMemberSource> (*open)(const boost::filesystem::path& name, std::istream* stream,
                                                 const ArchiveContext& context);
    // A compressed file: its one content is named by the file's suffix
    // (CompressedContentName).
    bool oneContent = false;
};

class ArchiveSourceReader final : public SourceReaderInterface
{
public:
    // The archive file named as the source; throws std::exception when it
    // cannot be opened.
    ArchiveSourceReader(const ArchiveFormat& format, const boost::filesystem::path& sourcePath);
    // An archive met inside another source: its byte stream (borrowed),
    // name and time, and what it lies in.
    ArchiveSourceReader(const ArchiveFormat& format, const boost::filesystem::path& name,
                        const boost::posix_time::ptime& mtime, std::istream& stream, const ArchiveContext& context);
    ~ArchiveSourceReader() override;

    // The next member, once the read loop has settled the one handed out
    // before (DamageLayer::Settle: its own end judged, what waits on it read
    // on and said or logged). Any std::exception of the member source is the
    // archive's damage: "Corrupted <kind> archive. Error: " and its text
    // (each byte one character), named by the archive ("\"<archive>\": ...")
    // and judged as the file the archive reads is (the archive named as the
    // source always is), or a member whose data it cut; null is returned,
    // and so is every later call. A nested allowance's end is said so, its
    // text alone. An interruption (boost::thread_interrupted) passes through.
    FileInterface* NextOwnFile() override;

    const ArchiveFormat& Format() const { return _format; }

private:
    // What ended the archive early, judged as given (DamageLayer::Judge).
    void SayEnd(const std::wstring& text, bool judged);

    const ArchiveFormat& _format;
    FileInterface* _below = nullptr;
    std::unique_ptr<ArchiveMemberSource> _members;
    FileInterface* _handedOut = nullptr; // the member the read loop settles next
    bool _ended = false;
};
