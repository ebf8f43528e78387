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
        // Whether the file holds no byte; may read the file's first bytes.
        virtual bool IsEmpty() { return GetSize() == 0; }
        // Decoded text in the named character set ("UTF-8", "UTF-16LE",
        // "UTF-16BE"); opens a fresh byte stream. Null when the file cannot be
        // opened (reported on the log and console), or when its data is of a
        // kind the importer cannot read (see MakeTextStream). Owned by the file.
        virtual std::wistream* OpenTextStream(const std::wstring& charset) = 0;
        // Raw bytes; null when the file cannot be opened. Owned by the file.
        virtual std::istream* OpenBinaryStream() = 0;

    protected:
        // The text stream over the byte stream that `streams` holds (which
        // must stand at its start). When the data begins with the magic bytes
        // of a kind the importer cannot read (xz, 7z, ...), the file is
        // skipped instead: "Skipping file "<name>": it holds <kind> data,
        // which the importer cannot read." goes to the log ("warng") and the
        // console, the streams are released and null is returned.
        std::wistream* MakeTextStream(FileStreamSet& streams, const std::wstring& charset);
        // Keeps `bytes` (exceptions(badbit) is set here) as the byte stream of
        // `streams`, replacing every stream held before. When it is null,
        // failed or bad, or errno is set (clear errno before making it),
        // "Failed to open "<shownName>"." is reported as ReportOpenFailure
        // does, the streams are released and null is returned.
        static std::istream* KeepByteStream(FileStreamSet& streams, std::unique_ptr<std::istream> bytes,
                                            const std::wstring& shownName);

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
    // A derived reader deletes _nestedReader before its own files: the
    // nested reader reads from a stream of one of them.
    virtual ~SourceReaderInterface();

    SourceReaderInterface(const SourceReaderInterface&) = delete;
    SourceReaderInterface& operator=(const SourceReaderInterface&) = delete;

    // The next file, owned by the reader and valid until the next call or the
    // reader's deletion; null when the source has no further file.
    virtual FileInterface* NextFile() = 0;

    const boost::filesystem::path& GetSourcePath() const { return _sourcePath; }
    const boost::posix_time::ptime& GetSourceModificationTime() const { return _sourceMTime; }
    // How many archive readers lead to this one, itself included: 0 for a
    // folder or single file, 1 for an archive given as the source.
    unsigned GetArchiveLevel() const { return _archiveLevel; }

protected:
    // The next file of the nested reader; an exhausted nested reader is
    // deleted and null returned.
    FileInterface* NextNestedFile();

    // What every walk does with a file it has just built (after replacing a
    // missing time where the reader does so):
    // - a zero-length file is reported ("Skipping zero-length file "<name>"."
    //   on the log at "trace" and the console) and null returned;
    // - an archive (by its name) is opened through a nested reader over the
    //   file's byte stream; the nested reader's first file is returned, or
    //   null when there is none (no stream, refused, or an empty archive);
    // - any other file is returned as it is.
    // Null means: skip the file (delete it and go on). A non-null result is
    // handed out, and `file` must then stay alive while the nested reader
    // reads from it (until NextNestedFile returns null).
    FileInterface* HandOut(FileInterface& file);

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

private:
    friend class SourceReaderManager; // sets the archive level
    unsigned _archiveLevel = 0;
};
