#include "common/core/Config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/optional.hpp>

#include "common/utils/IniParser.h"
#include "common/utils/Logger.h"
#include "common/utils/SysLog.h"
#include "common/utils/TextUtils.h"

namespace
{
using Tree = boost::property_tree::wptree;

const wchar_t kForbiddenChars[] = L",;:{}~!@#$%^&*()?<>[]'\"";
const wchar_t kForbiddenCharsNoDot[] = L".,;:{}~!@#$%^&*()?<>[]'\"";

bool OneOf(const std::wstring& s, std::initializer_list<const wchar_t*> names)
{
    for (const wchar_t* n : names)
        if (s == n)
            return true;
    return false;
}

bool IsPlainKind(const std::wstring& s) { return OneOf(s, {L"storage", L"logging", L"update"}); }

bool NeedsCustomName(const std::wstring& s)
{
    return OneOf(s, {L"winlog", L"filelog", L"parser", L"scriptlog", L"journaldlog", L"common"});
}

const wchar_t* YesNo(bool b) { return b ? L"yes" : L"no"; }

std::wstring Quote(const std::wstring& s) { return L"\"" + s + L"\""; }

// Manifest text in a warning: a long line or value is shown by its start.
std::wstring Shown(const std::wstring& s)
{
    const size_t kShownCharacters = 120;
    return Quote(s.size() <= kShownCharacters ? s : s.substr(0, kShownCharacters) + L"...");
}

// The value of a password is never written to the log.
bool MayLogValue(const wchar_t* key, int mode) { return mode != 2 && misc::ToLower(key ? key : L"") != L"password"; }

const Tree* FindSection(const Tree& tree, const wchar_t* section)
{
    auto child = tree.get_child_optional(section ? section : L"");
    return child ? &*child : nullptr;
}

const Tree* FindCustom(const Tree& section, const std::wstring& customName)
{
    auto it = section.find(customName);
    return it == section.not_found() ? nullptr : &it->second;
}

const Tree* FindKey(const Tree& section, const wchar_t* key)
{
    auto child = section.get_child_optional(key ? key : L"");
    return child ? &*child : nullptr;
}

std::wstring DisplayName(const wchar_t* section, const std::wstring& customName)
{
    std::wstring s = section ? section : L"";
    if (!customName.empty())
        s += L"|" + customName;
    return s;
}

bool HasParamImpl(const Tree& tree, const std::wstring& customName, const ConfigParam& param, int mode)
{
    const Tree* node = FindSection(tree, param.section);
    if (node && !customName.empty())
        node = FindCustom(*node, customName);
    if (!node)
        return false;
    const Tree* key = FindKey(*node, param.key);
    if (!key)
        return false;
    if (MayLogValue(param.key, mode))
        LOG_TRACE << L"Read config param [" << DisplayName(param.section, customName) << L"]." << param.key
                  << L" = " << misc::ToLower(key->data());
    return true;
}
} // namespace

Config::Config(const std::string& utf8Text) { ParseIniText(utf8Text, *this); }

bool Config::HasParam(const Tree& tree, const std::wstring& customName, const ConfigParam& param)
{
    return HasParamImpl(tree, customName, param, 0);
}

bool Config::HasParam(const Tree& tree, const std::wstring& customName, const BoolConfigParam& param)
{
    return HasParamImpl(tree, customName, param, param.mode);
}

bool Config::HasParam(const Tree& tree, const std::wstring& customName, const StringConfigParam& param)
{
    return HasParamImpl(tree, customName, param, param.mode);
}

bool Config::HasParam(const Tree& tree, const std::wstring& customName, const IntConfigParam& param)
{
    return HasParamImpl(tree, customName, param, param.mode);
}

