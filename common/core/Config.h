// Configuration store: a wide property tree built from INI text (the
// manifest, the server options), typed getters that log what they read and
// fall back to defaults, and helpers for comment keys and section scopes.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "common/utils/IniParser.h"

// Log modes of the descriptors: 0 logs everything, 1 keeps quiet about
// missing values and defaults, 2 also keeps the value read out of the log.
struct ConfigParam
{
    const wchar_t* section;
    const wchar_t* key;
};

struct BoolConfigParam : ConfigParam
{
    bool defaultValue;
    int mode;
};

struct StringConfigParam : ConfigParam
{
    const wchar_t* defaultValue;
    int mode;
};

struct IntConfigParam : ConfigParam
{
    int defaultValue;
    int min;
    int max;
    int mode;
};

// A key of a section already at hand.
struct BoolKeyParam
{
    const wchar_t* key;
    bool defaultValue;
    int mode;
};

// Warnings for the user (without "Warning: "), in the order they arose: the
// program says them on the console. What reads the values logs its own records.
using ConfigWarnings = std::vector<std::wstring>;

// A configuration file to read, for the Config constructors that take one.
struct ConfigFilePath
{
    std::string path;
};

// Sections are children of the root named by their kind; "kind|name" is the
// node tree[kind][name], the custom name being one literal level (it may hold
// "."). Nodes keep the order of the text. The tree itself is the base class,
// so every property-tree operation is available on a Config.
// The tree's destructor is not virtual: never own or delete a Config through a
// pointer to the tree.
class Config : public boost::property_tree::wptree
{
public:
    using Tree = boost::property_tree::wptree;

    Config() = default;
    // Parses UTF-8 INI text; invalid UTF-8 bytes are dropped, problems in the
    // text are logged, nothing is thrown.
    explicit Config(const std::string& utf8Text);
    // Reads the file (see ReadConfigFile); its included files are kept.
    explicit Config(const ConfigFilePath& file);
    // The file's configuration with a server's configuration text merged over
    // it: the server's keys win, except the filtered ones (FilterServerKeys) and
    // inside sections whose "merge_priority" is "agent".
    Config(const ConfigFilePath& file, const std::string& serverUtf8Text);

    Tree& GetTree() { return *this; }
    const Tree& GetTree() const { return *this; }
    const std::set<std::wstring>& IncludedFiles() const { return _includedFiles; }

    // True when the section (with the custom name, when given) holds the key;
    // the value found is logged unless the key is "password" or the
    // descriptor's mode is 2.
    static bool HasParam(const Tree& tree, const std::wstring& customName, const ConfigParam& param);
    static bool HasParam(const Tree& tree, const std::wstring& customName, const BoolConfigParam& param);
    static bool HasParam(const Tree& tree, const std::wstring& customName, const StringConfigParam& param);
    static bool HasParam(const Tree& tree, const std::wstring& customName, const IntConfigParam& param);

    // "yes"/"1" true, "no"/"0" false (compared lower-cased), else the default,
    // and then, whatever the mode and log flag, its warning (UnclearBoolText)
    // added to warnings; the log has only the getter's own record.
    static bool GetBool(const BoolKeyParam& param, const Tree& section, const std::wstring& sectionName, bool log,
                        ConfigWarnings& warnings);
    static bool GetBoolParam(const Tree& tree, const std::wstring& customName, const BoolConfigParam& param,
                             ConfigWarnings& warnings);
    static std::wstring GetNonEmptyString(const Tree& tree, const std::wstring& customName,
                                          const StringConfigParam& param);
    static void GetNonEmptyString(std::wstring& out, const Tree& tree, const std::wstring& customName,
                                  const StringConfigParam& param)
    {
        out = GetNonEmptyString(tree, customName, param);
    }
    // The warning for a boolean value that is neither yes nor no: names the
    // section, the key, the value and the value used instead.
    static std::wstring UnclearBoolText(const std::wstring& sectionName, const std::wstring& key,
                                        const std::wstring& value, bool used);
    // An integer within [min, max], both ends included, else the default.
    static int GetIntInRange(const Tree& tree, const std::wstring& customName, const IntConfigParam& param);

    // Reads a UTF-8 configuration file into out, "@include" honoured; the files
    // included are added to includedFiles. A file that cannot be opened or
    // parsed leaves out empty, with an error record and a system-log message.
    // Never throws.
    static void ReadConfigFile(const std::string& path, Tree& out, std::set<std::wstring>& includedFiles);
    // Removes the keys that a server's configuration may not set (the server's
    // address and transport, automatic updates), with a warning each.
    static void FilterServerKeys(Tree& tree);
    // Writes the tree to the file with a comment header, replacing the file as
    // a whole (a temporary file in the same folder, renamed over it), mode
    // 0600. Secret keys (IsSecretKey) are left out. Problems are logged; never
    // throws, and a failure leaves the file as it was.
    static void DumpEffectiveConfig(const Tree& tree, const std::string& path);
    // Keys whose values are never written to the log or a dump: "password" in
    // any section, and the keys that the program reads in the silent mode
    // (mode 2). kind is the section's kind; named tells a section with a custom
    // name from a plain one.
    static bool IsSecretKey(const std::wstring& kind, bool named, const std::wstring& key);

private:
    std::set<std::wstring> _includedFiles;
};

// Merges src into dst, child by child in src's order. A child that dst lacks is
// added; an existing one takes src's value when sourceWins is set. Inside a
// section the priority follows its "merge_priority" key (src's, else dst's):
// "agent" keeps dst's values and only adds what dst lacks; anything else, or
// none, lets src win.
void MergeConfigTrees(boost::property_tree::wptree& dst, const boost::property_tree::wptree& src, bool sourceWins);

// UTF-8 text (invalid bytes dropped one at a time) parsed into out with
// comments kept; on an error out keeps its content and the error is logged.
// onProblem, when given, hears of every line and section the text loses.
void ParseIniText(const std::string& utf8Text, boost::property_tree::wptree& out,
                  const IniProblemFn& onProblem = IniProblemFn());

// A manifest file's bytes parsed as ParseIniText does, into out. Returns the
// warnings the user should see (without "Warning: "): one for each line or
// section header that the text loses, in the order of the text; or, for bytes
// that are not UTF-8 text (a UTF-16 byte-order mark, NUL bytes), that one
// warning alone, naming the file as shownName.
ConfigWarnings ParseManifestText(const std::string& bytes, boost::property_tree::wptree& out,
                                const std::wstring& shownName);
// The warning for one problem of a manifest's text.
std::wstring ManifestProblemText(const IniProblem& problem);

// Section-name checks for the INI reader.
bool SectionNameCheck(const std::wstring& name, std::wstring& error);
bool SectionNameCheckNoDot(const std::wstring& name, std::wstring& error);
bool ValidateSectionName(const std::wstring& name, std::wstring& error);

// Removes, at any depth, every key that begins with ";".
void StripCommentedKeys(boost::property_tree::wptree& tree);

// "parser|app.web.access" -> "app.web"; "filelog|x" -> "".
std::wstring GetSectionScope(const std::wstring& sectionName);
