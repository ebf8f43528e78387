/*
 * Provides codecvt facets that convert bytes to wchar_t and back, for UTF-8 and for UTF-16 in
 * either byte order. It also provides helpers that pick a facet for a charset name and read a
 * UTF-16 facet's conversion state. The UTF-8 facet keeps no state: it replaces or rejects a bad
 * byte, and it reports a sequence cut short at the end of input as partial. The UTF-16 facet packs
 * its byte order and up to three carried bytes into the first four bytes of mbstate_t, so that a
 * code unit or surrogate pair may be split across calls. PartialInputBytes and StateAtBoundary
 * read that packed state for UTF-16 facets only.
 */
#include "common/core/CodeCvt.h"

#include "common/utils/TextUtils.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace
{
// Tests eight bytes at once: the word has no top bit set only if all eight bytes are ASCII. The
// memcpy reads them without needing aligned input.
inline bool AllAscii8(const unsigned char* p)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    return (w & 0x8080808080808080ULL) == 0;
}
} // namespace

// ---------------------------------------------------------------------------
// CodeCvtUTF8

CodeCvtUTF8::CodeCvtUTF8(bool replaceInvalid, wchar_t replacementChar, std::size_t refs)
    : std::codecvt<wchar_t, char, std::mbstate_t>(refs), _replaceInvalid(replaceInvalid),
      _replacementChar(replacementChar)
{
}

CodeCvtUTF8::~CodeCvtUTF8() = default;

CodeCvtUTF8::result CodeCvtUTF8::do_in(state_type&, const char* from, const char* fromEnd, const char*& fromNext,
                                       wchar_t* to, wchar_t* toEnd, wchar_t*& toNext) const
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(from);
    const unsigned char* const end = reinterpret_cast<const unsigned char*>(fromEnd);
    wchar_t* out = to;
    result r = ok;
    while (p < end && out < toEnd) {
        // This is the fast path: ASCII is copied eight bytes at a time, as long as both input and
        // output have room for eight.
        while (end - p >= 8 && toEnd - out >= 8 && AllAscii8(p)) {
            for (int i = 0; i < 8; ++i)
                out[i] = static_cast<wchar_t>(p[i]);
            out += 8;
            p += 8;
        }
        if (p >= end || out >= toEnd)
            break;
        if (*p < 0x80) {
            *out++ = static_cast<wchar_t>(*p++);
            continue;
        }
        uint32_t cp = 0;
        // As the branches treat it, a positive result is the sequence length, zero is an invalid
        // sequence, and a negative result is a sequence cut short by the end of the input.
        const int n = misc::DecodeUtf8Multi(p, end, cp);
        if (n > 0) {
            *out++ = static_cast<wchar_t>(cp);
            p += n;
        } else if (n == 0) {
            if (!_replaceInvalid) {
                r = error;
                break;
            }
            *out++ = _replacementChar;
            ++p; // only the bad byte goes
        } else {
            r = partial; // the rest of the sequence comes with the next input
            break;
        }
    }
    // Input left over because the output filled up is reported as partial: ten ASCII bytes into
    // four wchar_t give partial, with fromNext at byte 4.
    if (r == ok && p != end)
        r = partial;
    fromNext = reinterpret_cast<const char*>(p);
    toNext = out;
    return r;
}

// Counts the bytes that make up at most max characters, by the same rules as do_in. An invalid
// byte counts as one character only when replacing; otherwise it stops the count, as a truncated
// sequence does.
int CodeCvtUTF8::do_length(state_type&, const char* from, const char* end, std::size_t max) const
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(from);
    const unsigned char* const e = reinterpret_cast<const unsigned char*>(end);
    std::size_t chars = 0;
    while (p < e && chars < max) {
        if (*p < 0x80) {
            ++p;
        } else {
            uint32_t cp = 0;
            const int n = misc::DecodeUtf8Multi(p, e, cp);
            if (n > 0)
                p += n;
            else if (n == 0 && _replaceInvalid)
                ++p;
            else
                break;
        }
        ++chars;
    }
    // The result is a byte count, not a character count.
    return static_cast<int>(reinterpret_cast<const char*>(p) - from);
}

