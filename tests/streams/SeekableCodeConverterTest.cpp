/*
 * Checks the wide text stream that FileStreamSet builds over a byte stream with
 * SeekableCodeConverter and a charset locale. The tests decode UTF-8 and UTF-16 text, with or
 * without byte-order marks. They check that positions reported through the stream buffer are byte
 * offsets of the next character and that seeking back reads the same characters again. They also
 * check that a byte stream's failure ends the text exactly where its good bytes end, and only then
 * reaches the reader. Helper encoders build the input bytes, TextOver wires a FileStreamSet to
 * them, and StringSource and FailingDevice supply non-seekable and failing byte streams.
 */
#include "common/streams/FileStreamSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/iostreams/concepts.hpp>
#include <boost/iostreams/stream.hpp>

#include "common/core/CodeCvt.h"
#include "common/streams/BufferedRead.h"
#include "common/streams/SeekableCodeConverter.h"
#include "common/utils/TextUtils.h"
#include "tests/support/ErrorOf.h"

namespace SeekableCodeConverterTestFile
{

namespace
{
// Encodes each wchar_t as 16-bit units in the chosen byte order, optionally led by the 0xFEFF
// mark. A code point from 0x10000 up becomes a surrogate pair. For example, U+1F600 minus 0x10000
// is 0xF600; its top ten bits, 0x3D, give 0xD83D and its low ten bits, 0x200, give 0xDE00.
std::string Utf16(const std::wstring& text, bool littleEndian, bool bom)
{
    std::string out;
    auto unit = [&](unsigned u) {
        char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out += littleEndian ? std::string{lo, hi} : std::string{hi, lo};
    };
    if (bom)
        unit(0xFEFF);
    for (wchar_t c : text)
    {
        unsigned cp = static_cast<unsigned>(c);
        if (cp >= 0x10000)
        {
            cp -= 0x10000;
            unit(0xD800 + (cp >> 10));
            unit(0xDC00 + (cp & 0x3FF));
        }
        else
            unit(cp);
    }
    return out;
}

// Reads at most `max` characters in pieces of up to 1,000 and stops at the first read that yields
// nothing.
std::wstring Read(std::wistream& in, size_t max = std::wstring::npos)
{
    std::wstring out;
    wchar_t buf[1000];
    while (out.size() < max)
    {
        size_t want = std::min<size_t>(sizeof buf / sizeof buf[0], max - out.size());
        in.read(buf, static_cast<std::streamsize>(want));
        if (in.gcount() <= 0)
            break;
        out.append(buf, static_cast<size_t>(in.gcount()));
    }
    // Clearing eof and fail lets a caller seek the same stream and read again afterwards, as
    // several tests do.
    in.clear();
    return out;
}

// Owns the FileStreamSet, so the byte stream lives as long as the text stream. `text` stays null
// when MakeTextStream gives no stream.
struct TextOver
{
    FileStreamSet streams;
    std::wistream* text = nullptr;

