/*
 * Builds a zip archive through libzip: an entry's bytes collect in memory until CloseFile hands a
 * copy to the library, which reads it only when Close writes the archive. An entry's DOS time and
 * compression level are fixed when it starts.
 */
#include "common/streams/ZipArchiveWriter.h"

#include <cstdlib>
#include <cstring>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/gregorian/gregorian_types.hpp>

#include <zip.h>

#include "common/utils/TextUtils.h"

namespace pt = boost::posix_time;

namespace
{
std::string Message(zip_error_t* error)
{
    return GetZipErrorMessage(GetZipResultCode(zip_error_code_zip(error)));
}
} // namespace

ZipArchiveWriter::ZipArchiveWriter(const boost::filesystem::path& path, bool append)
{
    int code = 0;
    // Without append, ZIP_TRUNCATE drops any entries the file already holds.
    _handle = zip_open(path.string().c_str(), ZIP_CREATE | (append ? 0 : ZIP_TRUNCATE), &code);
    if (!_handle)
        throw ZipError("Cannot create zip file " + path.string() +
                       ". Error: " + GetZipErrorMessage(GetZipResultCode(code)));
}

ZipArchiveWriter::~ZipArchiveWriter()
{
    // A failed Close is swallowed, and the handle it leaves set is then discarded unwritten.
    try
    {
        Close();
    }
    catch (...)
    {
    }
    if (_handle)
        zip_discard(_handle);
}

void ZipArchiveWriter::OpenNewFile(const std::wstring& name, const pt::ptime& modificationTime)
{
    if (_open)
        CloseFile();
    pt::ptime local = modificationTime;
    // This instant skips the UTC-to-local shift, so it stays at the DOS epoch instead of moving by
    // the local offset.
    static const pt::ptime earliest(boost::gregorian::date(1980, 1, 1));
    if (modificationTime != earliest)
        local = boost::date_time::c_local_adjustor<pt::ptime>::utc_to_local(modificationTime);
    const boost::gregorian::date day = local.date();
    const pt::time_duration time = local.time_of_day();
    _dosDate = static_cast<uint16_t>(((day.year() - 1980) << 9) | (day.month() << 5) | day.day());
    // Seconds are kept in two-second steps: 13:45:31 packs as (13<<11)|(45<<5)|15 = 28079, the odd
    // second lost.
    _dosTime = static_cast<uint16_t>((time.hours() << 11) | (time.minutes() << 5) | (time.seconds() / 2));
    _name = misc::WideToUtf8(name);
    // A level set while this entry is open applies only to entries started later.
    _entryLevel = _level;
    _data.clear();
    _open = true;
}

void ZipArchiveWriter::WriteInFile(const void* data, size_t length)
{
    if (length == 0)
        return;
    const char* bytes = static_cast<const char*>(data);
    _data.insert(_data.end(), bytes, bytes + length);
}

void ZipArchiveWriter::CloseFile()
{
    if (!_open)
        return;
    // Cleared first, so an entry whose adding fails is not tried again.
    _open = false;
    // The library reads the entry's bytes when the archive is written and
    // frees the copy; an empty entry has no bytes to hand over (the library
    // would not take them).
    void* copy = nullptr;
    if (!_data.empty()) {
        copy = std::malloc(_data.size());
        if (!copy)
            throw ZipError("Cannot add file to zip. Error: Out of memory.");
        std::memcpy(copy, _data.data(), _data.size());
    }
    // With a buffer, the flag makes the library free it once read; an empty entry passes no buffer
    // and a length of 0.
    zip_source_t* source = zip_source_buffer(_handle, copy, _data.size(), copy ? 1 : 0);
    if (!source)
    {
        std::free(copy);
        throw ZipError("Cannot add file to zip. Error: " + Message(zip_get_error(_handle)));
    }
    // ZIP_FL_OVERWRITE makes a second entry of the same name replace the first.
    const zip_int64_t index = zip_file_add(_handle, _name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0)
    {
        // On a failed add the source is still the caller's to free.
        zip_source_free(source);
        throw ZipError("Cannot add file to zip. Error: " + Message(zip_get_error(_handle)));
    }
    const zip_uint64_t at = static_cast<zip_uint64_t>(index);
    const bool stored = _entryLevel == 0;
    // Level 0 stores; -1 deflates with 0, the library's default level.
    if (zip_set_file_compression(_handle, at, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 stored || _entryLevel < 0 ? 0 : static_cast<zip_uint32_t>(_entryLevel)) != 0 ||
        zip_file_set_dostime(_handle, at, _dosTime, _dosDate, 0) != 0)
        throw ZipError("Cannot add file to zip. Error: " + Message(zip_get_error(_handle)));
    _data.clear();
}

void ZipArchiveWriter::Close()
{
    if (!_handle)
        return;
    // An entry still open is added before the archive is written.
    CloseFile();
    if (zip_close(_handle) != 0)
        throw ZipError("Cannot close zip file. Error: " + Message(zip_get_error(_handle)));
    _handle = nullptr;
}
