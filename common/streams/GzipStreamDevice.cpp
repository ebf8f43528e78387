/*
 * Decompresses gzip data through a ZlibDecompressor and, beside zlib, walks each member's header
 * byte by byte, so a name or comment with no zero byte within kHeaderFieldLimit bytes fails the
 * read. ReadHeader starts the first member and lets zlib fill a gz_header record, whose name and
 * time are kept. Decompress then delivers the data and any later members; StartMember resets both
 * the inflater and the walk. CheckHeader runs a copy of the walk over the input before zlib sees
 * it, and WalkHeader then moves the real walk over just what zlib consumed, so the two stay in
 * step.
 */
#include "common/streams/GzipStreamDevice.h"

#include "common/streams/ArchiveKinds.h"

#include <algorithm>
#include <cstring>

#include <boost/date_time/posix_time/conversion.hpp>
#include <zlib.h>

namespace
{
// Size of the buffer zlib copies the first member's stored name into; the kept name stops at the
// first zero byte within it, or at this size.
const size_t kNameLimit = 1024;
const size_t kFixedHeaderSize = 10;
// The gzip FLG bits for a header CRC, an extra field, a file name and a comment.
const unsigned char kCheckFlag = 0x02, kExtraFlag = 0x04, kNameFlag = 0x08, kCommentFlag = 0x10;
} // namespace

GzipStreamDevice::GzipStreamDevice(const LayerBudgets& budgets) : CompressedStreamDevice("gzip archive file", "gzip archive", budgets) {}

GzipStreamDevice::~GzipStreamDevice()
{
    Close();
}

void GzipStreamDevice::OpenFile(const std::string& path, SourceLedger* ledger)
{
    OpenInputFile(path, ledger);
    ReadHeader();
}

void GzipStreamDevice::OpenStream(std::istream* stream)
{
    UseInputStream(stream);
    ReadHeader();
}

void GzipStreamDevice::EndDecompression()
{
    _inflater.reset();
}

std::string GzipStreamDevice::WalkHeader(HeaderWalk& walk, const char* data, size_t size)
{
    using Field = HeaderWalk::Field;
    // Moves to the first field from `field` on that the flags say is there.
    auto enter = [&walk](Field field) {
        // Fields come in the order extra, name, comment, header check, so each absent one falls
        // through to the next; with FLG 0x08 alone, enter(ExtraLength) lands on Name, and after
        // the name's zero byte enter(Comment) goes on to Check and then Done.
        if (field == Field::ExtraLength && !(walk.flags & kExtraFlag))
            field = Field::Name;
        if (field == Field::Name && !(walk.flags & kNameFlag))
            field = Field::Comment;
        if (field == Field::Comment && !(walk.flags & kCommentFlag))
            field = Field::Check;
        if (field == Field::Check && !(walk.flags & kCheckFlag))
            field = Field::Done;
        walk.field = field;
        walk.seen = 0;
    };
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < size && walk.field != Field::Done)
    {
        switch (walk.field)
        {
        case Field::Fixed:
        {
            // Only ID1, ID2 and the deflate method byte are compared; a mismatch ends the walk
            // rather than failing here.
            static const unsigned char magic[] = {0x1F, 0x8B, 8};
            if (walk.seen < sizeof magic && bytes[i] != magic[walk.seen])
            {
                walk.field = Field::Done; // not gzip data: zlib says so
                break;
            }
            // Byte 3 is FLG; the six fixed bytes after it (MTIME, XFL, OS) are counted but not
            // examined.
            if (walk.seen == 3)
                walk.flags = bytes[i];
            ++i;
            if (++walk.seen == kFixedHeaderSize)
                enter(Field::ExtraLength);
            break;
        }
        case Field::ExtraLength:
            if (walk.seen == 0)
                walk.length = 0;
            // XLEN is little-endian: bytes 0x10 0x02 give 0x10 | 0x02 << 8 = 528.
            walk.length |= static_cast<size_t>(bytes[i++]) << (8 * walk.seen);
            // Two bytes: the extra field never holds more than the bound.
            if (++walk.seen == 2)
                enter(walk.length > 0 ? Field::Extra : Field::Name);
            break;
        case Field::Extra:
        {
            // The extra field is skipped unread, as far as this piece of input reaches; seen
            // carries across calls, so a field split between two reads resumes where it stopped.
            const size_t take = std::min(size - i, walk.length - walk.seen);
            i += take;
            walk.seen += take;
            if (walk.seen == walk.length)
                enter(Field::Name);
            break;
        }
        case Field::Name:
        case Field::Comment:
        {
            // Without a zero byte in this piece, the whole rest counts toward the field and the
            // search goes on in the next piece. The bound applies to the total: a name arriving as
            // 40,000 and then 30,000 bytes, with no zero, fails on the second piece (70,000 >
            // 65,536).
            const void* zero = std::memchr(bytes + i, 0, size - i);
            const size_t run = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - (bytes + i)) : size - i;
            if (walk.seen + run > kHeaderFieldLimit)
                return std::string("Corrupted gzip header: its ") +
                       (walk.field == Field::Name ? "file name" : "comment") + " does not end within " +
                       std::to_string(kHeaderFieldLimit) + " bytes.";
            walk.seen += run;
            i += run;
            if (zero)
            {
                // The zero byte is consumed but not counted in seen, so a field of exactly
                // kHeaderFieldLimit bytes is accepted.
                ++i;
                enter(walk.field == Field::Name ? Field::Comment : Field::Check);
            }
            break;
        }
        // The two header-check bytes are skipped without being verified here.
        case Field::Check:
            ++i;
            if (++walk.seen == 2)
                walk.field = Field::Done;
            break;
        case Field::Done:
            break;
        }
    }
    return std::string();
}

