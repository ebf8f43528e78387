// The one member of a compressed file (gzip, bzip2): its decompressed content,
// named after the header (gzip) or the archive's name.
#pragma once

#include <memory>
#include <string>

#include "common/streams/CompressedStreamDevice.h"
#include "sbimporter/ArchiveSourceReader.h"

class CompressedMemberSource : public ArchiveMemberSource
{
public:
    // The decompressed content. Its streams share the device's one position.
    class File : public SourceReaderInterface::FileInterface
    {
    public:
        // `archive`: the compressed file's name; `damageName`: its kind in
        // "Corrupted <kind> archive."; `storedName`: the content's name came
        // from a gzip header.
        File(CompressedStreamDevice& device, const boost::filesystem::path& name, const std::wstring& shownName,
             const boost::filesystem::path& archive, const char* damageName, bool storedName);
        ~File() override;

        boost::filesystem::path GetName() const override { return _name; }
        // The decompressed size once the data was read to its end; before
        // that, the bytes decompressed so far.
        uint64_t GetSize() const override;
        // Decompresses the first bytes only.
        bool IsEmpty() override;
        bool ThroughCompression() const override { return true; }
        // Known once the device met its end; `readOn` decompresses the rest.
        // Where it ended early: "\"<file>\": Corrupted <kind> archive. Error:
        // <damage>", named by the compressed file; an allowance's end in its
        // own words.
        OwnEnd EndOfOwnData(bool readOn) override;
        // The compressed file's name, the name its suffix gives the content,
        // and a name stored in the gzip header (read whole before the file
        // was opened): its data's damage is the compressed file's.
        std::vector<boost::filesystem::path> JudgedNames() const override;
        bool JudgedAsItsArchive() const override { return true; }
        // Charged to the device: no other compressed layer lies beneath one
        // that is not charged.
        bool ChargeEntry(uint64_t length) override { return _device->ChargeEntry(length); }

    private:
        std::istream* OpenByteStream() override;
        std::wstring ShownName() const override { return _shownName; }

        CompressedStreamDevice* _device;
        boost::filesystem::path _name;
        std::wstring _shownName; // in "Failed to open" messages
        boost::filesystem::path _archive;
        const char* _damageName;
        bool _storedName;
    };

    // As ArchiveFormat::open, for gzip data: the content is the archive path
    // joined with the header name (a stored ".tgz" name, any case, becomes
    // its stem and ".tar"); without one, with CompressedContentName of the
    // archive's file name. Shown by its header name, timed by the header. A header that
    // cannot be read throws std::runtime_error.
    static std::unique_ptr<ArchiveMemberSource> OpenGzip(const boost::filesystem::path& name, std::istream* stream,
                                                         const ArchiveContext& context);
    // As ArchiveFormat::open, for bzip2 data: the content is the archive path
    // joined with CompressedContentName of the archive's file name (x.tar.bz2 holds
    // x.tar, logs.tbz2 holds logs.tar), shown by that full name. bzip2 stores
    // no time. A file that cannot be opened, or is empty, throws
    // std::runtime_error.
    static std::unique_ptr<ArchiveMemberSource> OpenBzip2(const boost::filesystem::path& name, std::istream* stream,
                                                          const ArchiveContext& context);

    // Takes the opened device; the compressed file's name and its kind in
    // "Corrupted <kind> archive."; the content's full name, whether it came
    // from a gzip header, its name in "Failed to open" messages and its time.
    CompressedMemberSource(std::unique_ptr<CompressedStreamDevice> device, const boost::filesystem::path& archive,
                           const char* damageName, const boost::filesystem::path& contentName, bool storedName,
                           const std::wstring& shownName, const boost::posix_time::ptime& contentTime);
    ~CompressedMemberSource() override;

    // The content once (its data may end at damage before its first byte:
    // its archive's read loop judges its end); then null.
    FileInterface* Next() override;

private:
    std::unique_ptr<CompressedStreamDevice> _device;
    boost::filesystem::path _archive;
    const char* _damageName;
    boost::filesystem::path _contentName;
    bool _storedName;
    std::wstring _shownName;
    boost::posix_time::ptime _contentTime;
    std::unique_ptr<File> _file; // reads _device
};
