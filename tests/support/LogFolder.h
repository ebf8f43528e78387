// The logger writing its files into a folder while the object lives, and the
// reading of log files.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "tests/support/TempFolder.h"

namespace testsupport
{
// Logger::Init into a fresh temporary folder (removed at the end) or into the
// given one; at the end Logger::Shutdown and the debug level back to 0.
class LogFolder
{
public:
    explicit LogFolder(const std::wstring& baseName = L"tidewarden-importer");
    LogFolder(const boost::filesystem::path& folder, const std::wstring& baseName);
    ~LogFolder();
    LogFolder(const LogFolder&) = delete;
    LogFolder& operator=(const LogFolder&) = delete;

    const std::string& Folder() const { return _folder; }
    // Every file of the folder so far, concatenated.
    std::string Text() const;
    // The records written to its *.log files since the previous call, each as
    // "<sev> message": the severity field of its first line and what follows
    // the 75-character head; further lines of a record are joined with "\n".
    std::vector<std::string> NewMessages();

private:
    std::unique_ptr<TempFolder> _own;
    std::string _folder;
    std::map<std::string, size_t> _read; // file -> bytes already returned
};

// Every file of a log folder in name order, concatenated (so a check that a
// secret is absent covers them all); "" when the folder does not exist.
std::string ReadLogFolder(const std::string& folder);
} // namespace testsupport
