// Writes tar archives (ustar headers with the GNU long-name record) member by
// member: a header is written as a placeholder when a member starts and
// written again with the size and checksum once its data is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/streams/OutputFile.h"

namespace TarArchive
{
const size_t kNameLimit = 99;    // characters of the name field
const size_t kPrefixLimit = 154; // characters of the prefix field
const char kLongLinkName[] = "././@LongLink";

// Header fields of the writer; each throws std::runtime_error when the value
// does not fit ("Filename is too long, ...", "Filename prefix is too long,
// ...", "No enough space.").
void SetHeaderName(char* header, const std::string& name);
void SetHeaderPrefix(char* header, const std::string& prefix);
// The value as width - 1 octal digits (zero-filled) and a NUL.
void SetOctalField(char* field, size_t width, uint64_t value);
// Fills the checksum field (7 octal digits and a NUL) over the whole header,
// the field itself counted as blanks.
void SetHeaderChecksum(char* header);
} // namespace TarArchive

class TarArchiveWriter
{
public:
    // Creates or truncates the file (label "\"<path>\" tar archive file").
    // Throws std::runtime_error.
    explicit TarArchiveWriter(const std::string& path);
    // Finishes the archive when Close was not called; errors are dropped.
    ~TarArchiveWriter();
    TarArchiveWriter(const TarArchiveWriter&) = delete;
    TarArchiveWriter& operator=(const TarArchiveWriter&) = delete;

    // Finishes the member before, then starts a regular member whose data
    // WriteToFile appends. A name over 99 characters is split into folder
    // part (prefix) and last component, or, when either part is too long,
    // preceded by a "././@LongLink" record holding the whole name.
    void AddNewFile(const std::string& name, const boost::posix_time::ptime& modificationTime);
    // A folder member (no data).
    void AddFolder(const std::string& name, const boost::posix_time::ptime& modificationTime);
    // Appends data to the regular member started last.
    void WriteToFile(const char* data, size_t size);
    // Finishes the last member, writes the two zero blocks and closes the file.
    void Close();

    const std::string& GetLabel() const { return _label; }

private:
    void StartMember(const std::string& name, const boost::posix_time::ptime& modificationTime, char type);
    void FinishMember();
    void WriteLongName(const std::string& name);
    void WritePadding(uint64_t size);
    // Throws "Error when trying to <action><label>." (+ " Error: <reason>").
    void Check(int error, const char* action);

    std::string _path;
    std::string _label;
    OutputFile _file;
    bool _inMember = false;
    bool _memberHasData = false;
    char _header[512];
    uint64_t _headerOffset = 0;
    uint64_t _size = 0;
};
