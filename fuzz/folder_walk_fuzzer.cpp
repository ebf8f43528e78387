// Folder reader: the input describes a small tree, which is made in a fresh
// temporary folder and walked with every file's bytes and text read to their
// ends (archives found in it opened in place). One line per entry:
//   f <path>\t<content>   a file; "\n", "\t", "\\" and "\xHH" in the content
//   d <path>              a folder
//   p <path>              a named pipe (FIFO)
//   s <path>              a socket
//   l <path>\t<target>    a symbolic link
//   h <path>\t<file>      a hard link to a file made before (its path in the tree)
//   m <directory>[\t<include>]  a manifest section: its directory pattern and
//                         file masks (all files without them)
// Entries are made only inside the tree: a path whose folders are not folders
// made here (a link, a file) or that exists already is passed over. Nothing
// may crash or hang: a pipe opened for reading would wait for ever. With
// sections, the walk takes and leaves files as the collector does: no file
// (on disk, or at its place in an archive there) may be read twice, and no
// folder listed more often than once plus once per section.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "ArchiveReaderFuzzing.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/DirectorySourceReader.h"
#include "sbimporter/NestedReader.h"
#include "sbimporter/SectionRouter.h"

namespace
{
const size_t kMaxEntries = 64;
const size_t kMaxDepth = 8;
const size_t kMaxComponent = 64;

std::string Unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '\\' || i + 1 == text.size())
        {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 't')
            out += '\t';
        else if (c == 'x' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 isxdigit(static_cast<unsigned char>(text[i + 2])))
        {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        else
            out += c;
    }
    return out;
}

// The path's components, or none when one of them is unusable.
std::vector<std::string> Components(const std::string& path)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size())
    {
        const size_t slash = std::min(path.find('/', start), path.size());
        const std::string part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == ".." || part.size() > kMaxComponent ||
            part.find('\0') != std::string::npos || parts.size() == kMaxDepth)
            return {};
        parts.push_back(part);
        start = slash + 1;
    }
    return parts;
}

// The entry's full path when its folders are real folders under the root
// (made as needed) and the entry itself does not exist yet; "" otherwise.
std::string Place(const std::string& root, const std::vector<std::string>& parts)
{
    std::string at = root;
    for (size_t i = 0; i + 1 < parts.size(); ++i)
    {
        at += "/" + parts[i];
        struct stat info;
        if (lstat(at.c_str(), &info) != 0)
        {
            if (mkdir(at.c_str(), 0755) != 0)
                return "";
        }
        else if (!S_ISDIR(info.st_mode))
            return "";
    }
    at += "/" + parts.back();
    struct stat info;
    return lstat(at.c_str(), &info) == 0 ? "" : at;
}

void Make(const std::string& root, const std::string& line)
{
    if (line.size() < 3 || line[1] != ' ')
        return;
    const size_t tab = line.find('\t', 2);
    const std::string path = line.substr(2, tab == std::string::npos ? std::string::npos : tab - 2);
    const std::string arg = tab == std::string::npos ? std::string() : line.substr(tab + 1);
    const std::vector<std::string> parts = Components(path);
    if (parts.empty())
        return;
    const std::string at = Place(root, parts);
    if (at.empty())
        return;
    switch (line[0])
    {
    case 'f':
    {
        const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return;
        const std::string content = Unescape(arg);
        if (::write(fd, content.data(), content.size()) < 0)
        {
        }
        ::close(fd);
        break;
    }
    case 'd':
        mkdir(at.c_str(), 0755);
        break;
    case 'p':
        mkfifo(at.c_str(), 0644);
        break;
    case 's':
    {
        struct sockaddr_un address = {};
        if (at.size() >= sizeof address.sun_path)
            return;
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, at.c_str(), at.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0)
        {
        }
        ::close(fd);
        break;
    }
    case 'l':
        if (!arg.empty() && arg.find('\0') == std::string::npos)
            symlink(arg.c_str(), at.c_str());
        break;
    case 'h':
    {
        const std::vector<std::string> target = Components(arg);
        std::string from = root;
        for (const std::string& part : target)
            from += "/" + part;
        struct stat info;
        if (!target.empty() && lstat(from.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            link(from.c_str(), at.c_str());
        break;
    }
    default:
        break;
    }
}

// The folders of the tree, the root included, links not followed.
size_t FoldersIn(const std::string& root)
{
    size_t folders = 1;
    boost::system::error_code ec;
    for (boost::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (boost::filesystem::is_directory(it->symlink_status()))
            ++folders;
    return folders;
}

// As the collector walks: each file to the first section whose directory
// takes its folder, read where the paths say it is to be.
void WalkWithSections(DirectorySourceReader& reader, const std::string& root,
                      const std::vector<std::string>& directories, uint64_t& left)
{
    SectionRouter router;
    for (size_t i = 0; i < directories.size(); ++i)
    {
        const size_t tab = directories[i].find('\t');
        const std::string include = tab == std::string::npos ? std::string() : directories[i].substr(tab + 1);
        router.Add(L"s" + std::to_wstring(i), misc::Utf8ToWide(root + "/" + directories[i].substr(0, tab)),
                   misc::Utf8ToWide(include), L"");
    }
    NestedReader walk(reader, &router);
    std::set<std::tuple<uint64_t, uint64_t, std::vector<uint64_t>>> read;
    NestedReader::Found found;
    for (int files = 0; files < 100000 && left > 0 && walk.Next(found); ++files)
    {
        if (router.Find(found.file->GetName(), std::wstring()) == SectionRouter::kNone)
        {
            walk.Paths().LeaveUntaken(found.met);
            continue;
        }
        if (!walk.Paths().Take(found.met, found.file->ShownName()))
            continue;
        const OwnPathFirst::Met& met = found.met;
        if (met.onDisk && !read.insert(std::make_tuple(met.device, met.inode, met.places)).second)
            __builtin_trap(); // one file read twice
        fuzzing::DrainFile(*found.file, left);
    }
}

void Walk(const std::string& root, const std::vector<std::string>& directories)
{
    std::unique_ptr<DirectorySourceReader> reader;
    uint64_t left = fuzzing::kMostPulled;
    try
    {
        reader.reset(new DirectorySourceReader(root));
        if (directories.empty())
            fuzzing::DrainFiles(*reader, left);
        else
            WalkWithSections(*reader, root, directories, left);
    }
    catch (const std::exception&)
    {
        // A file-system error leaves the walk, as it leaves the collector's.
    }
    // Without a manifest every path is one section's.
    if (reader && reader->Walker().FoldersListed() > FoldersIn(root) * (1 + std::max<size_t>(directories.size(), 1)))
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzing::QuietConsole();
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tw-walk-fuzz-XXXXXX";
    if (!mkdtemp(&pattern[0]))
        return 0;
    const std::string root = pattern;
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    std::vector<std::string> directories;
    for (size_t n = 0; n < kMaxEntries && start < input.size(); ++n)
    {
        const size_t end = std::min(input.find('\n', start), input.size());
        const std::string line = input.substr(start, end - start);
        if (line.compare(0, 2, "m ") == 0)
            directories.push_back(line.substr(2));
        else
            Make(root, line);
        start = end + 1;
    }
    Walk(root, directories);
    boost::system::error_code ignored;
    boost::filesystem::remove_all(root, ignored); // links are removed, not followed
    return 0;
}
