#include "common/streams/NestedLayerMeter.h"

#include <algorithm>
#include <cstring>

constexpr uint64_t NestedLayerMeter::kLineCharge;
const char NestedLayerMeter::kExceeded[] = "Its nested compressed layers expand more than the source allows: ";

NestedLayerMeter::NestedLayerMeter(const LayerBudgets& budgets) : _run(budgets.nested), _file(budgets.file) {}

uint64_t NestedLayerMeter::Room() const
{
    uint64_t room = _run ? _run->Remaining() : UINT64_MAX;
    if (_file)
        room = std::min(room, _file->Remaining());
    return std::max<uint64_t>(room, 1);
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

size_t NestedLayerMeter::Charge(uint64_t at, const char* data, size_t size)
{
    if (!_run)
        return size;
    if (at == 0)
        _line = 0;
    const uint64_t runLeft = _run->Remaining();
    const uint64_t fileLeft = _file ? _file->Remaining() : UINT64_MAX;
    uint64_t cost = 0;
    const size_t fit = Fit(data, size, std::min(runLeft, fileLeft), _line, cost);
    _run->Spend(cost);
    if (_file)
        _file->Spend(cost);
    if (fit < size && _exceeded.empty())
        _exceeded = fileLeft <= runLeft ? _file->ExceededText() : _run->ExceededText();
    return fit;
}
