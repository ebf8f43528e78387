// Where a zip's local headers are counted from: bytes in front of the zip
// move its local headers and its directory alike (the offsets count from the
// zip's own start), stray bytes in front of the directory move the directory
// alone (they count from the file's start). The layer looks for each local
// header at both before it says any damage, and says once, for the whole
// zip, that neither holds them. Each zip is written with Python's zipfile and
// then changed here, and read by path, on a stream and, through a gzip, in
// the order of its data.
#include "common/streams/ZipArchiveReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/iostreams/stream.hpp>

#include "common/streams/GzipStreamDevice.h"
#include "common/streams/SeekableSource.h"
#include "common/utils/TextUtils.h"
#include "tests/support/CompressedData.h"
#include "tests/support/ErrorOf.h"
#include "tests/support/LayerBudgetsForTests.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ZipFixtures.h"

namespace ZipLocalHeaderBaseTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// a.log, b.log and c.log of 30 lines each, deflated; or stored, each entry
// of the same length.
const char* const kThreeLogs = R"PY(import sys, zipfile
method = zipfile.ZIP_DEFLATED if sys.argv[2] == "deflated" else zipfile.ZIP_STORED
with zipfile.ZipFile(sys.argv[1], "w", method) as z:
    for name in ("a", "b", "c"):
        z.writestr(zipfile.ZipInfo(name + ".log", (2024, 5, 6, 7, 8, 10)),
                   "".join("%s line %02d\n" % (name, i) for i in range(30)))
)PY";

std::string Lines(char prefix)
{
    std::string text;
    for (int i = 0; i < 30; ++i)
        text += std::string(1, prefix) + " line " + (i < 10 ? "0" : "") + std::to_string(i) + "\n";
    return text;
}

// Every record's local header offset, and the end record's directory
// offset, moved on by `by`.
void MoveOffsets(std::string& zip, uint32_t by, bool directoryToo)
{
    for (const char* name : {"a.log", "b.log", "c.log"})
    {
        const size_t record = DirectoryRecordOffset(zip, name);
        Put32(zip, record + 42, Get32(zip, record + 42) + by);
    }
    if (directoryToo)
        Put32(zip, EndRecordOffset(zip) + 16, Get32(zip, EndRecordOffset(zip) + 16) + by);
}

// The three ways a zip is opened here.
enum class Way
{
    ByPath,
    OnStream,
    InGzip
};
const Way kWays[] = {Way::ByPath, Way::OnStream, Way::InGzip};

// A zip opened one of the ways, for as long as it lives.
struct Zip
{
    Zip(const fs::path& path, Way way)
    {
        if (way == Way::ByPath)
        {
            archive.reset(new ZipArchiveReader(path, run));
            return;
        }
        if (way == Way::OnStream)
        {
            in.str(ReadFile(path));
            archive.reset(new ZipArchiveReader(in, run, ZipEntryOrder::Directory, OutermostLayer(run)));
            return;
        }
        in.str(GzipBytes(ReadFile(path)));
        gzip.reset(new GzipStreamDevice(OutermostLayer(run)));
        gzip->OpenStream(&in);
        layer.reset(new Layer(Source(gzip.get())));
        layer->exceptions(std::ios::badbit);
        archive.reset(new ZipArchiveReader(*layer, run, ZipEntryOrder::Data, run.ForLayer(true, nullptr)));
    }

    using Source = SeekableSource<CompressedStreamDevice>;
    using Layer = boost::iostreams::stream<Source>;
    RunAllowances run;
    std::istringstream in;
    std::unique_ptr<GzipStreamDevice> gzip;
    std::unique_ptr<Layer> layer;
    std::unique_ptr<ZipArchiveReader> archive;
};

const char* WayName(Way way)
{
    return way == Way::ByPath ? "by path" : way == Way::OnStream ? "on a stream" : "in a gzip, in data order";
}
} // namespace

class ZipLocalHeaderBaseTest : public ::testing::Test
{
protected:
    // The zip of three logs, `method` "deflated" or "stored", changed by
    // `change`.
    fs::path MakeZip(const char* method, const std::function<void(std::string&)>& change)
    {
        const fs::path path = _dir.Path() / "three.zip";
        RunPython(kThreeLogs, {path.string(), method});
        std::string bytes = ReadFile(path);
        change(bytes);
        WriteFile(path, bytes);
        return path;
    }

    TempFolder _dir{"tw-zipbase"};
};

