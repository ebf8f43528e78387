#include "common/core/LogExtractor.h"

#include "common/core/CodeCvt.h"
#include "common/streams/SeekableCodeConverter.h"
#include "common/streams/TextStreamBuffer.h"
#include "common/utils/TextUtils.h"
#include "tests/core/LogExtractorTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>

namespace LogExtractorTestFile
{

using namespace extractortest;
using testsupport::WaitUntil;

namespace
{
// Lines "line <n>\n" without end; positions count characters.
class EndlessLinesBuf : public std::wstreambuf
{
protected:
    int_type underflow() override
    {
        _chunk.clear();
        while (_chunk.size() < 4096)
            _chunk += L"line " + std::to_wstring(_line++) + L"\n";
        _consumed += _lastSize;
        _lastSize = _chunk.size();
        setg(&_chunk[0], &_chunk[0], &_chunk[0] + _chunk.size());
        return traits_type::to_int_type(*gptr());
    }
    pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override
    {
        return pos_type(off_type(_consumed + (gptr() ? gptr() - eback() : 0)));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override { return pos; }

private:
    std::wstring _chunk;
    size_t _line = 0;
    size_t _consumed = 0;
    size_t _lastSize = 0;
};

// Bytes of a string that fail from a given offset on, as a broken device.
class FailingByteBuf : public std::streambuf
{
public:
    FailingByteBuf(std::string bytes, size_t failAt) : _bytes(std::move(bytes)), _failAt(failAt) {}

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        if (_pos >= _failAt)
            throw std::runtime_error("device failure");
        const size_t n = std::min<size_t>(1000, std::min(_bytes.size(), _failAt) - _pos);
        if (n == 0)
            return traits_type::eof();
        char* p = &_bytes[_pos];
        setg(p, p, p + n);
        _pos += n;
        return traits_type::to_int_type(*gptr());
    }
    pos_type seekoff(off_type off, std::ios_base::seekdir way, std::ios_base::openmode) override
    {
        const off_type here = static_cast<off_type>(_pos) - (egptr() - gptr());
        if (way == std::ios_base::cur)
            return seekpos(pos_type(here + off), std::ios_base::in);
        if (way == std::ios_base::beg)
            return seekpos(pos_type(off), std::ios_base::in);
        return pos_type(off_type(-1));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override
    {
        if (off_type(pos) < 0 || static_cast<size_t>(off_type(pos)) > _bytes.size())
            return pos_type(off_type(-1));
        _pos = static_cast<size_t>(off_type(pos));
        setg(nullptr, nullptr, nullptr);
        return pos;
    }

private:
    std::string _bytes;
    size_t _failAt;
    size_t _pos = 0;
};

// The readers' stack over bytes that fail at failAt: byte stream, seekable
// converter, wide buffer, wide stream; both streams throw on badbit.
struct ReadersTextStream
{
    ReadersTextStream(const std::string& bytes, size_t failAt, const std::locale& loc)
        : raw(bytes, failAt), byteStream(&raw), converter(Throwing(byteStream), loc), wide(converter), in(&wide)
    {
        in.imbue(loc);
        in.exceptions(std::ios::badbit);
    }
    static std::istream& Throwing(std::istream& stream)
    {
        stream.exceptions(std::ios::badbit);
        return stream;
    }

    FailingByteBuf raw;
    std::istream byteStream;
    SeekableCodeConverter converter;
    TextStreamBuffer wide;
    std::wistream in;
};

// The entries "^" cuts from the text: its lines, trimmed, blank ones left out.
std::vector<std::wstring> LineEntries(const std::wstring& text)
{
    std::vector<std::wstring> entries;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find(L'\n', from);
        end = end == std::wstring::npos ? text.size() : end + 1;
        std::wstring entry = text.substr(from, end - from);
        TrimEntry(entry);
        if (!entry.empty())
            entries.push_back(entry);
        from = end;
    }
    return entries;
}

// Runs the extractor on a thread of its own and records how the run ended.
class WorkerRun
{
public:
    WorkerRun(LogExtractor& ex, std::wistream& in)
        : _worker([this, &ex, &in] {
              try {
                  ex.Run(in);
              } catch (const boost::thread_interrupted&) {
                  interrupted = true;
              } catch (...) {
                  otherError = true;
              }
          })
    {
    }
    ~WorkerRun() { Interrupt(); }
    // Interrupts the thread and waits for its end: false when it did not end
    // within 60 s (it is then interrupted once more and joined).
    bool Interrupt()
    {
        if (!_worker.joinable())
            return true;
        _worker.interrupt();
        if (_worker.try_join_for(boost::chrono::seconds(60)))
            return true;
        _worker.interrupt();
        _worker.join();
        return false;
    }

