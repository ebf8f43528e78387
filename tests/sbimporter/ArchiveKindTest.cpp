#include "sbimporter/ArchiveKind.h"

#include <gtest/gtest.h>

#include "common/flatlog/FLogConfig.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/FileSourceReader.h"
#include "sbimporter/SourceReaderManager.h"
#include "tests/sbimporter/SourceTestSupport.h"

using namespace sourcetest;

namespace
{
std::wstring ReadAll(std::wistream& in)
{
    std::wstring out;
    wchar_t buf[256];
    while (in.read(buf, 256), in.gcount() > 0)
        out.append(buf, static_cast<size_t>(in.gcount()));
    return out;
}
} // namespace

TEST(ArchiveKind, KindByName)
{
    struct Case
    {
        const char* path;
        const char* label; // "" for none
        bool archive;      // opened by the importer
    };
    const Case cases[] = {
        {"/d/a.ZIP", "zip", true},     {"x.tar.gz", "gzip", true}, {"x.TGZ", "gzip", true},
        {"b.tar", "tar", true},        {"a.Bz2", "bzip2", true},   {"inner.7z", "7z", false},
        {"a.log.xz", "", false},       {"a.zst", "", false},       {"x.tbz2", "", false},
        {"app.log", "", false},        {"noext", "", false},       {"/d/logs.tgz/", "", false},
    };
    for (const Case& c : cases)
    {
        const ArchiveKind* kind = FindArchiveKindByName(c.path);
        EXPECT_EQ(kind ? kind->label : "", std::string(c.label)) << c.path;
        EXPECT_EQ(SourceReaderManager::IsArchive(c.path), c.archive) << c.path;
    }
}

TEST(ArchiveKind, UnreadableKindByMagic)
{
    struct Case
    {
        std::string data;
        const char* label; // "" for none
    };
    const Case cases[] = {
        {std::string("\xFD" "7zXZ\0\0\0", 8), "xz"},
        {std::string("\x28\xB5\x2F\xFD\x24\x05", 6), "zstd"},
        {std::string("\x04\x22\x4D\x18\x64\x40", 6), "lz4"},
        {std::string("7z\xBC\xAF\x27\x1C\0\x04", 8), "7z"},
        {std::string("\xFD" "7zXZ", 5), ""},               // cut short
        {std::string("\x1F\x8B\x08\0", 4), ""},            // gzip is read, not skipped
        {std::string("BZh91AY&SY"), ""},
        {std::string("PK\x03\x04"), ""},
        {std::string("2024-01-01 hello\n"), ""},
        {std::string(), ""},
    };
    for (const Case& c : cases)
    {
        const ArchiveKind* kind = FindUnreadableKindByMagic(c.data.data(), c.data.size());
        EXPECT_EQ(kind ? kind->label : "", std::string(c.label)) << c.data;
    }
    EXPECT_EQ(UnreadableMagicProbeSize(), 6u);
}

// Both the reader choice and the section defaults come from the list.
TEST(ArchiveKind, EveryExtensionIsExcludedByDefault)
{
    FLogConfig config(L"c", L"**", L"", L"", L"", L"");
    config.ApplyDefaults();
    std::wstring expected;
    for (const ArchiveKind& kind : ArchiveKinds())
    {
        for (const std::wstring& extension : kind.extensions)
        {
            expected += L";*" + extension;
            EXPECT_EQ(SourceReaderManager::IsArchive("x" + misc::WideToUtf8(extension)), kind.IsReadable());
        }
        EXPECT_EQ(kind.openPath == nullptr, kind.openStream == nullptr) << kind.label;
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
        EXPECT_EQ(ReadAll(*in), misc::Utf8ToWide(c.expected, misc::InvalidUtf8::Replace)) << c.name;
    }
}
