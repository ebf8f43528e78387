// Base of the readers over one archive (zip, tar, gzip, bzip2): the archive's
// own walk runs inside the handler that ends the archive at its first failure.
// A derived reader's destructor deletes _nestedReader before its own file and
// device, since the nested reader reads from them.
#pragma once

#include "sbimporter/SourceReaderInterface.h"

class ArchiveSourceReader : public SourceReaderInterface
{
public:
    // The files of the nested reader first, then NextArchiveFile. Any
    // std::exception of either is caught: "Corrupted <kind> archive. Error: "
    // and its text (each byte one character) is logged at "error", the console
    // gets it after "Error: \"<archive>\": ", null is returned, and so is every
    // later call. An interruption (boost::thread_interrupted) passes through.
    FileInterface* NextFile() final;

protected:
    // `kind` names the archive in the failure record: "zip", "gzip", "bzip", "tar".
    ArchiveSourceReader(const char* kind, const boost::filesystem::path& sourcePath);
    ArchiveSourceReader(const char* kind, const boost::filesystem::path& name, const boost::posix_time::ptime& mtime);

    // The archive's next file once the nested reader is exhausted (steps 2 to
    // 4 of the shared walk; HandOut does the zero-length and archive steps).
    virtual FileInterface* NextArchiveFile() = 0;

    // A file time equal to `missing` (the archive's mark of a missing time)
    // becomes _sourceMTime.
    void ReplaceMissingTime(FileInterface& file, const boost::posix_time::ptime& missing) const;

private:
    const char* _kind;
    bool _ended = false;
};
