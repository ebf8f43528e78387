// Base of the readers over one compressed file (gzip, bzip2): it hands out at
// most one file, the decompressed content, or, when that content is itself an
// archive by its name (x.tar.gz holds x.tar), the files of a nested reader.
#pragma once

#include <memory>
#include <string>

#include "common/streams/CompressedStreamDevice.h"
#include "sbimporter/ArchiveSourceReader.h"

class CompressedSourceReader : public ArchiveSourceReader
{
public:
    // The decompressed content. Its streams share the device's one position.
    class File : public FileInterface
    {
    public:
        File(CompressedStreamDevice& device, const boost::filesystem::path& name, const std::wstring& shownName);
        ~File() override;

        boost::filesystem::path GetName() const override { return _name; }
        // The decompressed size once the data was read to its end; before
        // that, the bytes decompressed so far.
        uint64_t GetSize() const override;
        // Decompresses the first bytes only.
        bool IsEmpty() override;

    private:
        std::istream* OpenByteStream() override;
        std::wstring ShownName() const override { return _shownName; }

        CompressedStreamDevice* _device;
        boost::filesystem::path _name;
        std::wstring _shownName; // in "Failed to open" messages
    };

    ~CompressedSourceReader() override;

protected:
    // `kind` as for ArchiveSourceReader.
    CompressedSourceReader(const char* kind, const boost::filesystem::path& sourcePath);
    CompressedSourceReader(const char* kind, const boost::filesystem::path& name, const boost::posix_time::ptime& mtime);

    // Takes the opened device (called by the derived constructor).
    void SetDevice(std::unique_ptr<CompressedStreamDevice> device);

    // The content's full name, its name in "Failed to open" messages and
    // its time (before the replacement of a missing time).
    virtual boost::filesystem::path ContentName() const = 0;
    virtual std::wstring ContentShownName() const = 0;
    virtual boost::posix_time::ptime ContentTime() const = 0;

    FileInterface* NextArchiveFile() override;

private:
    std::unique_ptr<CompressedStreamDevice> _device;
    std::unique_ptr<File> _file;
};
