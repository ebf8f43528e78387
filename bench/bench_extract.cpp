// Decoding and entry cutting over realistic log text, in MB/s of input bytes.
#include "common/core/CodeCvt.h"
#include "common/core/LogExtractor.h"
#include "common/streams/SeekableCodeConverter.h"
#include "common/streams/TextStreamBuffer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <list>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// About 8 MB of application log lines; one line in 16 holds non-ASCII text.
std::wstring MakeLogText()
{
    // Each level is five characters wide, and line i takes levels[i % 4], so the column after the
    // time keeps one width.
    static const wchar_t* const levels[] = {L"INFO ", L"DEBUG", L"WARN ", L"ERROR"};
    // Line i takes messages[i % 4], except when i % 16 == 15, where it takes the German line; for
    // example, i = 15 gives messages[4] and i = 16 gives messages[0].
    static const wchar_t* const messages[] = {
        L"Processed request id=%d user=alice path=/api/v1/items status=200 duration=23ms",
        L"Connection pool stats: active=%d idle=12 waiting=0 max=64",
        L"Cache miss for key session:%d, loading from store",
        L"Retrying upload of chunk %d after timeout (attempt 2 of 5)",
        L"Benutzer m\u00FCller hat die Datei \u00BBbericht-%d.pdf\u00AB ge\u00F6ffnet \u2014 OK",
    };
    std::wstring text;
    // 8u << 20 is 8,388,608 wide characters; the loop appends whole lines until that size is
    // reached, so the text ends a little past it.
    text.reserve(8u << 20);
    wchar_t line[512];
    for (int i = 0; text.size() < (8u << 20); ++i) {
        const wchar_t* msg = (i % 16 == 15) ? messages[4] : messages[i % 4];
        wchar_t body[256];
        // The body carries the number 10000 + i, and swprintf cuts anything longer than 255
        // characters.
        swprintf(body, 256, msg, 10000 + i);
        // The time fields come from i: for example, i = 61234 gives 12:01:01.234; the worker
        // number is i % 8, so "[worker-7]" is on one line in 8.
        swprintf(line, 512, L"2024-05-06 12:%02d:%02d.%03d %ls [worker-%d] com.example.service.Handler - %ls\n",
                 (i / 60000) % 60, (i / 1000) % 60, i % 1000, levels[i % 4], i % 8, body);
        text += line;
    }
    return text;
}

// Encodes through the same charset locale the decoders use; the buffer allows 4 bytes per wide
// character plus 2 bytes for a byte order mark, then is cut to where the facet stopped writing.
std::string Encode(const std::wstring& text, const std::wstring& charset)
{
    std::locale loc = MakeCharsetLocale(charset);
    const auto& facet = std::use_facet<std::codecvt<wchar_t, char, std::mbstate_t>>(loc);
    std::string out(text.size() * 4 + 2, '\0');
    std::mbstate_t state{};
    const wchar_t* fromNext;
    char* toNext;
    char* start = &out[0];
    // UTF-16LE text gets the FF FE byte order mark ahead of the converted bytes, so a reader of
    // these bytes sees it as a file would start.
    if (charset == L"UTF-16LE") {
        out[0] = '\xFF';
        out[1] = '\xFE';
        start += 2;
    }
    facet.out(state, text.data(), text.data() + text.size(), fromNext, start, &out[0] + out.size(), toNext);
    out.resize(static_cast<size_t>(toNext - &out[0]));
    return out;
}

// Built on the first call and kept, so every benchmark shares one text and builds it outside its
// timed loop.
const std::wstring& LogText()
{
    static const std::wstring text = MakeLogText();
    return text;
}

// 0 gives UTF-8 and any other index gives UTF-16LE; the benchmarks register only 0 and 1.
const wchar_t* Charset(int64_t index)
{
    return index == 0 ? L"UTF-8" : L"UTF-16LE";
}

