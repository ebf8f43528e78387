#include "common/streams/NestedLayerMeter.h"

#include <algorithm>
#include <array>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

constexpr uint64_t NestedLayerMeter::kLineCharge;
const char NestedLayerMeter::kExceededFile[] = "Its nested compressed layers expand more than the file allows: ";
const char NestedLayerMeter::kExceededRun[] = "Its nested compressed layers expand more than the run allows: ";
const char NestedLayerMeter::kRestNotRead[] = " The rest is not read.";

namespace
{
// The bytes at which an entry can end. LF, CR and FF are themselves a byte of
// their UTF-16 units; U+0085 is C2 85 in UTF-8 and carries 85 in UTF-16;
// U+2028 and U+2029 end in A8 and A9 in UTF-8 and carry 28 and 29 in UTF-16.
// Characters whose low 16 bits are one of these (the extractor compares
// those) carry the same bytes: F0 90 82 85, F0 92 80 A8, DC28 as a low
// surrogate.
const std::array<bool, 256> kBreaks = [] {
    std::array<bool, 256> breaks{};
    for (unsigned char byte : {0x0A, 0x0C, 0x0D, 0x85, 0xA8, 0xA9, 0x28, 0x29})
        breaks[byte] = true;
    return breaks;
}();

// The first break in [from, end), else end: sixteen bytes at a time where
// the processor compares them so (every x86-64 one does).
const char* FindBreak(const char* from, const char* end)
{
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8(0x0A), ff = _mm_set1_epi8(0x0C), cr = _mm_set1_epi8(0x0D);
    const __m128i nel = _mm_set1_epi8(static_cast<char>(0x85)), ls = _mm_set1_epi8(static_cast<char>(0xA8));
    const __m128i ps = _mm_set1_epi8(static_cast<char>(0xA9)), open = _mm_set1_epi8(0x28);
    const __m128i close = _mm_set1_epi8(0x29);
    while (end - from >= 16)
    {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, lf), _mm_cmpeq_epi8(x, ff)),
                         _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, nel))),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, ls), _mm_cmpeq_epi8(x, ps)),
                         _mm_or_si128(_mm_cmpeq_epi8(x, open), _mm_cmpeq_epi8(x, close))));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0)
            return from + __builtin_ctz(static_cast<unsigned>(mask));
        from += 16;
    }
#endif
    while (from < end && !kBreaks[static_cast<unsigned char>(*from)])
        ++from;
    return from;
}
} // namespace

bool NestedLayerMeter::IsBreak(unsigned char byte)
{
    return kBreaks[byte];
}

NestedLayerMeter::NestedLayerMeter(const LayerBudgets& budgets) : _run(budgets.nested), _file(budgets.file) {}

void NestedLayerMeter::Start()
{
    _furthest = 0;
    _line = Line();
    _exceeded.clear();
}

uint64_t NestedLayerMeter::Room(uint64_t at) const
{
    uint64_t room = _run ? _run->Remaining() : UINT64_MAX;
    if (_file)
        room = std::min(room, _file->Remaining());
    room = std::max<uint64_t>(room, 1);
    const uint64_t again = at < _furthest ? _furthest - at : 0;
    return again > UINT64_MAX - room ? UINT64_MAX : again + room;
}

size_t NestedLayerMeter::Fit(const char* data, size_t size, uint64_t room, Line& line, uint64_t& cost)
{
    cost = 0;
    const char* const end = data + size;
    const char* at = data;
    while (at < end)
    {
        const char* found = FindBreak(at, end);
        // The bytes before the break cost 1 each.
        const uint64_t run = static_cast<uint64_t>(found - at);
        if (run > room - cost)
        {
            const size_t fit = static_cast<size_t>(room - cost);
            line.bytes += fit;
            if (fit > 0)
                line.afterCr = false;
            cost = room;
            return static_cast<size_t>(at - data) + fit;
        }
        cost += run;
        line.bytes += run;
        if (run > 0)
            line.afterCr = false;
        at = found;
        if (found == end)
            break;
        // A line feed right behind a carriage return ends no other entry.
        const bool crlf = *found == '\n' && line.afterCr;
        const uint64_t charge = !crlf && line.bytes + 1 < kLineCharge ? kLineCharge - line.bytes : 1;
        if (charge > room - cost)
            return static_cast<size_t>(at - data);
        cost += charge;
        line.bytes = 0;
        line.afterCr = *found == '\r';
        ++at;
    }
    return static_cast<size_t>(at - data);
}

size_t NestedLayerMeter::Deliver(uint64_t at, const char* data, size_t size)
{
    // An outermost layer costs nothing; bytes delivered before, in an
    // earlier pass, were counted then.
    if (!_run)
        return size;
    const uint64_t end = at + size;
    if (end <= _furthest)
        return size;
    const size_t again = at < _furthest ? static_cast<size_t>(_furthest - at) : 0;
    const char* fresh = data + again;
    const size_t count = size - again;
    const uint64_t runLeft = _run->Remaining();
    const uint64_t fileLeft = _file ? _file->Remaining() : UINT64_MAX;
    uint64_t cost = 0;
    const size_t fit = Fit(fresh, count, std::min(runLeft, fileLeft), _line, cost);
    _run->Spend(cost);
    if (_file)
        _file->Spend(cost);
    _furthest += fit;
    if (fit < count && _exceeded.empty())
        _exceeded = fileLeft <= runLeft ? _file->ExceededText() : _run->ExceededText();
    return again + fit;
}
