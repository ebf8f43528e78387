// The settings of one "filelog" section, read once from the manifest and
// never changed after.
#pragma once

#include <string>

#include <boost/optional.hpp>

#include "common/core/Config.h"

class SectionSettings
{
public:
    // The section `name` (its subtree) of the manifest of a source: none when
    // it is disabled, or skipped for a missing or unusable "directory" or a
    // filter expression that cannot be used (said on the log and console).
    // Throws std::exception for values the section cannot run with.
    static boost::optional<SectionSettings> Read(const std::wstring& name, const Config::Tree& section,
                                                 const std::string& sourcePath, bool honorTimestamp);

    // "filelog|<channel>"
    std::wstring Key() const;

    const std::wstring _channel;
    const std::wstring _directory; // resolved against the source
    // The characters _directory starts with that are the source's folder:
    // its name is matched as it is spelt, never as a pattern.
    const size_t _literalRoot;
    const std::wstring _include;
    const std::wstring _exclude;
    const std::wstring _charset;
    const std::wstring _eventMarker;
    const std::wstring _hostName; // the "hostname" tag, else this machine's name
    const std::string _sourcePath;
    const bool _honorTimestamp;
    // The section as the event assembler reads it: "directory" resolved, the
    // "hostname" tag taken out of "tags".
    const Config::Tree _section;

private:
    SectionSettings(std::wstring channel, std::wstring directory, size_t literalRoot, std::wstring include,
                    std::wstring exclude, std::wstring charset, std::wstring eventMarker, std::wstring hostName, std::string sourcePath,
                    bool honorTimestamp, Config::Tree section);
};
