/*
 * Reads a two-level INI dialect from a wide stream into a boost wptree. Each skipped line is
 * logged and, when a callback is given, also reported as an IniProblem; WriteIniTree writes such a
 * tree back. The constructor runs the whole parse: Run reads one trimmed line at a time and hands
 * headers to AddSection, key lines to ParseKeyLine and "@" lines to ParseDirective, while comments
 * are kept or dropped in place. The open section, the tree levels its header created and its key
 * lines are state that CloseSection resets at every header, directive and the end of input,
 * dropping a section that got no lines. An "@include" parses each named file with a nested
 * non-main parser and merges its tree in with MergeTree, and Utf8FileStream decodes a whole file
 * up front so that a bad byte sequence shows as a stream failure distinct from end of input.
 */
#include "common/utils/IniParser.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <locale>
#include <stdexcept>

#include <boost/filesystem.hpp>
#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>

#include "common/flatlog/FileMaskFilter.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"

namespace fs = boost::filesystem;

namespace
{
// Numbers the kept comment keys; shared by every parse of the process.
std::atomic<uint64_t> sCommentCounter{0};

// Only ASCII letters, digits and "_" pass; any other wide character, accented letters included,
// makes the key invalid.
bool IsKeyChar(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_';
}

// Used on the folder part and on the file name part of an "@include" path separately: wildcards
// are refused in the first and expanded in the second.
bool HasGlobChars(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// A section is a leaf when none of its children has children of its own.
bool IsLeafSection(const IniFileParser::Tree& node)
{
    // A section holding only keys, or nothing, is a leaf, as "[kind]" is; a "kind" node holding
    // the "name" subsections of "[kind|name]" headers is not.
    for (const auto& child : node)
        if (!child.second.empty())
            return false;
    return true;
}
} // namespace

IniFileParser::IniFileParser(std::wistream& input, Tree& out, SectionCheckFn check, bool keepComments,
                             bool isMainFile, IniProblemFn onProblem)
    : _input(input), _check(std::move(check)), _keepComments(keepComments), _isMainFile(isMainFile),
      _onProblem(std::move(onProblem))
{
    // Run fills the parser's own _tree, and out is swapped in only after Run returns, so a thrown
    // decoding error leaves out unchanged; out's previous content ends up in _tree and goes with
    // the parser.
    Run();
    out.swap(_tree);
}

IniFileParser::~IniFileParser() = default;

// Filled from the parser's current state; callers overwrite fields where that state is not the
// right one, as for duplicate and empty sections.
IniProblem IniFileParser::Problem(IniProblem::Kind kind, const std::wstring& reason) const
{
    IniProblem problem;
    problem.kind = kind;
    problem.line = _lineNumber;
    problem.text = _line;
    problem.section = _currentSectionShown;
    problem.reason = reason;
    problem.directiveLine = _directiveLine;
    return problem;
}

// Only the callback is told here; each caller writes its own log line.
void IniFileParser::Report(IniProblem::Kind kind, const std::wstring& reason)
{
    if (_onProblem)
        _onProblem(Problem(kind, reason));
}

// _headerLines is keyed by node address; a popped node's address can be reused by a later node,
// which would otherwise inherit a stale header line.
void IniFileParser::ForgetNode(const Tree* node)
{
    _headerLines.erase(node);
}

void IniFileParser::Run()
{
    while (_input.good())
    {
        // Counted before the read, so the first line is 1 and the numbers in messages match the
        // text.
        ++_lineNumber;
        std::getline(_input, _line);
        // After a last line that ends with a line feed, the next getline reads nothing and sets
        // eofbit and failbit; that case ends through the empty-line check, not through this throw.
        if (!_input.good() && !_input.eof())
        {
            // Not the end of the input: the stream could not decode the text.
            throw std::runtime_error("Invalid character encountered on line " + std::to_string(_lineNumber) +
                                     ". UTF8 encoding is required.");
        }
        // Drops a U+FEFF byte-order mark; checked at the start of every line, not only the first.
        if (!_line.empty() && _line[0] == 0xFEFF)
            _line.erase(0, 1);
        // Trimmed before any check, so indented headers, comments and keys are accepted.
        _line = misc::TrimBlanks(_line);
        if (_line.empty())
            continue;

        wchar_t first = _line[0];
        if (first == L';' || first == L'#')
        {
            // Kept only inside an open section, as a key ";<n>" whose data is the whole trimmed
            // line with its ";" or "#". n comes from the process-wide counter, so keys never
            // collide within a section, across included files or between parses; the first comment
            // the process keeps becomes ";1". Since ";" is not a key character, no key line can
            // take such a name.
            if (_keepComments && _currentSection)
            {
                uint64_t n = ++sCommentCounter;
                _currentSection->push_back(Tree::value_type(L";" + std::to_wstring(n), Tree(_line)));
            }
        }
        else if (first == L'[')
        {
            // Closing first lets an earlier section that got no lines be dropped before this
            // header adds anything.
            CloseSection();
            // Only the first "]" ends the name and text after it is ignored, so "[net] x" opens
            // "net".
            size_t close = _line.find(L']');
            if (close == std::wstring::npos)
            {
                LOG_WARNING << L"INI parser Error: in line " << _lineNumber << L" unmatched '[', ignoring section.";
                // With no section open, the key lines that follow are not reported as
                // OutOfSection; the UnmatchedBracket problem covers them.
                _skippingSection = true;
                Report(IniProblem::Kind::UnmatchedBracket);
            }
            else
                AddSection(_line.substr(1, close - 1));
        }
        else if (first == L'@')
        {
            // A directive ends the open section; key lines after it are out of section until the
            // next header and are reported, with _directiveLine naming the directive that closed
            // it.
            CloseSection();
            _skippingSection = false;
            _directiveLine = _lineNumber;
            ParseDirective();
        }
        else if (_currentSection)
            ParseKeyLine();
        else
        {
            LOG_WARNING << L"INI parser Error: Line " << _lineNumber << L" is out of section, ignoring line.";
            if (!_skippingSection)
                Report(IniProblem::Kind::OutOfSection);
        }
    }
    // A last section that got no lines is dropped here as at any other close.
    CloseSection();
}

bool IniFileParser::SplitSectionName(const std::wstring& rawName, std::vector<std::wstring>& parts)
{
    // Splits at a single "|" into one or two trimmed parts: " net | eth0 " gives "net" and "eth0".
    // A name with two "|" or with an empty part, such as "net|", is refused as RefusedSection.
    parts.clear();
    size_t bar = rawName.find(L'|');
    if (bar == std::wstring::npos)
        parts.push_back(misc::TrimBlanks(rawName));
    else
    {
        if (rawName.find(L'|', bar + 1) != std::wstring::npos)
        {
            LOG_WARNING << L"INI parser error: invalid section in line " << _lineNumber
                        << L". Section name can contain only one | character, ignoring section.";
            Report(IniProblem::Kind::RefusedSection, L"Section name can contain only one | character.");
            return false;
        }
        parts.push_back(misc::TrimBlanks(rawName.substr(0, bar)));
        parts.push_back(misc::TrimBlanks(rawName.substr(bar + 1)));
    }
    for (const auto& p : parts)
    {
        if (p.empty())
        {
            LOG_WARNING << L"INI parser error: invalid section in line " << _lineNumber
                        << L". Section name cannot be empty, ignoring section.";
            Report(IniProblem::Kind::RefusedSection, L"Section name cannot be empty.");
            return false;
        }
    }
    return true;
}

void IniFileParser::AddSection(const std::wstring& rawName)
{
    // Until a section opens, key lines belong to this header's problem.
    _skippingSection = true;
    // The check sees the raw, untrimmed text between the brackets, before the "|" split.
    if (_check)
    {
        std::wstring error;
        if (!_check(rawName, error))
        {
            LOG_WARNING << L"INI parser Error at line: " << _lineNumber << L". " << error << L", ignoring line.";
            Report(IniProblem::Kind::RefusedSection, error);
            return;
        }
    }
    std::vector<std::wstring> parts;
    if (!SplitSectionName(rawName, parts))
        return;

    // The trimmed parts are joined without blanks, so "[ net | eth0 ]" is shown as "net|eth0".
    std::wstring shown;
    for (const auto& part : parts)
        shown += (shown.empty() ? L"" : L"|") + part;

    Tree* node = &_tree;
    std::vector<Tree*> created;
    // Existing levels are reused only until one has to be created; every deeper level is then new.
    // created holds the parent of each node this header makes, so CloseSection can pop them again,
    // and each new node's header line is recorded.
    for (const auto& part : parts)
    {
        if (created.empty())
        {
            // find returns the first child of that name.
            auto found = node->find(part);
            if (found != node->not_found())
            {
                node = &found->second;
                continue;
            }
        }
        created.push_back(node);
        node->push_back(Tree::value_type(part, Tree()));
        node = &node->back().second;
        _headerLines[node] = _lineNumber;
    }
    // Every level already existed, so the header is a duplicate; "[net]" after "[net|eth0]" counts
    // too, since "net" exists. firstLine is 0 for a node no header of this file made, such as one
    // merged from an included file.
    if (created.empty())
    {
        LOG_WARNING << L"INI parser Error: duplicate section in line " << _lineNumber << L", ignoring section.";
        if (_onProblem)
        {
            IniProblem problem = Problem(IniProblem::Kind::DuplicateSection);
            problem.section = shown;
            auto first = _headerLines.find(node);
            problem.firstLine = first == _headerLines.end() ? 0 : first->second;
            _onProblem(problem);
        }
        return;
    }
    // The section opens only here; each earlier return leaves _skippingSection set and no section
    // open.
    _currentSection = node;
    _createdLevels = std::move(created);
    _currentSectionName = rawName;
    _currentSectionShown = shown;
    _skippingSection = false;
    _directiveLine = 0;
}

void IniFileParser::CloseSection()
{
    // A section that got neither keys nor kept comments is removed with every level its header
    // created, deepest first. Each created node is still the last child of its parent, because
    // only the open section receives children while it is open; "[net|eth1]" under an existing
    // "net" removes only "eth1".
    if (_currentSection && _currentSection->empty())
    {
        const auto header = _headerLines.find(_currentSection);
        const uint64_t headerLine = header == _headerLines.end() ? 0 : header->second;
        for (auto it = _createdLevels.rbegin(); it != _createdLevels.rend(); ++it)
        {
            ForgetNode(&(*it)->back().second);
            (*it)->pop_back();
        }
        // Only two-level names are reported; an empty "[kind]" is dropped silently. The problem
        // carries the header's line and text, not the current line, and its section comes from
        // _currentSectionShown, which is cleared only below.
        if (_currentSectionName.find(L'|') != std::wstring::npos)
        {
            LOG_WARNING << L"Section [" << _currentSectionName << L"] is empty, ignoring section.";
            if (_onProblem)
            {
                IniProblem problem = Problem(IniProblem::Kind::EmptySection);
                problem.line = headerLine;
                problem.text = L"[" + _currentSectionName + L"]";
                _onProblem(problem);
            }
        }
    }
    // pop_back above may have destroyed the node this points to; clearing it keeps later lines out
    // of it.
    _currentSection = nullptr;
    _createdLevels.clear();
    _currentSectionName.clear();
    _currentSectionShown.clear();
    _keyLines.clear();
}

void IniFileParser::ParseKeyLine()
{
    // Only the first "=" separates key from value, so "path = a=b" gives key "path" and value
    // "a=b".
    size_t eq = _line.find(L'=');
    if (eq == std::wstring::npos)
    {
        LOG_WARNING << L"INI parser Error: '=' character not found in line " << _lineNumber << L", ignoring line.";
        Report(IniProblem::Kind::NoEquals);
        return;
    }
    // The line is trimmed, so "  =x" lands here as well.
    if (eq == 0)
    {
        LOG_WARNING << L"INI parser Error: key expected in line " << _lineNumber << L", ignoring line.";
        Report(IniProblem::Kind::NoKey);
        return;
    }
    std::wstring key = misc::TrimBlanks(_line.substr(0, eq));
    bool valid = !key.empty();
    // Blanks inside the key, as in "my key", make it invalid; only the ends were trimmed.
    for (wchar_t c : key)
        valid = valid && IsKeyChar(c);
    if (!valid)
    {
        LOG_WARNING << L"INI parser Error: not a valid key in line " << _lineNumber << L", ignoring line.";
        Report(IniProblem::Kind::InvalidKey);
        return;
    }
    std::wstring value = misc::TrimBlanks(_line.substr(eq + 1));
    // The first value of a key wins. A later one is reported with the first line and value from
    // _keyLines, which holds only the open section's keys and is filled only when a callback is
    // set.
    if (_currentSection->find(key) != _currentSection->not_found())
    {
        LOG_WARNING << L"INI parser Error: duplicate key '" << key << L"' on line " << _lineNumber
                    << L", ignoring line.";
        if (_onProblem)
        {
            IniProblem problem = Problem(IniProblem::Kind::DuplicateKey);
            problem.key = key;
            problem.value = value;
            auto first = _keyLines.find(key);
            if (first != _keyLines.end())
            {
                problem.firstLine = first->second.first;
                problem.firstValue = first->second.second;
            }
            _onProblem(problem);
        }
        return;
    }
    _currentSection->push_back(Tree::value_type(key, Tree(value)));
    if (_onProblem)
        _keyLines[key] = std::make_pair(_lineNumber, value);
}

void IniFileParser::ParseDirective()
{
    // The directive word runs to the first blank only, so "@include" followed by a tab and a path
    // counts as an unknown directive.
    size_t blank = _line.find(L' ');
    std::wstring word = _line.substr(0, blank);
    if (word != L"@include")
    {
        LOG_WARNING << L"INI parser Error: unknown or unsupported directive found in line " << _lineNumber
                    << L", ignoring line.";
        Report(IniProblem::Kind::UnknownDirective);
        return;
    }
    // Checked before the path, so an included file's "@include" is refused whatever it names;
    // IncludeFile builds its nested parsers as non-main files, which keeps includes one level
    // deep.
    if (!_isMainFile)
    {
        LOG_WARNING << L"INI parser Error: @include directive allowed only in main local configuration file, "
                       L"ignoring line "
                    << _lineNumber << L".";
        Report(IniProblem::Kind::IncludeRefused, L"only a main configuration file may include other files.");
        return;
    }
    if (blank == std::wstring::npos)
    {
        LOG_WARNING << L"INI parser Error: expected path as an argument to @include directive in line "
                    << _lineNumber << L", ignoring line.";
        Report(IniProblem::Kind::IncludeRefused, L"it names no file.");
        return;
    }
    std::wstring arg = misc::TrimBlanks(_line.substr(blank + 1));
    // The path goes to boost::filesystem as UTF-8; a relative path resolves against the process
    // working directory, not the including file's folder.
    fs::path path(misc::WideToUtf8(arg));
    if (HasGlobChars(path.parent_path().string()))
    {
        LOG_WARNING << L"@include path could not contain globe characters. Ignoring [" << arg << L"]";
        Report(IniProblem::Kind::IncludeRefused, L"a folder of its path holds \"*\" or \"?\".");
        return;
    }
    if (HasGlobChars(path.filename().string()))
    {
        // Only the pattern as written is recorded, not each file it matches.
        _includedFiles.insert(arg);
        FileMaskFilter mask(misc::Utf8ToWide(path.filename().string()), L"");
        fs::path folder = path.parent_path();
        // A folder that cannot be listed ends the parse with the file-system error.
        for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder), end; it != end; ++it)
        {
            // Entries whose type cannot be read are skipped like non-regular ones. Matches are
            // included in the order the directory listing gives.
            boost::system::error_code ec;
            if (!fs::is_regular_file(it->path(), ec))
                continue;
            if (!mask.Matches(misc::Utf8ToWide(it->path().filename().string())))
                continue;
            // The included path keeps the folder as written, or is the bare name when the pattern
            // had no folder.
            fs::path entry = folder.empty() ? it->path().filename() : folder / it->path().filename();
            IncludeFile(misc::Utf8ToWide(entry.string()));
        }
        return;
    }
    // An error from the check counts as "not a regular file".
    boost::system::error_code ec;
    if (fs::is_regular_file(path, ec))
    {
        _includedFiles.insert(arg);
        IncludeFile(arg);
    }
    else
    {
        LOG_WARNING << L"@include path is not a regular file. Ignoring [" << arg << L"]";
        Report(IniProblem::Kind::IncludeRefused, L"its path is not a regular file.");
    }
}

