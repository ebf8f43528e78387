/*
 * Checks that FileSourceReader hands out the single file at its path once, with its size and
 * modification time, and after that only null. Its text streams decode UTF-8 (also when no charset
 * is named) and UTF-16 in either byte order, report positions as byte offsets, and keep memory
 * steady on a sparse file above 2 GiB, also after seeks past 2^31. Zero-length and vanished files
 * yield no stream, and the console lines and log records for them are checked. LogExtractor is
 * shown to stop and resume on one stream without losing or repeating a line.
 */
#include "sbimporter/FileSourceReader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "tests/sbimporter/SourceTestSupport.h"
#include "common/core/LogExtractor.h"
#include "common/utils/TextUtils.h"

namespace FileSourceReaderTestFile
{

using namespace sourcetest;
namespace pt = boost::posix_time;

namespace
{
// Keeps embedded NUL bytes and drops only the terminator: Bytes("a\0b") has N = 4 and gives three
// bytes.
template <size_t N>
std::string Bytes(const char (&literal)[N])
{
    return std::string(literal, N - 1);
}

// Writes a byte order mark, then one 16-bit unit per character, and splits characters from U+10000
// up into a surrogate pair. For U+1F600 the subtraction leaves 0xF600, so the units are 0xD800 +
// 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
std::string EncodeUtf16(const std::wstring& text, bool littleEndian)
{
    std::string out;
    auto unit = [&](unsigned u) {
        char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
        out += littleEndian ? std::string{lo, hi} : std::string{hi, lo};
    };
    unit(0xFEFF);
    for (wchar_t c : text)
    {
        unsigned cp = static_cast<unsigned>(c);
        if (cp >= 0x10000)
        {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
        else
            unit(cp);
    }
    return out;
}
} // namespace

class FileSourceReaderTest : public ::testing::Test
{
protected:
    TempFolder _dir{"tw-sources"};
    LogCapture _log;
    ConsoleCapture _console;
};

TEST_F(FileSourceReaderTest, HandsOutTheFileOnce)
{
    fs::path path = _dir.Path() / "app.log";
    WriteFile(path, "a\nb\n");
    SetTime(path, 1614834367); // 2021-03-04 05:06:07 UTC

    FileSourceReader reader(path);
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetName(), path);
    EXPECT_EQ(file->GetSize(), 4u);
    EXPECT_EQ(file->GetModificationTime(), pt::ptime(boost::gregorian::date(2021, 3, 4), pt::time_duration(5, 6, 7)));
    EXPECT_EQ(reader.GetSourceModificationTime(), file->GetModificationTime());

    std::wistream* text = file->OpenTextStream(L"UTF-8");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(ReadText(*text), L"a\nb\n");
    // The binary stream, opened after the text was read, still starts at the first byte.
    std::istream* bytes = file->OpenBinaryStream();
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*bytes), {}), "a\nb\n");

    // One file per reader: every later call gives null.
    EXPECT_EQ(reader.NextFile(), nullptr);
    EXPECT_EQ(reader.NextFile(), nullptr);
    EXPECT_EQ(_console.Text(), "");
}

TEST_F(FileSourceReaderTest, EpochTimeIsKept)
{
    fs::path path = _dir.Path() / "old.log";
    WriteFile(path, "x\n");
    // A modification time of zero seconds is kept as the epoch, not treated as unknown.
    SetTime(path, 0);
    FileSourceReader reader(path);
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetModificationTime(), pt::ptime(boost::gregorian::date(1970, 1, 1)));
}

TEST_F(FileSourceReaderTest, ZeroLengthFileIsSkipped)
{
    fs::path path = _dir.Path() / "app.log";
    WriteFile(path, "");
    FileSourceReader reader(path);
    // Called twice, the reader still prints the skip line only once; it also logs it at trace
    // level.
    EXPECT_EQ(reader.NextFile(), nullptr);
    EXPECT_EQ(reader.NextFile(), nullptr);
    std::wstring expected = L"Skipping zero-length file \"" + path.wstring() + L"\".";
    EXPECT_EQ(_console.Text(), "Skipping zero-length file \"" + path.string() + "\".\n");
    EXPECT_TRUE(_log.Has(Logger::trace, expected));
}

TEST_F(FileSourceReaderTest, FileGoneBeforeFirstCall)
{
    fs::path path = _dir.Path() / "app.log";
    WriteFile(path, "a\n");
    FileSourceReader reader(path);
    fs::remove(path);
    // The file went after construction, so NextFile logs the system error at error severity,
    // prints nothing, and gives null again on the second call.
    EXPECT_EQ(reader.NextFile(), nullptr);
    EXPECT_EQ(reader.NextFile(), nullptr);
    std::wstring prefix = L"Failed to create reader for \"" + path.wstring() + L"\" : ";
    std::vector<LogCapture::Record> records = _log.Find(prefix);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].severity, Logger::error);
    EXPECT_EQ(records[0].text.compare(0, prefix.size(), prefix), 0);
    EXPECT_NE(records[0].text.find(L"No such file or directory"), std::wstring::npos);
    EXPECT_EQ(_console.Text(), "");
}