    TextOver(std::unique_ptr<std::istream> bytes, const std::wstring& charset)
    {
        streams.SetByteStream(std::move(bytes));
        text = streams.MakeTextStream(charset);
    }
    TextOver(const std::string& data, const std::wstring& charset)
        : TextOver(std::unique_ptr<std::istream>(new std::istringstream(data)), charset)
    {
    }
};

// Multi-byte characters land on every buffer boundary.
std::wstring LongText()
{
    // In every three iterations, UTF-8 takes 3, 4 and 5 bytes, so the starts of characters shift
    // against fixed byte offsets.
    std::wstring text;
    for (int i = 0; i < 20000; ++i)
        text += (i % 3 == 0) ? L"a\u00e9" : (i % 3 == 1) ? L"\u20ac\n" : L"\U0001F600z";
    return text;
}

// Mixes characters of one to four UTF-8 bytes with a CRLF pair that must come through unchanged.
const std::wstring kSample = L"line \u00e9\u20ac\U0001F600\r\nnext";

struct Encoding
{
    const char* label;
    std::wstring charset;
    std::string (*encode)(const std::wstring&);
};
// Every UTF-16 encoder here writes a byte-order mark; the last two entries name UTF-8 for such
// bytes.
const Encoding kEncodings[] = {
    {"UTF-8", L"UTF-8", [](const std::wstring& t) { return misc::WideToUtf8(t); }},
    {"UTF-16LE", L"UTF-16LE", [](const std::wstring& t) { return Utf16(t, true, true); }},
    {"UTF-16BE", L"UTF-16BE", [](const std::wstring& t) { return Utf16(t, false, true); }},
    // a UTF-16 byte-order mark overrides the UTF-8 default
    {"UTF-16LE marked, named UTF-8", L"UTF-8", [](const std::wstring& t) { return Utf16(t, true, true); }},
    {"UTF-16BE marked, named UTF-8", L"UTF-8", [](const std::wstring& t) { return Utf16(t, false, true); }},
};

// A plain, non-seekable source over a string. Made with `good`, it gives the
// first `good` bytes of `data` and then fails.
class StringSource : public boost::iostreams::source
{
public:
    explicit StringSource(std::string data) : _data(std::move(data)), _good(_data.size()), _fails(false) {}
    StringSource(std::string data, size_t good) : _data(std::move(data)), _good(std::min(good, _data.size())), _fails(true)
    {
    }
    // Follows the boost source convention, where -1 marks the end. With `_fails`, reaching `_good`
    // throws instead, at this read and at every later one, because `_pos` stays there.
    std::streamsize read(char* s, std::streamsize n)
    {
        if (_pos >= _good)
        {
            if (_fails)
                throw std::runtime_error("Cannot read from file in zip.");
            return -1;
        }
        size_t k = std::min(static_cast<size_t>(n), _good - _pos);
        std::memcpy(s, _data.data() + _pos, k);
        _pos += k;
        return static_cast<std::streamsize>(k);
    }

private:
    std::string _data;
    size_t _good;
    bool _fails;
    size_t _pos = 0;
};
// A seekable device over `data` whose reads fail when they reach byte
// `failAt`. After a failure it fails again, gives the data again from its
// first byte (a layer that decompresses anew), or gives the bytes behind the
// failure. With `failAfterSeek`, every read after a seek fails.
class FailingDevice
{
public:
    typedef char char_type;
    // Declares the device seekable for input, so boost::iostreams::stream forwards seeks to
    // seek().
    struct category : boost::iostreams::input_seekable, boost::iostreams::device_tag
    {
    };
    enum class After
    {
        FailsAgain,
        StartsAgain,
        GoesOn
    };

    FailingDevice(std::string data, size_t failAt, After after, bool failAfterSeek = false)
        : _data(std::move(data)), _failAt(std::min(failAt, _data.size())), _after(after), _failAfterSeek(failAfterSeek)
    {
    }

    // Reads stop at `_failAt`, and the read that reaches it throws and sets `_failed`. StartsAgain
    // also rewinds to byte 0, and FailsAgain throws again at every later read there. GoesOn lets
    // later reads pass the failure and run to the end of the data. A position beyond `_failAt`,
    // reached by a seek, also reads to the end. A read with nothing left returns -1, the end.
    std::streamsize read(char* s, std::streamsize n)
    {
        // Once any real seek has happened, a device made with failAfterSeek fails every read, even
        // a read of good bytes.
        if (_sought && _failAfterSeek)
            throw std::runtime_error("The layer cannot seek.");
        const bool passed = _after == After::GoesOn && _failed;
        if (_pos >= _failAt && !passed)
        {
            _failed = true;
            if (_after == After::StartsAgain)
                _pos = 0;
            throw std::runtime_error("Data check failed.");
        }
        const size_t limit = passed || _pos > _failAt ? _data.size() : _failAt;
        const size_t k = std::min(static_cast<size_t>(n), limit - _pos);
        if (k == 0)
            return -1;
        std::memcpy(s, _data.data() + _pos, k);
        _pos += k;
        return static_cast<std::streamsize>(k);
    }