std::string GzipStreamDevice::CheckHeader(const char* data, size_t size) const
{
    // Once the walk is Done, the bytes are deflate data, not header, so there is nothing to check.
    if (_walk.field == HeaderWalk::Field::Done)
        return std::string();
    // The copy walks all available bytes, more than zlib may take, so a field over its bound is
    // caught before inflate reads it.
    HeaderWalk ahead = _walk;
    return WalkHeader(ahead, data, size);
}

void GzipStreamDevice::ReadHeader()
{
    // A fresh walk, whether OpenFile or OpenStream called.
    _walk = HeaderWalk();
    try
    {
        _inflater.reset(new ZlibDecompressor(ZlibDecompressor::Framing::Gzip,
                                             "Error when decompressing data from archive file. "));
    }
    catch (const std::exception& e)
    {
        Fail(e.what());
    }
    z_stream& z = _inflater->Stream();

    // zlib keeps the addresses of this record and of the name buffer and fills them as inflate
    // parses the header, so both are held as members.
    _header.reset(new gz_header());
    std::memset(_header.get(), 0, sizeof(gz_header));
    _nameBuffer.reset(new unsigned char[kNameLimit]());
    _header->name = _nameBuffer.get();
    _header->name_max = kNameLimit;
    int result = inflateGetHeader(&z, _header.get());
    if (result != Z_OK)
        Fail("Error when setting gzip header pointer. " + ZlibErrorText(result, z.msg));

    unsigned char out[1024];
    do
    {
        if (!FillInput())
            Fail("Unexpected end of file: file data is corrupted");
        const char* in = InputData();
        const size_t inSize = InputSize();
        const std::string over = CheckHeader(in, inSize);
        if (!over.empty())
            Fail(over);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        z.avail_in = static_cast<uInt>(inSize);
        z.next_out = out;
        z.avail_out = sizeof out;
        // Z_BLOCK makes inflate return right after the gzip header, before the first deflate
        // block, so the loop can stop as soon as the header record is complete.
        result = inflate(&z, Z_BLOCK);
        // Only what zlib took moves the real walk and is consumed, which leaves the rest of the
        // input for Decompress.
        const size_t used = inSize - z.avail_in;
        WalkHeader(_walk, in, used);
        ConsumeInput(used);
        if (result == Z_NEED_DICT || result == Z_STREAM_ERROR || result == Z_DATA_ERROR || result == Z_MEM_ERROR)
            Fail(_inflater->FailureText(result));
    } while (_header->done == 0 && result != Z_STREAM_END);
    // zlib sets done to 1 only once the whole header was read; input that ends or stops otherwise
    // is refused.
    if (_header->done != 1)
        Fail("Provided archive does not contain gzip header.");

    const unsigned char* name = _nameBuffer.get();
    _headerName.assign(reinterpret_cast<const char*>(name),
                       strnlen(reinterpret_cast<const char*>(name), kNameLimit));
    // An MTIME of 0, which means no time is stored, yields the epoch itself.
    _headerTime = boost::posix_time::from_time_t(0) + boost::posix_time::seconds(static_cast<long>(_header->time));
}

void GzipStreamDevice::StartMember()
{
    // The header of a later member (or of the first, read again after a
    // rewind) is not stored: zlib forgets the header record on reset.
    _walk = HeaderWalk();
    try
    {
        _inflater->Reset();
    }
    catch (const std::exception& e)
    {
        Fail(e.what());
    }
}

bool GzipStreamDevice::IsMemberStart(const char* data) const
{
    return ArchiveKindByLabel("gzip").HasMagic(data, MemberMagicSize());
}

bool GzipStreamDevice::Decompress(DecompressStep& step)
{
    // A later member's header is read here: its bounds hold as the first's.
    step.failure = CheckHeader(step.in, step.inSize);
    if (!step.failure.empty())
        return false;
    // Step sets step.consumed to what zlib took; as in ReadHeader, the walk follows only that
    // much.
    const bool end = _inflater->Step(step);
    // Past the header the walk stays Done, skipping this call, until StartMember renews it for the
    // next member.
    if (_walk.field != HeaderWalk::Field::Done)
        WalkHeader(_walk, step.in, step.consumed);
    return end;
}
