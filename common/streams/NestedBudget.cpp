#include "common/streams/NestedBudget.h"

constexpr uint64_t NestedBudget::kFixed;
constexpr uint64_t NestedBudget::kPerSourceByte;

NestedBudget::NestedBudget(const SourceLedger& source) : SourceAllowance(source, kFixed, kPerSourceByte) {}

std::string NestedBudget::ExceededText() const
{
    return "Its nested compressed layers expand more than the source allows: " + std::to_string(Spent()) +
           " bytes decompressed inside other compressed layers for " + std::to_string(SourceBytes()) +
           " bytes read from the source.";
}