    std::streampos seek(boost::iostreams::stream_offset off, std::ios_base::seekdir way)
    {
        // Resolves the offset against the start, the current position or the end. It throws
        // ios_base::failure outside 0 to the data's size, for example for -5 from the start or for
        // 1 past the end.
        const boost::iostreams::stream_offset base = way == std::ios_base::beg ? 0
                                                     : way == std::ios_base::cur
                                                         ? static_cast<boost::iostreams::stream_offset>(_pos)
                                                         : static_cast<boost::iostreams::stream_offset>(_data.size());
        if (base + off < 0 || base + off > static_cast<boost::iostreams::stream_offset>(_data.size()))
            throw std::ios_base::failure("Position is outside of the data.");
        _pos = static_cast<size_t>(base + off);
        // A query of the current position (cur with offset 0) does not count as a seek, so asking
        // where the device is never trips failAfterSeek.
        _sought = _sought || way != std::ios_base::cur || off != 0;
        return std::streampos(static_cast<std::streamoff>(_pos));
    }

private:
    std::string _data;
    size_t _failAt;
    After _after;
    bool _failAfterSeek;
    size_t _pos = 0;
    bool _failed = false;
    bool _sought = false;
};
} // namespace

TEST(SeekableCodeConverter, DecodesByCharacterSet)
{
    struct Case
    {
        const char* label;
        std::string bytes;
        std::wstring charset;
        std::wstring expected;
    };
    const Case cases[] = {
        {"utf-8", "line \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\r\nnext", L"UTF-8", kSample},
        {"utf-16le with bom", Utf16(kSample, true, true), L"UTF-16LE", kSample},
        {"utf-16be with bom", Utf16(kSample, false, true), L"UTF-16BE", kSample},
        {"utf-16le without bom", Utf16(kSample, true, false), L"UTF-16LE", kSample},
        {"utf-16be without bom", Utf16(kSample, false, false), L"UTF-16BE", kSample},
        {"any other name is utf-8", "a\xC3\xA9", L"latin1", L"a\u00e9"},
        {"names are case-sensitive", "a\xC3\xA9", L"utf-16le", L"a\u00e9"},
        {"bad byte replaced", "a\xFF" "b", L"UTF-8", L"a\uFFFDb"},
        {"cut sequence at the end", "ab\xE2\x82", L"UTF-8", L"ab\uFFFD"},
        {"empty", "", L"UTF-8", L""},
        {"long utf-8", misc::WideToUtf8(LongText()), L"UTF-8", LongText()},
        {"long utf-16le", Utf16(LongText(), true, true), L"UTF-16LE", LongText()},
        {"long utf-16be", Utf16(LongText(), false, false), L"UTF-16BE", LongText()},
        // A UTF-16 byte-order mark, which no UTF-8 text begins with, makes the
        // default UTF-8 read UTF-16 in that order, mark dropped.
        {"utf-16le mark under utf-8", Utf16(kSample, true, true), L"UTF-8", kSample},
        {"utf-16be mark under utf-8", Utf16(kSample, false, true), L"UTF-8", kSample},
        {"utf-16le mark under another name", Utf16(kSample, true, true), L"latin1", kSample},
        {"long utf-16be mark under utf-8", Utf16(LongText(), false, true), L"UTF-8", LongText()},
        {"second mark stays text", Utf16(L"\uFEFFa", true, true), L"UTF-8", L"\uFEFFa"},
        {"utf-16 without a mark stays utf-8", std::string("a\0", 2), L"UTF-8", std::wstring(L"a\0", 2)},
        {"one byte of a mark", "\xFF", L"UTF-8", L"\uFFFD"},
        // a UTF-16 text that ends on an odd byte ends as a cut UTF-8 sequence does
        {"utf-16le odd last byte", Utf16(L"ab", true, false) + "c", L"UTF-16LE", L"ab\uFFFD"},
        {"utf-16be odd last byte", Utf16(L"ab", false, true) + std::string(1, '\0'), L"UTF-16BE", L"ab\uFFFD"},
        {"utf-16le marked odd last byte", Utf16(L"a", true, true) + "x", L"UTF-8", L"a\uFFFD"},
        {"utf-16le one byte", "c", L"UTF-16LE", L"\uFFFD"},
        {"utf-16be high surrogate cut", Utf16(L"a", false, false) + "\xD8\x3D\xDE", L"UTF-16BE", L"a\uFFFD"},
        // an explicit UTF-16 charset is obeyed; the mark sets the byte order
        {"utf-16be named, little-endian mark", Utf16(kSample, true, true), L"UTF-16BE", kSample},
    };
    // Each case decodes its bytes in one pass and then checks the facet in the stream's locale.
    // That facet must encode U+20AC as 2 bytes where UTF-16 is in force, by name or by mark, and
    // as 3 bytes under UTF-8.
    for (const Case& c : cases)
    {
        TextOver t(c.bytes, c.charset);
        ASSERT_NE(t.text, nullptr) << c.label;
        EXPECT_EQ(Read(*t.text), c.expected) << c.label;
        // The extractor takes the converter from the stream's locale: the one
        // that decoded the text.
        using Facet = std::codecvt<wchar_t, char, std::mbstate_t>;
        ASSERT_TRUE((std::has_facet<Facet>(t.text->getloc()))) << c.label;
        // A leading FF FE or FE FF is a UTF-16 byte-order mark, and it switches the text to UTF-16
        // even under UTF-8 or another name.
        const bool marked = c.bytes.size() >= 2 && ((c.bytes[0] == '\xFF' && c.bytes[1] == '\xFE') ||
                                                     (c.bytes[0] == '\xFE' && c.bytes[1] == '\xFF'));
        const bool utf16 = marked || c.charset == L"UTF-16LE" || c.charset == L"UTF-16BE";
        const wchar_t euro = 0x20AC;
        const wchar_t* fromNext;
        char out[8];
        char* toNext;
        std::mbstate_t state{};
        std::use_facet<Facet>(t.text->getloc()).out(state, &euro, &euro + 1, fromNext, out, out + 8, toNext);
        EXPECT_EQ(toNext - out, utf16 ? 2 : 3) << c.label << " (bytes of U+20AC)";
    }
}

TEST(SeekableCodeConverter, PositionsAreByteOffsetsOfTheNextCharacter)
{
    // For each encoding, and for counts around 4,096 and at the very end, reading k characters
    // must leave the position at the encoded length of those k characters. In UTF-16 that length
    // includes the 2-byte mark, so k = 1 gives 4.
    for (const Encoding& e : kEncodings)
    {
        const std::wstring text = LongText().substr(0, 9000) + kSample;
        const std::string bytes = e.encode(text);
        for (size_t k : {size_t(1), size_t(2), size_t(3), size_t(4095), size_t(4096), size_t(4097), size_t(5000),
                         text.size() - 1, text.size()})
        {
            TextOver t(bytes, e.charset);
            ASSERT_EQ(Read(*t.text, k), text.substr(0, k)) << e.label << " k=" << k;
            // A seek of 0 from the current position only asks for the position; it does not move.
            std::streamoff pos = t.text->rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
            // The bytes of the first k characters (and the byte-order mark).
            std::string head = e.encode(text.substr(0, k));
            EXPECT_EQ(pos, static_cast<std::streamoff>(head.size())) << e.label << " k=" << k;

            // Back to that position, the rest of the text follows.
            EXPECT_EQ(std::streamoff(t.text->rdbuf()->pubseekpos(pos, std::ios::in)), pos) << e.label;
            EXPECT_EQ(Read(*t.text), text.substr(k)) << e.label << " k=" << k;
        }
    }
}

// Every character count of every read maps to the byte where that character
// starts: decoding again from there gives what one pass gave from it.
TEST(SeekableCodeConverter, PositionAfterIsExactAtEveryCut)
{
    struct Case
    {
        const char* label;
        std::string bytes;
        std::wstring charset;
    };
    std::vector<Case> cases = {
        {"cut sequence after bad lead", std::string("\x11\x5D\x25\xF3\xF3\x9E\xF3"), L"UTF-8"},
        {"sample utf-8", misc::WideToUtf8(kSample), L"UTF-8"},
        {"sample utf-16le", Utf16(kSample, true, true), L"UTF-16LE"},
        {"sample utf-16be odd end", Utf16(kSample, false, false) + "\x01", L"UTF-16BE"},
        {"lone surrogates utf-16le", Utf16(L"a", true, false) + "\x3D\xD8" "b\0\x00\xDC\x3D\xD8", L"UTF-16LE"},
    };
    // Bytes that make every kind of sequence: whole, cut, stray, overlong.
    const unsigned char alphabet[] = {0x11, 0x5D, 0x0A, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0,
                                      0x9F, 0x98, 0x80, 0xF3, 0x9E, 0xC0, 0xD8, 0xDC, 0x00};
    // The fixed seed makes the 60 generated cases, each 5 to 21 bytes long, the same on every run.
    // Their charsets rotate through UTF-8, UTF-16LE and UTF-16BE.
    uint32_t seed = 12345;
    for (int n = 0; n < 60; ++n)
    {
        std::string bytes;
        for (int i = 0; i < 5 + n % 17; ++i)
        {
            seed = seed * 1103515245u + 12345u;
            bytes.push_back(static_cast<char>(alphabet[(seed >> 16) % sizeof alphabet]));
        }
        const wchar_t* charsets[] = {L"UTF-8", L"UTF-16LE", L"UTF-16BE"};
        cases.push_back({"generated", bytes, charsets[n % 3]});
    }
    // Decodes everything from byte `pos` with a fresh converter; each cut is compared with this
    // reference.
    auto decodeFrom = [](const Case& c, std::streamoff pos) {
        std::istringstream in(c.bytes);
        in.exceptions(std::ios::badbit);
        SeekableCodeConverter converter(in, MakeCharsetLocale(c.charset));
        if (pos != 0)
        {
            EXPECT_EQ(std::streamoff(converter.seek(pos, std::ios_base::beg)), pos);
        }
        std::wstring out;
        wchar_t buffer[4096];
        for (std::streamsize got; (got = converter.read(buffer, 4096)) > 0;)
            out.append(buffer, static_cast<size_t>(got));
        return out;
    };
    for (const Case& c : cases)
    {
        const std::wstring whole = decodeFrom(c, 0);
        // Reads of 1 to 64 characters end at many different characters, so many cut points are
        // checked.
        for (std::streamsize chunk : {1, 2, 3, 5, 6, 64})
        {
            std::istringstream in(c.bytes);
            in.exceptions(std::ios::badbit);
            SeekableCodeConverter converter(in, MakeCharsetLocale(c.charset));
            std::vector<wchar_t> buffer(static_cast<size_t>(chunk));
            size_t before = 0;
            for (std::streamsize got; (got = converter.read(buffer.data(), chunk)) > 0; before += static_cast<size_t>(got))
            {
                ASSERT_EQ(std::wstring(buffer.data(), static_cast<size_t>(got)), whole.substr(before, static_cast<size_t>(got)))
                    << c.label << " chunk " << chunk;
                // k runs from 0 to got inclusive, so both the start and the end of each read are
                // checked. PositionAfter(k) must name the byte where character before + k starts.
                for (std::streamsize k = 0; k <= got; ++k)
                {
                    const std::streamoff pos = converter.PositionAfter(k);
                    EXPECT_EQ(decodeFrom(c, pos), whole.substr(before + static_cast<size_t>(k)))
                        << c.label << " chunk " << chunk << " after " << before << "+" << k << " at byte " << pos;
                }
            }
            EXPECT_EQ(before, whole.size()) << c.label << " chunk " << chunk;
        }
    }
}

// 32,768 characters are taken. The stream then steps back over the last 1,234 by their encoded
// byte length and must read them again.
TEST(SeekableCodeConverter, RewindsByEncodedBytesOfUnreadCharacters)
{
    // What the log extractor does at its end: step back over characters it did
    // not use, by their encoded length, and read them again.
    for (const Encoding& e : kEncodings)
    {
        const std::wstring text = LongText();
        TextOver t(e.encode(text), e.charset);
        const size_t taken = 32768, unused = 1234;
        ASSERT_EQ(Read(*t.text, taken), text.substr(0, taken));
        std::streamoff pos = t.text->rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
        std::string back = misc::WideToUtf8(text.substr(taken - unused, unused));
        // The labels of the UTF-16 entries, including the ones named UTF-8, contain "UTF-16".
        // Their step back is counted in little-endian units with no mark. The length is the same
        // in either byte order, and the mark lies before the taken characters.
        if (std::string(e.label).find("UTF-16") != std::string::npos)
            back = Utf16(text.substr(taken - unused, unused), true, false);
        t.text->rdbuf()->pubseekpos(pos - static_cast<std::streamoff>(back.size()), std::ios::in);
        EXPECT_EQ(Read(*t.text, 50), text.substr(taken - unused, 50)) << e.label;
    }
}

TEST(SeekableCodeConverter, SeeksNeverThrow)
{
    // Over a byte stream that cannot seek, position queries still answer and a
    // seek fails with -1; reading goes on where it was.
    std::unique_ptr<std::istream> plain(new boost::iostreams::stream<StringSource>(StringSource("abcdef")));
    plain->exceptions(std::ios::badbit);
    TextOver t(std::move(plain), L"UTF-8");
    EXPECT_EQ(Read(*t.text, 2), L"ab");
    EXPECT_EQ(std::streamoff(t.text->rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in)), 2);
    // Over a non-seekable byte stream, moving is refused with -1, while the position query above
    // still answers 2, the bytes of "ab".
    EXPECT_EQ(std::streamoff(t.text->rdbuf()->pubseekpos(0, std::ios::in)), -1);
    // Only the input side has a position; asking about the output side gives -1.
    EXPECT_EQ(std::streamoff(t.text->rdbuf()->pubseekoff(0, std::ios::cur, std::ios::out)), -1);
    EXPECT_EQ(Read(*t.text), L"cdef");

