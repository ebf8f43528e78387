// Nested readers: an archive that holds another archive, both parts of the
// input and so both mutated. The first byte chooses the outer kind (zip,
// gzip, tar, bzip2); the rest is that archive, walked with every archive met
// inside it opened in place and every file read to its end.
#include "ArchiveReaderFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const char* const labels[] = {"zip", "gzip", "tar", "bzip2"};
    static const char* const names[] = {"/b/outer.zip", "/b/outer.gz", "/b/outer.tar", "/b/outer.bz2"};
    const unsigned kind = data[0] % 4;
    fuzzing::WalkArchive(labels[kind], names[kind], data + 1, size - 1);
    return 0;
}
