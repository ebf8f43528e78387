// What the gzip and bzip2 decompressor devices share: a compressed byte stream
// (a file of the device's own, or a std::istream somebody else owns) read in
// 65,536-byte blocks, its decompressed bytes handed out with emulated, lazy
// seeking. A seek only records the wanted position; the next read decompresses
// forward to it, or rewinds the input and starts again from the beginning when
// the position lies behind what has been produced. Members (streams) that
// follow one another in the input are read one after the other, to the end.
// Zero bytes between or after members are padding.
//
// The data ends at its first damage, whatever its kind: bytes where a member
// would start that start none, a member cut short or broken, a check value
// that fails, the input's own failure, or (for a layer inside another
// compressed layer) the end of a nested allowance (NestedLayerMeter). What
// the members produced before it is the whole data: its length, its tail and every seek
// come from it, so a layer above reads it as though the input ended there,
// whatever sizes it reads in. The damage is kept (GetDamage) for the owner
// to say once; it closes nothing.
//
// Failures that are no damage are std::runtime_error: a seek outside the
// data (the device stays usable), a structure read the budget refuses
// (StructureRefusal, the device unchanged), an input that cannot be rewound
// (the device closes itself and refuses every later call). A pending
// interruption of the calling thread (boost::thread_interrupted, with the
// request left pending) ends a long decompression between two input blocks,
// after every 64 KiB it produced, and before a restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ios>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "common/streams/Decompressor.h"
#include "common/streams/NestedLayerMeter.h"
#include "common/streams/RunAllowances.h"

class CompressedStreamDevice
{
public:
    virtual ~CompressedStreamDevice();
    CompressedStreamDevice(const CompressedStreamDevice&) = delete;
    CompressedStreamDevice& operator=(const CompressedStreamDevice&) = delete;

    // Up to n decompressed bytes from the current position; fewer only at the
    // end of the data, 0 there.
    std::streamsize Read(char* buffer, std::streamsize n);
    // Moves the position (nothing is decompressed here); returns it. A target
    // below 0, or beyond the length once it is known, throws.
    int64_t Seek(int64_t offset, std::ios_base::seekdir way);
    // The total decompressed length; the first call decompresses to the end.
    int64_t GetLength();
    // Whether any decompressed byte exists, learnt by decompressing the
    // first few KiB (which the next read delivers without starting again).
    bool HasData();
    // The total length once known, else the bytes decompressed so far.
    int64_t GetKnownLength() const { return _lengthKnown ? _length : _produced; }
    bool IsLengthKnown() const { return _lengthKnown; }
    // Why the data ended early: the text of its first damage; "" while none
    // was met. Bytes after the last member that start none read "trailing
    // data that is not a <member> at offset N."
    const std::string& GetDamage() const { return _damage; }
    bool EndedAtDamage() const { return !_damage.empty(); }
    // What ended the data early is a nested allowance, not damage of the
    // data: GetDamage says which allowance.
    bool EndedAtAllowance() const { return _endedAtAllowance; }
    // An entry of `length` characters was cut from the data: a nested layer
    // pays for it (NestedLayerMeter::ChargeEntry). False where an allowance
    // refuses it: the data ends where it has come, cut by that allowance.
    bool ChargeEntry(uint64_t length);
    // Ends decompression, deletes the own stream, forgets the input stream.
    void Close();
    // How often the data was decompressed again from its start, and the bytes
    // decompressed in all.
    uint64_t GetRestarts() const { return _restarts; }
    uint64_t GetDecompressedTotal() const { return _decompressedTotal; }

    const std::string& GetPath() const { return _path; }
    const std::string& GetLabel() const { return _label; }
    bool IsOpen() const { return _in != nullptr; }

protected:
    static const size_t kBlockSize = 65536;

    // `fileLabel` follows the quoted path in the label of a device over a
    // file ("gzip archive file"); `streamLabel` is the label of a device over
    // a stream ("gzip archive").
    CompressedStreamDevice(const char* fileLabel, const char* streamLabel, const LayerBudgets& budgets);

