// Character-set converter: any bytes decoded as UTF-8, UTF-16LE or UTF-16BE
// (the first input byte chooses, the second sets the size of each read).
// Decoding in small reads gives what one read gives; after each read, a seek
// to PositionAfter(k) makes decoding go on at the read's k-th character.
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
// Inputs up to this size have every cut point of every read checked.
const size_t kEveryCutUpTo = 512;

std::wstring ReadRest(SeekableCodeConverter& converter, std::streamsize chunk)
{
    std::wstring out;
    std::vector<wchar_t> buffer(static_cast<size_t>(chunk));
    for (std::streamsize got; (got = converter.read(buffer.data(), chunk)) > 0;)
        out.append(buffer.data(), static_cast<size_t>(got));
    return out;
}

void Check(bool holds)
{
    if (!holds)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const std::locale locale = MakeCharsetLocale(kCharsets[data[0] % 3]);
    const std::streamsize chunk = 1 + data[1] % 24;
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

    std::istringstream whole(bytes);
    whole.exceptions(std::ios::badbit);
    SeekableCodeConverter oneRead(whole, locale);
    const std::wstring text = ReadRest(oneRead, 1 << 16);

    std::istringstream in(bytes);
    in.exceptions(std::ios::badbit);
    SeekableCodeConverter converter(in, locale);
    std::vector<wchar_t> buffer(static_cast<size_t>(chunk));
    size_t before = 0;
    for (std::streamsize got; (got = converter.read(buffer.data(), chunk)) > 0; before += static_cast<size_t>(got))
    {
        Check(text.compare(before, static_cast<size_t>(got), buffer.data(), static_cast<size_t>(got)) == 0);
        std::vector<std::streamsize> cuts = {0, got / 2, got};
        if (bytes.size() <= kEveryCutUpTo)
        {
            cuts.clear();
            for (std::streamsize k = 0; k <= got; ++k)
                cuts.push_back(k);
        }
        std::vector<std::streamoff> positions;
        for (std::streamsize k : cuts)
            positions.push_back(converter.PositionAfter(k));
        // Resumed on a second converter whose reading settled what this one did.
        for (size_t i = 0; i < cuts.size(); ++i)
        {
            std::istringstream again(bytes);
            again.exceptions(std::ios::badbit);
            SeekableCodeConverter resumed(again, locale);
            std::wstring skipped = ReadRest(resumed, 1 << 16);
            Check(resumed.seek(positions[i], std::ios_base::beg) == std::streampos(positions[i]));
            Check(ReadRest(resumed, 1 << 16) == text.substr(before + static_cast<size_t>(cuts[i])));
        }
    }
    Check(before == text.size());
    return 0;
}
