#include "tests/support/ArchiveWork.h"

#include <cstdio>

#include "tests/support/TempFolder.h"

namespace testsupport
{
namespace
{
// The rest of the last line holding `key`; "" when none does.
std::string AfterLastKey(const std::string& log, const std::string& key)
{
    std::string rest;
    for (const std::string& line : SplitLines(log))
    {
        const size_t at = line.find(key);
        if (at != std::string::npos)
            rest = line.substr(at + key.size());
    }
    return rest;
}
} // namespace

ZipWork ZipArchiveWork(const std::string& log, const std::string& archive)
{
    ZipWork work;
    const std::string rest = AfterLastKey(log, "Zip archive \"" + archive + "\": ");
    unsigned long long headers = 0, inflated = 0, read = 0, alongside = 0, delivered = 0, restarts = 0;
    if (std::sscanf(rest.c_str(),
                    "%llu local headers read, %llu bytes inflated from %llu to measure entries, %llu inflated "
                    "alongside reading them, %llu bytes of entries delivered, %llu entries read again",
                    &headers, &inflated, &read, &alongside, &delivered, &restarts) == 6)
    {
        work.found = true;
        work.localHeaders = headers;
        work.inflatedToMeasure = inflated;
        work.readToMeasure = read;
        work.inflatedAlongside = alongside;
        work.delivered = delivered;
        work.entryRestarts = restarts;
    }
    return work;
}

LayerWork CompressedLayerWork(const std::string& log, const std::string& content)
{
    LayerWork work;
    const std::string rest = AfterLastKey(log, "Compressed file \"" + content + "\": ");
    unsigned long long decompressed = 0, restarts = 0;
    if (std::sscanf(rest.c_str(), "%llu bytes decompressed, %llu times again", &decompressed, &restarts) == 2)
    {
        work.found = true;
        work.decompressed = decompressed;
        work.restarts = restarts;
    }
    return work;
}

RunWork RunAllowanceWork(const std::string& log)
{
    RunWork work;
    const std::string rest = AfterLastKey(log, "Source bytes read: ");
    unsigned long long source = 0, structure = 0, structureOf = 0, nested = 0, nestedOf = 0;
    if (std::sscanf(rest.c_str(), "%llu; structure work: %llu bytes of %llu; nested compressed layers: %llu bytes of %llu",
                    &source, &structure, &structureOf, &nested, &nestedOf) == 5)
    {
        work.found = true;
        work.sourceBytes = source;
        work.structure = structure;
        work.structureAllowance = structureOf;
        work.nested = nested;
        work.nestedAllowance = nestedOf;
    }
    return work;
}
} // namespace testsupport
