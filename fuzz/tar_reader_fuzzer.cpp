// Tar reader: any bytes as a tar archive found inside another source, every
// member (and the archives nested in it) read to its end.
#include "ArchiveReaderFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzing::WalkArchive("tar", "/b/fuzz.tar", data, size);
    return 0;
}