void IniFileParser::IncludeFile(const std::wstring& path)
{
    // The nested parser gets no problem callback, so problems inside an included file are only
    // logged; its comment keys come from the same counter. A file that cannot be opened or decoded
    // is logged and skipped, and the main parse goes on.
    Utf8FileStream in(misc::WideToUtf8(path));
    if (!in.is_open())
    {
        LOG_ERROR << L"Cannot open config file: " << path << L". "
                  << Utf8Text{std::string(std::strerror(in.OpenError()))};
        return;
    }
    LOG_TRACE << L"Reading configuration from: " << path;
    try
    {
        Tree included;
        IniFileParser parser(in, included, _check, _keepComments, false);
        // Merged only after the whole file parsed, so a decoding error in it adds nothing to
        // _tree.
        MergeTree(_tree, included);
    }
    catch (const std::exception& e)
    {
        LOG_ERROR << L"Cannot parse config from " << path << L". " << Utf8Text{std::string(e.what())};
    }
}

void IniFileParser::MergeTree(Tree& dst, const Tree& src)
{
    // A new name is copied: a leaf whole, a non-leaf as a node with its data, filled recursively.
    // An existing name is merged recursively unless src's child is a leaf, which is dropped whole.
    // With dst "net" holding "eth0" and src "net" holding "eth0" and "eth1", src's "eth0" is
    // dropped and "eth1" appended. Being a leaf is judged on src only.
    for (const auto& child : src)
    {
        // An exception is logged per child, so the remaining children are still merged.
        try
        {
            const std::wstring& name = child.first;
            bool leaf = IsLeafSection(child.second);
            auto found = dst.find(name);
            if (found == dst.not_found())
            {
                if (leaf)
                    dst.push_back(child);
                else
                {
                    dst.push_back(Tree::value_type(name, Tree(child.second.data())));
                    MergeTree(dst.back().second, child.second);
                }
            }
            else if (leaf)
                LOG_WARNING << L"Configuration file has duplicate section " << name << L" ignoring.";
            else
                MergeTree(found->second, child.second);
        }
        catch (const std::exception& e)
        {
            LOG_ERROR << Utf8Text{std::string(e.what())};
        }
    }
}