// Bytes in front of the directory, of the zip, or between its entries: every
// local header is found where one of the two bases puts it, and every entry
// is read whole under its name, which is relied on. A header damaged at both
// costs its own entry.
TEST_F(ZipLocalHeaderBaseTest, LocalHeadersAreLookedForFromTheFilesStartAndTheZips)
{
    struct Case
    {
        const char* name;
        const char* method;
        std::function<void(std::string&)> change;
        std::string damagedB; // the error of b.log; "": read whole
    };
    const auto beforeDirectory = [](size_t count) {
        return [count](std::string& b) { b.insert(DirectoryRecordOffset(b, "a.log"), count, '\x01'); };
    };
    const std::string stub = "#!/bin/sh\nexit 0\n" + std::string(83, '\0');
    const Case cases[] = {
        {"nothing stray", "deflated", [](std::string&) {}, ""},
        {"one stray byte before the directory", "deflated", beforeDirectory(1), ""},
        {"seven stray bytes before the directory", "deflated", beforeDirectory(7), ""},
        // Where the directory's base puts the first record's local header,
        // the second entry's stands: the names decide.
        {"stray bytes as long as the first entry", "stored",
         [](std::string& b) { b.insert(DirectoryRecordOffset(b, "a.log"), LocalHeaderOffset(b, "b.log"), 'x'); }, ""},
        // The headers after it are found where the directory's base puts
        // them, the first where the file's start does.
        {"a stray byte between the first two entries", "deflated",
         [](std::string& b) { b.insert(LocalHeaderOffset(b, "b.log"), 1, '\n'); }, ""},
        {"a stub in front, offsets from the zip's start", "deflated", [stub](std::string& b) { b.insert(0, stub); },
         ""},
        {"a stub in front, offsets from the file's start", "deflated",
         [stub](std::string& b) {
             b.insert(0, stub);
             MoveOffsets(b, static_cast<uint32_t>(stub.size()), true);
         },
         ""},
        {"a stray byte, the second local header damaged", "deflated",
         [](std::string& b) {
             b.insert(DirectoryRecordOffset(b, "a.log"), 1, '\x01');
             b[LocalHeaderOffset(b, "b.log") + 2] = 'X';
         },
         "Cannot open file in zip. (the local header is damaged)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path zip = MakeZip(c.method, c.change);
        for (Way way : kWays)
        {
            SCOPED_TRACE(WayName(way));
            Zip opened(zip, way);
            EXPECT_EQ("", opened.archive->GetLocalHeaderDamage());
            std::string listingError;
            const std::vector<Listed> listed = ListAll(*opened.archive, &listingError);
            EXPECT_EQ("", listingError);
            ASSERT_EQ((std::vector<std::wstring>{L"a.log", L"b.log", L"c.log"}), Names(listed));
            for (const Listed& entry : listed)
            {
                const bool b = entry.name == L"b.log";
                SCOPED_TRACE(misc::WideToUtf8(entry.name));
                EXPECT_EQ(b ? c.damagedB : "", entry.error);
                // Its name stands where its local header is found.
                EXPECT_TRUE(entry.nameConfirmed);
                if (!entry.error.empty())
                    continue;
                EXPECT_EQ(Lines(static_cast<char>(entry.name[0])), entry.data);
                EXPECT_EQ("", entry.closed);
            }
        }
    }
}

// Where no local header stands where either base puts it, the zip's
// directory is said to be damaged once, by the listing's start, not once for
// each entry.
TEST_F(ZipLocalHeaderBaseTest, NoLocalHeaderAtEitherBaseIsOneDamageOfTheDirectory)
{
    struct Case
    {
        const char* name;
        std::function<void(std::string&)> change;
        std::string damage;
    };
    const std::string noHeader = "The central directory's offsets lead to no local header";
    const Case cases[] = {
        {"every offset 3 bytes on", [](std::string& b) { MoveOffsets(b, 3, false); }, noHeader + "."},
        {"a stray byte before the directory, every offset 3 bytes on",
         [](std::string& b) {
             MoveOffsets(b, 3, false);
             b.insert(DirectoryRecordOffset(b, "a.log"), 1, '\x01');
         },
         noHeader + ", counted from the file's start or from the zip's own start."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const fs::path zip = MakeZip("deflated", c.change);
        for (Way way : kWays)
        {
            SCOPED_TRACE(WayName(way));
            Zip opened(zip, way);
            EXPECT_EQ(c.damage, opened.archive->GetLocalHeaderDamage());
            EXPECT_EQ("Cannot seek to first file in zip. " + c.damage,
                      ErrorOf<ZipError>([&] { opened.archive->GoToFirstFile(); }));
        }
    }
}
} // namespace ZipLocalHeaderBaseTestFile