    std::atomic<bool> interrupted{false};
    std::atomic<bool> otherError{false};

private:
    boost::thread _worker;
};
} // namespace

TEST(LogExtractorTest, TrimEntry)
{
    struct Case
    {
        std::wstring in;
        std::wstring out;
    };
    const Case cases[] = {
        {L"  a b \t\r\n", L"a b"},
        {L"\x01x\x7f", L"x"},
        {L" \r\n\t ", L""},
        {L"\u00A0x\u2028", L"\u00A0x\u2028"}, // only ASCII blanks and controls go
        {L"\uFEFFx", L"\uFEFFx"},
        {std::wstring(20000, L'y') + L"\n", std::wstring(16384, L'y')},
        {L"\n" + std::wstring(16384, L'z') + L" ", std::wstring(16384, L'z')},
    };
    for (const Case& c : cases) {
        std::wstring s = c.in;
        TrimEntry(s);
        EXPECT_EQ(s, c.out);
    }
}

TEST(LogExtractorTest, CutsEntriesAtTheEventMarker)
{
    struct Case
    {
        const char* name;
        std::wstring marker;
        std::wstring text;
        std::vector<std::wstring> entries;
    };
    const Case cases[] = {
        {"CRLF and blank lines", L"^", L"a\r\n\r\n  b  \r\nc", {L"a", L"b", L"c"}},
        {"blank lines and indentation", L"^", L"   \n\t\n a \n", {L"a"}},
        // text before the first match arrives line by line
        {"date marker", L"\\d{4}-\\d{2}-\\d{2}", L"junk\nmore junk\n2024-05-06 a\n cont\n2024-05-07 b",
         {L"junk", L"more junk", L"2024-05-06 a\n cont", L"2024-05-07 b"}},
        {"last line without a break", L"^", L"x\ny", {L"x", L"y"}},
        // only ASCII blanks and controls are trimmed
        {"every line separator", L"^", L"a\rb\fc\u0085d\u2028e\u2029f\ng",
         {L"a", L"b", L"c\u0085", L"d\u2028", L"e\u2029", L"f", L"g"}},
        {"look-ahead marker", L"(?=\\d{4}-)", L"2024-01-01 a\nmore\n2024-01-02 b\n",
         {L"2024-01-01 a\nmore", L"2024-01-02 b"}},
        {"word-boundary marker", L"\\b", L"ab cd", {L"ab", L"cd"}},
        {"byte-order mark with ^", L"^", L"\uFEFFfirst\nsecond", {L"first", L"second"}},
        {"byte-order mark with an anchored marker", L"^\\d{4}-", L"\uFEFF2024-01-01 a\nx\n2024-01-02 b",
         {L"2024-01-01 a\nx", L"2024-01-02 b"}},
        {"no match", L"^ERROR", L"a\nb\n", {L"a", L"b"}},
        {"first match inside a line", L"ERROR", L"a\nb ERROR c\nd", {L"a", L"b", L"ERROR c\nd"}},
        {"only line breaks", L"^", L"\n\n\n", {}},
        {"non-ASCII text", L"^", L"caf\u00E9 \u20AC\n\U0001F600\n", {L"caf\u00E9 \u20AC", L"\U0001F600"}},
    };
    for (const Case& c : cases) {
        Collected got = Extract(c.marker, Utf8(c.text));
        EXPECT_EQ(got.All(), c.entries) << c.name;
    }
}

TEST(LogExtractorTest, ByteOrderMarkIsDroppedOnlyAtTheStartOfAUtf8Stream)
{
    struct Case
    {
        const char* name;
        const wchar_t* charset;
        std::string bytes;
        size_t start; // byte where the run begins
        std::vector<std::wstring> entries;
    };
    const std::string mark = "\xEF\xBB\xBF";
    const Case cases[] = {
        {"UTF-8 mark", L"UTF-8", mark + "a\nb", 0, {L"a", L"b"}},
        {"UTF-8 second mark is text", L"UTF-8", mark + mark + "a", 0, {L"\uFEFFa"}},
        {"UTF-8 mark after a line", L"UTF-8", "x\n" + mark + "y", 0, {L"x", L"\uFEFFy"}},
        {"UTF-8 run begun further on", L"UTF-8", "x\n" + mark + "y", 2, {L"\uFEFFy"}},
        {"UTF-16LE mark", L"UTF-16LE", std::string("\xFF\xFE" "a\0", 4), 0, {L"a"}},
        {"UTF-16LE second mark is text", L"UTF-16LE", std::string("\xFF\xFE\xFF\xFE" "a\0", 6), 0, {L"\uFEFFa"}},
        {"UTF-16BE second mark is text", L"UTF-16BE", std::string("\xFE\xFF\xFE\xFF\0" "a", 6), 0, {L"\uFEFFa"}},
    };
    for (const Case& c : cases) {
        Collected got;
        LogExtractor ex(L"^", CollectInto(got));
        ex.SetRetryCount(0);
        const std::locale loc = MakeCharsetLocale(c.charset);
        ByteTextBuf buf(c.bytes, loc);
        buf.pubseekpos(static_cast<std::streamoff>(c.start), std::ios_base::in);
        std::wistream in(&buf);
        in.imbue(loc);
        ex.Run(in);
        EXPECT_EQ(got.All(), c.entries) << c.name;
    }

    // A run stopped after its first fill gives the open line back; the next
    // run resumes there, and that line's leading U+FEFF stays.
    std::wstring text;
    while (text.size() < LogExtractor::kBufferSize + 100)
        text += L"line " + std::to_wstring(text.size()) + L"\n";
    const size_t carriedFrom = text.rfind(L'\n', LogExtractor::kBufferSize - 1) + 1;
    ASSERT_LT(carriedFrom, LogExtractor::kBufferSize);
    text.insert(carriedFrom, 1, L'\uFEFF');
    Collected got;
    LogExtractor ex(L"^", CollectInto(got));
    ex.SetRetryCount(0);
    int fills = 0;
    ex.SetStopFn([&fills] { return ++fills == 2; });
    const std::locale loc = MakeCharsetLocale(L"UTF-8");
    ByteTextBuf buf(Utf8(text), loc);
    std::wistream in(&buf);
    in.imbue(loc);
    ex.Run(in);
    const size_t firstRun = got.All().size();
    ASSERT_GT(firstRun, 0u);
    ex.Run(in);
    const std::vector<std::wstring> all = got.All();
    ASSERT_GT(all.size(), firstRun);
    EXPECT_EQ(all[firstRun].substr(0, 1), L"\uFEFF");
    EXPECT_EQ(all[firstRun], text.substr(carriedFrom, text.find(L'\n', carriedFrom) - carriedFrom));
}

TEST(LogExtractorTest, DefaultMarkerCutsAsTheRegularExpressionDoes)
{
    // "^" is searched by hand; "(?:^)" means the same to the regex engine
    std::mt19937 rng(4242);
    const wchar_t alphabet[] = {L'a', L'b', L' ', L'\t', L'\n', L'\r', L'\f', 0x85, 0x2028, 0x2029,
                                0x10085, 0x12028, 0x1000A, L'\u00E9', L'\v'};
    for (int round = 0; round < 40; ++round) {
        std::wstring text;
        const size_t length = rng() % (round < 30 ? 200 : 80000);
        const bool longLines = round % 2 == 1;
        for (size_t i = 0; i < length; ++i) {
            const size_t pick = rng() % (sizeof(alphabet) / sizeof(alphabet[0]));
            if (longLines && pick >= 4 && rng() % 50 != 0)
                text += L'x';
            else
                text += alphabet[pick];
        }
        const std::string utf8 = Utf8(text);
        const Collected fast = Extract(L"^", utf8);
        const Collected engine = Extract(L"(?:^)", utf8);
        ASSERT_EQ(fast.All(), engine.All()) << "round " << round;
        ASSERT_EQ(fast.Sizes(), engine.Sizes()) << "round " << round;
    }
}

TEST(LogExtractorTest, EmptyStreamCallsNoHandler)
{
    Collected got = Extract(L"^", "");
    EXPECT_TRUE(got.lists.empty());
}

TEST(LogExtractorTest, HandsOverListsOfAtMost32)
{
    std::string text;
    std::vector<std::wstring> expected;
    for (int i = 0; i < 100; ++i) {
        text += "line " + std::to_string(i) + "\r\n";
        expected.push_back(L"line " + std::to_wstring(i));
    }
    Collected got = Extract(L"^", text);
    EXPECT_EQ(got.Sizes(), (std::vector<size_t>{32, 32, 32, 4}));
    EXPECT_EQ(got.All(), expected);
}

// The list's nodes and strings are used again for later entries: whatever the
// handler does with the list, every entry arrives whole and alone.
TEST(LogExtractorTest, HandlerMayTakeKeepOrChangeTheEntries)
{
    std::string text;
    std::vector<std::wstring> expected;
    for (int i = 0; i < 200; ++i) {
        // Long and short entries alternate so reused strings shrink and grow.
        const std::string body = (i % 3 == 0) ? std::string(3000 + i, 'x') : std::string(i % 7, 'y');
        text += "entry " + std::to_string(i) + " " + body + "\n";
        expected.push_back(L"entry " + std::to_wstring(i) + L" " + std::wstring(body.begin(), body.end()));
        // Trimming leaves no trailing blank when the body is empty.
        while (!expected.back().empty() && expected.back().back() == L' ')
            expected.back().pop_back();
    }
    const std::vector<std::pair<const char*, std::function<void(std::list<std::wstring>&, std::vector<std::wstring>&)>>>
        handlers = {
            {"copies", [](std::list<std::wstring>& l, std::vector<std::wstring>& out) { out.insert(out.end(), l.begin(), l.end()); }},
            {"moves the strings out",
             [](std::list<std::wstring>& l, std::vector<std::wstring>& out) {
                 for (std::wstring& e : l)
                     out.push_back(std::move(e));
             }},
            {"takes the nodes",
             [](std::list<std::wstring>& l, std::vector<std::wstring>& out) {
                 std::list<std::wstring> mine;
                 mine.splice(mine.end(), l);
                 out.insert(out.end(), mine.begin(), mine.end());
             }},
            {"scribbles after copying",
             [](std::list<std::wstring>& l, std::vector<std::wstring>& out) {
                 out.insert(out.end(), l.begin(), l.end());
                 for (std::wstring& e : l)
                     e.assign(5000, L'#');
                 l.emplace_back(L"added by the handler");
             }},
        };
    for (const auto& handler : handlers) {
        SCOPED_TRACE(handler.first);
        std::vector<std::wstring> got;
        LogExtractor ex(L"^", [&](std::list<std::wstring>& l) { handler.second(l, got); });
        ex.SetRetryCount(0);
        ex.SetClock(&FrozenClock);
        ByteTextBuf buf(text, MakeCharsetLocale(L"UTF-8"));
        std::wistream in(&buf);
        in.imbue(MakeCharsetLocale(L"UTF-8"));
        ex.Run(in);
        EXPECT_EQ(got, expected);
    }
}

TEST(LogExtractorTest, HandsOverAfterMoreThan400Milliseconds)
{
    struct Case
    {
        int64_t stepMs; // the clock moves on by this much at every reading
        std::vector<size_t> sizes;
    };
    const Case cases[] = {{101, {4, 4, 2}}, {100, {5, 5}}, {0, {10}}};
    for (const Case& c : cases) {
        Collected got;
        LogExtractor ex(L"^", CollectInto(got));
        ex.SetRetryCount(0);
        int64_t now = 0;
        ex.SetClock([&now, &c] {
            const int64_t t = now;
            now += c.stepMs * 1000000;
            return t;
        });
        std::string text;
        for (int i = 0; i < 10; ++i)
            text += "e" + std::to_string(i) + "\n";
        ByteTextBuf buf(text, MakeCharsetLocale(L"UTF-8"));
        std::wistream in(&buf);
        ex.Run(in);
        EXPECT_EQ(got.Sizes(), c.sizes) << "step " << c.stepMs;
        EXPECT_EQ(got.All().size(), 10u);
    }
}

TEST(LogExtractorTest, EntriesCrossingTheBufferEndAreCompleted)
{
    struct Case
    {
        const char* name;
        std::wstring marker;
        int lines;
        int length;      // characters per line, line break included
        std::string eol; // "\n" or "\r\n"
    };
    const Case cases[] = {
        // dates of line 840 straddle character 32768
        {"date marker cut by the buffer end", L"\\d{4}-\\d{2}-\\d{2}", 2000, 39, "\n"},
        // the CR of line 331 is the buffer's last character, its LF the next fill's first
        {"CRLF split by the buffer end", L"^", 700, 99, "\r\n"},
        {"lines of 100", L"^", 1000, 100, "\n"},
    };
    for (const Case& c : cases) {
        std::string text;
        std::vector<std::wstring> expected;
        for (int i = 0; i < c.lines; ++i) {
            std::string line = "2024-05-06 entry " + std::to_string(i) + " ";
            line.resize(static_cast<size_t>(c.length) - c.eol.size(), 'y');
            text += line + c.eol;
            expected.push_back(std::wstring(line.begin(), line.end()));
        }
        Collected got = Extract(c.marker, text);
        EXPECT_EQ(got.All(), expected) << c.name;
    }
}

TEST(LogExtractorTest, LongMatchDoesNotStallTheRun)
{
    // A match that would reach past every fill (40,000 characters) is not
    // waited for: the open entry goes on in pieces and every character arrives.
    const std::string text = "START one X" + std::string("START") + std::string(40000, 'b') + " X";
    Collected got;
    ASSERT_TRUE(FinishesWithin(std::chrono::seconds(60), [&] { got = Extract(L"START[^X]*X", text); }));
    std::wstring joined;
    for (const std::wstring& e : got.All()) {
        EXPECT_LE(e.size(), LogExtractor::kMaxEntryLength);
        joined += e;
    }
    EXPECT_EQ(Utf8(joined), text);
}

TEST(LogExtractorTest, StopBeforeTheFirstFillReadsNothing)
{
    Collected got;
    LogExtractor ex(L"^", CollectInto(got));
    ex.SetStopFn([] { return true; });
    ByteTextBuf buf("a\nb\n", MakeCharsetLocale(L"UTF-8"));
    std::wistream in(&buf);
    ex.Run(in);
    EXPECT_EQ(buf.underflows.load(), 0);
    EXPECT_TRUE(got.lists.empty());
}

TEST(LogExtractorTest, StopGivesUnconsumedTextBackInBytes)
{
    struct Case
    {
        const wchar_t* charset;
        std::wstring line;
    };
    const Case cases[] = {
        {L"UTF-8", L"caf\u00E9 \u20AC \U0001F600 entry\n"},
        {L"UTF-16LE", L"caf\u00E9 \u20AC \U0001F600 entry\n"},
    };
    for (const Case& c : cases) {
        std::wstring text;
        while (text.size() < 50000)
            text += c.line;
        std::string bytes;
        const bool utf16 = std::wstring(c.charset) == L"UTF-16LE";
        // byte size of text[0, n)
        auto bytesOf = [&](size_t n) -> size_t {
            if (!utf16)
                return Utf8(text.substr(0, n)).size();
            size_t b = 2;
            for (size_t i = 0; i < n; ++i)
                b += text[i] > 0xFFFF ? 4 : 2;
            return b;
        };
        if (utf16) {
            bytes = "\xFF\xFE";
            for (wchar_t ch : text) {
                auto unit = [&](unsigned u) {
                    bytes.push_back(static_cast<char>(u & 0xFF));
                    bytes.push_back(static_cast<char>(u >> 8));
                };
                if (ch > 0xFFFF) {
                    unit(0xD800 + ((ch - 0x10000) >> 10));
                    unit(0xDC00 + ((ch - 0x10000) & 0x3FF));
                } else {
                    unit(static_cast<unsigned>(ch));
                }
            }
        } else {
            bytes = Utf8(text);
        }
        Collected got;
        LogExtractor ex(L"^", CollectInto(got));
        ex.SetRetryCount(0);
        int fills = 0;
        ex.SetStopFn([&fills] { return ++fills > 1; });
        const std::locale loc = MakeCharsetLocale(c.charset);
        ByteTextBuf buf(bytes, loc);
        std::wistream in(&buf);
        in.imbue(loc);
        ex.Run(in);

        // the open line at the end of the first fill is given back
        const size_t carriedFrom = text.rfind(L'\n', LogExtractor::kBufferSize - 1) + 1;
        const std::vector<std::wstring> all = got.All();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.size(), carriedFrom / c.line.size());
        EXPECT_EQ(static_cast<size_t>(std::streamoff(buf.pubseekoff(0, std::ios_base::cur, std::ios_base::in))),
                  bytesOf(carriedFrom))
            << "charset index " << (utf16 ? 1 : 0);
        std::wstring rest(c.line.size(), L'\0');
        in.clear();
        in.read(&rest[0], static_cast<std::streamsize>(rest.size()));
        EXPECT_EQ(rest, c.line);
    }
}