bool Config::GetBool(const BoolKeyParam& param, const Tree& section, const std::wstring& sectionName, bool log,
                     ConfigWarnings& warnings)
{
    const Tree* key = FindKey(section, param.key);
    if (!key)
    {
        if (param.mode == 0)
            LOG_TRACE << L"Configuration key [" << sectionName << L"]." << param.key
                      << L" is not specified. Using default: " << YesNo(param.defaultValue);
        return param.defaultValue;
    }
    std::wstring v = misc::ToLower(key->data());
    bool value;
    if (v == L"1" || v == L"yes")
        value = true;
    else if (v == L"0" || v == L"no")
        value = false;
    else
    {
        if (log)
            LOG_WARNING << L"Invalid value for key '" << param.key << L"' in section [" << sectionName
                        << L"]. Only 'yes', 1, 'no' or 0 are acceptable. Using default: "
                        << YesNo(param.defaultValue);
        // Said whatever the log flag: the user looks at the console.
        warnings.push_back(UnclearBoolText(sectionName, param.key, key->data(), param.defaultValue));
        return param.defaultValue;
    }
    if (log && MayLogValue(param.key, param.mode))
        LOG_TRACE << L"Read config param [" << sectionName << L"]." << param.key << L" = " << v;
    return value;
}

std::wstring Config::UnclearBoolText(const std::wstring& sectionName, const std::wstring& key,
                                     const std::wstring& value, bool used)
{
    return L"Value " + Shown(value) + L" of key \"" + key + L"\" in section [" + sectionName +
           L"] is not understood (only yes, 1, no or 0 are): the default, " + YesNo(used) + L", is used.";
}

bool Config::GetBoolParam(const Tree& tree, const std::wstring& customName, const BoolConfigParam& param,
                          ConfigWarnings& warnings)
{
    std::wstring name = DisplayName(param.section, customName);
    const Tree* node = FindSection(tree, param.section);
    if (node && !customName.empty())
        node = FindCustom(*node, customName);
    if (!node)
    {
        if (param.mode == 0)
            LOG_WARNING << L"Cannot find section for [" << name << L"]." << param.key
                        << L" in config. Using default: " << YesNo(param.defaultValue);
        return param.defaultValue;
    }
    return GetBool(BoolKeyParam{param.key, param.defaultValue, param.mode}, *node, name, param.mode == 0, warnings);
}

std::wstring Config::GetNonEmptyString(const Tree& tree, const std::wstring& customName,
                                       const StringConfigParam& param)
{
    const std::wstring def = param.defaultValue ? param.defaultValue : L"";
    std::wstring name = param.section ? param.section : L"";
    const Tree* node = FindSection(tree, param.section);
    if (!node)
    {
        if (param.mode == 0)
            LOG_WARNING << L"Cannot find section for [" << name << L"]." << param.key
                        << L" in config. Using default: " << def;
        return def;
    }
    if (!customName.empty())
    {
        name = DisplayName(param.section, customName);
        node = FindCustom(*node, customName);
        if (!node)
        {
            LOG_WARNING << L"Cannot find section for [" << name << L"]." << param.key
                        << L" in config. Using default: " << def;
            return def;
        }
    }
    const Tree* key = FindKey(*node, param.key);
    if (!key)
    {
        if (param.mode == 0)
            LOG_TRACE << L"Configuration key [" << name << L"]." << param.key << L" is not specified. Using default: "
                      << def;
        return def;
    }
    const std::wstring& value = key->data();
    if (value.empty())
    {
        if (param.mode == 0)
            LOG_WARNING << L"Config param [" << name << L"]." << param.key << L" is empty. Using default: " << def;
        return def;
    }
    if (MayLogValue(param.key, param.mode))
        LOG_TRACE << L"Read config param [" << name << L"]." << param.key << L" = " << value;
    return value;
}

