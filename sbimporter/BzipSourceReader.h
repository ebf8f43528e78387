// Reader over one bzip2 file (".bz2", any case), as a source or inside another
// archive: its decompressed content, or the files of the archive it holds.
#pragma once

#include "common/streams/BzipStreamDevice.h"
#include "sbimporter/CompressedSourceReader.h"

class BzipSourceReader : public CompressedSourceReader
{
public:
    using File = CompressedSourceReader::File;

    // A file that cannot be opened, or is empty, leaves as the device's
    // std::runtime_error.
    explicit BzipSourceReader(const boost::filesystem::path& sourcePath);
    BzipSourceReader(const boost::filesystem::path& name, const boost::posix_time::ptime& mtime, std::istream& stream);


protected:
    // The archive path joined with the archive's file name less its last
    // extension (x.tar.bz2 holds x.tar; logs.tbz2 holds logs).
    boost::filesystem::path ContentName() const override;
    // The content's full name.
    std::wstring ContentShownName() const override;
    // bzip2 stores no time: always the archive's own.
    boost::posix_time::ptime ContentTime() const override;
};
