// The source reader tests' toolbox: the shared temporary folder, log and
// console captures of tests/support, and memory and descriptor counts of this
// process.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "tests/support/ConsoleCapture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

namespace sourcetest
{
namespace fs = boost::filesystem;
using testsupport::ConsoleCapture;
using testsupport::LogCapture;
using testsupport::TempFolder;
using testsupport::WriteFile;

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

// Runs a fixed bash script (no single quotes in it) in the folder (archives made by the real tools);
// true when it exits with 0.
inline bool Shell(const fs::path& folder, const std::string& script)
{
    fs::create_directories(folder);
    const std::string command = "cd '" + folder.string() + "' && bash -euo pipefail -c '" + script + "'";
    return std::system(command.c_str()) == 0;
}
} // namespace sourcetest
