// What the archive reader targets share: a reader over the input as an
// archive member's in-memory byte stream, walked to its end with every file's
// bytes and text read to their ends. Nothing may crash or hang; the errors the
// readers report (logged, printed, or thrown by a stream) are expected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include <boost/date_time/posix_time/conversion.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/stream.hpp>

#include "common/utils/Console.h"
#include "sbimporter/ArchiveKind.h"
#include "sbimporter/ArchiveSourceReader.h"
#include "sbimporter/SourceReaderInterface.h"

namespace fuzzing
{
// A stream buffer that drops everything: the readers' console lines.
class NullBuffer : public std::streambuf
{
protected:
    int overflow(int c) override { return c == EOF ? 0 : c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline void QuietConsole()
{
    static NullBuffer buffer;
    static std::ostream sink(&buffer);
    ConsoleSetOutput(&sink);
}

template <typename Stream>
void Drain(Stream& in)
{
    typename Stream::char_type chunk[4096];
    try
    {
        while (in.read(chunk, sizeof chunk / sizeof chunk[0]), in.gcount() > 0)
        {
        }
    }
    catch (const std::exception&)
    {
        // A corrupt member surfaces as the device's error.
    }
}

// Reads the file as bytes and as text; an error of its text stream ends it.
inline void DrainFile(SourceReaderInterface::FileInterface& file)
{
    file.GetName();
    file.GetSize();
    if (std::istream* bytes = file.OpenBinaryStream())
        Drain(*bytes);
    try
    {
        if (std::wistream* text = file.OpenTextStream(L"UTF-8"))
            Drain(*text);
    }
    catch (const std::exception&)
    {
    }
}

// Reads every file the reader gives.
inline void DrainFiles(SourceReaderInterface& reader)
{
    for (int files = 0; files < 100000; ++files)
    {
        SourceReaderInterface::FileInterface* file = reader.NextFile();
        if (!file)
            break;
        DrainFile(*file);
    }
}

// Walks the reader of the kind with this label over the data, named `name`.
inline void WalkArchive(const char* label, const std::string& name, const uint8_t* data, size_t size)
{
    QuietConsole();
    boost::iostreams::stream<boost::iostreams::array_source> in(reinterpret_cast<const char*>(data), size);
    in.exceptions(std::ios::badbit);
    // Each input has allowances of its own: it replays alone as it ran. It
    // stands for a file on disk, whose layers share its nested allowance.
    RunAllowances allowances;
    FileNestedAllowance file(name, size, allowances.file);
    std::unique_ptr<SourceReaderInterface> reader;
    try
    {
        reader.reset(new ArchiveSourceReader(*FindArchiveFormat(ArchiveKindByLabel(label)), name,
                                             boost::posix_time::from_time_t(1600000000), in,
                                             ArchiveContext{&allowances}));
    }
    catch (const std::exception&)
    {
        return; // not an archive of this kind
    }
    DrainFiles(*reader);
}
} // namespace fuzzing