CodeCvtUTF8::result CodeCvtUTF8::do_out(state_type&, const wchar_t* from, const wchar_t* fromEnd,
                                        const wchar_t*& fromNext, char* to, char* toEnd, char*& toNext) const
{
    result r = ok;
    while (from < fromEnd) {
        const uint32_t c = static_cast<uint32_t>(*from);
        if (c < 0x80) {
            if (to == toEnd) {
                r = partial;
                break;
            }
            *to++ = static_cast<char>(c);
            ++from;
            continue;
        }
        int n;
        unsigned char lead;
        // The length is chosen by value. For example, 0xE9 is below 0x800, so it takes two bytes:
        // 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9.
        if (c < 0x800) {
            n = 2;
            lead = 0xC0;
        } else if (c < 0x10000) {
            n = 3;
            lead = 0xE0;
        } else if (c < 0x200000) {
            n = 4;
            lead = 0xF0;
        } else if (c < 0x4000000) {
            n = 5;
            lead = 0xF8;
        } else if (c < 0x80000000u) {
            n = 6;
            lead = 0xFC;
        } else {
            r = error;
            break;
        }
        // A sequence is written only if it fits whole, so a partial result never leaves half a
        // character in the output.
        if (toEnd - to < n) {
            r = partial;
            break;
        }
        // Trailing bytes are filled from the last one back, each taking the next six low bits of
        // the value; the lead byte gets what is left.
        for (int i = n - 1; i > 0; --i)
            to[i] = static_cast<char>(0x80 | ((c >> (6 * (n - 1 - i))) & 0x3F));
        to[0] = static_cast<char>(lead | (c >> (6 * (n - 1))));
        to += n;
        ++from;
    }
    fromNext = from;
    toNext = to;
    return r;
}

// The UTF-8 facet holds no state, so there is nothing to flush.
CodeCvtUTF8::result CodeCvtUTF8::do_unshift(state_type&, char* to, char*, char*& toNext) const
{
    toNext = to;
    return ok;
}

// ---------------------------------------------------------------------------
// twagent::CodeCvtUTF16