int Config::GetIntInRange(const Tree& tree, const std::wstring& customName, const IntConfigParam& param)
{
    const std::wstring useDefault = L". Using default: " + std::to_wstring(param.defaultValue);
    std::wstring name = param.section ? param.section : L"";
    const Tree* node = FindSection(tree, param.section);
    if (!node)
    {
        if (param.mode == 0)
            LOG_WARNING << L"Cannot find section for [" << name << L"]." << param.key << L" in config"
                        << useDefault;
        return param.defaultValue;
    }
    if (!customName.empty())
    {
        name = DisplayName(param.section, customName);
        node = FindCustom(*node, customName);
        if (!node)
        {
            LOG_WARNING << L"Cannot find section for [" << name << L"]." << param.key << L" in config"
                        << useDefault;
            return param.defaultValue;
        }
    }
    const Tree* key = FindKey(*node, param.key);
    if (!key)
    {
        if (param.mode == 0)
            LOG_TRACE << L"Configuration key [" << name << L"]." << param.key << L" is not specified"
                      << useDefault;
        return param.defaultValue;
    }
    const std::wstring tail = param.mode == 0 ? useDefault : std::wstring();
    boost::optional<int> value = key->get_value_optional<int>();
    if (!value)
    {
        LOG_WARNING << L"Wrong value is specified for config param [" << name << L"]." << param.key
                    << L". The value should be an integer in range (" << param.min << L"," << param.max << L")"
                    << tail;
        return param.defaultValue;
    }
    int x = *value;
    if (x < param.min || x > param.max)
    {
        LOG_WARNING << L"Config param [" << name << L"]." << param.key << L" = " << x << L" is out of range ("
                    << param.min << L"," << param.max << L")" << tail;
        return param.defaultValue;
    }
    if (MayLogValue(param.key, param.mode))
        LOG_TRACE << L"Read config param [" << name << L"]." << param.key << L" = " << x;
    return x;
}

void ParseIniText(const std::string& utf8Text, boost::property_tree::wptree& out, const IniProblemFn& onProblem)
{
    try
    {
        std::wistringstream in(misc::Utf8ToWide(utf8Text, misc::InvalidUtf8::Drop));
        IniFileParser parser(in, out, &SectionNameCheck, true, false, onProblem);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR << L"Cannot parse config: " << Utf8Text{std::string(e.what())};
    }
}

namespace
{
// Why the bytes are not UTF-8 text, or empty when they may be.
std::wstring NotTextReason(const std::string& bytes)
{
    if (bytes.size() >= 2 && ((bytes[0] == '\xFF' && bytes[1] == '\xFE') || (bytes[0] == '\xFE' && bytes[1] == '\xFF')))
        return L"it begins with a UTF-16 byte-order mark";
    const size_t nuls = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\0'));
    if (nuls != 0)
        return L"it holds " + std::to_wstring(nuls) + (nuls == 1 ? L" NUL byte" : L" NUL bytes");
    return std::wstring();
}

std::wstring LineIgnored(const IniProblem& problem)
{
    return L"Line " + std::to_wstring(problem.line) + L" of the manifest is ignored: " + Shown(problem.text);
}

std::wstring HeaderIgnored(const IniProblem& problem)
{
    return L"Section header " + Shown(problem.text) + L" on line " + std::to_wstring(problem.line) +
           L" of the manifest is ignored";
}

std::wstring ReadWithout(const IniProblem& problem) { return L", so section [" + problem.section + L"] is read without it."; }
} // namespace

std::wstring ManifestProblemText(const IniProblem& problem)
{
    using Kind = IniProblem::Kind;
    switch (problem.kind)
    {
    case Kind::UnmatchedBracket:
        return HeaderIgnored(problem) + L" with its keys: the closing ']' is missing.";
    case Kind::RefusedSection:
        return HeaderIgnored(problem) + L" with its keys: " +
               (problem.reason.empty() ? std::wstring(L"the section name is refused.") : problem.reason);
    case Kind::DuplicateSection:
        return HeaderIgnored(problem) + L" with its keys: section [" + problem.section + L"] already began on line " +
               std::to_wstring(problem.firstLine) + L", and only that first one is read.";
    case Kind::EmptySection:
        return HeaderIgnored(problem) + L": the section has no keys.";
    case Kind::NoEquals:
        return LineIgnored(problem) + L" has no \"=\" (key=value is expected)" + ReadWithout(problem);
    case Kind::NoKey:
        return LineIgnored(problem) + L" has no key before \"=\"" + ReadWithout(problem);
    case Kind::InvalidKey:
        return LineIgnored(problem) + L" has a key that is not valid (only letters, digits and \"_\")" +
               ReadWithout(problem);
    case Kind::DuplicateKey:
        return L"Line " + std::to_wstring(problem.line) + L" of the manifest is ignored: key " + Shown(problem.key) +
               L" appears again in section [" + problem.section + L"]; its first value " +
               Shown(problem.firstValue) + L" (line " + std::to_wstring(problem.firstLine) + L") is used, not " +
               Shown(problem.value) + L".";
    case Kind::OutOfSection:
        if (problem.directiveLine != 0)
            return LineIgnored(problem) + L" belongs to no section: the \"@\" line on line " +
                   std::to_wstring(problem.directiveLine) + L" ended the section above it.";
        return LineIgnored(problem) + L" comes before the first section header.";
    case Kind::UnknownDirective:
        return LineIgnored(problem) + L" is not a known directive.";
    case Kind::IncludeRefused:
        return LineIgnored(problem) + L" is refused: a manifest cannot include other files.";
    }
    return LineIgnored(problem) + L".";
}