TEST(LogExtractorTest, ShortReadsAreReadOnAndEmptyReadsPauseOnlyWithRetries)
{
    struct Case
    {
        const char* name;
        std::vector<size_t> gaps; // byte offsets where the data pauses
        int gapLength;            // end-of-input reports in a row at each gap
        uint64_t retries;         // pauses allowed per read
        std::vector<size_t> entryLengths;
        std::vector<int64_t> pauses; // milliseconds
    };
    const Case cases[] = {
        {"single gaps: short reads", {5000, 10000, 15000, 20000, 30000}, 1, 0, {16384, 16384, 7232}, {}},
        {"double gap without retries ends the fill", {5000}, 2, 0, {5000}, {}},
        // and once more at the end of the data, which might still grow
        {"double gap with one retry", {5000}, 2, 1, {16384, 16384, 7232}, {200, 200}},
        {"second double gap in one read ends the fill", {5000, 10000}, 2, 1, {10000}, {200}},
    };
    for (const Case& c : cases) {
        Collected got;
        LogExtractor ex(L"^", CollectInto(got));
        ex.SetRetryCount(c.retries);
        ByteTextBuf buf(std::string(40000, 'x'), MakeCharsetLocale(L"UTF-8"));
        for (size_t at : c.gaps)
            buf.GapAt(at, c.gapLength);
        std::vector<int64_t> pauses;
        ex.SetPauseFn([&pauses](int64_t ms) { pauses.push_back(ms); });
        std::wistream in(&buf);
        ex.Run(in);
        std::vector<size_t> lengths;
        for (const std::wstring& e : got.All())
            lengths.push_back(e.size());
        EXPECT_EQ(lengths, c.entryLengths) << c.name;
        EXPECT_EQ(pauses, c.pauses) << c.name;
    }
}

