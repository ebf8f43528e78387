/*
 * Makes and removes the per-object temporary folder and provides the shared file helpers:
 * whole-file reads and writes, octal permission text, and splitting text into lines, filtered by a
 * fragment or grouped by the name before a tab.
 */
#include "tests/support/TempFolder.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem/operations.hpp>

namespace fs = boost::filesystem;

namespace testsupport
{
TempFolder::TempFolder(const std::string& prefix)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable NUL-terminated copy of
    // the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throw std::runtime_error("mkdtemp failed for " + pattern);
    _path = buffer.data();
}

TempFolder::~TempFolder()
{
    const char* keep = std::getenv("TW_KEEP_TEST_FILES");
    if (keep && *keep == '1')
        return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    boost::system::error_code ec;
    fs::remove_all(_path, ec);
}

std::string TempFolder::File(const std::string& relative) const
{
    return (_path / relative).string();
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string FileMode(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "missing";
    char text[8];
    // Masking with 07777 keeps the setuid, setgid and sticky bits too; a mode of 0100640 prints as
    // "0640".
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

void WriteFile(const fs::path& path, const std::string& content)
{
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << content;
    // Checked after writing, so a failed open and a failed write both throw.
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops each "\n" but keeps a "\r"; empty text gives no lines.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& fragment)
{
    std::vector<std::string> found;
    for (const std::string& line : SplitLines(text))
        if (line.find(fragment) != std::string::npos)
            found.push_back(line);
    return found;
}

std::map<std::string, std::vector<std::string>> LinesByName(const boost::filesystem::path& file)
{
    std::map<std::string, std::vector<std::string>> names;
    for (const std::string& line : SplitLines(ReadFile(file)))
    {
        // Without a tab, find gives npos and npos + 1 wraps to 0, so both substr calls return the
        // whole line: it becomes its own name and its own line.
        const size_t tab = line.find('\t');
        names[line.substr(0, tab)].push_back(line.substr(tab + 1));
    }
    return names;
}
} // namespace testsupport
