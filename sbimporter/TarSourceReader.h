// Reader over one tar archive: a ".tar" source, a tar member of another
// archive, or the tar inside a ".tgz". Every regular member is handed out as a
// file read straight out of the archive's stream; other members are passed
// over (those the archive refuses, such as sparse files, with a log record).
#pragma once

#include <memory>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/positioning.hpp>

#include "common/utils/TarArchiveReader.h"
#include "sbimporter/ArchiveSourceReader.h"

class TarSourceReader : public ArchiveSourceReader
{
public:
    class File : public FileInterface
    {
    public:
        // The archive's current member; valid while that member is current.
        File(TarArchiveReader& archive, const boost::filesystem::path& archivePath);
        ~File() override;

        // The archive path, "/" and the member name (no other normalisation).
        boost::filesystem::path GetName() const override;

        // Boost.Iostreams device over the current member: reads and seeks go
        // to the archive, where the member's read position lives.
        class SeekableTarSourceDevice
        {
        public:
            typedef char char_type;
            struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag
            {
            };
            explicit SeekableTarSourceDevice(TarArchiveReader* archive) : _archive(archive) {}
            std::streamsize read(char* s, std::streamsize n);
            std::streampos seek(boost::iostreams::stream_offset off, std::ios_base::seekdir way);

        private:
            TarArchiveReader* _archive;
        };

    private:
        std::istream* OpenByteStream() override;
        // The member name.
        std::wstring ShownName() const override;

        TarArchiveReader* _archive;
        boost::filesystem::path _archivePath;
    };

    // Throw std::runtime_error when the archive cannot be opened or its first
    // header is bad.
    explicit TarSourceReader(const boost::filesystem::path& sourcePath);
    TarSourceReader(const boost::filesystem::path& name, const boost::posix_time::ptime& mtime, std::istream& stream);
    ~TarSourceReader() override;


protected:
    FileInterface* NextArchiveFile() override;

private:
    std::unique_ptr<TarArchiveReader> _archive;
    std::unique_ptr<File> _currentFile;
};
