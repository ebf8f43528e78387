// The source reader tests' toolbox: the shared temporary folder, log and
// console captures of tests/support, and memory and descriptor counts of this
// process.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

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

} // namespace sourcetest
