// The entries of one zip archive, a zip file named as the source or one met
// inside another archive and read in place: every entry that is not a folder
// is a file, except one made as a symbolic link whose data is a link's target
// (passed over with a log record). An entry that cannot be read (encryption,
// unsupported method) is skipped alone with a log record, as is one listed
// again under the local header of an entry read before; one whose local
// header is broken is handed out holding no byte, its damage its own end.
// What ends an entry's data early (damage, data running on past the bytes
// the entry may use, a check value that fails) is judged by the archive's
// read loop, as every member's own end is. A zip read through a layer that
// cannot seek back is read in the order of its entries' data.
#pragma once

#include <cstdint>
#include <ios>
#include <istream>
#include <memory>

#include "common/streams/FileStreamSet.h"
#include "common/streams/ZipArchiveReader.h"
#include "sbimporter/ArchiveSourceReader.h"
#include "sbimporter/DamagedMember.h"

class ZipMemberSource : public ArchiveMemberSource
{
public:
    class File : public SourceReaderInterface::FileInterface
    {
    public:
        // Takes the attached entry of the archive; the file's time and size
        // are the entry's, its place the offset of its local header.
        // `insideCompression`: the archive lies inside a compressed layer.
        File(ZipEntryInfo entry, ZipArchiveReader& archive, const boost::filesystem::path& archivePath,
             bool insideCompression, uint64_t localHeader = 0);
        ~File() override;

        // The archive path, "/" and the entry name (UTF-8), with every
        // backslash made a slash and runs of slashes made one.
        boost::filesystem::path GetName() const override;
        // Closes the entry; what reading it decided stays the archive's
        // verdict of it, judged before (EndOfOwnData).
        void Finish() { _entry.Finish(); }
        // Reads its first bytes.
        bool IsEmpty() override;
        bool ThroughCompression() const override { return _insideCompression || _entry.IsCompressed(); }
        uint64_t Place() const override { return _localHeader; }
        // The entry's verdict while it is the archive's current one;
        // `readOn` reads the rest of its data to learn it. Where it ended
        // early: "\"<path>\": Corrupted zip archive. Error: <what failed>", or
        // an allowance's end in its own words, named by the entry's path.
        OwnEnd EndOfOwnData(bool readOn) override;
        // Its name, where its archive confirms it; else none: it is judged
        // as its archive is.
        std::vector<boost::filesystem::path> JudgedNames() const override;
        bool JudgedAsItsArchive() const override;
        // Where its local header names it otherwise, and a section takes it
        // under that name: "Corrupted zip archive. Error: File name in zip
        // differs from its local header's. (...)", named by its path.
        bool LostUnderItsName(const OwnPathFirst& paths, Damage& loss) const override;
        // A compressed entry is a layer of its own; a stored one's text
        // comes through what its archive lies in.
        bool ChargeEntry(uint64_t length) override;

    private:
        std::istream* OpenByteStream() override;
        // The entry name.
        std::wstring ShownName() const override { return _entry.Name(); }

        ZipEntryInfo _entry;
        ZipArchiveReader* _archive;
        boost::filesystem::path _archivePath;
        bool _insideCompression;
        uint64_t _localHeader;
    };

    // As ArchiveFormat::open; throws ZipError and the cache's errors.
    static std::unique_ptr<ArchiveMemberSource> Open(const boost::filesystem::path& name, std::istream* stream,
                                                     const ArchiveContext& context);

    // Opens the archive file by path.
    ZipMemberSource(const boost::filesystem::path& path, RunAllowances& allowances);
    // Opens the archive in an outer archive's byte stream, which is borrowed
    // and never touched by the destructor.
    ZipMemberSource(const boost::filesystem::path& name, std::istream& stream, const ArchiveContext& context);
    ~ZipMemberSource() override;

    FileInterface* Next() override;

private:
    // The next entry that can be described and opened, empty at the end of
    // the list; an entry that cannot is skipped with a log record, unless
    // the archive is damaged there: that entry is then kept in _damaged.
    ZipEntryInfo NextEntry();
    // Closes the entry handed out last: what reading it decided is judged by
    // the archive's read loop, before the source moves on.
    void FinishCurrentFile();
    // A comment cut by the archive's end is only logged.
    void LogCommentDamage();
    // An entry made as a symbolic link whose data reads as a link's target
    // (at most 4 KiB, no line break or NUL) is closed and passed over with a
    // log record naming it and its target: true; where reading it failed,
    // it is kept in _damaged. Any other is left open, to be read as a file
    // from its start.
    bool PassOverLink(ZipEntryInfo& entry);
    // An entry that cannot be read at all, `text` saying why, handed out as
    // a member holding no byte (DamagedMember) in its place; judged under
    // its name where the archive confirms it.
    void KeepDamaged(const std::wstring& name, const std::wstring& text, bool nameConfirmed);

    boost::filesystem::path _archivePath;
    bool _insideCompression = false;
    ZipArchiveReader _archive;
    bool _firstEntryRead = false;
    std::unique_ptr<File> _currentFile; // reads _archive
    std::unique_ptr<DamagedMember> _damaged;
};