    // The file, opened read-only, becomes the input, its reads recorded in
    // the ledger when one is given; "Failed to open <label>." (+ " Error:
    // <reason>") when it cannot be opened.
    void OpenInputFile(const std::string& path, SourceLedger* ledger);
    // The caller's stream (positioned at the data's start, seekable back to
    // offset 0, outliving the device) becomes the input.
    void UseInputStream(std::istream* stream);

    // Reads the next block when the input held is used up; false when the
    // input has ended (or failed: the failure is then the data's damage,
    // once the bytes in front of it were taken).
    bool FillInput();
    // The unread input.
    const char* InputData() const { return _inNext; }
    size_t InputSize() const { return _inSize; }
    // Takes `count` bytes of the input held as read.
    void ConsumeInput(size_t count);

    // Closes, then throws std::runtime_error with the text.
    [[noreturn]] void Fail(const std::string& text);

    // Decompresses from the step's input into its output; true at the end of
    // a member. A failure of the data is put in step.failure.
    virtual bool Decompress(DecompressStep& step) = 0;
    // Starts decompression of a member that begins in the input.
    virtual void StartMember() = 0;
    // The data holds the first bytes of a member (`size` is MemberMagicSize()).
    virtual bool IsMemberStart(const char* data) const = 0;
    virtual size_t MemberMagicSize() const = 0;
    // Releases the library's decompression state (idempotent).
    virtual void EndDecompression() = 0;
    // The name in the text of a seek outside the data.
    virtual std::string SeekName() const = 0;
    // What one member is called in messages: "gzip member", "bzip2 stream".
    virtual const char* MemberName() const = 0;

private:
    // Decompresses up to `room` bytes into `out`; fewer only at the end of
    // the data. Produced bytes are counted in _produced.
    size_t Produce(char* out, size_t room);
    // The data ends here: at damage when `damage` is not empty (the first
    // damage's text is kept), an allowance's end with `allowance`.
    void EndData(const std::string& damage = std::string(), bool allowance = false);
    // Brings _produced to the target (restarting when it lies behind). For
    // a structure read, what is decompressed only to reach the target must
    // fit the structure budget: StructureRefusal, the device unchanged,
    // when it does not.
    void SeekTo(int64_t target);
    // Rewinds the input and starts again at the first member.
    void Restart();
    // What the input holds after a member's end, past any zero bytes.
    enum class AfterMember
    {
        Member, // another member starts there
        End,    // nothing
        Other   // bytes that start no member: damage
    };
    AfterMember SkipPadding();
    // Another member starts at the unread input.
    bool NextMemberFollows();
    // Offset in the input of the first unread byte.
    int64_t InputOffset() const { return _inputRead - static_cast<int64_t>(_inSize); }
    // "Error when trying to <action><label>." (+ " Error: <reason>"): after
    // a stream operation, unless errno is 0 and the stream is usable or at
    // its end.
    void CheckStream(const char* action);
    // Up to `count` bytes of the input; fewer only at its end. A failure of
    // the input's device, met behind bytes, comes as the end of the input
    // at the next call (its text the data's damage); a structure refusal
    // passes unchanged.
    std::streamsize ReadInput(char* buffer, size_t count);
    void CheckOpen();

    std::string _path;
    std::string _label;
    std::string _fileLabel;
    LayerBudgets _budgets;
    NestedLayerMeter _meter;
    std::unique_ptr<std::istream> _ownStream;
    std::istream* _in = nullptr;
    bool _closed = false;

    std::vector<char> _input;
    const char* _inNext = nullptr;
    size_t _inSize = 0;
    std::vector<char> _scratch;
    // Decompressed bytes just before _produced that a read still delivers.
    std::string _held;
    std::string _inputFailure; // of the input's device, behind the bytes read
    bool _inputFailed = false; // that failure waits behind them
    bool _inputEnded = false;  // by that failure
    int64_t _inputRead = 0;           // bytes taken from the input since its start

    std::string _damage;
    bool _endedAtAllowance = false;
    std::string _failure; // that closed the device

    int64_t _position = 0;
    int64_t _produced = 0;
    uint64_t _restarts = 0;
    uint64_t _decompressedTotal = 0;
    size_t _producedUnchecked = 0; // since the run's end was last looked for
    bool _ended = false; // the last member has ended, or damage ended the data
    bool _lengthKnown = false;
    int64_t _length = 0;
};
