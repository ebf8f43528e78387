// What one compressed layer does with the nested allowances. An outermost
// layer of a file on disk is never charged; a layer inside another
// compressed layer is charged for what it delivers for the first time,
// against the file's allowance and the run's ceiling (a layer decompressed
// again from its start delivers again, free, up to where it had come): a
// byte costs 1, and each entry of text cut from what it delivered costs at
// least 32 in all (ChargeEntry), so few bytes never make many entries,
// whatever ends them. The charge is additive: where a delivery would pass an
// allowance, exactly the longest prefix that fits is delivered, whatever the
// read sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/streams/RunAllowances.h"

// What a layer whose data an allowance ended throws where others throw their
// damage: the file is not damaged, so it is said without calling it so.
class NestedAllowanceEnded : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class NestedLayerMeter
{
public:
    // The least an entry of text costs, its bytes included.
    static constexpr uint64_t kEntryCharge = 32;
    // How the text of an allowance passed begins: the file's, the run's.
    static const char kExceededFile[];
    static const char kExceededRun[];
    static const char kRestNotRead[];

    explicit NestedLayerMeter(const LayerBudgets& budgets);

    // The layer lies inside another compressed layer: it is charged.
    bool Counts() const { return _run != nullptr; }
    // A new layer starts: nothing of it delivered yet (a zip reader's meter
    // serves each entry in turn).
    void Start();
    // The most bytes a charged layer's delivery at offset `at` of its data
    // can hold: what it delivers again, and what is left of the allowances,
    // yet at least 1, so that the layer learns whether another byte comes.
    uint64_t Room(uint64_t at) const;
    // The layer delivers `size` bytes at offset `at` of its data (deliveries
    // follow one another from 0, and from 0 again after a restart): a
    // charged layer pays for the bytes beyond the furthest delivered before.
    // Returns how many of them, from the first, may be delivered; where
    // fewer than all, ExceededText says which allowance ended.
    size_t Deliver(uint64_t at, size_t size);
    // An entry of `length` characters was cut from the text the layer
    // delivered, whose bytes (at least one a character) were paid: a charged
    // layer pays what they fall short of kEntryCharge. False where that
    // passes an allowance (nothing is spent; ExceededText says which): the
    // layer's data is to end there.
    bool ChargeEntry(uint64_t length);
    // The text of the allowance that ended first; its figure counts what
    // did not fit with what was spent, so it exceeds the allowance it names.
    const std::string& ExceededText() const { return _exceeded; }

private:
    // What is left of the allowances, the lesser of the two.
    uint64_t Left() const;
    // The allowance that is the lesser one ended: `over` bytes (or an
    // entry's charge) did not fit in it.
    void Exceeded(uint64_t over);

    NestedBudget* _run;
    FileNestedAllowance* _file;
    uint64_t _furthest = 0; // bytes of the layer delivered, in any pass
    std::string _exceeded;
};
