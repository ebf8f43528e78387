// A source of files (folder, archive or single log file) and one file of it,
// readable as bytes or as decoded wide text.
#pragma once

#include <cstdint>
#include <exception>
#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include "common/streams/FileStreamSet.h"
#include "common/streams/RunAllowances.h"
#include "sbimporter/Classify.h"
#include "sbimporter/Damage.h"
#include "sbimporter/OwnPathFirst.h"

class NestedReader;

class SourceReaderInterface
{
public:
    // A file, and the layer of data it is (Damage.h: what its damage becomes).
    class FileInterface : public DamageLayer
    {
    public:
        ~FileInterface() override;

        // The file's full name, valid UTF-8: bytes of a stored name that are
        // not are shown as U+FFFD (ValidUtf8Path).
        virtual boost::filesystem::path GetName() const = 0;
        virtual boost::posix_time::ptime GetModificationTime() const;
        virtual void SetModificationTime(const boost::posix_time::ptime& time);
        virtual uint64_t GetSize() const;
        // Whether the file holds no byte; may read the file's first bytes.
        virtual bool IsEmpty() { return GetSize() == 0; }
        // IsEmpty, asked once: later calls give the first answer.
        bool HoldsNoByte();
        // Decoded text in the named character set ("UTF-8", "UTF-16LE",
        // "UTF-16BE"), over the byte stream OpenBinaryStream gives. Null when
        // the file cannot be opened (reported on the log and console), or when
        // its data is of a kind the importer never reads as text: "Skipping
        // file "<name>": it holds <kind> data, which the importer cannot
        // read." on the log ("warng") and console, or, for AppleDouble
        // metadata, "Skipping file "<name>": it holds AppleDouble metadata."
        // on the log alone. Owned by the file.
        virtual std::wistream* OpenTextStream(const std::wstring& charset);
        // Raw bytes from the start: the stream Head left unread, else a fresh
        // one; null when the file cannot be opened (reported as
        // ReportOpenFailure does). Owned by the file.
        virtual std::istream* OpenBinaryStream();
        // The file's first bytes (at most ArchiveKindProbeSize()), read once:
        // the byte stream they were read through is kept, back at its start,
        // for the next OpenBinaryStream or OpenTextStream. Null when the file
        // cannot be opened (nothing is reported) or reading fails.
        const std::string* Head();
        // What the file is, by its name and first bytes (Classify), worked out
        // once; Plain when the file cannot be opened (opening its text says
        // why). Throws what reading the first bytes threw, at every call.
        FileClass Class();
        // The name a failed open is reported with.
        virtual std::wstring ShownName() const;
        // How the walk met a file on disk: its device and inode, whether it
        // has other names, and its own path when the walk reached it through
        // a symbolic link. False for any other file, or when they cannot be read.
        virtual bool Reached(OwnPathFirst::Met&) const { return false; }
        // Its bytes come out of a compressed layer: its own (a gzip's content,
        // a deflated zip entry) or one beneath its archive.
        virtual bool ThroughCompression() const { return false; }
        // The file whose bytes its archive reads (borrowed, current while
        // this file lives); null for a file on disk.
        FileInterface* Beneath() const { return static_cast<FileInterface*>(LayerBeneath()); }
        void SetBeneath(FileInterface* file) { SetLayerBeneath(file); }
        // An entry of `length` characters was cut from its text: the nested
        // layer the text comes through (its own, else the nearest beneath) is
        // charged for it (NestedLayerMeter::ChargeEntry). False where an
        // allowance refused it: that layer's data ends there, which it says,
        // and neither the entry nor any after it is to be made.
        virtual bool ChargeEntry(uint64_t length) { return !Beneath() || Beneath()->ChargeEntry(length); }
        // A section that takes it under its own name leaves nothing of it
        // unread; where it may bear another name that a section takes, and
        // no section takes it under its own (zip names that differ), its
        // loss is said (true, with `loss`).
        virtual bool LostUnderItsName(const OwnPathFirst&, Damage&) const { return false; }
        // Where a file out of an archive lies in it, the same in every
        // opening of the archive: a zip entry's local header offset, a tar
        // member's header offset, 0 for the content of a compressed file.
        virtual uint64_t Place() const { return 0; }

    protected:
        // A fresh byte stream kept in _streams, or null with errno set and
        // nothing reported.
        virtual std::istream* OpenByteStream();
        // Keeps `bytes` (exceptions(badbit) is set here) as the byte stream of
        // _streams, replacing every stream held before. Null when it is null,
        // failed or bad, or errno is set (clear errno before making it).
        std::istream* KeepByteStream(std::unique_ptr<std::istream> bytes);

        boost::posix_time::ptime _modificationTime; // not-a-date-time until set
        uint64_t _size = 0;
        FileStreamSet _streams;

    private:
        std::string _head;
        bool _headRead = false;
        bool _streamUnread = false; // _streams holds the stream Head read, rewound
        std::exception_ptr _headFailure; // the device failed behind _head, its last bytes
        int _holdsNoByte = -1; // unknown
        bool _classKnown = false;
        FileClass _class;
        std::exception_ptr _classFailure; // reading the first bytes failed
    };

