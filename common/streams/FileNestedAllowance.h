// The nested allowance of one file on disk, with everything it holds: the
// bytes its outermost compressed layers (those that lie in no other
// compressed layer: the gzip of a tgz, each deflated entry of a zip, each
// gzip member of a tar) deliver for the first time grow it by deflate's
// greatest ratio, and the layers that lie inside another compressed layer
// spend it. So what a file gives depends on its own bytes only, never on the
// files read before it.
//
// Made where a file on disk is opened, it is the file current in the run's
// allowances while it lives: every layer made meanwhile is the file's. The
// readers of a walk run on one thread.
#pragma once

#include <cstdint>
#include <string>

class FileNestedAllowance
{
public:
    static constexpr uint64_t kPerOuterByte = 1032;

    // Becomes `current` (the run's slot) until destroyed, when the one it
    // replaced is current again.
    FileNestedAllowance(const std::string& path, FileNestedAllowance*& current);
    // Puts the file's figures on the log (trace) when it had any.
    ~FileNestedAllowance();
    FileNestedAllowance(const FileNestedAllowance&) = delete;
    FileNestedAllowance& operator=(const FileNestedAllowance&) = delete;

    // An outermost layer delivered `bytes` for the first time.
    void Grow(uint64_t bytes) { _outer += bytes; }
    // A nested layer was charged `bytes`.
    void Spend(uint64_t bytes) { _spent += bytes; }

    uint64_t OuterBytes() const { return _outer; }
    uint64_t Allowance() const;
    uint64_t Spent() const { return _spent; }
    uint64_t Remaining() const;

    // "Its nested compressed layers expand more than the source allows: N
    // bytes counted inside other compressed layers of the file for M bytes
    // its outermost compressed layers decompressed."
    std::string ExceededText() const;

private:
    const std::string _path;
    FileNestedAllowance*& _current;
    FileNestedAllowance* const _replaced;
    uint64_t _outer = 0;
    uint64_t _spent = 0;
};
