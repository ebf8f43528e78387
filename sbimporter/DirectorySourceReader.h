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
        // listed in. Its reads go to the ledger; with `walk` (borrowed), which
        // is told of the file when it is first opened, they may be forgotten
        // once it was read whole.
        File(const boost::filesystem::path& fullPath, const boost::filesystem::path& sourcePath, SourceLedger* ledger,
             const boost::filesystem::path& ownPath = boost::filesystem::path(), uint32_t folder = 0,
             OwnPathFirst* walk = nullptr);

        // The path below the source.
        std::wstring ShownName() const override;
        bool Reached(OwnPathFirst::Met& met) const override;

    protected:
        SourceLedger::Opening LedgerOpening() override;

    private:
        boost::filesystem::path _sourcePath;
        boost::filesystem::path _ownPath;
        uint32_t _folder;
        OwnPathFirst* _walk;
        bool _openingKnown = false;
        SourceLedger::Opening _opening = SourceLedger::Opening::kKept;
    };

    // Throws as DirectoryIterator's constructor does.
    explicit DirectorySourceReader(const boost::filesystem::path& sourcePath);
    ~DirectorySourceReader() override;

    FileInterface* NextOwnFile() override;
    void JoinWalk(OwnPathFirst* paths) override
    {
        _walker.Share(paths);
        _paths = paths;
    }

    const DirectoryIterator& Walker() const { return _walker; }

private:
    DirectoryIterator _walker;
    OwnPathFirst* _paths = nullptr;
    std::unique_ptr<File> _currentFile;
};
