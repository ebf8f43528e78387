/*
 * Keeps the manifest's sections as routes, each a channel name, a mask on the file's name and a
 * directory pattern on its folder. Lookups go in manifest order: which route takes a file, or
 * which patterns match a folder. Find and FirstTaking both rely on Matches, but Find keeps
 * scanning after the first match so that it can log the others.
 */
#include "sbimporter/SectionRouter.h"

#include "common/flatlog/DirectoryPattern.h"
#include "common/flatlog/FileMaskFilter.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

namespace
{
// An & before every " or &, for names inside double quotes.
std::wstring EscapeQuotes(const std::wstring& text)
{
    // Example: a"b&c becomes a&"b&&c.
    std::wstring out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        if (c == L'"' || c == L'&')
            out.push_back(L'&');
        out.push_back(c);
    }
    return out;
}
} // namespace

struct SectionRouter::Route
{
    Route(const std::wstring& channel, const std::wstring& directory, const std::wstring& include,
          const std::wstring& exclude, size_t literalRoot)
        : channel(channel), mask(include.empty() ? std::wstring(L"*") : include, exclude),
          pattern(directory, literalRoot)
    {
    }

    std::wstring channel;
    FileMaskFilter mask;
    DirectoryPattern pattern;
};

SectionRouter::SectionRouter() = default;
SectionRouter::~SectionRouter() = default;
SectionRouter::SectionRouter(SectionRouter&&) noexcept = default;
SectionRouter& SectionRouter::operator=(SectionRouter&&) noexcept = default;

void SectionRouter::Add(const std::wstring& channel, const std::wstring& directory, const std::wstring& include,
                        const std::wstring& exclude, size_t literalRoot)
{
    _routes.emplace_back(new Route(channel, directory, include, exclude, literalRoot));
}

bool SectionRouter::Matches(size_t index, const boost::filesystem::path& fileName) const
{
    // at() lies outside the try, so a bad index throws std::out_of_range to the caller instead of
    // being logged.
    const Route& route = *_routes.at(index);
    // A name that cannot be matched is not this section's: it never ends the run.
    try {
        // Name first, then folder: a name the mask rejects never reaches the directory pattern.
        if (!route.mask.Matches(misc::Utf8ToWide(fileName.filename().string())))
            return false;
        return route.pattern.Matches(misc::Utf8ToWide(fileName.parent_path().string()));
    } catch (const std::exception& e) {
        // The error is logged with the section's channel, and this section then counts as not
        // matching while callers go on to the next one.
        LOG_ERROR << L"Cannot match \"" << EscapeQuotes(misc::Utf8ToWide(fileName.string()))
                  << L"\" against the section [" << route.channel << L"]: " << misc::Utf8ToWide(e.what())
                  << L". Skipping it.";
        return false;
    }
}

std::vector<uint32_t> SectionRouter::SectionsAt(const boost::filesystem::path& path, bool below) const
{
    std::vector<uint32_t> sections;
    const std::wstring folder = misc::Utf8ToWide(path.string(), misc::InvalidUtf8::Replace);
    for (size_t i = 0; i < _routes.size(); ++i) {
        const DirectoryPattern& pattern = _routes[i]->pattern;
        // With below, a pattern that only matches some folder under the path also counts, since
        // what lies below is not listed yet.
        if (below ? pattern.MatchesOrBelow(folder) : pattern.Matches(folder))
            sections.push_back(static_cast<uint32_t>(i));
    }
    return sections;
}

size_t SectionRouter::FirstTaking(const boost::filesystem::path& fileName) const
{
    // Stops at the first match, so no later section is tested or logged, unlike Find.
    for (size_t i = 0; i < _routes.size(); ++i)
        if (Matches(i, fileName))
            return i;
    return kNone;
}

size_t SectionRouter::Find(const boost::filesystem::path& fileName, const std::wstring& shownName) const
{
    size_t first = kNone;
    for (size_t i = 0; i < _routes.size(); ++i) {
        if (!Matches(i, fileName)) {
            LOG_DEBUG << L"File \"" << EscapeQuotes(misc::Utf8ToWide(fileName.string()))
                      << L"\" doesn't match the section [" << _routes[i]->channel << L"]";
            continue;
        }
        // A later match is warned about and ignored, so first stays the earliest index.
        if (first != kNone) {
            LOG_WARNING << shownName << L" was already processed using section "
                        << _routes[first]->channel << L" but also matches section " << _routes[i]->channel
                        << L". Only the first matching section is considered.";
            continue;
        }
        first = i;
    }
    return first;
}
