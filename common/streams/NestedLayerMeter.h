// What one compressed layer does with the nested allowances. An outermost
// layer of a file on disk is never charged; a layer inside another
// compressed layer is charged for what it delivers for the first time,
// against the file's allowance and the run's ceiling (a layer decompressed
// again from its start delivers again, free, up to where it had come). A
// byte costs 1; a byte at which an entry of text can end (a break: line feed,
// carriage return, form feed, and the bytes that U+0085, U+2028 and U+2029
// hold in UTF-8 and UTF-16, whose code units each carry one of them) costs
// besides what its line (the bytes since the previous break, the break
// included, across deliveries) falls short of 32 bytes, so few bytes never
// make many entries, whatever the encoding (a line feed right behind a
// carriage return costs 1: CR LF ends one entry). The charge is additive: where a
// delivery would pass an allowance, exactly the longest prefix whose cost
// fits is delivered, whatever the read sizes.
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
    static constexpr uint64_t kLineCharge = 32;
    // How the text of an allowance passed begins: the file's, the run's.
    static const char kExceededFile[];
    static const char kExceededRun[];
    static const char kRestNotRead[];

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
    // follow one another from 0, and from 0 again after a restart): a
    // charged layer pays for the bytes beyond the furthest delivered before.
    // Returns how many of them, from the first, may be delivered; where
    // fewer than all, ExceededText says which allowance ended.
    size_t Deliver(uint64_t at, const char* data, size_t size);
    const std::string& ExceededText() const { return _exceeded; }

    // The line the next byte falls in: its bytes so far, and whether the
    // break before them was a carriage return (a line feed right behind it
    // is charged 1, as CR LF ends one entry).
    struct Line
    {
        uint64_t bytes = 0;
        bool afterCr = false;
    };
    // The longest prefix of data[0, size) whose cost fits `room`, the
    // current line `line` before it; `line` is brought to the prefix's end,
    // and `cost` is what the prefix costs.
    static size_t Fit(const char* data, size_t size, uint64_t room, Line& line, uint64_t& cost);
    // Whether an entry of text can end at the byte (a break, as above).
    static bool IsBreak(unsigned char byte);

private:
    NestedBudget* _run;
    FileNestedAllowance* _file;
    uint64_t _furthest = 0; // bytes of the layer delivered, in any pass
    Line _line;             // at _furthest
    std::string _exceeded;
};
