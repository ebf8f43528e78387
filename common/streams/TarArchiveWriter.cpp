/*
 * Writes a ustar tar archive to a file, one member at a time, and uses GNU long-name records for
 * names that fit neither the name field nor a prefix split. StartMember, reached through
 * AddNewFile or AddFolder, first finishes any open member. It then writes a header with size 0 and
 * remembers where that header lies. WriteToFile appends data and counts it. FinishMember seeks
 * back, writes the header again with the real size and checksum, and pads the data to a whole
 * block; Close does this for the last member and then ends the archive with two zero blocks.
 */
#include "common/streams/TarArchiveWriter.h"

#include <cstring>
#include <stdexcept>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/streams/DeviceErrorText.h"
#include "common/streams/TarArchiveReader.h"

using namespace TarArchive;

namespace
{
// Two zero blocks serve as the archive's end marker and as the source of padding, which never
// needs more than 511 bytes.
const char kZeroBlocks[2 * kBlockSize] = {};

uint64_t SecondsSinceEpoch(const boost::posix_time::ptime& time)
{
    // Special times (not a date time, infinities) are written as 0, and times before 1970 are
    // refused because the octal mtime field holds no sign.
    if (time.is_special())
        return 0;
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const int64_t seconds = (time - epoch).total_seconds();
    if (seconds < 0)
        throw std::runtime_error("No enough space.");
    return static_cast<uint64_t>(seconds);
}

// A zeroed header with the magic, version, mode, type and time.
void StartHeader(char* header, char type, uint64_t mtime)
{
    std::memset(header, 0, kBlockSize);
    std::memcpy(header + kMagicOffset, "ustar", 6);
    std::memcpy(header + kVersionOffset, "00", 2);
    // Folders get mode 0755 and every other type gets 0644, each written as seven octal digits and
    // a NUL.
    TarArchive::SetOctalField(header + kModeOffset, kModeWidth, type == '5' ? 0755 : 0644);
    TarArchive::SetOctalField(header + kMtimeOffset, kMtimeWidth, mtime);
    header[kTypeOffset] = type;
}

// The position of the "/" that ends the folder part of a long name, npos when
// there is none (a trailing "/" of a folder name belongs to its last part).
size_t FolderEnd(const std::string& name)
{
    if (name.size() < 2)
        return std::string::npos;
    // The search starts one before the last character, so "a/b/" splits at 1 and gives prefix "a"
    // and name "b/".
    return name.rfind('/', name.size() - 2);
}
} // namespace

