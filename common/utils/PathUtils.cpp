/*
 * Path helpers that work on UTF-8 text by decoding it to wide characters, rewriting it and
 * encoding it back, and that compare paths component by component through boost::filesystem
 * iterators. Separator normalisation runs before most comparisons, so mixed or doubled separators
 * compare equal. The internal PreparedPath also drops a trailing separator from a base. Glob
 * helpers treat only "*" and "?" as wildcards.
 */
#include "common/utils/PathUtils.h"

#include "common/utils/TextUtils.h"

#include <boost/filesystem/path_traits.hpp>
#include <boost/thread/thread.hpp>

namespace fs = boost::filesystem;

namespace
{
const std::wstring kGlobCharacters = L"*?";

// An empty input skips the conversion and yields an empty string.
std::string WideToUtf8Path(const std::wstring& wide)
{
    std::string out;
    if (!wide.empty())
        fs::path_traits::convert(wide.data(), wide.data() + wide.size(), out, misc::Utf8Facet());
    return out;
}

// Normalised path with a final "." element (a trailing separator) removed.
fs::path PreparedPath(const std::string& text)
{
    std::string copy = text;
    NormalizePathSeparatorsUtf8(copy);
    fs::path p(copy);
    // The check for "." makes "a/b/" compare like "a/b" when its components are walked; the empty
    // check skips a path with no filename.
    if (!p.empty() && p.filename() == ".")
        p.remove_filename();
    return p;
}
} // namespace

void PreparePathForFileSystem() {}

void PreparePathForFileSystem(std::string&) {}

std::wstring Utf8ToWidePath(const std::string& path)
{
    return ToWideString(path, misc::Utf8Facet());
}

void NormalizePathSeparators(std::wstring& path)
{
    // Compacts in place: out never passes i, so each write lands on an already read slot. For
    // example "a\\\\b//c" becomes "a/b/c".
    bool afterSeparator = false;
    size_t out = 0;
    for (size_t i = 0; i < path.size(); ++i) {
        const wchar_t c = path[i];
        const bool separator = c == L'/' || c == L'\\';
        if (separator && afterSeparator)
            continue;
        path[out++] = separator ? L'/' : c;
        afterSeparator = separator;
    }
    path.resize(out);
}

void NormalizePathSeparatorsUtf8(std::string& path)
{
    std::wstring wide = Utf8ToWidePath(path);
    NormalizePathSeparators(wide);
    // Round trip through wide text so multi-byte characters are never split; malformed UTF-8
    // throws from the decode.
    path = WideToUtf8Path(wide);
}

std::string MakeRelativePath(const std::string& path, const std::string& base)
{
    std::string pathCopy = path;
    NormalizePathSeparatorsUtf8(pathCopy);
    const fs::path p(pathCopy);
    // Only the base is prepared; the path keeps a trailing "." element, which then ends up in the
    // relative result.
    const fs::path b = PreparedPath(base);

    auto pi = p.begin();
    auto bi = b.begin();
    while (pi != p.end() && bi != b.end() && *pi == *bi) {
        ++pi;
        ++bi;
    }
    // Base components left over means the path is not below the base; an exhausted path means it
    // equals the base. Both return the caller's original, unnormalised text. For example "/a/b/c"
    // with base "/a/" walks past "/" and "a" and returns "b/c".
    if (bi != b.end() || pi == p.end())
        return path;
    fs::path rest;
    for (; pi != p.end(); ++pi)
        rest /= *pi;
    return rest.string();
}

bool PathStartsWith(std::string path, std::string base)
{
    const fs::path p = PreparedPath(path);
    const fs::path b = PreparedPath(base);
    // The counts are compared first so the walk below never steps past the path's end. Whole
    // components are compared, so "/a/bc" does not start with "/a/b".
    const auto pn = std::distance(p.begin(), p.end());
    const auto bn = std::distance(b.begin(), b.end());
    if (pn < bn)
        return false;
    auto pi = p.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi)
        if (*bi != *pi)
            return false;
    return true;
}

bool HasGlobCharacters(const std::string& path)
{
    return Utf8ToWidePath(path).find_first_of(kGlobCharacters) != std::wstring::npos;
}

std::string GetGlobBase(const std::string& path)
{
    const fs::path p(path);
    fs::path result;
    for (const fs::path& element : p) {
        if (Utf8ToWidePath(element.string()).find_first_of(kGlobCharacters) != std::wstring::npos)
            break;
        result /= element;
    }
    std::string text = result.string();
    NormalizePathSeparatorsUtf8(text);
    return text;
}

namespace misc
{
bool IsPathPrefix(const fs::path& a, const fs::path& b)
{
    auto bi = b.begin();
    // An empty a is a prefix of anything; a longer than b fails when b runs out.
    for (auto ai = a.begin(); ai != a.end(); ++ai, ++bi) {
        if (bi == b.end() || *ai != *bi)
            return false;
    }
    return true;
}
} // namespace misc

bool PathLess::operator()(const fs::path& a, const fs::path& b) const
{
    // Clearing the request is safe: a folder's listing is sorted outside any stream, so the exception leaves whole.
    boost::this_thread::interruption_point();
    return a < b;
}
