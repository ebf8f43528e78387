// The question the walk asks of the manifest when one folder or archive is
// reached by several paths: which sections could take a file under a path.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/filesystem/path.hpp>

class SectionReach
{
public:
    virtual ~SectionReach() = default;
    // The sections, by their place in the manifest, whose directory pattern
    // matches the folder path itself or, with `below`, also some folder
    // under it (the folders inside an archive at that path included).
    virtual std::vector<uint32_t> SectionsAt(const boost::filesystem::path& path, bool below) const = 0;
};
