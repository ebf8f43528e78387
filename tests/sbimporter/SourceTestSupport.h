// The source reader tests' toolbox: the shared temporary folder, log and
// console captures of tests/support, memory and descriptor counts of this
// process, and a walk that reads every file a reader hands out.
#pragma once

#include <unistd.h>
#include <utime.h>

#include <cstddef>
#include <fstream>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "sbimporter/ArchiveKind.h"
#include "sbimporter/ArchiveSourceReader.h"
#include "sbimporter/SourceReaderInterface.h"
#include "tests/support/ConsoleCapture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"

namespace sourcetest
{
namespace fs = boost::filesystem;
using testsupport::ConsoleCapture;
using testsupport::LogCapture;
using testsupport::Shell;
using testsupport::TempFolder;
using testsupport::WriteFile;

// Sets the file's access and modification times to `seconds` after the epoch.
inline void SetTime(const fs::path& path, time_t seconds)
{
    struct utimbuf times = {seconds, seconds};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// Resident set size of this process in bytes.
inline long ResidentBytes()
{
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Number of open file descriptors of this process.
inline size_t OpenDescriptorCount()
{
    size_t n = 0;
    for (fs::directory_iterator it("/proc/self/fd"), end; it != end; ++it)
        ++n;
    return n;
}

// One file a reader handed out: its name below the root, and what it held.
struct WalkedFile
{
    std::string name;
    std::string bytes;
    boost::posix_time::ptime time;
    uint64_t size;

    bool operator==(const WalkedFile& o) const
    {
        return name == o.name && bytes == o.bytes && time == o.time && size == o.size;
    }
};

inline std::ostream& operator<<(std::ostream& out, const WalkedFile& f)
{
    return out << "{" << f.name << ", " << f.bytes.size() << " bytes, " << f.time << ", " << f.size << "}";
}

// The characters of a stream to its end.
template <class Char>
std::basic_string<Char> ReadToEnd(std::basic_istream<Char>& in)
{
    std::basic_string<Char> out;
    Char buffer[4096];
    while (in.read(buffer, 4096), in.gcount() > 0)
        out.append(buffer, static_cast<size_t>(in.gcount()));
    return out;
}

// The bytes of a stream to its end.
inline std::string ReadBytes(std::istream& in)
{
    return ReadToEnd(in);
}

// The text of a stream to its end.
inline std::wstring ReadText(std::wistream& in)
{
    return ReadToEnd(in);
}

// The format of the readable kind with this label.
inline const ArchiveFormat& FormatOf(const char* label)
{
    return *FindArchiveFormat(ArchiveKindByLabel(label));
}

// Every file of the reader, each read through its byte stream; names lose
// the root and the "/" behind it.
inline std::vector<WalkedFile> WalkFiles(SourceReaderInterface& reader, const fs::path& root)
{
    std::vector<WalkedFile> files;
    const std::string prefix = root.string() + "/";
    while (SourceReaderInterface::FileInterface* file = reader.NextFile())
    {
        std::string name = file->GetName().string();
        if (name.compare(0, prefix.size(), prefix) == 0)
            name = name.substr(prefix.size());
        std::istream* in = file->OpenBinaryStream();
        files.push_back({name, in ? ReadBytes(*in) : std::string("<no stream>"), file->GetModificationTime(),
                         file->GetSize()});
    }
    return files;
}

// A folder tree "b" of its own for tests of the folder walk.
class FolderWalkTest : public ::testing::Test
{
protected:
    void SetUp() override { _root = _dir.Path() / "b"; }

    // b.log, a.log, Z.log, x/1.log, y/2.log
    void MakeExampleTree()
    {
        for (const char* name : {"b.log", "a.log", "Z.log", "x/1.log", "y/2.log"})
            WriteFile(_root / name, std::string(name) + "\n");
    }
    // The example tree in the walker's order.
    static std::vector<std::string> ExampleWalk() { return {"b.log", "a.log", "Z.log", "y/2.log", "x/1.log"}; }

    // Every file the reader hands out, as paths relative to the root.
    static std::vector<std::string> Walk(SourceReaderInterface& reader, const fs::path& root)
    {
        std::vector<std::string> names;
        while (SourceReaderInterface::FileInterface* file = reader.NextFile())
            names.push_back(file->GetName().string().substr(root.string().size() + 1));
        return names;
    }

    static std::wstring Quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

    TempFolder _dir{"tw-sources"};
    fs::path _root;
    LogCapture _log;
};
} // namespace sourcetest
