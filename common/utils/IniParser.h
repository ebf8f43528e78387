// Reader and writer of the INI dialect of manifests and configuration files:
// "[kind]" or "[kind|name]" sections (two tree levels), "key=value" lines,
// ";" and "#" comments (optionally kept as ";<n>" keys) and "@include".
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

// Given the raw section name; returns false to refuse the section, with the
// reason in the error text.
using SectionCheckFn = std::function<bool(const std::wstring& name, std::wstring& error)>;

class IniFileParser
{
public:
    using Tree = boost::property_tree::wptree;

    // Parses the whole stream; on success out is replaced by the parsed tree.
    // Throws std::runtime_error when the stream cannot be decoded (out is then
    // left as it was). Every other problem is logged and the line skipped.
    IniFileParser(std::wistream& input, Tree& out, SectionCheckFn check, bool keepComments, bool isMainFile);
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
