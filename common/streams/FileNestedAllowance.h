// The nested allowance of one file on disk, with everything it holds: 65,536
// bytes per byte of the file's size on disk, known when the file is opened.
// What the compressed layers that lie inside another compressed layer of the
// file deliver (a gzip in a gzip, a bzip2 log in a tgz, a deflated entry of a
// zip in a gzip) spends it; what the outermost layers deliver costs nothing
// and grows nothing, so padding, repeats and skipped bytes of an outer layer
// never make room. What a file gives depends on its own bytes only, never on
// the files read before it.
//
// Made where a file on disk is opened as an archive, it is handed to the
// layers of that file with the archive's context, and outlives them. The
// readers of a walk run on one thread.
#pragma once

#include <cstdint>
#include <string>

class FileNestedAllowance
{
public:
    static constexpr uint64_t kPerByteOnDisk = 65536;

    // `sizeOnDisk`: the file's size when opened.
    FileNestedAllowance(const std::string& path, uint64_t sizeOnDisk);
    // Puts the file's figures on the log (trace) when it had any.
    ~FileNestedAllowance();
    FileNestedAllowance(const FileNestedAllowance&) = delete;
    FileNestedAllowance& operator=(const FileNestedAllowance&) = delete;

    // A nested layer was charged `bytes`.
    void Spend(uint64_t bytes) { _spent += bytes; }

    uint64_t SizeOnDisk() const { return _size; }
    uint64_t Allowance() const;
    uint64_t Spent() const { return _spent; }
    uint64_t Remaining() const;

    // "Its nested compressed layers expand more than the file allows: N
    // bytes counted inside other compressed layers of "<path>", past 65536
    // for each of its M bytes on disk. The rest is not read.", N being what
    // was spent and the `over` that did not fit.
    std::string ExceededText(uint64_t over) const;

private:
    const std::string _path;
    const uint64_t _size;
    uint64_t _spent = 0;
};
