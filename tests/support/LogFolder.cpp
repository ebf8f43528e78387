/*
 * Points the process-wide logger at a folder for a test and reads back what it wrote. The folder
 * is either a TempFolder owned by the object or one the caller gives, and the destructor shuts the
 * logger down and sets the debug level back to 0. Text returns every file of the folder, while
 * NewMessages returns only what was added to the .log files since its previous call, keeping a
 * read offset per file.
 */
#include "tests/support/LogFolder.h"

#include <algorithm>
#include <fstream>

#include <boost/filesystem/operations.hpp>

#include "common/utils/Logger.h"

namespace fs = boost::filesystem;

namespace testsupport
{
namespace
{
// The regular files of a folder (only *.log ones when asked) in name order.
std::vector<std::string> Files(const std::string& folder, bool onlyLogs)
{
    std::vector<std::string> files;
    boost::system::error_code ec;
    // A missing folder, or an error while listing, gives an empty or partial list rather than a
    // throw.
    if (!fs::is_directory(folder, ec))
        return files;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (fs::is_regular_file(it->path(), ec) && (!onlyLogs || it->path().extension() == ".log"))
            files.push_back(it->path().string());
    // Sorting by full path keeps the order the same across calls.
    std::sort(files.begin(), files.end());
    return files;
}
} // namespace

LogFolder::LogFolder(const std::wstring& baseName)
    : _own(new TempFolder("tw-log")), _folder(_own->Path().string())
{
    Logger::Init(_folder, baseName);
}

LogFolder::LogFolder(const fs::path& folder, const std::wstring& baseName) : _folder(folder.string())
{
    Logger::Init(_folder, baseName);
}

LogFolder::~LogFolder()
{
    Logger::Shutdown();
    Logger::SetDebugLevel(0);
}

std::string LogFolder::Text() const
{
    return ReadLogFolder(_folder);
}

std::vector<std::string> LogFolder::NewMessages()
{
    std::vector<std::string> out;
    for (const std::string& file : Files(_folder, true))
    {
        std::ifstream in(file, std::ios::binary);
        // The offset per file persists in _read between calls; a file seen for the first time
        // starts at 0.
        size_t& read = _read[file];
        in.seekg(static_cast<std::streamoff>(read));
        std::string line;
        while (std::getline(in, line))
        {
            // Each getline consumed the line plus its newline.
            read += line.size() + 1;
            // A line of at least 75 characters starts a new message made of the 7 characters from
            // offset 46 and everything from offset 75; a shorter line is appended to the previous
            // message after "\n", or kept alone when nothing came before it.
            if (line.size() >= 75)
                out.push_back(line.substr(46, 7) + " " + line.substr(75));
            else if (!out.empty())
                out.back() += "\n" + line;
            else
                out.push_back(line);
        }
    }
    return out;
}

std::string ReadLogFolder(const std::string& folder)
{
    std::string all;
    // Unlike NewMessages, every regular file is read, not only *.log ones.
    for (const std::string& file : Files(folder, false))
        all += ReadFile(file);
    return all;
}
} // namespace testsupport