ConfigWarnings ParseManifestText(const std::string& bytes, boost::property_tree::wptree& out,
                                const std::wstring& shownName)
{
    const std::wstring notText = NotTextReason(bytes);
    ConfigWarnings warnings;
    if (!notText.empty())
    {
        // The lines of such a file are not what its author wrote: their
        // problems stay in the log.
        ParseIniText(bytes, out);
        warnings.push_back(L"Manifest " + Quote(shownName) + L" is not UTF-8 text: " + notText +
                           L". It is read as UTF-8 all the same, which loses what it holds; save it as UTF-8.");
        return warnings;
    }
    ParseIniText(bytes, out, [&warnings](const IniProblem& problem) {
        warnings.push_back(ManifestProblemText(problem));
    });
    return warnings;
}

namespace
{
bool CheckForbidden(const std::wstring& name, std::wstring& error, const wchar_t* chars)
{
    if (name.find_first_of(chars) == std::wstring::npos)
        return ValidateSectionName(name, error);
    error = std::wstring(L"Section name cannot contain the following characters: ") + chars + L".";
    return false;
}
} // namespace

bool SectionNameCheck(const std::wstring& name, std::wstring& error)
{
    return CheckForbidden(name, error, kForbiddenChars);
}

bool SectionNameCheckNoDot(const std::wstring& name, std::wstring& error)
{
    return CheckForbidden(name, error, kForbiddenCharsNoDot);
}

bool ValidateSectionName(const std::wstring& name, std::wstring& error)
{
    size_t bar = name.find(L'|');
    if (bar == std::wstring::npos)
    {
        std::wstring kind = misc::TrimBlanks(name);
        if (IsPlainKind(kind) || kind == L"server")
            return true;
        if (NeedsCustomName(kind))
            error = L"Section '" + kind + L"' should have custom name delimited by | character.";
        else
            error = L"Unknown section '" + kind + L"'.";
        return false;
    }
    std::wstring kind = misc::TrimBlanks(name.substr(0, bar));
    if (IsPlainKind(kind))
    {
        error = L"Section '" + kind + L"' cannot contain | character.";
        return false;
    }
    if (!NeedsCustomName(kind) && kind != L"server")
    {
        error = L"Unknown section '" + kind + L"'.";
        return false;
    }
    if (name.find(L'|', bar + 1) != std::wstring::npos)
    {
        error = L"Section name can contain only one | character.";
        return false;
    }
    std::wstring custom = misc::TrimBlanks(name.substr(bar + 1));
    if (custom.empty())
    {
        error = L"No custom name mentioned for section '" + kind + L"'.";
        return false;
    }
    size_t start = 0;
    while (true)
    {
        size_t dot = custom.find(L'.', start);
        size_t end = dot == std::wstring::npos ? custom.size() : dot;
        if (end == start)
        {
            error = L"Section custom name '" + custom + L"' contains empty parts.";
            return false;
        }
        if (dot == std::wstring::npos)
            break;
        start = dot + 1;
    }
    return true;
}