TEST_F(FileSourceReaderTest, FileGoneBeforeOpening)
{
    fs::path path = _dir.Path() / "app.log";
    WriteFile(path, "a\n");
    FileSourceReader reader(path);
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(file, nullptr);
    // The stream the walk looked at the file's start through is the first one handed out.
    EXPECT_NE(file->OpenBinaryStream(), nullptr);
    fs::remove(path);

    // With the file gone, each open fails on its own and prints its own line naming the file by
    // its leaf name, hence two console lines; errno must be zero afterwards.
    EXPECT_EQ(file->OpenTextStream(L"UTF-8"), nullptr);
    EXPECT_EQ(file->OpenBinaryStream(), nullptr);
    const std::string line = "Failed to open \"app.log\". Error: No such file or directory";
    EXPECT_EQ(_console.Text(), line + "\n" + line + "\n");
    EXPECT_TRUE(_log.Has(Logger::error, L"Failed to open \"app.log\". Error: No such file or directory"));
    EXPECT_EQ(errno, 0);
}

TEST_F(FileSourceReaderTest, TextByCharacterSet)
{
    struct Case
    {
        const char* label;
        std::string bytes;
        std::wstring charset;
    };
    // "Grüße\r\n€ x\n" in each encoding.
    const Case cases[] = {
        {"UTF-8", "Gr\xC3\xBC\xC3\x9F" "e\r\n\xE2\x82\xAC x\n", L"UTF-8"},
        {"UTF-8 by default", "Gr\xC3\xBC\xC3\x9F" "e\r\n\xE2\x82\xAC x\n", L""},
        {"UTF-16LE", Bytes("\xFF\xFEG\0r\0\xFC\0\xDF\0" "e\0\r\0\n\0\xAC\x20 \0x\0\n\0"), L"UTF-16LE"},
        {"UTF-16BE", Bytes("\xFE\xFF\0G\0r\0\xFC\0\xDF\0" "e\0\r\0\n\x20\xAC\0 \0x\0\n"), L"UTF-16BE"},
    };
    for (const Case& c : cases)
    {
        fs::path path = _dir.Path() / "text.log";
        WriteFile(path, c.bytes);
        FileSourceReader reader(path);
        SourceReaderInterface::FileInterface* file = reader.NextFile();
        ASSERT_NE(file, nullptr) << c.label;
        std::wistream* text = file->OpenTextStream(c.charset);
        ASSERT_NE(text, nullptr) << c.label;
        // Eleven characters come from 15 UTF-8 bytes, or from 24 UTF-16 bytes with the byte order
        // mark, and the position checked next must equal that byte count, not 11.
        EXPECT_EQ(ReadText(*text), L"Gr\u00fc\u00dfe\r\n\u20ac x\n") << c.label;
        // Positions are byte offsets.
        EXPECT_EQ(std::streamoff(text->rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in)),
                  static_cast<std::streamoff>(c.bytes.size()))
            << c.label;
    }
}