namespace twagent
{
namespace
{
// Each byte order fits in two bits of the packed state; a zeroed mbstate_t reads as unknown.
enum : unsigned
{
    kOrderUnknown = 0,
    kOrderLittle = 1,
    kOrderBig = 2
};

// Up to three bytes are kept: fewer than the four bytes of a surrogate pair, so any carry is less
// than one whole pair.
struct Utf16State
{
    unsigned order = kOrderUnknown;
    unsigned count = 0;
    unsigned char kept[3] = {0, 0, 0};
};

static_assert(sizeof(std::mbstate_t) >= 4, "the UTF-16 state needs four bytes");

// Layout: byte 0 holds the order in bits 0-1 and the count in bits 2-3, and bytes 1-3 hold the
// kept bytes. A zero-initialized state therefore means unknown order and nothing kept.
Utf16State LoadState(const std::mbstate_t& state)
{
    unsigned char b[4];
    std::memcpy(b, &state, 4);
    Utf16State s;
    s.order = b[0] & 3u;
    s.count = (b[0] >> 2) & 3u;
    s.kept[0] = b[1];
    s.kept[1] = b[2];
    s.kept[2] = b[3];
    return s;
}

void StoreState(std::mbstate_t& state, const Utf16State& s)
{
    unsigned char b[4] = {static_cast<unsigned char>((s.order & 3u) | ((s.count & 3u) << 2)), 0, 0, 0};
    // Slots past count are left zero.
    for (unsigned i = 0; i < s.count && i < 3; ++i)
        b[1 + i] = s.kept[i];
    std::memcpy(&state, b, 4);
}

inline unsigned ReadUnit(const unsigned char* p, unsigned order)
{
    // Bytes 3D 00 read as 0x003D in little-endian order and as 0x3D00 in big-endian order.
    return order == kOrderLittle ? (unsigned(p[0]) | (unsigned(p[1]) << 8)) : ((unsigned(p[0]) << 8) | p[1]);
}

inline void WriteUnit(char* to, unsigned unit, unsigned order)
{
    if (order == kOrderLittle) {
        to[0] = static_cast<char>(unit & 0xFF);
        to[1] = static_cast<char>(unit >> 8);
    } else {
        to[0] = static_cast<char>(unit >> 8);
        to[1] = static_cast<char>(unit & 0xFF);
    }
}

template <CodeCvtMode Mode>
unsigned DefaultOrder()
{
    return (Mode & LittleEndian) ? kOrderLittle : kOrderBig;
}

// Settles the byte order at the start of the input; returns false when two
// bytes are needed and not there yet.
template <CodeCvtMode Mode>
bool SettleOrder(unsigned& order, const unsigned char*& p, const unsigned char* end)
{
    if (order != kOrderUnknown)
        return true;
    if (end - p < 2)
        return false;
    // A leading FE FF or FF FE settles the order and is consumed, but only in ConsumeHeader mode.
    // Otherwise the mode's default order applies and the two bytes are left to be decoded. The
    // settled order persists in the state for later calls.
    if ((Mode & ConsumeHeader) && p[0] == 0xFE && p[1] == 0xFF) {
        order = kOrderBig;
        p += 2;
    } else if ((Mode & ConsumeHeader) && p[0] == 0xFF && p[1] == 0xFE) {
        order = kOrderLittle;
        p += 2;
    } else {
        order = DefaultOrder<Mode>();
    }
    return true;
}
} // namespace

// Decodes whole code units and surrogate pairs, settling the byte order first if it is still
// unknown. Bytes it cannot use yet are left unconsumed.
template <typename Elem, unsigned long Maxcode, CodeCvtMode Mode>
typename CodeCvtUTF16<Elem, Maxcode, Mode>::result
CodeCvtUTF16<Elem, Maxcode, Mode>::DecodeUnits(unsigned& order, const unsigned char* from,
                                               const unsigned char* fromEnd, const unsigned char*& fromNext, Elem* to,
                                               Elem* toEnd, Elem*& toNext) const
{
    const unsigned char* p = from;
    Elem* out = to;
    if (!SettleOrder<Mode>(order, p, fromEnd)) {
        fromNext = from;
        toNext = to;
        return Base::partial;
    }
    result r = Base::ok;
    while (fromEnd - p >= 2 && out < toEnd) {
        const unsigned u = ReadUnit(p, order);
        if (u < 0xD800 || u > 0xDFFF) {
            *out++ = static_cast<Elem>(u);
            p += 2;
            continue;
        }
        if (u >= 0xDC00) {
            // a low surrogate without a high one
            if (!_replaceInvalid) {
                r = Base::error;
                break;
            }
            *out++ = _replacementChar;
            p += 2;
            continue;
        }
        // A high surrogate whose partner unit is not in the input yet ends the call as partial,
        // with the pair left for the next input.
        if (fromEnd - p < 4) {
            r = Base::partial;
            break;
        }
        const unsigned u2 = ReadUnit(p + 2, order);
        if (u2 >= 0xDC00 && u2 <= 0xDFFF) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; a code point
            // above Maxcode is replaced.
            const unsigned long cp = 0x10000ul + ((u - 0xD800ul) << 10) + (u2 - 0xDC00ul);
            *out++ = cp <= Maxcode ? static_cast<Elem>(cp) : _replacementChar;
            p += 4;
            continue;
        }
        // a high surrogate without a low one: the next unit is decoded on its own
        if (!_replaceInvalid) {
            r = Base::error;
            break;
        }
        *out++ = _replacementChar;
        p += 2;
    }
    // Unconsumed input, whether from a full output buffer or a trailing odd byte, makes the result
    // partial.
    if (r == Base::ok && p != fromEnd)
        r = Base::partial;
    fromNext = p;
    toNext = out;
    return r;
}

