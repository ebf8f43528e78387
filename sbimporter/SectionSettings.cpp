/*
 * Turns one "filelog" section of a source's manifest into settings that never change afterwards.
 * Read first checks "enabled". It then resolves "directory" against the source root with
 * ResolveDirectory and takes the "hostname" tag out of a copy of the section. FLogConfig then
 * reads, defaults and validates that copy. Both filter expressions are compiled before anything is
 * built, and a failure skips the section with a message. The result carries the resolved
 * directory, how many of its leading characters are the literal root, and the adjusted section
 * tree.
 */
#include "sbimporter/SectionSettings.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "common/core/Value.h"
#include "common/expr/ExprParser.h"
#include "common/flatlog/FLogConfig.h"
#include "common/utils/Console.h"
#include "common/utils/HostInfo.h"
#include "common/utils/Logger.h"
#include "common/utils/PathUtils.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/ConfigHelper.h"
#include "sbimporter/SourceReaderManager.h"

namespace fs = boost::filesystem;

namespace
{
// Both slash kinds count, so values written with backslashes are trimmed the same way as POSIX
// ones.
bool IsSeparator(wchar_t c)
{
    return c == L'/' || c == L'\\';
}

// The log gets the bare text; only the console line carries the prefix, which is empty by default.
void LogAndPrintWarning(const std::wstring& text, const std::wstring& consolePrefix = std::wstring())
{
    LOG_WARNING << text;
    ConsoleWriteLine(consolePrefix + text);
}

// The folder that relative "directory" values are resolved against.
std::string DirectoryRoot(const std::string& sourcePath)
{
    // Passing an error_code keeps is_directory from throwing, so a path that cannot be queried
    // counts as not a folder. Only a plain log file falls back to its parent, e.g. "/data/app.log"
    // gives "/data". A folder or archive is its own root.
    boost::system::error_code ec;
    fs::path source(sourcePath);
    if (!fs::is_directory(source, ec) && !SourceReaderManager::IsArchiveFile(source) &&
        SourceReaderManager::IsLogFile(source))
        return source.parent_path().string();
    return sourcePath;
}

// "directory" resolved against the source root, which `literalRoot` counts
// the characters of; false (said) when an absolute one lies outside the
// source.
bool ResolveDirectory(std::wstring directory, const std::string& sourcePath, const std::wstring& sectionKey,
                      std::wstring& resolved, size_t& literalRoot)
{
    // Trailing separators go first, so "logs/" and "logs" resolve alike, and "/data/src/" compares
    // like "/data/src".
    while (!directory.empty() && IsSeparator(directory.back()))
        directory.pop_back();
    const std::string root = DirectoryRoot(sourcePath);
    // The root as the pattern spells it once its separators are normalised.
    std::wstring spelt = misc::Utf8ToWide(root, misc::InvalidUtf8::Replace);
    NormalizePathSeparators(spelt);
    while (!spelt.empty() && spelt.back() == L'/')
        spelt.pop_back();
    // Counted after the trailing '/' is trimmed, e.g. a root "/data/src/" gives "/data/src" and 9.
    // This holds for absolute values as well as relative ones.
    literalRoot = spelt.size();
    // Anything not led by '/' is relative, including a value led by a backslash. Its leading
    // separators are stripped below before it is joined to the root.
    if (directory.empty() || directory[0] != L'/') {
        size_t start = 0;
        while (start < directory.size() && IsSeparator(directory[start]))
            ++start;
        directory.erase(0, start);
        // Example: root "/data/src" with "logs" gives "/data/src/logs". An empty value (or one of
        // separators only) gives the root itself.
        resolved = directory.empty() ? misc::Utf8ToWide(root, misc::InvalidUtf8::Replace)
                                     : misc::Utf8ToWide(root + "/", misc::InvalidUtf8::Replace) + directory;
        return true;
    }
    // An absolute value is kept only when PathStartsWith places it under the root; otherwise Read
    // returns none.
    if (!PathStartsWith(misc::WideToUtf8(directory), root)) {
        LogAndPrintWarning(L"Value of the directory key of section [" + sectionKey +
                               L"] is an absolute path which does not reside in source. "
                               L"Section will be skipped.",
                           L"WARNING: ");
        return false;
    }
    resolved = directory;
    return true;
}

// The "hostname" tag's value (empty without one); the tag is taken out of
// the section's "tags".
std::wstring TakeHostNameTag(Config::Tree& section, const std::wstring& sectionKey)
{
    std::wstring hostName;
    // A section without "tags" reads as empty text, which yields no hostname.
    const std::wstring tags = section.get<std::wstring>(L"tags", std::wstring());
    try {
        // A validation or parse failure lands in the catch below: the tags stay untouched and the
        // hostname stays empty, so the machine's name is used.
        ConfigHelper::ValidateTags(tags);
        ConfigHelper::TagList tagList;
        ConfigHelper::AddTags(tagList, tags, L"section tags", true);
        ConfigHelper::TagList kept;
        for (const ConfigHelper::Tag& tag : tagList) {
            // Every "hostname" tag is dropped; with several, the last one's value is the one
            // returned.
            if (tag.first == "hostname")
                hostName = ValueToWideString(tag.second);
            else
                kept.push_back(tag);
        }
        const std::wstring rebuilt = ConfigHelper::WriteTags(kept);
        // The section is written only when the rebuilt text differs from what was read.
        if (rebuilt != tags)
            section.put(L"tags", rebuilt);
    } catch (const std::exception& e) {
        LOG_WARNING << L"Error when parsing tags of [" << sectionKey << L"] section: " << tags << L" : "
                    << misc::Utf8ToWide(e.what());
    }
    return hostName;
}

// Why a filter expression cannot be used, or empty when it compiles to a
// usable filter (the factory compiles it the same way).
std::wstring FilterProblem(const std::wstring& text)
{
    // An empty expression means no filter, which is always usable.
    if (text.empty())
        return std::wstring();
    try {
        ExprParser parser(2);
        std::wistringstream input(text);
        ExprNode::Ptr root = parser.Parse(&input);
        // A bare string literal parses but is not a boolean test, so it is refused. A null root
        // passes as usable.
        if (root && root->IsStringLiteral())
            return L"Expected boolean type expression.";
        return std::wstring();
    } catch (const std::exception& e) {
        return misc::Utf8ToWide(e.what(), misc::InvalidUtf8::Replace);
    }
}
} // namespace

