/*
 * Reads the figures that trace records put in the importer's log back out as numbers. Each public
 * function builds a key from a fixed prefix and the quoted name, hands it with a fixed scan format
 * to the shared helper, and copies the six-slot result into its struct only when every conversion
 * matched. Otherwise `found` stays false and all fields stay zero.
 */
#include "tests/support/ArchiveWork.h"

#include <cstdio>

#include "tests/support/TempFolder.h"

namespace testsupport
{
namespace
{
// The numbers of the last log line holding `key`, read from what follows the
// key by `format` (its %llu conversions, at most six, in order); false when
// no line holds the key or the rest does not match all `count` of them.
bool LastRecordNumbers(const std::string& log, const std::string& key, const char* format, int count,
                       unsigned long long (&numbers)[6])
{
    // Each line holding the key overwrites `rest`, so the last such line wins; with no such line
    // it stays empty.
    std::string rest;
    for (const std::string& line : SplitLines(log))
    {
        const size_t at = line.find(key);
        if (at != std::string::npos)
            rest = line.substr(at + key.size());
    }
    unsigned long long* n = numbers;
    // All six pointers are always passed, and formats with fewer conversions leave the extra ones
    // untouched. An empty `rest` returns false without scanning, and a partial match returns fewer
    // than `count`, also false.
    return !rest.empty() && std::sscanf(rest.c_str(), format, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]) == count;
}
} // namespace

ZipWork ZipArchiveWork(const std::string& log, const std::string& archive)
{
    ZipWork work;
    unsigned long long n[6] = {};
    // The quotes tie the key to this exact path: a line ending `Zip archive "/d/a.zip": 3 local
    // headers read, 120 bytes of entries delivered, 0 entries read again` gives n = {3, 120, 0}.
    work.found = LastRecordNumbers(log, "Zip archive \"" + archive + "\": ",
                                   "%llu local headers read, %llu bytes of entries delivered, %llu entries read again",
                                   3, n);
    if (work.found)
    {
        work.localHeaders = n[0];
        work.delivered = n[1];
        work.entryRestarts = n[2];
    }
    return work;
}

LayerWork CompressedLayerWork(const std::string& log, const std::string& content)
{
    LayerWork work;
    unsigned long long n[6] = {};
    work.found = LastRecordNumbers(log, "Compressed file \"" + content + "\": ",
                                   "%llu bytes decompressed, %llu times again", 2, n);
    if (work.found)
    {
        work.decompressed = n[0];
        work.restarts = n[1];
    }
    return work;
}

RunWork RunAllowanceWork(const std::string& log)
{
    RunWork work;
    unsigned long long n[6] = {};
    // Five conversions, in order: source bytes, structure spent and its allowance, nested spent
    // and its allowance.
    work.found = LastRecordNumbers(
        log, "Source bytes read: ",
        "%llu; structure work: %llu bytes of %llu; nested compressed layers: %llu bytes of %llu", 5, n);
    if (work.found)
    {
        work.sourceBytes = n[0];
        work.structure = n[1];
        work.structureAllowance = n[2];
        work.nested = n[3];
        work.nestedAllowance = n[4];
    }
    return work;
}

FileNestedWork FileNestedAllowanceWork(const std::string& log, const std::string& file)
{
    FileNestedWork work;
    unsigned long long n[6] = {};
    work.found = LastRecordNumbers(log, "Nested compressed layers of \"" + file + "\": ",
                                   "%llu bytes of %llu for its %llu bytes on disk", 3, n);
    if (work.found)
    {
        work.spent = n[0];
        work.allowance = n[1];
        work.sizeOnDisk = n[2];
    }
    return work;
}
} // namespace testsupport