// The facet alone, as a text stream drives it: 16 KB of bytes per call.
void BM_Decode(benchmark::State& st)
{
    const std::wstring charset = Charset(st.range(0));
    const std::string bytes = Encode(LogText(), charset);
    std::locale loc = MakeCharsetLocale(charset);
    const auto& facet = std::use_facet<std::codecvt<wchar_t, char, std::mbstate_t>>(loc);
    // Each wide character needs at least one input byte, so 16384 characters hold whatever one 16
    // KB chunk decodes to.
    std::vector<wchar_t> out(16384);
    size_t chars = 0;
    for (auto _ : st) {
        // A fresh state for each pass, so each pass decodes the whole text from its start.
        std::mbstate_t state{};
        const char* p = bytes.data();
        const char* const end = p + bytes.size();
        while (p < end) {
            // The next chunk starts where the facet stopped, so bytes it left unconsumed at a
            // chunk's end are offered again with the following bytes.
            const char* chunkEnd = std::min(end, p + 16384);
            const char* next;
            wchar_t* toNext;
            facet.in(state, p, chunkEnd, next, out.data(), out.data() + out.size(), toNext);
            chars += static_cast<size_t>(toNext - out.data());
            // No progress at all ends the pass, so input the facet will not take cannot loop
            // forever.
            if (next == p)
                break;
            p = next;
        }
    }
    benchmark::DoNotOptimize(chars);
    // Throughput counts the encoded bytes, byte order mark included, so both charsets report MB/s
    // of input.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(bytes.size()));
    st.SetLabel(std::string(charset.begin(), charset.end()));
}

// The whole road of a file's text: byte stream, seekable converter, wide
// stream buffer, and the extractor with the default "^" marker.
void BM_DecodeAndExtract(benchmark::State& st)
{
    const std::wstring charset = Charset(st.range(0));
    const std::string bytes = Encode(LogText(), charset);
    size_t entries = 0;
    // The callback adds the size of each delivered list, summed over all iterations for the rate
    // below.
    LogExtractor extractor(L"^", [&entries](std::list<std::wstring>& list) { entries += list.size(); });
    extractor.SetRetryCount(0);
    for (auto _ : st) {
        st.PauseTiming();
        // Copying the bytes into the stream is left out of the timing; the converter, buffer and
        // stream below are timed.
        std::istringstream raw(bytes);
        st.ResumeTiming();
        SeekableCodeConverter converter(raw, MakeCharsetLocale(charset));
        TextStreamBuffer buffer(converter);
        std::wistream in(&buffer);
        in.imbue(converter.GetLocale());
        // A read that sets badbit throws std::ios_base::failure.
        in.exceptions(std::ios::badbit);
        extractor.Run(in);
    }
    benchmark::DoNotOptimize(entries);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(bytes.size()));
    // kIsRate divides the total by the elapsed seconds, giving entries per second.
    st.counters["entries/s"] =
        benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
    st.SetLabel(std::string(charset.begin(), charset.end()));
}

const wchar_t* Marker(int64_t index)
{
    // The indices match DenseRange(0, 3); "\[worker-7\]" matches lines with i % 8 == 7.
    static const wchar_t* const markers[] = {L"^", L"^\\d{4}-\\d{2}-\\d{2}", L"(?=\\d{4}-\\d{2}-\\d{2} )",
                                             L"\\[worker-7\\]"};
    return markers[index];
}

// Entry cutting alone, over text that is already wide: the default marker, a
// date at the line start, a date look-ahead, and a rare marker (one line in 8).
void BM_ExtractWide(benchmark::State& st)
{
    const std::wstring& text = LogText();
    size_t entries = 0;
    const std::wstring marker = Marker(st.range(0));
    LogExtractor extractor(marker, [&entries](std::list<std::wstring>& list) { entries += list.size(); });
    extractor.SetRetryCount(0);
    for (auto _ : st) {
        st.PauseTiming();
        // The wide stream copies the text before timing resumes, so only Run is timed.
        std::wistringstream in(text);
        st.ResumeTiming();
        extractor.Run(in);
    }
    benchmark::DoNotOptimize(entries);
    // Counted as the UTF-8 size of the text, so MB/s compares with the UTF-8 row of
    // BM_DecodeAndExtract; the encoding runs once, after the timed loop.
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(Encode(text, L"UTF-8").size()));
    st.SetLabel("UTF-8 bytes of the same text, marker " + std::string(marker.begin(), marker.end()));
}
} // namespace

BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeAndExtract)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractWide)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
