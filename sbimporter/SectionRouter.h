// Which section of the manifest takes a file: the first, in manifest order,
// whose file masks take the file's name and whose directory pattern takes
// its folder.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "sbimporter/SectionReach.h"

class DirectoryPattern;
class FileMaskFilter;

class SectionRouter : public SectionReach
{
public:
    SectionRouter();
    ~SectionRouter() override;
    SectionRouter(SectionRouter&&) noexcept;
    SectionRouter& operator=(SectionRouter&&) noexcept;

    // The next section: its name, "directory" (resolved; its first
    // `literalRoot` characters are the source's folder, spelt as it is),
    // "include" (empty: every name) and "exclude".
    void Add(const std::wstring& channel, const std::wstring& directory, const std::wstring& include,
             const std::wstring& exclude, size_t literalRoot = 0);

    // The index of the section that takes the file (full name, valid UTF-8),
    // or kNone. Sections that match as well are named on the log, with the
    // file's shown name. A name that cannot be matched is no section's.
    size_t Find(const boost::filesystem::path& fileName, const std::wstring& shownName) const;
    // Whether section `index` matches the file.
    bool Matches(size_t index, const boost::filesystem::path& fileName) const;
    std::vector<uint32_t> SectionsAt(const boost::filesystem::path& path, bool below) const override;
    // The section Find names, without its log records.
    size_t FirstTaking(const boost::filesystem::path& fileName) const override;

    size_t Size() const { return _routes.size(); }

private:
    struct Route;
    std::vector<std::unique_ptr<Route>> _routes;
};