    // Over a seekable one, a position before the start is refused.
    TextOver s(std::string("abc"), L"UTF-8");
    EXPECT_EQ(std::streamoff(s.text->rdbuf()->pubseekoff(-5, std::ios::cur, std::ios::in)), -1);
    // One byte back from the end of "abc" is offset 2, so only "c" is left to read.
    EXPECT_EQ(std::streamoff(s.text->rdbuf()->pubseekoff(-1, std::ios::end, std::ios::in)), 2);
    EXPECT_EQ(Read(*s.text), L"c");
}

// The characters of every byte the device gave before it failed reach the
// reader, as when the bytes simply end there; then the device's error.
TEST(SeekableCodeConverter, DeviceErrorReachesTheReaderAfterTheTextBeforeIt)
{
    const std::wstring text = LongText();
    // The failure points lie at 0, around 4,096 and 16,384, and deep in the text, so the error
    // strikes before any byte as well as inside multibyte sequences.
    const size_t goods[] = {0, 1, 3, 4095, 4096, 4097, 16383, 16384, 16385, 40000};
    for (const Encoding& e : kEncodings)
    {
        const std::string bytes = e.encode(text);
        for (size_t good : goods)
        {
            SCOPED_TRACE(std::string(e.label) + ", failing after " + std::to_string(good) + " bytes");
            std::unique_ptr<std::istream> failing(
                new boost::iostreams::stream<StringSource>(StringSource(bytes, good)));
            failing->exceptions(std::ios::badbit);
            TextOver t(std::move(failing), e.charset);
            std::wstring got;
            std::exception_ptr failure;
            wchar_t buf[10000];
            while (!failure)
            {
                // The loop expects ReadKeeping to hold the byte stream's exception in `failure`
                // rather than throw, and to hand back the characters decoded before it. A short
                // read with no failure means the text ended without the error.
                const std::streamsize n = misc::ReadKeeping(*t.text->rdbuf(), buf, 10000, failure);
                got.append(buf, static_cast<size_t>(n));
                if (n < 10000 && !failure)
                {
                    ADD_FAILURE() << "the text ended without the error";
                    break;
                }
            }
            try
            {
                if (failure)
                    std::rethrow_exception(failure);
            }
            catch (const std::runtime_error& error)
            {
                EXPECT_STREQ(error.what(), "Cannot read from file in zip.");
            }
            // The reference is the same bytes cut at `good` and read normally, so a failing source
            // must end the text exactly as a short file does.
            TextOver ended(bytes.substr(0, good), e.charset);
            EXPECT_EQ(got, Read(*ended.text));
            // every character whose bytes all came is there, and at most one more
            size_t whole = 0, beyond = text.size() + 1;
            while (beyond - whole > 1)
            {
                const size_t mid = (whole + beyond) / 2;
                (e.encode(text.substr(0, mid)).size() <= good ? whole : beyond) = mid;
            }
            EXPECT_EQ(got.substr(0, whole), text.substr(0, whole));
            EXPECT_LE(got.size(), whole + 1);
        }
    }
}

