// Reader over one zip archive, a zip file named as the source or one met
// inside another archive and read in place: every entry that is not a folder
// is a file, and an entry that is itself an archive hands out the files of a
// nested reader instead. An entry that cannot be read (encryption,
// unsupported method, broken local header) is skipped alone with a log record;
// an entry whose stored date is none is read without a time (the archive's).
#pragma once

#include <cstdint>
#include <ios>
#include <istream>
#include <memory>

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/positioning.hpp>

#include "common/streams/FileStreamSet.h"
#include "common/streams/ZipArchiveReader.h"
#include "sbimporter/ArchiveSourceReader.h"

class ZipSourceReader : public ArchiveSourceReader
{
public:
    class File : public SourceReaderInterface::FileInterface
    {
    public:
        // The entry's bytes from the zip library's inflater. Seeking is lazy;
        // the next read catches up by re-opening the entry (backwards) or by
        // inflating the bytes in between (forwards).
        class SeekableZipSourceDevice
        {
        public:
            typedef char char_type;
            struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag
            {
            };

            // Borrows the entry, which must stay attached while the device reads.
            explicit SeekableZipSourceDevice(ZipEntryInfo* entry);

            // Bytes read, or -1 at the end; ZipError on a failure of the entry.
            std::streamsize read(char* s, std::streamsize n);
            // The new position, which must lie in [0, size]: std::runtime_error otherwise.
            std::streampos seek(boost::iostreams::stream_offset off, std::ios_base::seekdir way);
            // Brings the inflater to the target, in chunks of at most 64 KiB; an
            // interruption request of the thread ends it between two chunks.
            void SkipTo(uint64_t target);

        private:
            ZipEntryInfo* _entry;
            uint64_t _position = 0;
            uint64_t _decompressed;
            uint64_t _size;
        };

        // Takes the attached entry; the file's time and size are the entry's.
        File(ZipEntryInfo entry, const boost::filesystem::path& archivePath);
        ~File() override;

        // The archive path, "/" and the entry name (UTF-8), with every
        // backslash made a slash and runs of slashes made one.
        boost::filesystem::path GetName() const override;

    private:
        std::istream* OpenByteStream() override;
        // The entry name.
        std::wstring ShownName() const override { return _entry.Name(); }

        ZipEntryInfo _entry;
        boost::filesystem::path _archivePath;
    };

    // Opens the archive file by path; throws ZipError.
    explicit ZipSourceReader(const boost::filesystem::path& path);
    // Opens the archive in an outer archive's byte stream, which is borrowed
    // and never touched by the destructor; throws ZipError and the cache's errors.
    ZipSourceReader(const boost::filesystem::path& name, const boost::posix_time::ptime& mtime, std::istream& stream);
    ~ZipSourceReader() override;


protected:
    FileInterface* NextArchiveFile() override;

private:
    // The next entry that can be described and opened; an entry that
    // cannot is skipped with a log record. Empty at the end of the list.
    ZipEntryInfo NextEntry();

    ZipArchiveReader _archive;
    bool _firstEntryRead = false;
    std::unique_ptr<File> _currentFile;
};
