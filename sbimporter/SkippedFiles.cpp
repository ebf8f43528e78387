/*
 * Keeps one process-wide atomic count of skips. Relaxed ordering is enough because only the number
 * itself is read.
 */
#include "sbimporter/SkippedFiles.h"

#include <atomic>

namespace
{
std::atomic<uint64_t> skippedFiles{0};
} // namespace

void CountSkippedFile()
{
    skippedFiles.fetch_add(1, std::memory_order_relaxed);
}

uint64_t SkippedFileCount()
{
    return skippedFiles.load(std::memory_order_relaxed);
}

void ResetSkippedFileCount()
{
    skippedFiles.store(0, std::memory_order_relaxed);
}
