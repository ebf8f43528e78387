// Path helpers over UTF-8 path text. Decoding uses Boost's UTF-8 facet and
// throws boost::system::system_error on malformed or cut UTF-8.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// Nothing to do on this platform; called on a path copy before a status query.
void PreparePathForFileSystem();
void PreparePathForFileSystem(std::string& path);

std::wstring Utf8ToWidePath(const std::string& path);
// Backslashes become "/", every run of separators becomes one "/".
void NormalizePathSeparators(std::wstring& path);
void NormalizePathSeparatorsUtf8(std::string& path);
// The path's components below the base joined with "/"; the path unchanged
// when it is not below the base or equals it.
std::string MakeRelativePath(const std::string& path, const std::string& base);
// True when the base's components lead the path's components.
bool PathStartsWith(std::string path, std::string base);
// True when the path holds "*" or "?".
bool HasGlobCharacters(const std::string& path);
// The leading components up to the first one holding a wildcard.
std::string GetGlobBase(const std::string& path);

namespace misc
{
// True when every component of a equals b's component at the same place.
bool IsPathPrefix(const boost::filesystem::path& a, const boost::filesystem::path& b);
} // namespace misc

// Component-wise order for sorting folder entries; an interruption point.
struct PathLess
{
    bool operator()(const boost::filesystem::path& a, const boost::filesystem::path& b) const;
};
