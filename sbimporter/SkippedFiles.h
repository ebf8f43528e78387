// How many files, archive members and zip entries of the source could not be
// read (each skip has its reason in the log); the run summary shows the count.
// Callable from any thread.
#pragma once

#include <cstdint>

// One more file, member or entry skipped.
void CountSkippedFile();
uint64_t SkippedFileCount();
// A run starts from 0.
void ResetSkippedFileCount();