TEST_F(FileSourceReaderTest, LargeFileIsReadWithConstantMemory)
{
    // A sparse file of 2 GiB and 16 MiB: reading it costs time, not disk.
    fs::path path = _dir.Path() / "big.log";
    // 2^31 + 2^24 = 2,164,260,864 bytes, a whole number of 1 MiB reads.
    const off_t size = (off_t(2) << 30) + (off_t(16) << 20);
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    // Only the last four bytes are written; the hole before them reads back as zero bytes.
    ASSERT_EQ(::pwrite(fd, "end\n", 4, size - 4), 4);
    ::close(fd);

    FileSourceReader reader(path);
    SourceReaderInterface::FileInterface* file = reader.NextFile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->GetSize(), static_cast<uint64_t>(size));
    std::istream* bytes = file->OpenBinaryStream();
    ASSERT_NE(bytes, nullptr);

    std::vector<char> buf(1 << 20);
    uint64_t total = 0;
    long before = 0, peak = 0;
    std::string tail;
    while (bytes->read(buf.data(), static_cast<std::streamsize>(buf.size())), bytes->gcount() > 0)
    {
        total += static_cast<uint64_t>(bytes->gcount());
        // The baseline is taken after the first full buffer, so the buffer and the stream setup
        // are already counted in it.
        if (total == buf.size())
            before = ResidentBytes();
        // Sampled each time the total reaches a multiple of 256 MiB; with full 1 MiB reads the
        // total lands on each one exactly.
        if ((total & ((uint64_t(1) << 28) - 1)) == 0)
            peak = std::max(peak, ResidentBytes());
        // Set on the read that ends the file. Here that is the full read that brings total to
        // size, so its last four bytes are "end\n".
        if (bytes->gcount() < static_cast<std::streamsize>(buf.size()) || total == static_cast<uint64_t>(size))
            tail.assign(buf.data() + bytes->gcount() - 4, 4);
    }
    EXPECT_EQ(total, static_cast<uint64_t>(size));
    EXPECT_EQ(tail, "end\n");
    EXPECT_LT(peak - before, 8L << 20) << "resident memory grew while reading";

    // The decoded text: byte positions past 2^31, up to the end.
    std::wistream* text = file->OpenTextStream(L"UTF-8");
    ASSERT_NE(text, nullptr);
    std::vector<wchar_t> chunk(1 << 16);
    // Zeros and "end\n" take one byte per character, so from any offset the decoded count is size
    // - from: from size - 4 it is exactly the four characters "end\n". The offset 2^31 + 1 checks
    // an odd position past 2^31.
    for (off_t from : {off_t(1) << 31, (off_t(1) << 31) + 1, size - 4})
    {
        // Clears the end-of-file state left by the previous pass before seeking.
        text->clear();
        ASSERT_EQ(std::streamoff(text->rdbuf()->pubseekpos(from, std::ios::in)), from) << from;
        const long start = ResidentBytes();
        uint64_t chars = 0;
        std::wstring last;
        while (text->read(chunk.data(), static_cast<std::streamsize>(chunk.size())), text->gcount() > 0)
        {
            chars += static_cast<uint64_t>(text->gcount());
            last.append(chunk.data(), static_cast<size_t>(text->gcount()));
            // Keeps only the last four characters, so the check itself holds no growing text.
            last.erase(0, last.size() > 4 ? last.size() - 4 : 0);
        }
        EXPECT_EQ(chars, static_cast<uint64_t>(size - from)) << from;
        EXPECT_EQ(last, L"end\n") << from;
        EXPECT_EQ(std::streamoff(text->rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in)), size) << from;
        EXPECT_LT(ResidentBytes() - start, 8L << 20) << "resident memory grew while decoding from " << from;
    }
}

TEST_F(FileSourceReaderTest, ExtractorStopsAndResumesOnByteOffsets)
{
    // The extractor stops after its first fill and gives back what it has not
    // used; a second run on the same stream must go on exactly there.
    std::vector<std::wstring> lines;
    std::wstring text;
    for (int i = 0; i < 3000; ++i)
    {
        // é, € and U+1F600 take 2, 3 and 4 UTF-8 bytes, and U+1F600 is a surrogate pair in UTF-16,
        // so byte offsets differ from character counts.
        lines.push_back(L"line " + std::to_wstring(i) + L" \u00e9\u20ac\U0001F600 text");
        text += lines.back() + L"\n";
    }
    struct Case
    {
        const char* label;
        std::wstring charset;
        std::string bytes;
    };
    const Case cases[] = {
        {"UTF-8", L"UTF-8", misc::WideToUtf8(text)},
        {"UTF-16LE", L"UTF-16LE", EncodeUtf16(text, true)},
        {"UTF-16BE", L"UTF-16BE", EncodeUtf16(text, false)},
    };
    for (const Case& c : cases)
    {
        fs::path path = _dir.Path() / "x.log";
        WriteFile(path, c.bytes);
        FileSourceReader reader(path);
        SourceReaderInterface::FileInterface* file = reader.NextFile();
        ASSERT_NE(file, nullptr);
        std::wistream* in = file->OpenTextStream(c.charset);
        ASSERT_NE(in, nullptr);

        std::vector<std::wstring> entries;
        // With marker "^" each line is its own entry, as the final comparison with lines requires.
        LogExtractor extractor(L"^", [&](std::list<std::wstring>& list) {
            entries.insert(entries.end(), list.begin(), list.end());
        });
        extractor.SetRetryCount(0);
        int fills = 0;
        // The stop function answers true on its second call, which ends the first run after one
        // fill.
        extractor.SetStopFn([&] { return ++fills > 1; });
        extractor.Run(*in);
        size_t first = entries.size();
        EXPECT_GT(first, 0u) << c.label;
        // The first run must deliver some lines but not all of them, so that the second run has to
        // resume partway through.
        EXPECT_LT(first, lines.size()) << c.label;
        extractor.SetStopFn(LogExtractor::StopFn());
        extractor.Run(*in);
        // Equality with lines shows the second run started at the exact byte where the first
        // stopped, with nothing lost and nothing repeated.
        EXPECT_EQ(entries, lines) << c.label;
    }
}
} // namespace FileSourceReaderTestFile
