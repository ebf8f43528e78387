/*
 * Charges one compressed layer's deliveries to the run's NestedBudget and, when there is one, to
 * the file's FileNestedAllowance, spending the same amount in both. Without a run budget the layer
 * is outermost, and every call lets all data through. _furthest marks how far the layer has paid,
 * so a layer read again from its start pays only past that point. The first allowance passed
 * leaves its text in _exceeded until Start.
 */
#include "common/streams/NestedLayerMeter.h"

#include <algorithm>

#include "common/utils/SaturatingSum.h"

constexpr uint64_t NestedLayerMeter::kEntryCharge;
const char NestedLayerMeter::kExceededFile[] = "Its nested compressed layers expand more than the file allows: ";
const char NestedLayerMeter::kExceededRun[] = "Its nested compressed layers expand more than the run allows: ";
const char NestedLayerMeter::kRestNotRead[] = " The rest is not read.";

NestedLayerMeter::NestedLayerMeter(const LayerBudgets& budgets) : _run(budgets.nested), _file(budgets.file) {}

void NestedLayerMeter::Start()
{
    _furthest = 0;
    _exceeded.clear();
}

uint64_t NestedLayerMeter::Left() const
{
    const uint64_t run = _run ? _run->Remaining() : UINT64_MAX;
    return _file ? std::min(run, _file->Remaining()) : run;
}

void NestedLayerMeter::Exceeded(uint64_t over)
{
    if (!_exceeded.empty())
        return;
    // The file's allowance is named when there is no run budget, or when it has no more left than
    // the run's; a tie names the file.
    const bool file = _file && (!_run || _file->Remaining() <= _run->Remaining());
    _exceeded = file ? _file->ExceededText(over) : _run->ExceededText(over);
}

uint64_t NestedLayerMeter::Room(uint64_t at) const
{
    const uint64_t room = std::max<uint64_t>(Left(), 1);
    const uint64_t again = at < _furthest ? _furthest - at : 0;
    // With _furthest 1000, at 600 and 50 left, 400 bytes come again free and 50 are new, so the
    // room is 450.
    return misc::SaturatingSum(again, room);
}

size_t NestedLayerMeter::Deliver(uint64_t at, size_t size)
{
    // An outermost layer costs nothing; bytes delivered before, in an
    // earlier pass, were counted then.
    if (!_run)
        return size;
    const uint64_t end = at + size;
    if (end <= _furthest)
        return size;
    // With _furthest 1000, at 900, size 300 and 150 left: again is 100, count 200, fit 150, so 250
    // bytes are delivered and _furthest becomes 1150.
    const size_t again = at < _furthest ? static_cast<size_t>(_furthest - at) : 0;
    const uint64_t count = size - again;
    const uint64_t fit = std::min(count, Left());
    _run->Spend(fit);
    if (_file)
        _file->Spend(fit);
    _furthest += fit;
    if (fit < count)
        Exceeded(count - fit);
    return again + static_cast<size_t>(fit);
}

bool NestedLayerMeter::ChargeEntry(uint64_t length)
{
    if (!_run || length >= kEntryCharge)
        return true;
    // An entry of 10 characters pays 22 more, its 10 bytes having been paid on delivery; an entry
    // of 32 or more pays nothing further.
    const uint64_t charge = kEntryCharge - length;
    if (charge > Left())
    {
        Exceeded(charge);
        return false;
    }
    _run->Spend(charge);
    if (_file)
        _file->Spend(charge);
    return true;
}