    // A file on disk: opened by its path, its streams owned by the file.
    class DiskFile : public FileInterface
    {
    public:
        boost::filesystem::path GetName() const override { return _name; }
        bool Reached(OwnPathFirst::Met& met) const override;
        // The device and inode of the file at `path` (false when they cannot be read).
        static bool IdentityOf(const boost::filesystem::path& path, std::pair<uint64_t, uint64_t>& identity);

    protected:
        // Reads the last-write time (whole seconds), the size and how the
        // walk meets the file, following links; a failing query throws the
        // file-system error. Its reads are recorded in the ledger (borrowed)
        // when one is given.
        DiskFile(const boost::filesystem::path& path, SourceLedger* ledger);
        std::istream* OpenByteStream() override;
        // How the ledger is to count its reads: kept for the run, unless the
        // walk says what else reaches the file.
        virtual SourceLedger::Opening LedgerOpening() { return SourceLedger::Opening::kKept; }

    private:
        boost::filesystem::path _path; // as on disk
        boost::filesystem::path _name; // as shown
        SourceLedger* _ledger;
        uint64_t _device = 0;
        uint64_t _inode = 0;
        bool _hardLinked = false;
    };

    // Top-level reader: _sourceMTime is the path's last-write time (a failing
    // query throws boost::filesystem::filesystem_error). It makes the run's
    // allowances, which the readers of the walk above it share. An archive
    // file named as the source gives its own nested allowance; a folder or a
    // single file has none (null): its files have their own.
    SourceReaderInterface(const boost::filesystem::path& sourcePath, std::unique_ptr<FileNestedAllowance> ownAllowance);
    // Nested reader over an archive found inside another source, with the
    // run's allowances and the nested allowance of the file on disk the
    // archive lies in (both borrowed).
    SourceReaderInterface(const boost::filesystem::path& name, const boost::posix_time::ptime& mtime,
                          RunAllowances& allowances, FileNestedAllowance& fileAllowance);
    virtual ~SourceReaderInterface();

    SourceReaderInterface(const SourceReaderInterface&) = delete;
    SourceReaderInterface& operator=(const SourceReaderInterface&) = delete;

    // The next file, the files of archives in the source handed out in their
    // place (NestedReader), owned by the reader and valid until the next call
    // or the reader's deletion; null when the source has no further file.
    FileInterface* NextFile();
    // The next file of this reader alone, archives among them, valid until
    // the next call; null at the end.
    virtual FileInterface* NextOwnFile() = 0;
    // False for a source that is one file, not a bundle of them.
    virtual bool IsBundle() const { return true; }
    // The walk over the source (NestedReader) decides with `paths` which of
    // several paths to one folder is listed, and which damage is judged: set
    // before the first file is asked for, null once the walk ends.
    virtual void JoinWalk(OwnPathFirst*) {}

    const boost::filesystem::path& GetSourcePath() const { return _sourcePath; }
    // The run's allowances: what the readers of one walk may spend.
    RunAllowances& Allowances() { return *_allowances; }
    const boost::posix_time::ptime& GetSourceModificationTime() const { return _sourceMTime; }
    // The nested allowance of the file on disk this reader's files lie in;
    // null for a folder or a single file, whose files have their own.
    FileNestedAllowance* FileAllowance() const { return _fileAllowance; }
    // How many archive readers lead to this one, itself included: 0 for a
    // folder or single file, 1 for an archive given as the source.
    unsigned GetArchiveLevel() const { return _archiveLevel; }

    // The name with every byte that is not valid UTF-8 made U+FFFD.
    static boost::filesystem::path ValidUtf8Path(const std::string& name);
    // Narrow text widened byte by byte.
    static std::wstring WidenBytes(const std::string& text);

    // "Skipping zero-length file "<name>"." on the log ("trace") and console.
    static void ReportZeroLengthFile(const boost::filesystem::path& name);
    // "Skipping file "<name>": it holds AppleDouble metadata." on the log ("warng").
    static void ReportMetadataFile(const boost::filesystem::path& name);

protected:
    // Ends the walk NextFile keeps: a reader calls it in its destructor,
    // before the files the walk's readers read from go.
    void EndWalk();

    // "Failed to open "<displayName>"." plus " Error: <strerror>" when errno is
    // set (errno is then reset), on the log ("error") and console.
    static void ReportOpenFailure(const std::wstring& displayName);

    boost::filesystem::path _sourcePath;
    boost::posix_time::ptime _sourceMTime;

private:
    friend class SourceReaderManager; // sets the archive level
    unsigned _archiveLevel = 0;
    std::unique_ptr<RunAllowances> _ownAllowances; // a top-level reader's
    std::unique_ptr<FileNestedAllowance> _ownFileAllowance; // an archive file named as the source
    FileNestedAllowance* _fileAllowance = nullptr;
    RunAllowances* _allowances;
    std::unique_ptr<NestedReader> _walk; // NextFile's
};