// A reader that reads on after the byte stream failed (as none should) still
// meets the end of the text there: no character from a byte at or behind the
// failure, the same error at every later read, and every read that hands out
// characters moves the position on. A seek back reads up to the failure again.
TEST(SeekableCodeConverter, TextEndsWhereTheByteStreamFailed)
{
    using After = FailingDevice::After;
    const std::wstring text = LongText().substr(0, 12000);
    struct Case
    {
        const char* label;
        const Encoding& encoding;
        size_t failAt;
        After after;
    };
    const Encoding& utf8 = kEncodings[0];
    const Encoding& utf16 = kEncodings[1];
    const Case cases[] = {
        {"fails again", utf8, 4100, After::FailsAgain},
        {"starts again", utf8, 4100, After::StartsAgain},
        {"starts again at once", utf8, 0, After::StartsAgain},
        {"starts again inside a sequence", utf8, 5, After::StartsAgain},
        {"starts again behind the first buffer", utf8, 20001, After::StartsAgain},
        {"goes on", utf8, 6001, After::GoesOn},
        {"utf-16 odd byte, starts again", utf16, 301, After::StartsAgain},
        {"utf-16 odd byte, goes on", utf16, 301, After::GoesOn},
        {"utf-16 marked under utf-8, starts again", kEncodings[3], 4099, After::StartsAgain},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        const std::string bytes = c.encoding.encode(text);
        // This is the text that a source ending at failAt gives. Both passes must read it,
        // whatever the device does after it fails.
        TextOver good(bytes.substr(0, c.failAt), c.encoding.charset);
        const std::wstring before = Read(*good.text);

        boost::iostreams::stream<FailingDevice> in(FailingDevice(bytes, c.failAt, c.after));
        in.exceptions(std::ios::badbit);
        SeekableCodeConverter converter(in, MakeCharsetLocale(c.encoding.charset));
        // The second pass follows a seek to 0, so an earlier error must not stop the converter
        // from reading the good bytes again.
        for (int pass = 0; pass < 2; ++pass)
        {
            std::wstring got;
            std::vector<std::string> errors;
            wchar_t buffer[2000];
            // A hundred reads go well past the end. Each read either hands out characters and
            // moves Position forward or throws the device's error; none may return 0.
            for (int call = 0; call < 100; ++call)
            {
                const std::streamoff from = converter.Position();
                try
                {
                    const std::streamsize n = converter.read(buffer, 2000);
                    ASSERT_GT(n, 0) << "the text ended without the error";
                    got.append(buffer, static_cast<size_t>(n));
                    EXPECT_GT(converter.Position(), from);
                }
                catch (const std::runtime_error& e)
                {
                    errors.push_back(e.what());
                }
                // Position never passes failAt, even when the device rewinds or reads on past its
                // failure.
                ASSERT_LE(converter.Position(), static_cast<std::streamoff>(c.failAt));
            }
            EXPECT_EQ(got, before) << "pass " << pass;
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors, std::vector<std::string>(errors.size(), "Data check failed."));
            // Nothing lies behind the failure; in front of it, the text is read again.
            EXPECT_EQ(std::streamoff(converter.seek(c.failAt + 1, std::ios_base::beg)), -1);
            EXPECT_EQ(std::streamoff(converter.seek(0, std::ios_base::beg)), 0);
        }
    }
}

