// One zip entry's uncompressed bytes, read from the archive and decompressed
// here (stored, deflate, bzip2): from its data's start on, within the bytes
// the entry may use (ZipEntrySpans). A deflate or bzip2 stream ends where its
// own end marker is, learnt while it is read, whatever sizes the records
// declare; a stored entry ends after the size its records give, which only
// they know (where two sizes are given, the one its bytes' check value holds
// for). Data that does not end within its bytes ends at their limit.
//
// The data ends at its first damage (a stream that runs on past its limit, a
// decompressor's failure, an archive that ends early, the failure of the
// stream the archive lies in) or where the nested allowances end (a
// compressed entry of a zip inside another compressed layer is charged for
// what it delivers, NestedLayerMeter): what came before it is the data. A
// structure read the budget refuses (StructureRefusal) and an interruption
// pass through, the stream unchanged. A pending interruption of the reading
// thread (boost::thread_interrupted, the request left pending) ends a read
// before each input block and after every 64 KiB it decompressed.
//
// The stream keeps the entry's verdict, decided by reading it and by nothing
// else: open until a read meets the data's end; then whole, or ended at
// damage, cut by an allowance, or whole but failing its check value (the
// CRC of the bytes delivered, as common zip readers check it). The first
// verdict stays through later passes from the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/streams/Decompressor.h"
#include "common/streams/NestedLayerMeter.h"

class ZipEntryStream
{
public:
    // Reads `count` bytes of the archive at `offset`; fewer only at its end.
    using ReadAt = std::function<uint64_t(uint64_t offset, char* buffer, uint64_t count)>;

    // Where the entry's bytes lie, how they are stored, and what to say when
    // they run on past their limit.
    struct Layout
    {
        uint16_t method = 0;
        uint64_t data = 0;       // where its data starts in the archive
        uint64_t limit = 0;      // where its bytes must end
        uint64_t storedSize = 0; // a stored entry's size
        std::string overrun;     // the damage of data that runs on past the limit
        // A stored entry whose records give a second size, and the check
        // value its bytes must have: where the bytes up to the shorter of the
        // two sizes have it, the data ends there; else at the longer, the
        // second size only where it lies within the limit.
        bool checkSizes = false;
        uint64_t otherStoredSize = 0;
        // The check value the entry's bytes must have, where it is known.
        bool crcKnown = false;
        uint32_t crc = 0;
    };

    enum class Verdict
    {
        Open,       // no read has met the data's end yet
        Whole,      // read to its end, its check value holds
        Damage,     // the data ended early at damage
        Allowance,  // a nested allowance ended it
        CheckFailed // read to its end, its check value fails
    };
    // What a failing check value says.
    static const char kCheckFailed[];

    // Methods read here: stored (0), deflate (8), bzip2 (12).
    static bool Supports(uint16_t method);

    // A compressed entry is charged to the nested allowances `budgets` gives
    // (none where it lies in no other compressed layer).
    ZipEntryStream(ReadAt read, Layout layout, const LayerBudgets& budgets);
    ~ZipEntryStream();
    ZipEntryStream(const ZipEntryStream&) = delete;
    ZipEntryStream& operator=(const ZipEntryStream&) = delete;

    // Up to `n` bytes; fewer only at the end of the data, 0 there.
    size_t Read(char* out, size_t n);
    // From the data's start again.
    void Restart();
    // Bytes delivered since the start.
    uint64_t Delivered() const { return _delivered; }
    // Deflated or bzip2: a layer of its own.
    bool Compressed() const;
    // An entry of text of `length` characters was cut from the data: a
    // charged entry pays for it (NestedLayerMeter::ChargeEntry). False where
    // an allowance refuses it: the data ends there, cut by that allowance
    // (the verdict, unless one was given for damage or a failed check).
    bool ChargeEntry(uint64_t length);

    Verdict GetVerdict() const { return _verdict; }
    // What the verdict says: the damage, the allowance that ended, or
    // kCheckFailed; "" while open or whole.
    const std::string& VerdictText() const { return _verdictText; }
    // The data ended short of what the entry holds, or not as it was written.
    bool EndedEarly() const { return EndedEarly(_verdict); }
    static bool EndedEarly(Verdict verdict)
    {
        return verdict == Verdict::Damage || verdict == Verdict::Allowance || verdict == Verdict::CheckFailed;
    }
    // Why this pass's data ended early; "" while it did not.
    const std::string& Damage() const { return _damage; }

private:
    // The bytes of the data as stored or decompressed, before the meter.
    size_t ReadData(char* out, size_t n);
    size_t ReadStored(char* out, size_t n);
    // At the shorter of a stored entry's two sizes: the size its data ends at.
    void ChooseStoredSize(uint64_t room);
    size_t Decompress(char* out, size_t n);
    // The data ends here, at damage when `damage` is not empty.
    void End(const std::string& damage = std::string());
    // A read met the data's end: the verdict, unless one was given before.
    void Decide();
    // The next bytes of the entry's stream into the input; false at their
    // limit, or at a failure, which ends the data.
    bool FillInput();

    ReadAt _read;
    Layout _layout;
    std::unique_ptr<Decompressor> _decompressor;
    std::vector<char> _input;
    const char* _inNext = nullptr;
    size_t _inSize = 0;
    uint64_t _next = 0;      // of the next input byte in the archive
    uint64_t _produced = 0;  // stored or decompressed in this pass
    uint64_t _delivered = 0; // of those, let through by the meter
    size_t _producedUnchecked = 0; // since the run's end was last looked for
    // A stored entry's size as far as known: the shorter of two while the
    // choice is open, with the check value of the bytes delivered up to it.
    uint64_t _storedSize = 0;
    bool _choosing = false;
    NestedLayerMeter _meter;
    bool _metered = false;   // compressed, inside another compressed layer
    uint32_t _crc = 0;       // of the bytes delivered in this pass
    bool _ended = false;
    std::string _damage;
    bool _cut = false;       // this pass was ended by an allowance
    Verdict _verdict = Verdict::Open;
    std::string _verdictText;
};
