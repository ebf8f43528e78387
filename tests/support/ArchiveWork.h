// What the importer's log file says an archive cost: the trace record each
// zip reader and each gzip or bzip2 layer writes when it is done, each file
// on disk's nested allowance and the run's allowances.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport
{
struct ZipWork
{
    bool found = false;
    uint64_t localHeaders = 0;
    uint64_t delivered = 0; // bytes of entries, re-reads included
    uint64_t entryRestarts = 0;
};

// The last record of the zip archive at `archive` (its full path as the log
// names it) in the log text.
ZipWork ZipArchiveWork(const std::string& log, const std::string& archive);

struct LayerWork
{
    bool found = false;
    uint64_t decompressed = 0; // bytes, in all passes
    uint64_t restarts = 0;     // passes begun again from the start
};

// The last record of the gzip or bzip2 layer whose content is at `content`.
LayerWork CompressedLayerWork(const std::string& log, const std::string& content);

// What a run spent of its allowances, as its collector logs it at the end.
struct RunWork
{
    bool found = false;
    uint64_t sourceBytes = 0; // read for the first time
    uint64_t structure = 0, structureAllowance = 0;
    uint64_t nested = 0, nestedAllowance = 0;
};

RunWork RunAllowanceWork(const std::string& log);

// What a file on disk spent of its own nested allowance, as logged when the
// walk is done with a file that spent any.
struct FileNestedWork
{
    bool found = false;
    uint64_t spent = 0, allowance = 0;
    uint64_t sizeOnDisk = 0;
};

// The last record of the file at `file` (its full path as the log names it).
FileNestedWork FileNestedAllowanceWork(const std::string& log, const std::string& file);
} // namespace testsupport