namespace TarArchive
{
void SetHeaderName(char* header, const std::string& name)
{
    if (name.size() > kNameLimit)
        throw std::runtime_error("Filename is too long, must be 99 characters at most: " + name);
    std::memcpy(header, name.data(), name.size());
}

void SetHeaderPrefix(char* header, const std::string& prefix)
{
    if (prefix.size() > kPrefixLimit)
        throw std::runtime_error("Filename prefix is too long, must be 154 characters at most: " + prefix);
    std::memcpy(header + kPrefixOffset, prefix.data(), prefix.size());
}

// Writes width - 1 zero-filled octal digits and a closing NUL, so width 8 and value 0644 give
// "0000644". A value that needs more digits throws; for example, a size field's 11 digits stop at
// 8589934591 bytes.
void SetOctalField(char* field, size_t width, uint64_t value)
{
    const size_t digits = width - 1;
    for (size_t i = digits; i > 0; --i)
    {
        field[i - 1] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    if (value != 0)
        throw std::runtime_error("No enough space.");
    field[digits] = '\0';
}

void SetHeaderChecksum(char* header)
{
    // The checksum field counts as eight spaces while the bytes are summed, as the reader counts
    // it too.
    std::memset(header + kChecksumOffset, ' ', kChecksumWidth);
    uint64_t sum = 0;
    for (size_t i = 0; i < kBlockSize; ++i)
        sum += static_cast<unsigned char>(header[i]);
    SetOctalField(header + kChecksumOffset, kChecksumWidth, sum);
}
} // namespace TarArchive

TarArchiveWriter::TarArchiveWriter(const std::string& path)
    : _path(path), _label("\"" + path + "\" tar archive file")
{
    std::memset(_header, 0, sizeof _header);
    const int error = _file.Open(path);
    if (error != 0)
        throw std::runtime_error("Failed to open " + _label + "." + misc::TakeErrnoSuffix(error));
}

// Errors from closing are swallowed here, so a caller who needs them must call Close itself.
TarArchiveWriter::~TarArchiveWriter()
{
    try
    {
        Close();
    }
    catch (const std::exception&)
    {
    }
}

void TarArchiveWriter::Check(int error, const char* action)
{
    if (error == 0)
        return;
    throw std::runtime_error(std::string("Error when trying to ") + action + _label + "." +
                             misc::TakeErrnoSuffix(error));
}

void TarArchiveWriter::AddNewFile(const std::string& name, const boost::posix_time::ptime& modificationTime)
{
    StartMember(name, modificationTime, '0');
}

void TarArchiveWriter::AddFolder(const std::string& name, const boost::posix_time::ptime& modificationTime)
{
    StartMember(name, modificationTime, '5');
}

void TarArchiveWriter::StartMember(const std::string& name, const boost::posix_time::ptime& modificationTime,
                                   char type)
{
    FinishMember();
    const uint64_t mtime = SecondsSinceEpoch(modificationTime);
    StartHeader(_header, type, mtime);
    if (name.size() <= TarArchive::kNameLimit)
    {
        TarArchive::SetHeaderName(_header, name);
    }
    else
    {
        // A longer name is split at its last folder "/", and it must leave a name part that fits
        // the name field and a folder part that fits the prefix field.
        const size_t split = FolderEnd(name);
        // An empty prefix would lose a leading "/".
        const bool fits = split != std::string::npos && split > 0 &&
                          name.size() - split - 1 <= TarArchive::kNameLimit && split <= TarArchive::kPrefixLimit;
        if (fits)
        {
            TarArchive::SetHeaderName(_header, name.substr(split + 1));
            TarArchive::SetHeaderPrefix(_header, name.substr(0, split));
        }
        else
        {
            // A name that cannot be split goes whole into an 'L' record ahead of the header, and
            // the header's name field keeps only its first kNameLimit characters.
            WriteLongName(name);
            StartHeader(_header, type, mtime);
            TarArchive::SetHeaderName(_header, name.substr(0, TarArchive::kNameLimit));
        }
    }
    // The header's place is kept so that FinishMember can write the header again once the data's
    // length is known.
    _headerOffset = _file.Position();
    _size = 0;
    // A placeholder until the size is known.
    Check(_file.Write(_header, kBlockSize), "write file header in ");
    _inMember = true;
    // Only regular files take data, so WriteToFile throws for a folder.
    _memberHasData = type == '0';
}

void TarArchiveWriter::WriteLongName(const std::string& name)
{
    char header[kBlockSize];
    StartHeader(header, 'L', 0);
    TarArchive::SetHeaderName(header, TarArchive::kLongLinkName);
    // The name and its terminating NUL.
    const uint64_t size = name.size() + 1;
    TarArchive::SetOctalField(header + kSizeOffset, kSizeWidth, size);
    TarArchive::SetHeaderChecksum(header);
    Check(_file.Write(header, kBlockSize), "write file header in ");
    Check(_file.Write(name.c_str(), size), "write long filename in ");
    WritePadding(size);
}

void TarArchiveWriter::WriteToFile(const char* data, size_t size)
{
    if (!_inMember || !_memberHasData)
        throw std::runtime_error("No file was added. Call AddNewFile() before calling WriteToFile().");
    if (size == 0)
        return;
    Check(_file.Write(data, size), "write file data in ");
    _size += size;
}

void TarArchiveWriter::WritePadding(uint64_t size)
{
    // For example, 1000 bytes leave 488 bytes past a block boundary, so 24 zero bytes follow; a
    // multiple of 512 gets no padding.
    const uint64_t rest = size % kBlockSize;
    if (rest != 0)
        Check(_file.Write(kZeroBlocks, kBlockSize - rest), "write file data in ");
}

void TarArchiveWriter::FinishMember()
{
    if (!_inMember)
        return;
    // The flag is cleared before the writes, so after a failure here a later FinishMember or Close
    // does not write this header again.
    _inMember = false;
    // The data's end is where writing resumes after the header is rewritten, so the padding and
    // the next member follow the data.
    const uint64_t end = _file.Position();
    TarArchive::SetOctalField(_header + kSizeOffset, kSizeWidth, _size);
    TarArchive::SetHeaderChecksum(_header);
    Check(_file.Seek(_headerOffset), "seek in ");
    Check(_file.Write(_header, kBlockSize), "write file header in ");
    Check(_file.Seek(end), "seek in ");
    WritePadding(_size);
}

void TarArchiveWriter::Close()
{
    if (!_file.IsOpen())
        return;
    try
    {
        FinishMember();
        Check(_file.Write(kZeroBlocks, sizeof kZeroBlocks), "write end of archive in ");
    }
    catch (...)
    {
        // On any failure the file is still closed, its own close result is ignored, and the first
        // error is passed on.
        _file.Close();
        throw;
    }
    Check(_file.Close(), "close ");
}
