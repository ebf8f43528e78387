// Fixed bash scripts run by tests, for fixtures made by the real tools.
#pragma once

#include <cstdlib>
#include <string>

#include <boost/filesystem/operations.hpp>

namespace testsupport
{
// Runs the script (no single quotes in it) with bash in the folder, which is
// created first; true when it exits with 0.
inline bool Shell(const boost::filesystem::path& folder, const std::string& script)
{
    boost::filesystem::create_directories(folder);
    const std::string command = "cd '" + folder.string() + "' && bash -euo pipefail -c '" + script + "'";
    return std::system(command.c_str()) == 0;
}
} // namespace testsupport
