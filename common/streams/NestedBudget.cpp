/*
 * Passes kFixed and kPerSourceByte, together with the source's ledger, to SourceAllowance.
 * NestedBudget itself adds only the wording of the message a layer reports when it meets the run's
 * ceiling.
 */
#include "common/streams/NestedBudget.h"

#include "common/streams/NestedLayerMeter.h"
#include "common/utils/SaturatingSum.h"

constexpr uint64_t NestedBudget::kFixed;
constexpr uint64_t NestedBudget::kPerSourceByte;

NestedBudget::NestedBudget(const SourceLedger& source) : SourceAllowance(source, kFixed, kPerSourceByte) {}

std::string NestedBudget::ExceededText(uint64_t over) const
{
    const uint64_t spent = Spent();
    // The figure adds the bytes that did not fit to those spent: with 1,000 spent and 50 over, the
    // text says 1050.
    const uint64_t counted = misc::SaturatingSum(spent, over);
    return std::string(NestedLayerMeter::kExceededRun) + std::to_string(counted) +
           " bytes counted inside other compressed layers of the run, past " + std::to_string(kFixed) + " and " +
           std::to_string(kPerSourceByte) + " for each of the " + std::to_string(SourceBytes()) +
           " bytes read from the source." + NestedLayerMeter::kRestNotRead;
}