TEST(LogExtractorTest, FailingDeviceSurfacesAsAnError)
{
    struct Case
    {
        const char* name;
        bool badbitExceptions;
        const char* what;
    };
    const Case cases[] = {
        {"stream throws on badbit", true, "device failure"},
        {"stream only sets badbit", false, "Failed to read the text stream."},
    };
    std::string text;
    for (int i = 0; i < 5000; ++i)
        text += "line " + std::to_string(10000 + i) + "\n"; // 11 characters
    // every line before the failure is handed over, once, the cut one as far
    // as it got (past the first fill and the stream buffer's last chunk)
    const std::vector<std::wstring> expected = LineEntries(misc::Utf8ToWide(text.substr(0, 40000)));
    ASSERT_EQ(expected.back(), L"line");
    for (const Case& c : cases) {
        Collected got;
        LogExtractor ex(L"^", CollectInto(got));
        ex.SetRetryCount(0);
        ex.SetClock(&FrozenClock);
        ByteTextBuf buf(text, MakeCharsetLocale(L"UTF-8"));
        buf.FailAt(40000);
        std::wistream in(&buf);
        if (c.badbitExceptions)
            in.exceptions(std::ios::badbit);
        try {
            ex.Run(in);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.what) << c.name;
        }
        EXPECT_EQ(got.All(), expected) << c.name;
        EXPECT_TRUE(ex.StreamFailed()) << c.name;
        // the next run starts without it
        ByteTextBuf sound("a\n", MakeCharsetLocale(L"UTF-8"));
        std::wistream next(&sound);
        ex.Run(next);
        EXPECT_FALSE(ex.StreamFailed()) << c.name;
    }
}

