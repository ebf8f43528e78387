// Reader over a source that is one log or text file: hands the file out once.
#pragma once

#include <memory>

#include "common/streams/FileStreamSet.h"
#include "sbimporter/SourceReaderInterface.h"

class FileSourceReader : public SourceReaderInterface
{
public:
    class File : public SourceReaderInterface::FileInterface
    {
    public:
        // Reads the last-write time and size; a failing query throws the
        // file-system error.
        explicit File(const boost::filesystem::path& path);
        ~File() override;

        boost::filesystem::path GetName() const override { return _name; }
        std::wistream* OpenTextStream(const std::wstring& charset) override;
        std::istream* OpenBinaryStream() override;

    private:
        std::istream* OpenBytes();

        boost::filesystem::path _name;
        boost::filesystem::path _openPath;
        FileStreamSet _streams;
    };

    explicit FileSourceReader(const boost::filesystem::path& path);
    ~FileSourceReader() override;

    // The file once, then null. A file that cannot be queried is logged
    // ("Failed to create reader for ...") and gives null.
    FileInterface* NextFile() override;

private:
    std::unique_ptr<File> _file;
};
