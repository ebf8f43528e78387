// Character-set converter: any bytes decoded as UTF-8, UTF-16LE or UTF-16BE
// (the first input byte chooses, the second sets the size of each read).
// Decoding in small reads gives what one read gives; after each read, a seek
// to PositionAfter(k) makes decoding go on at the read's k-th character. Each
// such resume decodes the whole text again, so an input with more cuts than
// kMostResumes has a sample of them resumed, drawn from its own bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/core/CodeCvt.h"
#include "common/streams/SeekableCodeConverter.h"

namespace
{
const wchar_t* const kCharsets[] = {L"UTF-8", L"UTF-16LE", L"UTF-16BE"};
const size_t kMostResumes = 64;

// A cut: the character it is at, and PositionAfter's offset for it.
struct Cut
{
    size_t at;
    std::streamoff position;
};

// Reads to the end in reads of `chunk` characters.
std::wstring ReadRest(SeekableCodeConverter& converter, size_t chunk)
{
    std::wstring out;
    std::vector<wchar_t> buffer(chunk);
    for (std::streamsize got; (got = converter.read(buffer.data(), static_cast<std::streamsize>(chunk))) > 0;)
        out.append(buffer.data(), static_cast<size_t>(got));
    return out;
}

void Check(bool holds)
{
    if (!holds)
        std::abort();
}

// The cuts to resume at: all of them, or kMostResumes of them picked by a
// generator seeded with the input's bytes.
std::vector<Cut> Sample(std::vector<Cut> cuts, const uint8_t* data, size_t size)
{
    if (cuts.size() <= kMostResumes)
        return cuts;
    uint64_t state = 14695981039346656037ull; // FNV-1a of the input
    for (size_t i = 0; i < size; ++i)
        state = (state ^ data[i]) * 1099511628211ull;
    for (size_t i = 0; i < kMostResumes; ++i)
    {
        state ^= state << 13; // xorshift64
        state ^= state >> 7;
        state ^= state << 17;
        std::swap(cuts[i], cuts[i + state % (cuts.size() - i)]);
    }
    cuts.resize(kMostResumes);
    return cuts;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const std::locale locale = MakeCharsetLocale(kCharsets[data[0] % 3]);
    const std::streamsize chunk = 1 + data[1] % 24;
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    // No text has more characters than bytes, and one for a cut sequence at
    // its end: a read of this many takes the whole text.
    const size_t whole = bytes.size() + 1;

    std::istringstream wholeIn(bytes);
    wholeIn.exceptions(std::ios::badbit);
    SeekableCodeConverter oneRead(wholeIn, locale);
    const std::wstring text = ReadRest(oneRead, whole);

    std::istringstream in(bytes);
    in.exceptions(std::ios::badbit);
    SeekableCodeConverter converter(in, locale);
    std::vector<wchar_t> buffer(static_cast<size_t>(chunk));
    std::vector<Cut> cuts;
    size_t before = 0;
    for (std::streamsize got; (got = converter.read(buffer.data(), chunk)) > 0; before += static_cast<size_t>(got))
    {
        Check(text.compare(before, static_cast<size_t>(got), buffer.data(), static_cast<size_t>(got)) == 0);
        for (std::streamsize k = 0; k <= got; ++k)
            cuts.push_back(Cut{before + static_cast<size_t>(k), converter.PositionAfter(k)});
    }
    Check(before == text.size());
    // Resumed on a second converter whose reading settled what this one did.
    for (const Cut& cut : Sample(std::move(cuts), data, size))
    {
        std::istringstream again(bytes);
        again.exceptions(std::ios::badbit);
        SeekableCodeConverter resumed(again, locale);
        ReadRest(resumed, whole);
        Check(resumed.seek(cut.position, std::ios_base::beg) == std::streampos(cut.position));
        Check(ReadRest(resumed, whole) == text.substr(cut.at));
    }
    return 0;
}
