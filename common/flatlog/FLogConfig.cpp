/*
 * Holds one file-log channel's settings, filled by the constructor or by ReadSettings, both of
 * which end in Prepare to default the include mask and event marker and to normalise the
 * directory. ApplyDefaults and Validate are separate steps run by the caller afterwards.
 * ApplyDefaults upper-cases the character set, and Validate compares it with kCharsets
 * case-sensitively, so running Validate first would reject "utf-8". MaskWarnings only reads the
 * masks and can run at any point.
 */
#include "common/flatlog/FLogConfig.h"

#include <stdexcept>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/regex.hpp>

#include "common/flatlog/FileMaskFilter.h"
#include "common/utils/PathUtils.h"
#include "common/utils/TextUtils.h"
#include "common/streams/ArchiveKinds.h"

namespace
{
const wchar_t* const kCharsets[] = {L"UTF-8", L"UTF-16LE", L"UTF-16BE"};

void CheckMaskCharacters(const std::wstring& masks, const char* which)
{
    // The double quote is the only character refused here; other mask problems are only reported
    // by MaskWarnings.
    if (masks.find(L'"') != std::wstring::npos)
        throw std::runtime_error(std::string("Invalid character ('\"') in the '") + which + "' pattern.");
}
} // namespace

FLogConfig::FLogConfig(const std::wstring& channel, const std::wstring& directory, const std::wstring& include,
                       const std::wstring& exclude, const std::wstring& charset, const std::wstring& eventMarker)
    : _channel(channel), _directory(directory), _include(include), _exclude(exclude), _charset(charset),
      _eventMarker(eventMarker)
{
    Prepare();
}

void FLogConfig::ReadSettings(const std::wstring& channel, const boost::property_tree::wptree& section)
{
    _channel = channel;
    _directory = section.get<std::wstring>(L"directory", std::wstring());
    _include = section.get<std::wstring>(L"include", std::wstring());
    _exclude = section.get<std::wstring>(L"exclude", std::wstring());
    _charset = section.get<std::wstring>(L"charset", std::wstring());
    _eventMarker = section.get<std::wstring>(L"event_marker", std::wstring());
    Prepare();
}

void FLogConfig::Prepare()
{
    if (_include.empty())
        _include = L"*";
    if (_eventMarker.empty())
        _eventMarker = L"^";
    // Handled as a UTF-8 path so a trailing "." component, as in "logs/.", is recognised and
    // dropped before separators are normalised.
    boost::filesystem::path dir(misc::WideToUtf8(_directory));
    if (dir.filename() == ".")
        dir.remove_filename();
    std::string text = dir.string();
    NormalizePathSeparatorsUtf8(text);
    _directory = misc::Utf8ToWide(text);
}

std::wstring FLogConfig::BuildArchiveExclusion(const std::wstring& extension) const
{
    // Include and exclude are searched together; an empty exclude adds an empty mask, which never
    // ends with a non-empty extension.
    const std::wstring all = _include + L";" + _exclude;
    std::vector<std::wstring> masks;
    boost::algorithm::split(masks, all, [](wchar_t c) { return c == L';'; });
    // Example: include "*.log;*.gz" returns nothing for ".gz" but ";*.zip" for ".zip". The match
    // is case-sensitive, so "*.GZ" does not count.
    for (const std::wstring& mask : masks)
        if (boost::algorithm::ends_with(mask, extension))
            return std::wstring();
    return L";*" + extension;
}

void FLogConfig::ApplyDefaults()
{
    // Each missing extension is appended, so repeated calls add nothing once every extension ends
    // a mask.
    for (const ArchiveKindData& kind : ArchiveKindTable())
        for (const std::wstring& extension : kind.extensions)
            _exclude += BuildArchiveExclusion(extension);
    _charset = misc::ToUpper(_charset);
}

void FLogConfig::Validate()
{
    if (_channel.empty())
        throw std::runtime_error("Missing or invalid channel name.");
    if (_directory.empty())
        throw std::runtime_error("Missing or invalid directory specification.");
    CheckMaskCharacters(_include, "include");
    CheckMaskCharacters(_exclude, "exclude");
    if (!_charset.empty()) {
        bool known = false;
        // Exact comparison, so a character set is only accepted after ApplyDefaults has
        // upper-cased it.
        for (const wchar_t* name : kCharsets)
            known = known || _charset == name;
        if (!known)
            throw std::runtime_error("Invalid character set specification ('" + misc::WideToUtf8(_charset) + "').");
    }
    if (_eventMarker.empty())
        throw std::runtime_error("Missing event marker pattern.");
    // Built only to check the syntax; a bad pattern throws from the constructor and the object is
    // then discarded.
    boost::wregex check(_eventMarker);
}

std::vector<std::wstring> FLogConfig::MaskWarnings(const std::wstring& sectionName) const
{
    std::vector<std::wstring> warnings;
    // Include warnings come before exclude warnings, and each is labelled with its key name.
    for (const auto& list : {std::make_pair(L"include", &_include), std::make_pair(L"exclude", &_exclude)})
        for (const MaskProblem& problem : FileMaskFilter::FindProblems(*list.second))
            warnings.push_back(MaskProblemText(problem, list.first, sectionName));
    return warnings;
}