template <typename Elem, unsigned long Maxcode, CodeCvtMode Mode>
typename CodeCvtUTF16<Elem, Maxcode, Mode>::result
CodeCvtUTF16<Elem, Maxcode, Mode>::do_in(state_type& state, const char* from, const char* fromEnd,
                                         const char*& fromNext, Elem* to, Elem* toEnd, Elem*& toNext) const
{
    Utf16State st = LoadState(state);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(from);
    const unsigned char* const end = reinterpret_cast<const unsigned char*>(fromEnd);
    Elem* out = to;

    // Without replacement, the bytes are decoded in place with no carry: an odd trailing byte or
    // an unfinished pair stays unconsumed and returns partial, and the kept count is stored as
    // zero.
    if (!_replaceInvalid) {
        const unsigned char* next = p;
        const result r = DecodeUnits(st.order, p, end, next, out, toEnd, out);
        st.count = 0;
        StoreState(state, st);
        fromNext = reinterpret_cast<const char*>(next);
        toNext = out;
        return r;
    }

    bool progress = false;
    // Bytes kept from earlier calls go first: decode them together with the
    // start of the new input in a small scratch area.
    while (st.count > 0) {
        // The scratch area holds up to three kept bytes followed by up to 13 new ones.
        unsigned char scratch[3 + 13];
        const unsigned k = st.count;
        std::memcpy(scratch, st.kept, k);
        const size_t take = std::min<size_t>(static_cast<size_t>(end - p), 13);
        std::memcpy(scratch + k, p, take);
        const unsigned char* sNext = scratch;
        Elem* o = out;
        unsigned order = st.order;
        DecodeUnits(order, scratch, scratch + k + take, sNext, out, toEnd, o);
        // c counts scratch bytes consumed. When c exceeds k, the decode reached into the new
        // input, so p advances past the new bytes it used and the rest is decoded directly below.
        const size_t c = static_cast<size_t>(sNext - scratch);
        if (c > k) {
            p += c - k;
            st.order = order;
            st.count = 0;
            out = o;
            progress = true;
            break;
        }
        // Only kept bytes were consumed, or a character came out. The unused kept bytes shift to
        // the front, and the loop tries again.
        if (c > 0 || o != out) {
            // only kept bytes were used
            std::memmove(st.kept, st.kept + c, k - c);
            st.count = static_cast<unsigned>(k - c);
            st.order = order;
            out = o;
            progress = true;
            continue;
        }
        // When nothing came out, the carry grows only if the whole new input still fits within
        // three kept bytes. For example, one kept byte plus one new byte that form a lone high
        // surrogate are both kept, and the call returns ok. Otherwise the call returns partial
        // with nothing consumed.
        if (out == toEnd || k + take > 3 || take != static_cast<size_t>(end - p)) {
            // no room for a character: nothing consumed
            StoreState(state, st);
            fromNext = reinterpret_cast<const char*>(p);
            toNext = out;
            return Base::partial;
        }
        // still not one character: keep everything
        std::memcpy(st.kept + k, p, take);
        st.count = static_cast<unsigned>(k + take);
        st.order = order;
        StoreState(state, st);
        fromNext = fromEnd;
        toNext = out;
        return Base::ok;
    }

    const unsigned char* next = p;
    Elem* o = out;
    const result r = DecodeUnits(st.order, p, end, next, out, toEnd, o);
    if (next != p || o != out || progress) {
        StoreState(state, st);
        fromNext = reinterpret_cast<const char*>(next);
        toNext = o;
        return r;
    }
    // When nothing decodes, up to three trailing bytes, such as an odd byte or a high surrogate
    // with one byte of its partner, move into the state and are reported as consumed. The next
    // call resumes from them.
    const size_t left = static_cast<size_t>(end - p);
    if (out == toEnd || left > 3) {
        StoreState(state, st);
        fromNext = reinterpret_cast<const char*>(p);
        toNext = out;
        return Base::partial;
    }
    std::memcpy(st.kept, p, left);
    st.count = static_cast<unsigned>(left);
    StoreState(state, st);
    fromNext = fromEnd;
    toNext = out;
    return Base::ok;
}

template <typename Elem, unsigned long Maxcode, CodeCvtMode Mode>
typename CodeCvtUTF16<Elem, Maxcode, Mode>::result
CodeCvtUTF16<Elem, Maxcode, Mode>::do_out(state_type& state, const Elem* from, const Elem* fromEnd,
                                          const Elem*& fromNext, char* to, char* toEnd, char*& toNext) const
{
    Utf16State st = LoadState(state);
    // Encoding with no order settled yet uses the mode's default and writes no byte-order mark.
    if (st.order == kOrderUnknown) {
        st.order = DefaultOrder<Mode>();
        StoreState(state, st);
    }
    result r = Base::ok;
    while (from < fromEnd && toEnd - to >= 2) {
        const unsigned long c = static_cast<unsigned long>(static_cast<uint32_t>(*from));
        // Values above Maxcode or 0x10FFFF are rejected, and so are surrogate values passed in on
        // their own.
        if (c > Maxcode || c > 0x10FFFFul || (c >= 0xD800 && c <= 0xDFFF)) {
            r = Base::error;
            break;
        }
        if (c < 0x10000) {
            WriteUnit(to, static_cast<unsigned>(c), st.order);
            to += 2;
        } else {
            if (toEnd - to < 4) {
                r = Base::partial;
                break;
            }
            // For example, 0x1F600 is written as D83D then DE00, each unit in the settled byte
            // order.
            WriteUnit(to, static_cast<unsigned>(0xD800 + ((c - 0x10000) >> 10)), st.order);
            WriteUnit(to + 2, static_cast<unsigned>(0xDC00 + ((c - 0x10000) & 0x3FF)), st.order);
            to += 4;
        }
        ++from;
    }
    if (r == Base::ok && from != fromEnd)
        r = Base::partial;
    fromNext = from;
    toNext = to;
    return r;
}