Utf8FileStream::Utf8FileStream(const std::string& path) : std::wistream(nullptr)
{
    // The base stream starts without a buffer; init attaches _buffer here, once the member exists.
    init(&_buffer);
    // The file is read whole in binary and decoded here, so later reads never touch the file.
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open())
    {
        // errno is saved at once, before later calls can change it; failbit makes every read fail.
        _openError = errno;
        setstate(std::ios::failbit);
        return;
    }
    _open = true;
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    // Built once per process; the locale owns the facet.
    static const std::locale utf8(std::locale::classic(), new boost::filesystem::detail::utf8_codecvt_facet);
    const auto& facet = std::use_facet<std::codecvt<wchar_t, char, std::mbstate_t>>(utf8);
    std::wstring text;
    bool invalid = false;
    std::mbstate_t state{};
    const char* from = bytes.data();
    const char* end = from + bytes.size();
    wchar_t chunk[1024];
    // Each call converts up to 1024 characters. Decoding stops at an error or at a call that makes
    // no progress, such as a sequence cut at the end of the file; the text decoded before that
    // point is kept and invalid is set.
    while (from < end)
    {
        const char* next = from;
        wchar_t* to = chunk;
        auto result = facet.in(state, from, end, next, chunk, chunk + 1024, to);
        text.append(chunk, to);
        if (result == std::codecvt_base::error || (result != std::codecvt_base::ok && to == chunk && next == from))
        {
            invalid = true;
            break;
        }
        from = next;
    }
    _buffer.Set(std::move(text), invalid);
}