// A byte stream that fails after a seek, read through the text stream: the
// text ends at the place sought, at every later read.
TEST(SeekableCodeConverter, TextEndsWhereASeekMadeTheByteStreamFail)
{
    // failAt is the data's size, so this device fails only after a seek and never at a byte.
    const std::wstring text = LongText().substr(0, 3000);
    const std::string bytes = misc::WideToUtf8(text);
    std::unique_ptr<std::istream> failing(new boost::iostreams::stream<FailingDevice>(
        FailingDevice(bytes, bytes.size(), FailingDevice::After::GoesOn, true)));
    failing->exceptions(std::ios::badbit);
    TextOver t(std::move(failing), L"UTF-8");
    std::wstreambuf& buf = *t.text->rdbuf();
    EXPECT_EQ(Read(*t.text, 10), text.substr(0, 10));
    // A query of the current position is not a seek for the device, so the text still reads up to
    // this point.
    const std::streamoff at = buf.pubseekoff(0, std::ios::cur, std::ios::in);
    // This seek to the same place makes every later byte read fail.
    ASSERT_EQ(std::streamoff(buf.pubseekpos(at, std::ios::in)), at);
    for (int call = 0; call < 3; ++call)
    {
        std::exception_ptr failure;
        wchar_t chunk[100];
        EXPECT_EQ(misc::ReadKeeping(buf, chunk, 100, failure), 0);
        EXPECT_EQ(testsupport::ErrorOf([&] {
                      if (failure)
                          std::rethrow_exception(failure);
                  }),
                  "The layer cannot seek.");
        // Each failed read leaves the position where the seek put it.
        EXPECT_EQ(std::streamoff(buf.pubseekoff(0, std::ios::cur, std::ios::in)), at);
    }
    // Nothing is known beyond the failure, so a seek one byte further is refused.
    EXPECT_EQ(std::streamoff(buf.pubseekpos(at + 1, std::ios::in)), -1);
}

TEST(FileStreamSet, NewByteStreamReleasesTheTextStream)
{
    FileStreamSet set;
    // Without a byte stream there is no text stream to make.
    EXPECT_EQ(set.MakeTextStream(L"UTF-8"), nullptr);
    set.SetByteStream(std::unique_ptr<std::istream>(new std::istringstream("one")));
    ASSERT_NE(set.MakeTextStream(L"UTF-8"), nullptr);
    set.SetByteStream(std::unique_ptr<std::istream>(new std::istringstream("two")));
    // Setting a new byte stream drops the old text stream. The next one made reads the new bytes
    // and throws on badbit.
    EXPECT_EQ(set.GetTextStream(), nullptr);
    std::wistream* text = set.MakeTextStream(L"UTF-8");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(Read(*text), L"two");
    EXPECT_EQ(text->exceptions(), std::ios::badbit);
    // Release drops the byte stream as well.
    set.Release();
    EXPECT_EQ(set.GetByteStream(), nullptr);
}
} // namespace SeekableCodeConverterTestFile
