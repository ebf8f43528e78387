// Reader over a folder tree: every regular file in the walker's order, with
// the files of archives found in the tree handed out in their place.
#pragma once

#include <memory>

#include "sbimporter/DirectoryIterator.h"
#include "sbimporter/SourceReaderInterface.h"

class DirectorySourceReader : public SourceReaderInterface
{
public:
    class File : public SourceReaderInterface::DiskFile
    {
    public:
        File(const boost::filesystem::path& fullPath, const boost::filesystem::path& sourcePath);

        // The path below the source.
        std::wstring ShownName() const override;

    private:
        boost::filesystem::path _sourcePath;
    };

    // Throws as DirectoryIterator's constructor does.
    explicit DirectorySourceReader(const boost::filesystem::path& sourcePath);
    ~DirectorySourceReader() override;

    FileInterface* NextOwnFile() override;

private:
    DirectoryIterator _walker;
    std::unique_ptr<File> _currentFile;
};