void Utf8FileStream::Buffer::Set(std::wstring text, bool invalid)
{
    _text = std::move(text);
    _invalid = invalid;
    // &_text[0] is valid even for an empty string; the get area then starts empty.
    wchar_t* begin = &_text[0];
    setg(begin, begin, begin + _text.size());
}

Utf8FileStream::Buffer::int_type Utf8FileStream::Buffer::underflow()
{
    // With the whole text in the get area, this is reached only at its end, so the throw comes
    // after every decoded character was read and the lines before the bad sequence are parsed
    // first.
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    if (_invalid)
        throw std::runtime_error("invalid UTF-8 sequence");
    return traits_type::eof();
}

void WriteIniTree(std::wostream& out, const boost::property_tree::wptree& tree, const std::wstring& prefix)
{
    // Below the top, "[prefix]" is written before the first childless child only, followed by
    // those children as "key=value" lines; a kept comment key is written as its stored line.
    // Subsections follow under their own headers, so keys always precede them, and a node's own
    // data is never written.
    if (!prefix.empty())
    {
        bool headerWritten = false;
        for (const auto& child : tree)
        {
            if (!child.second.empty())
                continue;
            if (!headerWritten)
            {
                out << L"\n[" << prefix << L"]\n";
                headerWritten = true;
            }
            if (!child.first.empty() && child.first[0] == L';')
                out << child.second.data() << L"\n";
            else
                out << child.first << L"=" << child.second.data() << L"\n";
        }
    }
    // A child with children is written with the path joined by "|": "net" holding "eth0" holding
    // mtu=1500 gives "[net|eth0]" then "mtu=1500". At the top, a childless child is written as a
    // bare header "[name]".
    for (const auto& child : tree)
    {
        if (!child.second.empty())
            WriteIniTree(out, child.second, prefix.empty() ? child.first : prefix + L"|" + child.first);
        else if (prefix.empty())
            out << L"\n[" << child.first << L"]\n";
    }
    out.flush();
}
