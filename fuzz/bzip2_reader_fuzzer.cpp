// Bzip2 reader: any bytes as a ".bz2" file and as a ".tar.bz2" file found
// inside another source, read to the end.
#include "ArchiveReaderFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzing::WalkArchive("bzip2", "/b/fuzz.log.bz2", data, size);
    fuzzing::WalkArchive("bzip2", "/b/fuzz.tar.bz2", data, size);
    return 0;
}
