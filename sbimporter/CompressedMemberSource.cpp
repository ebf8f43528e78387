/*
 * Presents a gzip or bzip2 file as an archive with a single member, its decompressed content.
 * OpenGzip and OpenBzip2 open the device, over a borrowed stream or the file on disk. They then
 * work out the content's name, shown name and time, and build a source that owns the device. Next
 * creates the one File over that device on its first call and returns null after that. The File
 * holds a raw pointer to the device, so the source must outlive it. The File reports its end from
 * what the device records: a sound end, damage, or an allowance running out.
 */
#include "sbimporter/CompressedMemberSource.h"

#include <cerrno>
#include <stdexcept>

#include <boost/iostreams/stream.hpp>

#include "common/streams/ArchiveKinds.h"
#include "common/streams/BzipStreamDevice.h"
#include "common/streams/GzipStreamDevice.h"
#include "common/streams/SeekableSource.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

namespace fs = boost::filesystem;

namespace
{
// The device over `stream` when it is given, else over the file at `name`.
template <class Device>
std::unique_ptr<Device> OpenDevice(const fs::path& name, std::istream* stream, const ArchiveContext& context)
{
    // A compressed layer met beneath another compressed layer is given nested budgets.
    std::unique_ptr<Device> device(new Device(context.ForLayer(context.InsideCompression())));
    if (stream)
        device->OpenStream(stream);
    else
        device->OpenFile(name.string(), &context.allowances->source);
    return device;
}
} // namespace

CompressedMemberSource::File::File(CompressedStreamDevice& device, const fs::path& name, const std::wstring& shownName,
                                   const fs::path& archive, const char* damageName, bool storedName)
    : _device(&device), _name(name), _shownName(shownName), _archive(archive), _damageName(damageName),
      _storedName(storedName)
{
}

uint64_t CompressedMemberSource::File::GetSize() const
{
    return static_cast<uint64_t>(_device->GetKnownLength());
}

bool CompressedMemberSource::File::IsEmpty()
{
    return !_device->HasData();
}

CompressedMemberSource::File::~File() = default;

OwnEnd CompressedMemberSource::File::EndOfOwnData(bool readOn)
{
    // Decompressed on to its end (within the allowances) and dropped: the
    // device keeps only its length.
    if (readOn && !_device->IsLengthKnown() && _device->IsOpen())
        _device->GetLength();
    OwnEnd end;
    if (!_device->EndedAtDamage())
    {
        // Without damage, the end is Sound only once the length is known; otherwise it is Unknown.
        end.how = _device->IsLengthKnown() ? OwnEnd::How::Sound : OwnEnd::How::Unknown;
        return end;
    }
    // An allowance's end keeps the device's own text. Real damage is worded as the archive's, e.g.
    // "Corrupted gzip archive. Error: " followed by the device's damage text.
    const bool cut = _device->EndedAtAllowance();
    end.how = cut ? OwnEnd::How::Cut : OwnEnd::How::Damaged;
    end.saying = Damage::Of(_archive, cut ? misc::Utf8ToWide(_device->GetDamage(), misc::InvalidUtf8::Replace)
                                          : L"Corrupted " + SourceReaderInterface::WidenBytes(_damageName) +
                                                L" archive. Error: " +
                                                SourceReaderInterface::WidenBytes(_device->GetDamage()));
    return end;
}

std::vector<fs::path> CompressedMemberSource::File::JudgedNames() const
{
    // Damage to the data is judged under the compressed file's name and under the name its suffix
    // gives the content. A name from the gzip header is added only where one was stored.
    std::vector<fs::path> names{
        _archive, SourceReaderInterface::ValidUtf8Path((_archive / CompressedContentName(_archive.filename().string())).string())};
    if (_storedName)
        names.push_back(_name);
    return names;
}

std::istream* CompressedMemberSource::File::OpenByteStream()
{
    errno = 0;
    using Source = SeekableSource<CompressedStreamDevice>;
    std::unique_ptr<std::istream> bytes(new boost::iostreams::stream<Source>(Source(_device)));
    return KeepByteStream(std::move(bytes));
}

std::unique_ptr<ArchiveMemberSource> CompressedMemberSource::OpenGzip(const fs::path& name, std::istream* stream,
                                                                     const ArchiveContext& context)
{
    std::unique_ptr<GzipStreamDevice> device = OpenDevice<GzipStreamDevice>(name, stream, context);
    // An empty header name means none was stored; the content is then named from the archive's
    // suffix.
    std::string inner = device->GetHeaderName();
    const bool stored = !inner.empty();
    if (!stored)
        inner = CompressedContentName(name.filename().string());
    else
    {
        // A stored ".tgz" name holds a tar as well.
        const std::string extension = fs::path(inner).filename().extension().string();
        // Compared in lower case, so a stored "logs.TGZ" becomes "logs.tar".
        if (misc::ToLower(extension) == ".tgz")
            inner = inner.substr(0, inner.size() - extension.size()) + ".tar";
    }
    const fs::path content = SourceReaderInterface::ValidUtf8Path((name / inner).string());
    const std::wstring shown = misc::Utf8ToWide(device->GetHeaderName());
    // A header time in the gzip row's missing times (the epoch or none) is later replaced with the
    // archive's time by the read loop.
    const boost::posix_time::ptime time = device->GetHeaderTime();
    return std::unique_ptr<ArchiveMemberSource>(
        new CompressedMemberSource(std::move(device), name, "gzip", content, stored, shown, time));
}

std::unique_ptr<ArchiveMemberSource> CompressedMemberSource::OpenBzip2(const fs::path& name, std::istream* stream,
                                                                      const ArchiveContext& context)
{
    std::unique_ptr<BzipStreamDevice> device = OpenDevice<BzipStreamDevice>(name, stream, context);
    const fs::path content = SourceReaderInterface::ValidUtf8Path((name / CompressedContentName(name.filename().string())).string());
    return std::unique_ptr<ArchiveMemberSource>(new CompressedMemberSource(
        std::move(device), name, "bzip", content, false, misc::Utf8ToWide(content.string()), boost::posix_time::ptime()));
}

CompressedMemberSource::CompressedMemberSource(std::unique_ptr<CompressedStreamDevice> device, const fs::path& archive,
                                               const char* damageName, const fs::path& contentName, bool storedName,
                                               const std::wstring& shownName, const boost::posix_time::ptime& contentTime)
    : _device(std::move(device)), _archive(archive), _damageName(damageName), _contentName(contentName),
      _storedName(storedName), _shownName(shownName), _contentTime(contentTime)
{
}

CompressedMemberSource::~CompressedMemberSource()
{
    try
    {
        // The File points into the device, so it is destroyed first.
        _file.reset();
        // The device's totals are logged inside the try block, so nothing thrown here leaves the
        // destructor.
        LOG_TRACE << L"Compressed file \"" << misc::Utf8ToWide(_contentName.string(), misc::InvalidUtf8::Replace)
                  << L"\": " << _device->GetDecompressedTotal() << L" bytes decompressed, "
                  << _device->GetRestarts() << L" times again from the start.";
    }
    catch (...)
    {
    }
}

SourceReaderInterface::FileInterface* CompressedMemberSource::Next()
{
    // The content is handed out at most once; every later call ends the archive.
    if (_file)
        return nullptr;
    _file.reset(new File(*_device, _contentName, _shownName, _archive, _damageName, _storedName));
    _file->SetModificationTime(_contentTime);
    // Content that ends at damage before its first byte is handed out too:
    // the walk counts it, and the read loop judges its end.
    return _file.get();
}