template <typename Elem, unsigned long Maxcode, CodeCvtMode Mode>
typename CodeCvtUTF16<Elem, Maxcode, Mode>::result
CodeCvtUTF16<Elem, Maxcode, Mode>::do_unshift(state_type&, char* to, char*, char*& toNext) const
{
    // No byte-order mark or other trailing bytes are ever due, so nothing is written.
    toNext = to;
    return Base::ok;
}

template <typename Elem, unsigned long Maxcode, CodeCvtMode Mode>
int CodeCvtUTF16<Elem, Maxcode, Mode>::do_length(state_type& state, const char* from, const char* end,
                                                  std::size_t max) const
{
    Utf16State st = LoadState(state);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(from);
    const unsigned char* const e = reinterpret_cast<const unsigned char*>(end);
    // With fewer than two bytes and no order yet, no input is counted.
    if (!SettleOrder<Mode>(st.order, p, e))
        return 0;
    // Unlike do_in's failure paths, this stores the settled order back into the caller's state.
    StoreState(state, st);
    std::size_t chars = 0;
    while (chars < max && e - p >= 2) {
        const unsigned u = ReadUnit(p, st.order);
        // A surrogate unit counts only as the first half of a pair whose next unit is a low
        // surrogate. Otherwise counting stops, even for a facet that replaces invalid input.
        if (u >= 0xD800 && u <= 0xDFFF) {
            if (e - p < 4)
                break;
            const unsigned u2 = ReadUnit(p + 2, st.order);
            if (u2 < 0xDC00 || u2 > 0xDFFF)
                break;
            p += 4;
        } else {
            p += 2;
        }
        ++chars;
    }
    return static_cast<int>(reinterpret_cast<const char*>(p) - from);
}

// Instantiated for both byte orders with header consumption and a Maxcode of 0x10FFFF.
template class CodeCvtUTF16<wchar_t, 0x10FFFF, CodeCvtMode(ConsumeHeader)>;
template class CodeCvtUTF16<wchar_t, 0x10FFFF, CodeCvtMode(ConsumeHeader | LittleEndian)>;
} // namespace twagent

namespace
{
bool IsUtf16Facet(const std::codecvt<wchar_t, char, std::mbstate_t>& facet)
{
    return dynamic_cast<const twagent::CodeCvtUTF16LE*>(&facet) || dynamic_cast<const twagent::CodeCvtUTF16BE*>(&facet);
}
} // namespace

// The number of bytes carried in the state but not yet decoded; a facet that is not UTF-16 carries
// none.
size_t PartialInputBytes(const std::codecvt<wchar_t, char, std::mbstate_t>& facet, const std::mbstate_t& state)
{
    if (!IsUtf16Facet(facet))
        return 0;
    return twagent::LoadState(state).count;
}

// Returns a state with the same byte order but nothing kept, so a decode restarted at a unit
// boundary keeps an order set by a byte-order mark. A facet that is not UTF-16 gets a zeroed
// state.
std::mbstate_t StateAtBoundary(const std::codecvt<wchar_t, char, std::mbstate_t>& facet, const std::mbstate_t& state)
{
    std::mbstate_t fresh{};
    if (!IsUtf16Facet(facet))
        return fresh;
    twagent::Utf16State settled;
    settled.order = twagent::LoadState(state).order;
    twagent::StoreState(fresh, settled);
    return fresh;
}

std::locale MakeCharsetLocale(const std::wstring& charset)
{
    // Charset names must match exactly; any other name gets UTF-8. Every facet returned here
    // replaces invalid input with U+FFFD.
    if (charset == L"UTF-16LE")
        return std::locale(std::locale(), new twagent::CodeCvtUTF16LE(true, 0xFFFD));
    if (charset == L"UTF-16BE")
        return std::locale(std::locale(), new twagent::CodeCvtUTF16BE(true, 0xFFFD));
    return std::locale(std::locale(), new CodeCvtUTF8(true, 0xFFFD));
}