void StripCommentedKeys(boost::property_tree::wptree& tree)
{
    for (auto it = tree.begin(); it != tree.end();)
    {
        if (!it->first.empty() && it->first[0] == L';')
            it = tree.erase(it);
        else
        {
            if (!it->second.empty())
                StripCommentedKeys(it->second);
            ++it;
        }
    }
}

std::wstring GetSectionScope(const std::wstring& sectionName)
{
    size_t bar = sectionName.find(L'|');
    std::wstring text = misc::TrimBlanks(bar == std::wstring::npos ? sectionName : sectionName.substr(bar + 1));
    size_t dot = text.rfind(L'.');
    return dot == std::wstring::npos ? std::wstring() : text.substr(0, dot);
}

// ---------------------------------------------------------------------------
// Configuration files, server configuration, dump

namespace
{
// Keys that a server's configuration may not set, in the order they are checked.
const wchar_t* const kServerKeyFilter[][2] = {
    {L"server", L"proto"},          {L"server", L"hostname"},    {L"server", L"port"},
    {L"server", L"ssl"},            {L"server", L"ssl_accept_any"}, {L"update", L"auto_update"},
    {L"update", L"package_type"},   {L"server", L"central_config"},
};

// The keys the program reads in the silent mode: the credentials of the server
// sections, "central_config" of a named server section (only its presence is
// looked at) and "raw_syslog" of the file-log sections.
struct SilentKey
{
    const wchar_t* kind;
    const wchar_t* key;
    bool namedOnly;
};
const SilentKey kSilentKeys[] = {
    {L"server", L"username", false},
    {L"server", L"password", false},
    {L"server", L"central_config", true},
    {L"filelog", L"raw_syslog", false},
};

const std::wstring kAgentPriority = L"agent";

// A copy of the tree without its secret keys.
Tree WithoutSecrets(const Tree& tree)
{
    Tree copy(tree.data());
    for (const auto& kind : tree)
    {
        Tree section(kind.second.data());
        for (const auto& child : kind.second)
        {
            if (child.second.empty())
            {
                if (!Config::IsSecretKey(kind.first, false, child.first))
                    section.push_back(child);
                continue;
            }
            Tree named(child.second.data());
            for (const auto& key : child.second)
                if (!Config::IsSecretKey(kind.first, true, key.first))
                    named.push_back(key);
            // A section left without keys would read as a key of its kind.
            if (!named.empty())
                section.push_back(Tree::value_type(child.first, named));
        }
        copy.push_back(Tree::value_type(kind.first, section));
    }
    return copy;
}

std::string ErrnoText(int error) { return std::strerror(error); }

void WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(ErrnoText(n < 0 ? errno : EIO));
        done += static_cast<size_t>(n);
    }
}
} // namespace

Config::Config(const ConfigFilePath& file) { ReadConfigFile(file.path, *this, _includedFiles); }

Config::Config(const ConfigFilePath& file, const std::string& serverUtf8Text)
{
    ReadConfigFile(file.path, *this, _includedFiles);
    Tree server;
    ParseIniText(serverUtf8Text, server);
    FilterServerKeys(server);
    MergeConfigTrees(*this, server, true);
}

void Config::ReadConfigFile(const std::string& path, Tree& out, std::set<std::wstring>& includedFiles)
{
    const std::wstring shown = misc::Utf8ToWide(path);
    Utf8FileStream in(path);
    if (!in.is_open())
    {
        const std::wstring message = L"Cannot open config file: " + shown + L". " +
                                     misc::Utf8ToWide(ErrnoText(in.OpenError()));
        SyslogWideMessage(message.c_str());
        LOG_ERROR << message;
        out.clear();
        return;
    }
    LOG_TRACE << L"Reading configuration from: " << shown;
    try
    {
        IniFileParser parser(in, out, &SectionNameCheckNoDot, false, true);
        includedFiles.insert(parser.IncludedFiles().begin(), parser.IncludedFiles().end());
    }
    catch (const std::exception& e)
    {
        const std::wstring message = L"Cannot parse config from " + shown + L". " + misc::Utf8ToWide(e.what());
        SyslogWideMessage(message.c_str());
        LOG_ERROR << message << L"\n\n" << std::wstring(12, L' ')
                  << L"ERROR! Cannot read configuration file. Please make sure that congif.ini is correct and "
                     L"encoded in UTF8 format.\n";
        out.clear();
    }
}

