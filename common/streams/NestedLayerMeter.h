// What one compressed layer does with the nested allowances. An outermost
// layer of a file on disk grows the file's allowance with the bytes it
// delivers for the first time; a layer inside another compressed layer is
// charged for what it delivers, against the file's allowance and the run's
// ceiling. A delivered byte costs 1; a line break costs besides what its line
// (the bytes since the previous break, the break included, across
// deliveries) falls short of 32 bytes, so few bytes never make many lines.
// The charge is additive: where a delivery would pass an allowance, exactly
// the longest prefix whose cost fits is delivered, whatever the read sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/streams/RunAllowances.h"

class NestedLayerMeter
{
public:
    static constexpr uint64_t kLineCharge = 32;
    // How the text of an allowance passed begins.
    static const char kExceeded[];

    explicit NestedLayerMeter(const LayerBudgets& budgets = LayerBudgets());

    // The layer lies inside another compressed layer: it is charged.
    bool Counts() const { return _run != nullptr; }
    // An outermost layer delivered `bytes` for the first time.
    void Grow(uint64_t bytes)
    {
        if (!_run && _file)
            _file->Grow(bytes);
    }
    // The most bytes the next delivery of a charged layer can hold: what is
    // left of the allowances, yet at least 1, so that the layer learns
    // whether another byte comes.
    uint64_t Room() const;
    // Charges the bytes a charged layer delivers at offset `at` of its data
    // (0 starts its lines afresh: the layer began again); returns how many
    // of them, from the first, fit (all of them for a layer not charged).
    // Where fewer fit, ExceededText says which allowance ended.
    size_t Charge(uint64_t at, const char* data, size_t size);
    const std::string& ExceededText() const { return _exceeded; }

    // The longest prefix of data[0, size) whose cost fits `room`, with the
    // current line `line` bytes long before it; `line` is brought to the
    // prefix's end, and `cost` is what the prefix costs.
    static size_t Fit(const char* data, size_t size, uint64_t room, uint64_t& line, uint64_t& cost);

private:
    NestedBudget* _run;
    FileNestedAllowance* _file;
    uint64_t _line = 0; // bytes since the last line break delivered
    std::string _exceeded;
};
