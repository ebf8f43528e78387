// The entries of one zip archive, a zip file named as the source or one met
// inside another archive and read in place: every entry that is not a folder
// is a file, except one made as a symbolic link whose data is a link's target
// (passed over with a log record). An entry that cannot be read (encryption,
// unsupported method) is skipped alone with a log record, as is one listed
// again under the local header of an entry read before; a broken local
// header, and data damaged or running on past the bytes the entry may use,
// are said on the console too. A zip read through a layer that cannot seek
// back is read in the order of its entries' data.
#pragma once

#include <cstdint>
#include <ios>
#include <istream>
#include <memory>

#include "common/streams/FileStreamSet.h"
#include "common/streams/ZipArchiveReader.h"
#include "sbimporter/ArchiveSourceReader.h"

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
        // Closes the entry: what reading it decided (ZipEntryInfo::Finish).
        ZipEntryOutcome Finish() { return _entry.Finish(); }
        const std::wstring& EntryName() const { return _entry.Name(); }
        // Reads its first bytes.
        bool IsEmpty() override;
        bool ThroughCompression() const override { return _insideCompression || _entry.IsCompressed(); }
        uint64_t Place() const override { return _localHeader; }
        // The entry's verdict while it is the archive's current one;
        // `readOn` reads the rest of its data to learn it.
        DataEnd OwnDataEnd(bool readOn) override;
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
    // The next entry that can be described and opened; an entry that
    // cannot is skipped with a log record. Empty at the end of the list.
    ZipEntryInfo NextEntry();
    // Closes the entry handed out last. Where reading it ended it early (at
    // damage, an allowance's end, a check value that fails) and its data was
    // asked for, that is said once (SayDamage), after the entry's path.
    void FinishCurrentFile();
    // A comment cut by the archive's end is only logged.
    void LogCommentDamage();
    // An entry made as a symbolic link whose data reads as a link's target
    // (at most 4 KiB, no line break or NUL) is closed and passed over with a
    // log record naming it and its target: true. Any other is left open, to
    // be read as a file from its start.
    bool PassOverLink(ZipEntryInfo& entry);
    // A damaged entry: said on the console and in the log, and skipped,
    // unless the data the archive lies in ended at damage (SayDamage).
    void ReportDamage(const std::wstring& path, const std::wstring& error);
    // An entry's failed outcome, said as ReportDamage says damage; an
    // allowance's end without calling the entry corrupted.
    void ReportOutcome(const std::wstring& path, const ZipEntryOutcome& outcome);
    // "<text> Entry: "<path>"" on the log, "Error: "<path>": <text>" on the
    // console (SayDamage).
    void SayEntry(const std::wstring& path, const std::wstring& text);

    boost::filesystem::path _archivePath;
    // The file whose bytes the archive reads; null for an archive on disk.
    SourceReaderInterface::FileInterface* _below = nullptr;
    bool _insideCompression = false;
    ZipArchiveReader _archive;
    bool _firstEntryRead = false;
    std::unique_ptr<File> _currentFile; // reads _archive
};