TEST(LogExtractorTest, HandlerErrorEndsTheRunWithoutASecondHandOver)
{
    std::string text;
    for (int i = 0; i < 100; ++i)
        text += "line " + std::to_string(i) + "\n";
    int calls = 0;
    std::vector<std::wstring> seen;
    LogExtractor ex(L"^", [&](std::list<std::wstring>& entries) {
        ++calls;
        if (calls == 2)
            throw std::runtime_error("queue failure");
        seen.insert(seen.end(), entries.begin(), entries.end());
    });
    ex.SetRetryCount(0);
    ex.SetClock(&FrozenClock);
    ByteTextBuf buf(text, MakeCharsetLocale(L"UTF-8"));
    std::wistream in(&buf);
    EXPECT_THROW(ex.Run(in), std::runtime_error);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(seen.size(), 32u);
    EXPECT_FALSE(ex.StreamFailed()); // the text did not end at damage

    // an error in the final hand-over leaves Run too
    int finalCalls = 0;
    ex.SetEntryHandler([&](std::list<std::wstring>&) {
        ++finalCalls;
        throw std::runtime_error("queue failure");
    });
    ByteTextBuf small("a\nb\n", MakeCharsetLocale(L"UTF-8"));
    std::wistream in2(&small);
    EXPECT_THROW(ex.Run(in2), std::runtime_error);
    EXPECT_EQ(finalCalls, 1);
}

