// Settings of one file-log channel (a "filelog" section of the manifest):
// which folders and files it takes, their character set and where entries begin.
#pragma once

#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

class FLogConfig
{
public:
    FLogConfig() = default;
    // An empty include becomes "*", an empty event marker "^"; the directory
    // loses a trailing "." component and its separators are normalised.
    FLogConfig(const std::wstring& channel, const std::wstring& directory, const std::wstring& include,
               const std::wstring& exclude, const std::wstring& charset, const std::wstring& eventMarker);
    virtual ~FLogConfig() = default;

    // Takes the channel name and the keys "directory", "include", "exclude",
    // "charset" and "event_marker" of a manifest section (empty when missing),
    // with the defaults and the directory treatment of the constructor.
    void ReadSettings(const std::wstring& channel, const boost::property_tree::wptree& section);

    // Excludes the extension of every archive kind (ArchiveKindTable(): ".zip",
    // ".gz", ".tgz", ".tar", ".bz2", ".7z") unless a mask of the channel ends
    // with it; upper-cases the character set (ASCII).
    virtual void ApplyDefaults();
    // Throws std::runtime_error at the first unusable setting (an invalid event
    // marker throws boost::regex_error).
    virtual void Validate();

    // The warnings (MaskProblemText) for the masks of "include", then of
    // "exclude", that likely do not match what was meant. sectionName is
    // "filelog|" and the channel.
    std::vector<std::wstring> MaskWarnings(const std::wstring& sectionName) const;

    std::wstring _channel;
    std::wstring _directory;
    std::wstring _include;
    std::wstring _exclude;
    std::wstring _charset;
    std::wstring _eventMarker;

private:
    void Prepare();
    // ";*" and the extension, or nothing when a mask already ends with it.
    std::wstring BuildArchiveExclusion(const std::wstring& extension) const;
};
