#include "common/streams/NestedBudget.h"

#include "common/streams/NestedLayerMeter.h"

constexpr uint64_t NestedBudget::kFixed;
constexpr uint64_t NestedBudget::kPerSourceByte;

NestedBudget::NestedBudget(const SourceLedger& source) : SourceAllowance(source, kFixed, kPerSourceByte) {}

std::string NestedBudget::ExceededText() const
{
    return NestedLayerMeter::kExceeded + std::to_string(Spent()) +
           " bytes counted inside other compressed layers of the run for " + std::to_string(SourceBytes()) +
           " bytes read from the source.";
}
