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
        // `ownPath`: the file's own path when the walk reached it through a
        // symbolic link, else empty; `folder`: the node of the folder it was
        // listed in. Its reads go to the ledger.
        File(const boost::filesystem::path& fullPath, const boost::filesystem::path& sourcePath, SourceLedger* ledger,
             const boost::filesystem::path& ownPath = boost::filesystem::path(), uint32_t folder = 0);

        // The path below the source.
        std::wstring ShownName() const override;
        bool Reached(OwnPathFirst::Met& met) const override;

    private:
        boost::filesystem::path _sourcePath;
        boost::filesystem::path _ownPath;
        uint32_t _folder;
    };

    // Throws as DirectoryIterator's constructor does.
    explicit DirectorySourceReader(const boost::filesystem::path& sourcePath);
    ~DirectorySourceReader() override;

    FileInterface* NextOwnFile() override;
    void JoinWalk(OwnPathFirst* paths) override { _walker.Share(paths); }

    const DirectoryIterator& Walker() const { return _walker; }

private:
    DirectoryIterator _walker;
    std::unique_ptr<File> _currentFile;
};
