// A source of files (folder, archive or single log file) and one file of it,
// readable as bytes or as decoded wide text.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include "common/streams/FileStreamSet.h"

class SourceReaderInterface
{
public:
    class FileInterface
    {
    public:
        virtual ~FileInterface();

        // The file's full name (UTF-8).
        virtual boost::filesystem::path GetName() const = 0;
        virtual boost::posix_time::ptime GetModificationTime() const;
        virtual void SetModificationTime(const boost::posix_time::ptime& time);
        virtual uint64_t GetSize() const;
        // Decoded text in the named character set ("UTF-8", "UTF-16LE",
        // "UTF-16BE"); opens a fresh byte stream. Null when the file cannot be
        // opened (reported on the log and console). Owned by the file.
        virtual std::wistream* OpenTextStream(const std::wstring& charset) = 0;
        // Raw bytes; null when the file cannot be opened. Owned by the file.
        virtual std::istream* OpenBinaryStream() = 0;

    protected:
        boost::posix_time::ptime _modificationTime; // not-a-date-time until set
        uint64_t _size = 0;
    };

    // A file on disk: opened by its path, its streams owned by the file.
    class DiskFile : public FileInterface
    {
    public:
        boost::filesystem::path GetName() const override { return _path; }
        std::wistream* OpenTextStream(const std::wstring& charset) override;
        std::istream* OpenBinaryStream() override;

    protected:
        // Reads the last-write time (whole seconds) and the size, following
        // links; a failing query throws the file-system error.
        explicit DiskFile(const boost::filesystem::path& path);
        // The name a failed open is reported with.
        virtual std::wstring ShownName() const = 0;

    private:
        boost::filesystem::path _path;
        FileStreamSet _streams;
    };

    // Top-level reader: _sourceMTime is the path's last-write time (a failing
    // query throws boost::filesystem::filesystem_error).
    explicit SourceReaderInterface(const boost::filesystem::path& sourcePath);
    // Nested reader over an archive found inside another source.
    SourceReaderInterface(const boost::filesystem::path& name, const boost::posix_time::ptime& mtime);
    virtual ~SourceReaderInterface();

    SourceReaderInterface(const SourceReaderInterface&) = delete;
    SourceReaderInterface& operator=(const SourceReaderInterface&) = delete;

    // The next file, owned by the reader and valid until the next call or the
    // reader's deletion; null when the source has no further file.
    virtual FileInterface* NextFile() = 0;

    const boost::filesystem::path& GetSourcePath() const { return _sourcePath; }
    const boost::posix_time::ptime& GetSourceModificationTime() const { return _sourceMTime; }

protected:
    // The next file of the nested reader; an exhausted nested
    // reader is deleted and null returned.
    FileInterface* NextNestedFile();
    // For an archive file: opens its byte stream and a nested reader
    // over it; returns the nested reader's first file, or null (no stream, no
    // reader or an empty archive) with _nestedReader cleared.
    FileInterface* OpenNestedArchive(FileInterface& file);
    // "Skipping zero-length file "<name>"." on the log ("trace") and console.
    static void ReportZeroLengthFile(const boost::filesystem::path& name);
    // "Failed to open "<displayName>"." plus " Error: <strerror>" when errno is
    // set (errno is then reset), on the log ("error") and console.
    static void ReportOpenFailure(const std::wstring& displayName);
    // Narrow text widened byte by byte.
    static std::wstring WidenBytes(const std::string& text);

    boost::filesystem::path _sourcePath;
    std::unique_ptr<SourceReaderInterface> _nestedReader;
    boost::posix_time::ptime _sourceMTime;
};
