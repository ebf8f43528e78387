// Classify: any bytes split into a file name (up to the first NUL) and the
// file's first bytes. It never throws, and a kind it names is one of the
// kinds' table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/streams/ArchiveKinds.h"
#include "sbimporter/Classify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string name = nul == std::string::npos ? input : input.substr(0, nul);
    std::string head = nul == std::string::npos ? std::string() : input.substr(nul + 1);
    if (head.size() > ArchiveKindProbeSize())
        head.resize(ArchiveKindProbeSize());
    const FileClass found = Classify(name, head);
    const bool namesKind = found.kind == FileClass::Kind::Archive || found.kind == FileClass::Kind::Refused ||
                           found.kind == FileClass::Kind::Metadata;
    if (namesKind != (found.archive != nullptr))
        std::abort();
    if (head.empty() != (found.kind == FileClass::Kind::Empty))
        std::abort();
    return 0;
}
