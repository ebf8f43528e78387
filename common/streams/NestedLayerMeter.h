// What one compressed layer does with the nested allowances. An outermost
// layer of a file on disk grows the file's allowance with the bytes it
// delivers for the first time; a layer inside another compressed layer is
// charged for what it delivers for the first time, against the file's
// allowance and the run's ceiling (a layer decompressed again from its start
// delivers again, free, up to where it had come). A byte costs 1; a line
// break costs besides what its line (the bytes since the previous break, the
// break included, across deliveries) falls short of 32 bytes, so few bytes
// never make many lines. The charge is additive: where a delivery would pass
// an allowance, exactly the longest prefix whose cost fits is delivered,
// whatever the read sizes.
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
    // A new layer starts: nothing of it delivered yet (a zip reader's meter
    // serves each entry in turn).
    void Start();
    // The most bytes a charged layer's delivery at offset `at` of its data
    // can hold: what it delivers again, and what is left of the allowances,
    // yet at least 1, so that the layer learns whether another byte comes.
    uint64_t Room(uint64_t at) const;
    // The layer delivers data[0, size) at offset `at` of its data (deliveries
    // follow one another from 0, and from 0 again after a restart): the
    // bytes beyond the furthest delivered before grow the file's allowance
    // (an outermost layer) or are charged (a nested one). Returns how many
    // of them, from the first, may be delivered; where fewer than all,
    // ExceededText says which allowance ended.
    size_t Deliver(uint64_t at, const char* data, size_t size);
    const std::string& ExceededText() const { return _exceeded; }

    // The longest prefix of data[0, size) whose cost fits `room`, with the
    // current line `line` bytes long before it; `line` is brought to the
    // prefix's end, and `cost` is what the prefix costs.
    static size_t Fit(const char* data, size_t size, uint64_t room, uint64_t& line, uint64_t& cost);

private:
    NestedBudget* _run;
    FileNestedAllowance* _file;
    uint64_t _furthest = 0; // bytes of the layer delivered, in any pass
    uint64_t _line = 0;     // bytes since the last line break before _furthest
    std::string _exceeded;
};
