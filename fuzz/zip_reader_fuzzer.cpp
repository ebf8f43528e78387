// Zip reader: any bytes as a zip archive met inside another archive, read in
// place from an in-memory stream; every file (nested zips included) is listed
// and its bytes read, a bounded amount per file.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "common/utils/Console.h"
#include "sbimporter/ArchiveKind.h"
#include "sbimporter/ArchiveSourceReader.h"

namespace
{
const std::streamsize kMostPerFile = 1 << 20;
const int kMostFiles = 1000;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static std::ostringstream* const quiet = new std::ostringstream;
    ConsoleSetOutput(quiet);
    quiet->str("");

    std::istringstream bytes(std::string(reinterpret_cast<const char*>(data), size));
    bytes.exceptions(std::ios::badbit);
    // Each input has allowances of its own: it replays alone as it ran. It
    // stands for a file on disk, whose layers share its nested allowance.
    RunAllowances allowances;
    FileNestedAllowance input("/fuzz/input.zip", size);
    try
    {
        ArchiveSourceReader reader(*FindArchiveFormat(ArchiveKindByLabel("zip")), "/fuzz/input.zip",
                                   boost::posix_time::ptime(boost::gregorian::date(2024, 1, 1)), bytes,
                                   ArchiveContext(allowances, nullptr, input));
        char buffer[65536];
        for (int files = 0; files < kMostFiles; ++files)
        {
            SourceReaderInterface::FileInterface* file = reader.NextFile();
            if (!file)
                break;
            file->GetName();
            std::istream* in = file->OpenBinaryStream();
            if (!in)
                continue;
            try
            {
                std::streamsize total = 0;
                while (total < kMostPerFile && in->read(buffer, sizeof buffer))
                    total += in->gcount();
                in->clear();
                in->seekg(0);
                in->read(buffer, 100);
            }
            catch (const std::exception&)
            {
                // A corrupt entry shows as an error of its stream.
            }
        }
    }
    catch (const std::exception&)
    {
        // Not a zip archive.
    }
    return 0;
}