void Config::FilterServerKeys(Tree& tree)
{
    for (const auto& pair : kServerKeyFilter)
    {
        auto section = tree.find(pair[0]);
        if (section == tree.not_found() || section->second.find(pair[1]) == section->second.not_found())
            continue;
        LOG_WARNING << L"Config key [" << pair[0] << L"]." << pair[1] << L" received from server will be ignored.";
        section->second.erase(pair[1]);
    }
}

bool Config::IsSecretKey(const std::wstring& kind, bool named, const std::wstring& key)
{
    if (misc::ToLower(key) == L"password")
        return true;
    for (const SilentKey& silent : kSilentKeys)
        if (kind == silent.kind && key == silent.key && (named || !silent.namedOnly))
            return true;
    return false;
}

void MergeConfigTrees(Tree& dst, const Tree& src, bool sourceWins)
{
    for (const auto& child : src)
    {
        try
        {
            auto found = dst.find(child.first);
            Tree* target;
            if (found == dst.not_found())
            {
                dst.push_back(Tree::value_type(child.first, Tree(child.second.data())));
                target = &dst.back().second;
            }
            else
            {
                target = &found->second;
                if (sourceWins)
                    target->data() = child.second.data();
            }
            if (child.second.empty())
                continue;
            auto own = child.second.find(L"merge_priority");
            const Tree* priority = own != child.second.not_found() ? &own->second : nullptr;
            if (!priority)
            {
                auto theirs = target->find(L"merge_priority");
                if (theirs != target->not_found())
                    priority = &theirs->second;
            }
            MergeConfigTrees(*target, child.second, !(priority && priority->data() == kAgentPriority));
        }
        catch (const std::exception& e)
        {
            LOG_ERROR << Utf8Text{std::string(e.what())};
        }
    }
}

void Config::DumpEffectiveConfig(const Tree& tree, const std::string& path)
{
    const std::wstring shown = misc::Utf8ToWide(path);
    std::string temp;
    int fd = -1;
    try
    {
        // The new content goes to a file of its own in the same folder, which
        // then replaces the old file in one step: a failure leaves no
        // half-written dump.
        const boost::filesystem::path target(path);
        const boost::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
        std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
        fd = mkostemp(&pattern[0], O_CLOEXEC);
        if (fd < 0)
        {
            LOG_WARNING << L"Cannot open " << shown << L" file for write operation. "
                        << misc::Utf8ToWide(ErrnoText(errno));
            return;
        }
        temp = pattern;

        std::wostringstream text;
        text << L"; Dynamic file representing the effective configuration of Orvane Tova Ledgerwatch Agent"
             << L" (merged server-side and client-side configuration)\n"
             << L";     DO NOT EDIT THIS FILE BY HAND -- YOUR CHANGES WILL BE OVERWRITTEN\n"
             << L"; Creation time: "
             << misc::Utf8ToWide(boost::posix_time::to_iso_extended_string(
                    boost::posix_time::microsec_clock::local_time()))
             << L"\n";
        WriteIniTree(text, WithoutSecrets(tree), L"");
        WriteAll(fd, misc::WideToUtf8(text.str()));
        if (fchmod(fd, 0600) != 0 || fsync(fd) != 0)
            throw std::runtime_error(ErrnoText(errno));
        const int closed = close(fd);
        fd = -1;
        if (closed != 0)
            throw std::runtime_error(ErrnoText(errno));
        if (rename(temp.c_str(), path.c_str()) != 0)
            throw std::runtime_error(ErrnoText(errno));
        temp.clear();
        LOG_TRACE << L"The current effective configuration is dumped into file " << shown;
    }
    catch (const std::exception& e)
    {
        if (fd >= 0)
            close(fd);
        if (!temp.empty())
            unlink(temp.c_str());
        LOG_ERROR << L"Cannot write config to " << shown << L". " << misc::Utf8ToWide(e.what());
    }
}