namespace
{
// Twelve entries of some 3000 characters from a device that fails in the
// second fill, inside the twelfth; all twelve are pending then (no 32, frozen
// clock), the last one cut. `fail` runs in every hand-over, after the list's
// size is noted in `handed`.
void RunOverFailingDevice(const std::function<void()>& fail, std::vector<size_t>& handed)
{
    std::string text;
    for (int i = 0; i < 12; ++i)
        text += "entry " + std::to_string(i) + " " + std::string(3000, 'x') + "\n";
    LogExtractor ex(L"^", [&](std::list<std::wstring>& entries) {
        handed.push_back(entries.size());
        fail();
    });
    ex.SetRetryCount(0);
    ex.SetClock(&FrozenClock);
    ByteTextBuf buf(text, MakeCharsetLocale(L"UTF-8"));
    buf.FailAt(34000);
    std::wistream in(&buf);
    in.exceptions(std::ios::badbit);
    ex.Run(in);
}
} // namespace

TEST(LogExtractorTest, FailedHandOverAfterAnErrorIsLoggedAndTheFirstErrorLeaves)
{
    // The hand-over on the way out after the device's error fails as well.
    struct Case
    {
        const char* name;
        std::function<void()> fail;
        std::wstring record;
    };
    const Case cases[] = {
        {"std::exception", [] { throw std::runtime_error("queue failure"); },
         L"Failed to hand over log entries after an error. Error: queue failure"},
        {"other exception", [] { throw 7; }, L"Failed to hand over log entries after an error."},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture log;
        std::vector<size_t> handed;
        try {
            RunOverFailingDevice(c.fail, handed);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "device failure") << c.name;
        } catch (...) {
            ADD_FAILURE() << c.name << ": the hand-over's error left Run";
        }
        EXPECT_EQ(handed, std::vector<size_t>{12}) << c.name;
        EXPECT_EQ(log.Texts(Logger::error), std::vector<std::wstring>{c.record}) << c.name;
    }
}

TEST(LogExtractorTest, InterruptionWhileHandingOverAfterAnErrorLeavesRun)
{
    // The hand-over on the way out after the device's error waits in a full
    // queue and is interrupted there. The interruption, not the device's
    // error, leaves Run, so the thread's owner stops.
    testsupport::LogCapture log;
    std::vector<size_t> handed;
    EXPECT_THROW(RunOverFailingDevice([] { throw boost::thread_interrupted(); }, handed), boost::thread_interrupted);
    EXPECT_EQ(handed, std::vector<size_t>{12});
    EXPECT_TRUE(log.Texts(Logger::error).empty()) << log.All();
}

