// Reader over a folder tree: every regular file in the walker's order, with
// the files of archives found in the tree handed out in their place.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <utility>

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

    FileInterface* NextFile() override;

private:
    // An archive reached by a second path (a link to it or to a folder above
    // it, a hard link) is not read again: "Skipping "<path>": the same
    // archive was already read through another path." on the log ("trace").
    bool MayOpenArchive(FileInterface& file) override;

    DirectoryIterator _walker;
    std::set<std::pair<uint64_t, uint64_t>> _openedArchives; // device, inode
    std::unique_ptr<File> _currentFile;
    std::unique_ptr<SourceReaderInterface> _nestedReader; // reads _currentFile
};
