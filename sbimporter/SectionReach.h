// The questions the walk asks of the manifest where one thing is reached by
// several paths: which sections could take a file under a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/filesystem/path.hpp>

class SectionReach
{
public:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    virtual ~SectionReach() = default;
    // The sections, by their place in the manifest, whose directory pattern
    // matches the folder path itself or, with `below`, also some folder
    // under it (the folders inside an archive at that path included): what
    // is known of the files of a folder or an archive before it is listed.
    virtual std::vector<uint32_t> SectionsAt(const boost::filesystem::path& path, bool below) const = 0;
    // The earliest section, by its place in the manifest, that takes a file
    // read under `file` (full name, valid UTF-8): its directory pattern
    // matches the file's folder, and its include and exclude the file's
    // name. kNone where none does.
    virtual size_t FirstTaking(const boost::filesystem::path& file) const = 0;
};
