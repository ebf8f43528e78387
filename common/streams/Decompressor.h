// zlib's inflate and libbz2's decompressor, stepped over buffers the caller
// gives: the one wrapping of each library that the gzip and bzip2 devices and
// the zip entries' streams share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct z_stream_s;

// One decompression step over the input and output the caller gives.
struct DecompressStep
{
    const char* in;
    size_t inSize;
    char* out;
    size_t outSize;
    size_t consumed = 0;
    size_t produced = 0;
    // Set by a failing step; its produced bytes still count.
    std::string failure;
};

// "Bzlib error code (<code>): <explanation>", or "Bzlib error code (<code>)."
// for a code without explanation.
std::string BzipErrorText(int code);
// "Zlib error code (<code>): <message>" (no message when zlib left none).
std::string ZlibErrorText(int code, const char* message);

class Decompressor
{
public:
    virtual ~Decompressor() = default;
    // Decompresses from the step's input into its output; true at the end of
    // a stream. A failure of the data is put in step.failure.
    virtual bool Step(DecompressStep& step) = 0;
    // Ready for a new stream.
    virtual void Reset() = 0;
    // Compressed bytes taken since the last reset.
    virtual uint64_t TotalIn() const = 0;
};

class ZlibDecompressor : public Decompressor
{
public:
    enum class Framing
    {
        Raw, // deflate data alone, as a zip entry holds it
        Gzip // gzip members, whose headers zlib reads
    };
    // Throws std::runtime_error "<lead>Zlib error code (...)" when zlib
    // cannot be set up.
    ZlibDecompressor(Framing framing, const char* lead);
    ~ZlibDecompressor() override;
    ZlibDecompressor(const ZlibDecompressor&) = delete;
    ZlibDecompressor& operator=(const ZlibDecompressor&) = delete;

    bool Step(DecompressStep& step) override;
    void Reset() override;
    uint64_t TotalIn() const override;
    // zlib's stream, for header work around the steps.
    z_stream_s& Stream() { return *_z; }
    // The text of a failing step: `lead` given to the constructor, then the
    // zlib error.
    std::string FailureText(int code) const;

private:
    std::unique_ptr<z_stream_s> _z;
    std::string _lead;
};

class BzipDecompressor : public Decompressor
{
public:
    // Throws std::runtime_error "Error while initializing bzip stream. ...".
    BzipDecompressor();
    ~BzipDecompressor() override;
    BzipDecompressor(const BzipDecompressor&) = delete;
    BzipDecompressor& operator=(const BzipDecompressor&) = delete;

    bool Step(DecompressStep& step) override;
    // A finished stream answers every further call with an error: a new one
    // gets a decompressor of its own, the old one released first.
    void Reset() override;
    uint64_t TotalIn() const override;
    // Bytes libbz2 holds through this decompressor, a spare block included.
    size_t HeldBytes() const;

private:
    void Start();
    void End();

    struct State;
    struct Blocks;
    std::unique_ptr<Blocks> _blocks; // outlives the states that use it
    std::unique_ptr<State> _state;
};