TEST(LogExtractorTest, InterruptionAtABufferFillEndsTheRun)
{
    std::atomic<int> calls{0};
    LogExtractor ex(L"^", [&](std::list<std::wstring>&) { ++calls; });
    ex.SetRetryCount(0);
    EndlessLinesBuf buf;
    std::wistream in(&buf);
    WorkerRun run(ex, in);
    WaitUntil([&] { return calls.load() > 0; }, 60000);
    ASSERT_GT(calls.load(), 0);
    ASSERT_TRUE(run.Interrupt());
    EXPECT_TRUE(run.interrupted);
    EXPECT_FALSE(run.otherError);
}

TEST(LogExtractorTest, InterruptionDuringAPauseGivesTheReadBack)
{
    std::atomic<int> calls{0};
    LogExtractor ex(L"^", [&](std::list<std::wstring>&) { ++calls; });
    ex.SetRetryCount(1000);
    ByteTextBuf buf("first line\nsecond line\n" + std::string(100, 'x'), MakeCharsetLocale(L"UTF-8"));
    buf.GapAt(23, 1000000);
    std::wistream in(&buf);
    in.imbue(MakeCharsetLocale(L"UTF-8"));
    WorkerRun run(ex, in);
    WaitUntil([&] { return buf.gapHit.load(); }, 60000);
    ASSERT_TRUE(buf.gapHit.load());
    ASSERT_TRUE(run.Interrupt());
    EXPECT_TRUE(run.interrupted);
    EXPECT_FALSE(run.otherError);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(std::streamoff(buf.pubseekoff(0, std::ios_base::cur, std::ios_base::in)), 0);
}

TEST(LogExtractorTest, InterruptionLeavesPendingEntriesWithoutAHandOver)
{
    // Ten entries of the first fill are pending (no 32, no 400 ms) when the
    // thread is interrupted in the second fill's pause. A hand-over then would
    // run the handler after the interruption was used up: a handler that waits
    // (a full queue) would never return.
    std::string text;
    for (int i = 0; i < 12; ++i)
        text += "entry " + std::to_string(i) + " " + std::string(3000, 'x') + "\n";
    std::atomic<int> calls{0};
    LogExtractor ex(L"^", [&](std::list<std::wstring>&) {
        ++calls;
        boost::this_thread::sleep_for(boost::chrono::seconds(30));
    });
    ex.SetRetryCount(1000);
    ex.SetClock(&FrozenClock);
    ByteTextBuf buf(text, MakeCharsetLocale(L"UTF-8"));
    buf.GapAt(34000, 1000000);
    std::wistream in(&buf);
    in.imbue(MakeCharsetLocale(L"UTF-8"));
    testsupport::LogCapture log(1);
    WorkerRun run(ex, in);
    WaitUntil([&] { return buf.gapHit.load(); }, 60000);
    ASSERT_TRUE(buf.gapHit.load());
    const bool joined = run.Interrupt();
    EXPECT_TRUE(joined);
    EXPECT_TRUE(run.interrupted);
    EXPECT_FALSE(run.otherError);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_TRUE(log.Has(Logger::debug, L"Log extraction interrupted, 10 entries not handed over."))
        << log.All();
    // the open entry of the first fill is given back to the stream
    const size_t carriedFrom = text.rfind('\n', LogExtractor::kBufferSize - 1) + 1;
    EXPECT_EQ(static_cast<size_t>(std::streamoff(buf.pubseekoff(0, std::ios_base::cur, std::ios_base::in))),
              carriedFrom);
}

TEST(LogExtractorTest, InvalidMarkerIsRefused)
{
    EXPECT_THROW(LogExtractor(L"(", LogExtractor::EntryHandlerFn()), boost::regex_error);
}

