// The walk over a source with every archive in it opened: one stack of
// readers, the source's own reader at its bottom and a reader over an archive
// file of the reader below it above. The only place nested readers are made;
// it keeps the identities of the files on disk met so far, so that a file met
// again through another path (a link) is known.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "sbimporter/Classify.h"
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
    };

    // Walks the files of `top` (borrowed, outliving this).
    explicit NestedReader(SourceReaderInterface& top);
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

private:
    struct Level
    {
        std::unique_ptr<SourceReaderInterface> reader; // over a file of the level below
        bool handedOut = false;                        // a file came from it or from above it
    };

    SourceReaderInterface& Current();
    // Opens the archive file of the current reader; false when it is not
    // opened (met before, or refused by the factory, which says why).
    bool OpenArchive(FileInterface& file, const ArchiveKindData& kind);
    // The current reader handed out a file that gave nothing.
    void Skipped();

    SourceReaderInterface& _top;
    bool _topEnded = false;
    bool _headFailed = false; // of the file handed out last
    std::vector<Level> _levels;
    std::set<std::pair<uint64_t, uint64_t>> _openedArchives; // device, inode
};
