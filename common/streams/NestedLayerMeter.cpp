#include "common/streams/NestedLayerMeter.h"

#include <algorithm>
#include <cstring>

constexpr uint64_t NestedLayerMeter::kLineCharge;
const char NestedLayerMeter::kExceeded[] = "Its nested compressed layers expand more than the source allows: ";

NestedLayerMeter::NestedLayerMeter(const LayerBudgets& budgets) : _run(budgets.nested), _file(budgets.file) {}

void NestedLayerMeter::Start()
{
    _furthest = 0;
    _line = 0;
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

size_t NestedLayerMeter::Fit(const char* data, size_t size, uint64_t room, uint64_t& line, uint64_t& cost)
{
    cost = 0;
    size_t at = 0;
    while (at < size)
    {
        const void* found = std::memchr(data + at, '\n', size - at);
        const size_t end = found ? static_cast<size_t>(static_cast<const char*>(found) - data) : size;
        // The bytes before the break cost 1 each.
        const uint64_t run = end - at;
        if (run > room - cost)
        {
            const size_t fit = static_cast<size_t>(room - cost);
            line += fit;
            cost = room;
            return at + fit;
        }
        cost += run;
        line += run;
        at = end;
        if (!found)
            break;
        const uint64_t charge = line + 1 < kLineCharge ? kLineCharge - line : 1;
        if (charge > room - cost)
            return at;
        cost += charge;
        line = 0;
        ++at;
    }
    return at;
}

size_t NestedLayerMeter::Deliver(uint64_t at, const char* data, size_t size)
{
    // Bytes delivered before, in an earlier pass, were counted then.
    const uint64_t end = at + size;
    if (end <= _furthest)
        return size;
    const size_t again = at < _furthest ? static_cast<size_t>(_furthest - at) : 0;
    const char* fresh = data + again;
    const size_t count = size - again;
    if (!_run)
    {
        if (_file)
            _file->Grow(count);
        _furthest += count;
        return size;
    }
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
