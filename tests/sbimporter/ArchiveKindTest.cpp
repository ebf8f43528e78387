/*
 * Checks that the archive-kind table drives both the default exclude list of a configuration
 * section and the choice of reader, then opens files of several kinds through FileSourceReader.
 * The first test walks every extension of every kind and checks that ApplyDefaults builds the same
 * list in table order. It also checks that IsArchive and FindArchiveFormat agree with IsReadable.
 * The second test writes files through the shell and asks each one for a UTF-8 text stream.
 */
#include "sbimporter/ArchiveKind.h"

#include <gtest/gtest.h>

#include "common/flatlog/FLogConfig.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/FileSourceReader.h"
#include "common/streams/ArchiveKinds.h"
#include "sbimporter/SourceReaderManager.h"
#include "tests/sbimporter/SourceTestSupport.h"

namespace ArchiveKindTestFile
{

using namespace sourcetest;

// Both the reader choice and the section defaults come from the one list.
TEST(ArchiveKind, EveryExtensionIsExcludedByDefault)
{
    FLogConfig config(L"c", L"**", L"", L"", L"", L"");
    config.ApplyDefaults();
    std::wstring expected;
    for (const ArchiveKindData& kind : ArchiveKindTable())
    {
        for (const std::wstring& extension : kind.extensions)
        {
            // Each extension adds ";*" plus the extension, so _exclude must match the table's
            // order exactly.
            expected += L";*" + extension;
            // Only kinds the importer can read make IsArchive true for a name ending in their
            // extension.
            EXPECT_EQ(SourceReaderManager::IsArchive("x" + misc::WideToUtf8(extension)), kind.IsReadable());
        }
        EXPECT_EQ(FindArchiveFormat(kind) != nullptr, kind.IsReadable()) << kind.label;
    }
    EXPECT_EQ(config._exclude, expected);
}

class ArchiveKindTest : public ::testing::Test
{
protected:
    TempFolder _dir{"tw-kinds"};
    LogCapture _log;
    ConsoleCapture _console;
};

// Compressed data the importer cannot read is never read as text, whatever
// the file's name; other data is read whole after the look at its start.
TEST_F(ArchiveKindTest, UnreadableDataIsSkippedWhenItsTextIsOpened)
{
    const std::string text = "2024-01-01 first line\n2024-01-02 second line\n";
    WriteFile(_dir.Path() / "plain", text);
    // The xz and zstd files are real compressions of the text, two others get fixed leading bytes
    // plus filler, and three hold plain text. Every name ends in ".log", so only the content can
    // tell them apart.
    ASSERT_TRUE(Shell(_dir.Path(), "xz -c plain > x.log && zstd -q -c plain > z.log && "
                                   "printf \"\\x04\\x22\\x4d\\x18rest\" > l.log && "
                                   "printf \"7z\\xbc\\xaf\\x27\\x1cxx\" > s.log && cp plain p.log && "
                                   "printf hi > short.log && printf \"(\" > cut.log"));
    struct Case
    {
        const char* name;
        const char* kind;     // "" when the text is read
        std::string expected; // the text read
    };
    const Case cases[] = {
        {"x.log", "xz", ""},  {"z.log", "zstd", ""},      {"l.log", "lz4", ""},           {"s.log", "7z", ""},
        {"p.log", "", text},  {"short.log", "", "hi"},    {"cut.log", "", "("},
    };
    for (const Case& c : cases)
    {
        const fs::path path = _dir.Path() / c.name;
        FileSourceReader reader(path);
        SourceReaderInterface::FileInterface* file = reader.NextFile();
        ASSERT_NE(file, nullptr) << c.name;
        std::wistream* in = file->OpenTextStream(L"UTF-8");
        // For an unreadable kind no stream is returned, and the same skip message goes to both the
        // console's last line and a warning record.
        if (*c.kind)
        {
            EXPECT_EQ(in, nullptr) << c.name;
            const std::string line = "Skipping file \"" + path.string() + "\": it holds " + c.kind +
                                     " data, which the importer cannot read.";
            EXPECT_EQ(_console.Lines().back(), line);
            EXPECT_TRUE(_log.Has(Logger::warng, misc::Utf8ToWide(line))) << c.name;
            continue;
        }
        ASSERT_NE(in, nullptr) << c.name;
        // "hi" and "(" are shorter than any inspected start, yet they still come back whole.
        EXPECT_EQ(ReadText(*in), misc::Utf8ToWide(c.expected, misc::InvalidUtf8::Replace)) << c.name;
    }
}
} // namespace ArchiveKindTestFile
