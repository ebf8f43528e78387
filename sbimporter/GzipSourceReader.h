// Reader over one gzip file (".gz", ".tgz", any case), as a source or inside
// another archive: its one inner file, or the files of the archive it holds.
#pragma once

#include "common/streams/GzipStreamDevice.h"
#include "sbimporter/CompressedSourceReader.h"

class GzipSourceReader : public CompressedSourceReader
{
public:
    using File = CompressedSourceReader::File;

    // Both read the gzip header; a failure leaves as the device's
    // std::runtime_error.
    explicit GzipSourceReader(const boost::filesystem::path& sourcePath);
    GzipSourceReader(const boost::filesystem::path& name, const boost::posix_time::ptime& mtime, std::istream& stream);


protected:
    // The archive path joined with the header name; without one, with the
    // archive's file name less its extension. A ".tgz" name (any case)
    // becomes its stem and ".tar".
    boost::filesystem::path ContentName() const override;
    // The header name.
    std::wstring ContentShownName() const override;
    // The header's time.
    boost::posix_time::ptime ContentTime() const override;

private:
    GzipStreamDevice* _gzip;
};