// The readers' own text stream: byte stream, seekable converter, wide buffer.
TEST(LogExtractorTest, OverTheReadersTextStream)
{
    std::wstring text;
    std::vector<std::wstring> lines;
    for (int i = 0; text.size() < 100000; ++i) {
        lines.push_back(L"r\u00E9sum\u00E9 " + std::to_wstring(i) + L" \U0001F600");
        text += lines.back() + L"\r\n";
    }
    const std::string bytes = Utf8(text);
    const size_t carriedFrom = text.rfind(L'\n', LogExtractor::kBufferSize - 1) + 1;
    const size_t firstFillLines = carriedFrom == 0 ? 0 : static_cast<size_t>(
        std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(carriedFrom), L'\n'));
    const std::locale loc = MakeCharsetLocale(L"UTF-8");

    // a stop after the first fill gives the open line back, in bytes
    {
        ReadersTextStream stream(bytes, std::string::npos, loc);
        TextStreamBuffer& wide = stream.wide;
        std::wistream& in = stream.in;
        Collected got;
        LogExtractor ex(L"^", CollectInto(got));
        ex.SetRetryCount(0);
        int fills = 0;
        ex.SetStopFn([&fills] { return ++fills > 1; });
        ex.Run(in);
        EXPECT_EQ(got.All(), std::vector<std::wstring>(lines.begin(), lines.begin() + firstFillLines));
        EXPECT_EQ(static_cast<size_t>(std::streamoff(wide.pubseekoff(0, std::ios_base::cur, std::ios_base::in))),
                  Utf8(text.substr(0, carriedFrom)).size());
        // a second run goes on from there
        ex.SetStopFn(LogExtractor::StopFn());
        ex.Run(in);
        EXPECT_EQ(got.All(), lines);
    }
    // a device that fails in the second fill (past what the converter reads
    // ahead during the first) ends the run with its error, after every line
    // before it
    {
        ReadersTextStream stream(bytes, Utf8(text.substr(0, 50000)).size(), loc);
        std::wistream& in = stream.in;
        Collected got;
        LogExtractor ex(L"^", CollectInto(got));
        ex.SetRetryCount(0);
        try {
            ex.Run(in);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), "device failure");
        }
        EXPECT_EQ(got.All(), LineEntries(text.substr(0, 50000)));
        EXPECT_GT(got.All().size(), firstFillLines);
    }
}

// Whatever the device delivered before it failed arrives before its error,
// as it arrives when the bytes simply end there: the complete lines, then the
// line it cut as far as it got.
TEST(LogExtractorTest, TextBeforeADeviceErrorArrivesFirst)
{
    std::wstring text;
    for (int i = 0; text.size() < 120000; ++i)
        text += L"r\u00E9sum\u00E9 " + std::to_wstring(i) + L" \U0001F600 \u20AC\n";
    const std::vector<std::wstring> lines = LineEntries(text);
    struct Encoding
    {
        const char* name;
        const wchar_t* charset;
        std::string mark;
        std::string (*encode)(wchar_t);
    };
    const Encoding encodings[] = {
        {"UTF-8", L"UTF-8", "", [](wchar_t c) { return Utf8(std::wstring(1, c)); }},
        {"UTF-16LE", L"UTF-16LE", "\xFF\xFE",
         [](wchar_t c) {
             auto unit = [](unsigned u) { return std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)}; };
             const unsigned cp = static_cast<unsigned>(c);
             if (cp < 0x10000)
                 return unit(cp);
             return unit(0xD800 + ((cp - 0x10000) >> 10)) + unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
         }},
    };
    // The entries of a run over the bytes; the run's error, if any, in `error`.
    auto run = [](const std::string& bytes, size_t failAt, const std::locale& loc, std::string& error) {
        ReadersTextStream stream(bytes, failAt, loc);
        Collected got;
        LogExtractor ex(L"^", CollectInto(got));
        ex.SetRetryCount(0);
        try {
            ex.Run(stream.in);
        } catch (const std::exception& e) {
            error = e.what();
        }
        return got.All();
    };
    for (const Encoding& enc : encodings) {
        std::string bytes = enc.mark;
        size_t fullFill = 0;          // bytes of the first 32768 characters
        std::vector<size_t> lineEnds; // byte offset behind each line
        for (size_t i = 0; i < text.size(); ++i) {
            bytes += enc.encode(text[i]);
            if (i + 1 == LogExtractor::kBufferSize)
                fullFill = bytes.size();
            if (text[i] == L'\n')
                lineEnds.push_back(bytes.size());
        }
        struct Case
        {
            const char* name;
            size_t failAt; // bytes delivered before the failure
        };
        const Case cases[] = {
            {"at once", 0},
            {"after 1 byte", 1},
            {"after a few bytes", 5},
            {"inside the second character", enc.mark.size() + 2},
            {"after a stream buffer", 4096},
            {"after the converter's buffer", 16384},
            {"after the extractor's buffer", fullFill},
            {"a byte into the second fill", fullFill + 1},
            {"well past 32 KiB", 100003},
        };
        const std::locale loc = MakeCharsetLocale(enc.charset);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(enc.name) + ", failing " + c.name);
            std::string error;
            const std::vector<std::wstring> got = run(bytes, c.failAt, loc, error);
            EXPECT_EQ(error, "device failure");
            std::string endError;
            const std::vector<std::wstring> ended = run(bytes.substr(0, c.failAt), std::string::npos, loc, endError);
            EXPECT_EQ(endError, "");
            EXPECT_EQ(got, ended);
            // every line the bytes hold whole is there, and at most the cut one after them
            const size_t complete = static_cast<size_t>(
                std::upper_bound(lineEnds.begin(), lineEnds.end(), c.failAt) - lineEnds.begin());
            size_t same = 0;
            while (same < got.size() && same < lines.size() && got[same] == lines[same])
                ++same;
            EXPECT_GE(same, complete);
            EXPECT_LE(got.size(), complete + 1);
        }
    }
}
} // namespace LogExtractorTestFile
