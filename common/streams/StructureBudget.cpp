#include "common/streams/StructureBudget.h"

namespace
{
thread_local StructureRead* tInnermost = nullptr;
} // namespace

StructureBudget& StructureBudget::Run()
{
    static StructureBudget budget;
    return budget;
}

uint64_t StructureBudget::Allowance() const
{
    const uint64_t source = SourceBytes();
    if (source > (UINT64_MAX - kFixed) / kPerSourceByte)
        return UINT64_MAX;
    return kFixed + kPerSourceByte * source;
}

uint64_t StructureBudget::Remaining() const
{
    const uint64_t allowance = Allowance(), spent = Spent();
    return spent < allowance ? allowance - spent : 0;
}

bool StructureBudget::Spend(uint64_t bytes)
{
    const uint64_t spent = _spent.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    return spent <= Allowance();
}

bool StructureBudget::Take(uint64_t bytes)
{
    uint64_t spent = _spent.load(std::memory_order_relaxed);
    do
    {
        if (bytes > Allowance() || spent > Allowance() - bytes)
            return false;
    } while (!_spent.compare_exchange_weak(spent, spent + bytes, std::memory_order_relaxed));
    return true;
}

StructureRead::StructureRead(StructureBudget& budget) : _budget(budget), _outer(tInnermost)
{
    tInnermost = this;
}

StructureRead::~StructureRead()
{
    tInnermost = _outer;
}

bool StructureRead::MayPassOver(uint64_t bytes)
{
    StructureRead* scope = tInnermost;
    if (!scope)
        return true;
    if (scope->_budget.Take(bytes))
        return true;
    scope->_refused = true;
    return false;
}

bool StructureRead::TakeRefusal()
{
    StructureRead* scope = tInnermost;
    if (!scope || !scope->_refused)
        return false;
    scope->_refused = false;
    return true;
}
