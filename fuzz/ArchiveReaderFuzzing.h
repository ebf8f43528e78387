// What the archive reader targets share: a reader over the input as an
// archive member's in-memory byte stream, walked with every file's bytes and
// text read to their ends, until the walk has pulled kMostPulled bytes and
// characters out of the reader. Nothing may crash or hang; the errors the
// readers report (logged, printed, or thrown by a stream) are expected.
#pragma once

#include <algorithm>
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

// What one walk may pull out of its reader, bytes and characters together:
// a few small layers can expand an input to gigabytes, which the sanitizers
// would take minutes to read, whatever the readers allow. Once it is spent
// the walk asks for no further file, since finding one reads on through the
// rest of the file before it.
const uint64_t kMostPulled = uint64_t(4) << 20;
// The block caches' budget of one walk: a few nested levels of a small input
// spend it, so the levels opened past it (which read through blocks of the
// floor size) are met without megabytes of input.
const uint64_t kCacheBytes = uint64_t(4) << 20;

// Reads the stream to its end, or until `left` is spent.
template <typename Stream>
void Drain(Stream& in, uint64_t& left)
{
    typename Stream::char_type chunk[4096];
    try
    {
        while (left > 0 && (in.read(chunk, sizeof chunk / sizeof chunk[0]), in.gcount() > 0))
            left -= std::min<uint64_t>(left, static_cast<uint64_t>(in.gcount()));
    }
    catch (const std::exception&)
    {
        // A corrupt member surfaces as the device's error.
    }
}

// Reads the file as bytes and as text; an error of its text stream ends it.
inline void DrainFile(SourceReaderInterface::FileInterface& file, uint64_t& left)
{
    file.GetName();
    file.GetSize();
    if (std::istream* bytes = file.OpenBinaryStream())
        Drain(*bytes, left);
    try
    {
        if (std::wistream* text = file.OpenTextStream(L"UTF-8"))
            Drain(*text, left);
    }
    catch (const std::exception&)
    {
    }
}

// Reads every file the reader gives, until `left` is spent.
inline void DrainFiles(SourceReaderInterface& reader, uint64_t& left)
{
    for (int files = 0; files < 100000 && left > 0; ++files)
    {
        SourceReaderInterface::FileInterface* file = reader.NextFile();
        if (!file)
            break;
        DrainFile(*file, left);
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
    RunAllowances allowances(kCacheBytes);
    FileNestedAllowance file(name, size);
    std::unique_ptr<SourceReaderInterface> reader;
    try
    {
        reader.reset(new ArchiveSourceReader(*FindArchiveFormat(ArchiveKindByLabel(label)), name,
                                             boost::posix_time::from_time_t(1600000000), in,
                                             ArchiveContext(allowances, nullptr, file)));
    }
    catch (const std::exception&)
    {
        return; // not an archive of this kind
    }
    uint64_t left = kMostPulled;
    DrainFiles(*reader, left);
}
} // namespace fuzzing
