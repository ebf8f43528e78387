// Reader over a folder tree: every regular file in the walker's order, with
// the files of archives found in the tree handed out in their place.
#pragma once

#include <memory>

#include "common/streams/FileStreamSet.h"
#include "sbimporter/DirectoryIterator.h"
#include "sbimporter/SourceReaderInterface.h"

class DirectorySourceReader : public SourceReaderInterface
{
public:
    class File : public SourceReaderInterface::FileInterface
    {
    public:
        // Reads the last-write time (whole seconds) and the size, following
        // links; a failing query throws the file-system error.
        File(const boost::filesystem::path& fullPath, const boost::filesystem::path& sourcePath);
        ~File() override;

        boost::filesystem::path GetName() const override { return _fullPath; }
        std::wistream* OpenTextStream(const std::wstring& charset) override;
        std::istream* OpenBinaryStream() override;

    private:
        std::istream* OpenBytes();

        boost::filesystem::path _fullPath;
        boost::filesystem::path _sourcePath;
        FileStreamSet _streams;
    };

    // Throws as DirectoryIterator's constructor does.
    explicit DirectorySourceReader(const boost::filesystem::path& sourcePath);
    ~DirectorySourceReader() override;

    FileInterface* NextFile() override;

private:
    DirectoryIterator _walker;
    std::unique_ptr<File> _currentFile;
};
