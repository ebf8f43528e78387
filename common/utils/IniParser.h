// Reader and writer of the INI dialect of manifests and configuration files:
// "[kind]" or "[kind|name]" sections (two tree levels), "key=value" lines,
// ";" and "#" comments (optionally kept as ";<n>" keys) and "@include".
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

// Given the raw section name; returns false to refuse the section, with the
// reason in the error text.
using SectionCheckFn = std::function<bool(const std::wstring& name, std::wstring& error)>;

// A line or section the parser skipped, as the reader of the text should
// hear of it. Every kind is also logged by the parser.
struct IniProblem
{
    enum class Kind
    {
        UnmatchedBracket, // "[" without "]": the section is ignored with its keys
        RefusedSection,   // the section check or the name's form refused it (reason)
        DuplicateSection, // every level already existed (firstLine)
        EmptySection,     // a two-level section without keys
        NoEquals,         // a key line without "="
        NoKey,            // "=" first on the line
        InvalidKey,       // a key of other characters than letters, digits and "_"
        DuplicateKey,     // key again in the open section (key, value, firstLine, firstValue)
        OutOfSection,     // a key line with no section open (directiveLine when a directive closed it)
        UnknownDirective, // a "@" line other than "@include"
        IncludeRefused,   // "@include" outside a main file, without a path or with a bad one
    };
    Kind kind;
    uint64_t line = 0;
    std::wstring text;    // the line, trimmed
    std::wstring section; // the open section or the header's name: "kind" or "kind|name"
    std::wstring key;
    std::wstring value; // of a duplicate key: the value that is not used
    std::wstring reason;
    uint64_t firstLine = 0;
    std::wstring firstValue;
    uint64_t directiveLine = 0;
};
// Told of each problem, in the order of the text. Key lines that follow an
// ignored section header are not told on their own: the header's problem
// covers them.
using IniProblemFn = std::function<void(const IniProblem&)>;

class IniFileParser
{
public:
    using Tree = boost::property_tree::wptree;

    // Parses the whole stream; on success out is replaced by the parsed tree.
    // Throws std::runtime_error when the stream cannot be decoded (out is then
    // left as it was). Every other problem is logged and the line skipped.
    IniFileParser(std::wistream& input, Tree& out, SectionCheckFn check, bool keepComments, bool isMainFile,
                  IniProblemFn onProblem = IniProblemFn());
    ~IniFileParser();

    IniFileParser(const IniFileParser&) = delete;
    IniFileParser& operator=(const IniFileParser&) = delete;

    // Paths named by "@include" directives (main files only).
    const std::set<std::wstring>& IncludedFiles() const { return _includedFiles; }

    // Merges src into dst; a section present on both sides is dropped.
    static void MergeTree(Tree& dst, const Tree& src);

private:
    void Run();
    void AddSection(const std::wstring& rawName);
    bool SplitSectionName(const std::wstring& rawName, std::vector<std::wstring>& parts);
    void CloseSection();
    void ParseKeyLine();
    void ParseDirective();
    void IncludeFile(const std::wstring& path);
    // A problem at the current line, in the open section.
    IniProblem Problem(IniProblem::Kind kind, const std::wstring& reason = std::wstring()) const;
    void Report(IniProblem::Kind kind, const std::wstring& reason = std::wstring());
    void ForgetNode(const Tree* node);

    std::wistream& _input;
    SectionCheckFn _check;
    bool _keepComments;
    bool _isMainFile;
    uint64_t _lineNumber = 0;
    std::wstring _line;
    Tree* _currentSection = nullptr;
    std::vector<Tree*> _createdLevels;
    std::wstring _currentSectionName;
    std::set<std::wstring> _includedFiles;
    Tree _tree;

    IniProblemFn _onProblem;
    // Only kept for the problems told to _onProblem.
    std::wstring _currentSectionShown;            // "kind|name" of the open section
    std::map<const Tree*, uint64_t> _headerLines; // the line whose header made a node
    std::map<std::wstring, std::pair<uint64_t, std::wstring>> _keyLines; // open section's keys
    bool _skippingSection = false;                // after an ignored header, until the next section
    uint64_t _directiveLine = 0;                  // the directive that closed the last section
};

// Wide input stream over a UTF-8 file. The file is decoded strictly: reading
// past the last character before an invalid sequence sets badbit, not eofbit,
// so the parser can tell a decoding error from the end of the text.
class Utf8FileStream : public std::wistream
{
public:
    explicit Utf8FileStream(const std::string& path);
    bool is_open() const { return _open; }
    // errno of a failed open.
    int OpenError() const { return _openError; }

private:
    class Buffer : public std::wstreambuf
    {
    public:
        void Set(std::wstring text, bool invalid);

    protected:
        int_type underflow() override;

    private:
        std::wstring _text;
        bool _invalid = false;
    };

    Buffer _buffer;
    bool _open = false;
    int _openError = 0;
};

// Writes a tree in this dialect; prefix is empty at the top.
void WriteIniTree(std::wostream& out, const boost::property_tree::wptree& tree, const std::wstring& prefix);
