// Reader over a source that is one log or text file: hands the file out once.
#pragma once

#include <memory>

#include "sbimporter/SourceReaderInterface.h"

class FileSourceReader : public SourceReaderInterface
{
public:
    class File : public SourceReaderInterface::DiskFile
    {
    public:
        File(const boost::filesystem::path& path, SourceLedger* ledger);

        // The file name without its folder.
        std::wstring ShownName() const override;
    };

    explicit FileSourceReader(const boost::filesystem::path& path);
    ~FileSourceReader() override;

    // The file once, then null. A file that cannot be queried is logged
    // ("Failed to create reader for ...") and gives null.
    FileInterface* NextOwnFile() override;
    bool IsBundle() const override { return false; }

private:
    std::unique_ptr<File> _file;
};
