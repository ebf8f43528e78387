// The walk over a source with every archive in it opened: one stack of
// readers, the source's own reader at its bottom and a reader over an archive
// file of the reader below it above. The only place nested readers are made;
// it says how it met each file (OwnPathFirst), and keeps what became of the
// files on disk and of the archives on disk and their files, so that a thing
// met again under another path is known.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

#include "sbimporter/Classify.h"
#include "sbimporter/OwnPathFirst.h"
#include "sbimporter/SourceReaderInterface.h"

class NestedReader
{
public:
    using FileInterface = SourceReaderInterface::FileInterface;

    // A file handed out, with what the walk learnt of it.
    struct Found
    {
        FileInterface* file = nullptr;
        FileClass fileClass;
        // Reading the file's first bytes failed (a compressed layer that
        // cannot be decoded): the class is then Plain.
        std::exception_ptr headFailure;
        // How the walk met the file.
        OwnPathFirst::Met met;
    };

    // Walks the files of `top` (borrowed, outliving this). `reach`
    // (borrowed): the manifest's sections, which decide under which paths a
    // folder or archive reached by several is listed or opened; without it
    // every path is one section's.
    explicit NestedReader(SourceReaderInterface& top, const SectionReach* reach = nullptr);
    ~NestedReader();

    NestedReader(const NestedReader&) = delete;
    NestedReader& operator=(const NestedReader&) = delete;

    // The next file that is neither an archive (its files come in its place),
    // empty ("Skipping zero-length file" on the log and console) nor AppleDouble
    // metadata (a log record). False at the end. The file stays valid until
    // the next call.
    bool Next(Found& found);
    // The same without what was learnt.
    FileInterface* NextFile();

    // What became of the things met under each of their paths: the reader
    // of the files handed out tells it which ones a section took.
    OwnPathFirst& Paths() { return _paths; }

private:
    struct Level
    {
        // The nested allowance of a file on disk opened here; it outlives
        // the readers over the file.
        std::unique_ptr<FileNestedAllowance> allowance;
        std::unique_ptr<SourceReaderInterface> reader; // over a file of the level below
        OwnPathFirst::Met archive;                     // how the walk met that file
    };

    SourceReaderInterface& Current();
    // How the file the current reader handed out was met.
    OwnPathFirst::Met MetOf(const FileInterface& file);
    // Opens the archive file of the current reader; false when it is not
    // opened (met before, or refused by the factory, which says why or
    // leaves it to the damaged layer beneath, which the walk asks on).
    bool OpenArchive(FileInterface& file, const ArchiveKindData& kind, const OwnPathFirst::Met& met);

    SourceReaderInterface& _top;
    bool _topEnded = false;
    std::vector<Level> _levels;
    OwnPathFirst _paths;
};
