// Writes a zip archive by path: entries with a UTF-8 name and a modification
// time, deflated at the writer's level or stored. The importer itself does not
// write archives; tools and tests do.
#pragma once

#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/filesystem/path.hpp>

#include "common/streams/ZipArchiveReader.h"

typedef struct zip zip_t;

class ZipArchiveWriter
{
public:
    // Creates the archive, or adds to the one there when `append` is true.
    // Throws ZipError "Cannot create zip file <path>. Error: <text>".
    explicit ZipArchiveWriter(const boost::filesystem::path& path, bool append = false);
    // Closes the archive; a failure is not raised (call Close to see it).
    ~ZipArchiveWriter();
    ZipArchiveWriter(const ZipArchiveWriter&) = delete;
    ZipArchiveWriter& operator=(const ZipArchiveWriter&) = delete;

    // -1 the library's default, 0 stored, 1 to 9 deflate levels; for the
    // entries started from now on.
    void SetCompressionLevel(int level) { _level = level; }
    // Starts an entry (an open one is closed first). The time (UTC) is stored
    // as local time, except 1980-01-01 00:00:00, which stays as it is.
    void OpenNewFile(const std::wstring& name, const boost::posix_time::ptime& modificationTime);
    // Adds bytes to the open entry; nothing for a length of 0.
    void WriteInFile(const void* data, size_t length);
    // Ends the open entry. Throws ZipError "Cannot add file to zip. Error: <text>".
    void CloseFile();
    // Writes the archive. Throws ZipError "Cannot close zip file. Error: <text>".
    void Close();

private:
    zip_t* _handle = nullptr;
    int _level = -1;
    int _entryLevel = -1; // the level when the open entry was started
    bool _open = false;
    std::string _name;
    uint16_t _dosTime = 0;
    uint16_t _dosDate = 0;
    std::vector<char> _data;
};