// Private: only Read builds one, after every check has passed.
SectionSettings::SectionSettings(std::wstring channel, std::wstring directory, size_t literalRoot,
                                 std::wstring include, std::wstring exclude, std::wstring charset,
                                 std::wstring eventMarker, std::wstring hostName, std::string sourcePath,
                                 bool honorTimestamp, Config::Tree section)
    : _channel(std::move(channel)), _directory(std::move(directory)), _literalRoot(literalRoot),
      _include(std::move(include)),
      _exclude(std::move(exclude)), _charset(std::move(charset)), _eventMarker(std::move(eventMarker)),
      _hostName(std::move(hostName)), _sourcePath(std::move(sourcePath)), _honorTimestamp(honorTimestamp),
      _section(std::move(section))
{
}

std::wstring SectionSettings::Key() const
{
    // Uses the channel FLogConfig settled on, not the section name Read was given.
    return L"filelog|" + _channel;
}

boost::optional<SectionSettings> SectionSettings::Read(const std::wstring& name, const Config::Tree& section,
                                                       const std::string& sourcePath, bool honorTimestamp)
{
    // Used only to name the section in messages.
    const std::wstring sectionKey = L"filelog|" + name;

    // The key defaults to true. Unclear values are gathered in `unclear` and printed before
    // `enabled` is acted on.
    static const BoolKeyParam kEnabled{L"enabled", true, 1};
    ConfigWarnings unclear;
    const bool enabled = Config::GetBool(kEnabled, section, sectionKey, true, unclear);
    ConfigHelper::PrintWarnings(unclear);
    if (!enabled)
        return boost::none;

    // Only the key's presence is checked here; an empty value resolves to the source root.
    auto directoryNode = section.get_child_optional(L"directory");
    if (!directoryNode) {
        LogAndPrintWarning(L"Section [" + sectionKey + L"] does not contain \"directory\" key. " +
                           L"Section will be skipped.");
        return boost::none;
    }
    std::wstring resolved;
    size_t literalRoot = 0;
    if (!ResolveDirectory(directoryNode->data(), sourcePath, sectionKey, resolved, literalRoot))
        return boost::none;

    // Works on a copy, so the caller's tree stays unchanged. The copy, with "directory" resolved
    // and the tag removed, is what gets stored.
    Config::Tree copy = section;
    copy.put(L"directory", resolved);
    std::wstring hostName = TakeHostNameTag(copy, sectionKey);
    // Falls back to this machine's fully qualified name.
    if (hostName.empty())
        hostName = misc::Utf8ToWide(GetFullyQualifiedHostName());

    FLogConfig config;
    // Reads, then applies defaults, then validates, in that order. Nothing here catches what they
    // throw, so their exceptions reach Read's caller.
    config.ReadSettings(name, copy);
    config.ApplyDefaults();
    config.Validate();

    // A section never runs with a filter left out: a lost black list would
    // send what it was meant to keep back.
    for (const wchar_t* option : {L"whitelist", L"blacklist"}) {
        const std::wstring problem = FilterProblem(copy.get<std::wstring>(option, std::wstring()));
        if (problem.empty())
            continue;
        // Joins the reason to the next sentence with one full stop. "Expected boolean type
        // expression." is followed by " ", while "bad token" gets ". ".
        const std::wstring end = problem.back() == L'.' ? L" " : L". ";
        const std::wstring text = L"Error: Invalid '" + std::wstring(option) + L"' value in section [" + sectionKey +
                                  L"]. " + problem + end + L"Section [" + sectionKey + L"] will be skipped.";
        LOG_ERROR << text;
        ConsoleWriteLine(text);
        // Stops at the first bad filter, so a blacklist is not checked once the whitelist has
        // failed.
        return boost::none;
    }

    // Masks are matched as written; one that likely does not say what was
    // meant is named.
    for (const std::wstring& warning : config.MaskWarnings(sectionKey))
        LogAndPrintWarning(warning, L"Warning: ");

    // As FLogConfig's own constructor takes them: the defaults of an empty
    // include and event marker applied.
    const FLogConfig applied(config._channel, config._directory, config._include, config._exclude, config._charset,
                             config._eventMarker);
    // Clamped so the literal prefix never runs past the directory, e.g. a prefix of 9 and a
    // directory "/data/src" stays 9.
    return SectionSettings(applied._channel, applied._directory, std::min(literalRoot, applied._directory.size()),
                           applied._include, applied._exclude, applied._charset, applied._eventMarker, hostName,
                           sourcePath, honorTimestamp, std::move(copy));
}
