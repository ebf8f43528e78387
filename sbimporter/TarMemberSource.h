// The members of one tar archive: a ".tar" source, a tar member of another
// archive, or the tar inside a ".tgz". Every regular member is a file read
// straight out of the archive's stream; other members are passed over (those
// the archive refuses, such as sparse files, with a log record).
#pragma once

#include <memory>

#include "common/streams/TarArchiveReader.h"
#include "sbimporter/ArchiveSourceReader.h"

class TarMemberSource : public ArchiveMemberSource
{
public:
    class File : public SourceReaderInterface::FileInterface
    {
    public:
        // The archive's current member; valid while that member is current.
        // `insideCompression`: the archive lies inside a compressed layer.
        File(TarArchiveReader& archive, const boost::filesystem::path& archivePath, bool insideCompression);
        ~File() override;

        // The archive path, "/" and the member name (no other normalisation).
        boost::filesystem::path GetName() const override;
        bool ThroughCompression() const override { return _insideCompression; }
        // The offset of the member's header in the archive.
        uint64_t Place() const override { return _headerOffset; }
        // Damaged where the member's data broke off (the archive says so).
        OwnEnd EndOfOwnData(bool readOn) override;

    private:
        std::istream* OpenByteStream() override;
        // The member name.
        std::wstring ShownName() const override;

        TarArchiveReader* _archive;
        boost::filesystem::path _archivePath;
        bool _insideCompression;
        uint64_t _headerOffset;
    };

    // As ArchiveFormat::open; std::runtime_error when the archive cannot be
    // opened or its first header is bad.
    static std::unique_ptr<ArchiveMemberSource> Open(const boost::filesystem::path& name, std::istream* stream,
                                                     const ArchiveContext& context);

    TarMemberSource(const boost::filesystem::path& archivePath, std::unique_ptr<TarArchiveReader> archive,
                    bool insideCompression = false);
    ~TarMemberSource() override;

    FileInterface* Next() override;

private:
    boost::filesystem::path _archivePath;
    std::unique_ptr<TarArchiveReader> _archive;
    bool _insideCompression;
    std::unique_ptr<File> _currentFile; // reads _archive
};
