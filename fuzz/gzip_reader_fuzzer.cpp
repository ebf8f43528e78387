// Gzip reader: any bytes as a ".gz" file and as a ".tgz" file found inside
// another source (the latter's content opened as a tar archive), read to the end.
#include "ArchiveReaderFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzing::WalkArchive("gzip", "/b/fuzz.log.gz", data, size);
    fuzzing::WalkArchive("gzip", "/b/fuzz.tgz", data, size);
    return 0;
}
