/*
 * Spend counts work after it is done and may pass the allowance. Take reserves only what fits,
 * retrying the compare-exchange when another thread spent in between. MayPassOver uses Take only
 * inside a structure read and marks a refusal for the enclosing Attempt.
 */
#include "common/streams/StructureBudget.h"

constexpr uint64_t StructureBudget::kFixed;
constexpr uint64_t StructureBudget::kPerSourceByte;

StructureBudget::StructureBudget(const SourceLedger& source) : SourceAllowance(source, kFixed, kPerSourceByte) {}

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
        // Comparing against Allowance() - bytes keeps spent + bytes from overflowing.
        if (bytes > Allowance() || spent > Allowance() - bytes)
            return false;
    } while (!_spent.compare_exchange_weak(spent, spent + bytes, std::memory_order_relaxed));
    return true;
}

bool StructureBudget::MayPassOver(uint64_t bytes)
{
    if (_depth == 0 || Take(bytes))
        return true;
    _refused = true;
    return false;
}
