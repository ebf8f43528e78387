// The built program's peak memory on bundles whose entries would each carry
// a large copy of their file's values, or whose many files each hold large
// values while the server takes nothing: the kernel's peak resident set of
// the child, read when it is reaped.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/chrono.hpp>
#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/Sanitizer.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"

namespace MemoryBoundCliTestFile
{

namespace
{
constexpr long kPeakBoundKb = 128 * 1024;
const char kPeakBound[] = "peak resident set within 128 MiB";

// A server that only counts what it takes, and answers at once.
IngestServer::Options CountingServer()
{
    IngestServer::Options options;
    options.store = false;
    options.extraArgs = {"--count-only"};
    return options;
}

// Imports the source: the run ends well having sent `lines` log messages,
// its peak resident set within the bound where the bound is checked. The
// peak, in KiB.
long ImportWithinTheBound(const IngestServer& server, const boost::filesystem::path& source,
                          const boost::filesystem::path& logdir, int lines)
{
    testsupport::ImporterProcess run(testsupport::LoopbackRunArgs(source.string(), server.Port(), logdir.string()));
    if (!run.Wait(600000)) {
        ADD_FAILURE() << "the run did not end: " << run.Output();
        return 0;
    }
    EXPECT_EQ(run.ExitCode(), 0) << run.Output() << run.Errors();
    EXPECT_NE(run.Output().find("Total number of sent log messages: " + std::to_string(lines)), std::string::npos)
        << run.Output();
    EXPECT_GT(run.PeakRssKb(), 0);
    if (testsupport::BoundChecked(kPeakBound)) {
        EXPECT_LE(run.PeakRssKb(), kPeakBoundKb);
    }
    return run.PeakRssKb();
}

// Makes argv[1] folders of argv[2] one-line logs under src/; with argv[3]
// "linked", each log has a second hard-linked name under snap/, outside the
// source, as a `cp -al` snapshot leaves it.
const char kMakeFolders[] = R"(import os, sys
folders, files, linked = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "linked"
for d in range(folders):
    for top in ("src", "snap") if linked else ("src",):
        os.makedirs("%s/f%03d" % (top, d))
    for i in range(files):
        path = "src/f%03d/log%05d.log" % (d, i)
        with open(path, "w") as f:
            f.write("2024-05-06 07:08:09 line %d of folder %d\n" % (i, d))
        if linked:
            os.link(path, "snap/f%03d/log%05d.log" % (d, i))
)";

// The walk's memory grows by little with the files of a folder source, and
// little more when each has a second name outside the source: the peak of a
// run of 32,000 one-line logs in 32 folders, less that of 1,000 logs in 10
// folders, per file added, stays under the case's figure (measured here:
// 150 to 190 bytes a file, about 280 with a second name; a build that kept what it
// read of every file for the whole run, and made every file with a second
// name wait for the end of the walk, took 300 to 330 and 730 to 770). Every
// line arrives.
TEST(MemoryBoundCliTest, EachFileAddsLittleToThePeak)
{
    TW_SKIP_BOUND_UNDER_SANITIZER("peak resident set per file");
    struct Case
    {
        const char* layout; // "plain" or "linked"
        long bytesPerFile;  // at most
    };
    const Case cases[] = {
        {"plain", 250},
        {"linked", 500},
    };
    struct Shape
    {
        int folders, files;
    };
    const Shape baseline{10, 100}, measured{32, 1000};
    IngestServer server(CountingServer());
    testsupport::TempFolder folder("memory-bound-files");
    testsupport::WriteFile(folder.Path() / "make_folders.py", kMakeFolders);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        std::vector<long> peakKb;
        for (const Shape& shape : {baseline, measured}) {
            const int logs = shape.folders * shape.files;
            const boost::filesystem::path work = folder.Path() / ("c" + std::to_string(n++));
            ASSERT_TRUE(testsupport::Shell(work, "python3 ../make_folders.py " + std::to_string(shape.folders) + " " +
                                                     std::to_string(shape.files) + " " + c.layout));
            testsupport::ImporterProcess run(
                testsupport::LoopbackRunArgs((work / "src").string(), server.Port(), (work / "log").string()));
            ASSERT_TRUE(run.Wait(600000)) << run.Output();
            EXPECT_EQ(run.ExitCode(), 0) << run.Output() << run.Errors();
            EXPECT_NE(run.Output().find("Total number of sent log messages: " + std::to_string(logs)),
                      std::string::npos)
                << run.Output();
            peakKb.push_back(run.PeakRssKb());
        }
        const int added = measured.folders * measured.files - baseline.folders * baseline.files;
        ASSERT_EQ(peakKb.size(), 2u);
        const long perFile = (peakKb[1] - peakKb[0]) * 1024 / added;
        EXPECT_LE(perFile, c.bytesPerFile) << "peaks " << peakKb[0] << " and " << peakKb[1] << " KiB";
    }
}

// Makes a tar (argv[1]) whose one member has a name of 65,000 characters
// and 20,000 lines, compressed as argv[2] says ("" or "gz").
const char kMakeTar[] = R"(import io, sys, tarfile
name = "logs/" + "n" * (65000 - len("logs/") - len(".log")) + ".log"
data = "".join("2024-05-06 07:08:09 line %d of the member\n" % i for i in range(20000)).encode()
info = tarfile.TarInfo(name)
info.size = len(data)
info.mtime = 1700000000
with tarfile.open(sys.argv[1], "w:" + sys.argv[2], format=tarfile.PAX_FORMAT) as tar:
    tar.addfile(info, io.BytesIO(data))
)";

TEST(MemoryBoundCliTest, AMemberWithAHugeNameStaysUnderTheBound)
{
    struct Case
    {
        const char* archive;
        const char* compression;
    };
    const Case cases[] = {
        {"long.tar", ""},
        {"long.tgz", "gz"},
    };
    IngestServer server(CountingServer());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        testsupport::TempFolder folder("memory-bound");
        testsupport::WriteFile(folder.Path() / "make_tar.py", kMakeTar);
        ASSERT_TRUE(testsupport::Shell(folder.Path(), std::string("python3 make_tar.py ") + c.archive + " \"" +
                                                          c.compression + "\""));
        ImportWithinTheBound(server, folder.Path() / c.archive, folder.Path() / "log", 20000);
    }
}

// Makes a .zip.gz (argv[1]) of argv[2] deflated one-line logs.
const char kMakeManyEntries[] = R"(import gzip, io, sys, zipfile
count = int(sys.argv[2])
data = io.BytesIO()
with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(count):
        info = zipfile.ZipInfo("logs/f%06d.log" % i, (2024, 5, 6, 7, 8, 10))
        z.writestr(info, "2024-05-06 07:08:09 line of file %d\n" % i)
with open(sys.argv[1], "wb") as f:
    f.write(gzip.compress(data.getvalue(), 1, mtime=0))
)";

// A zip's directory is held while the zip is read: 150,000 entries stay
// under the bound (about 92 MiB; the build before, whose records took three
// times the room, peaked at 120 to 136 MiB).
TEST(MemoryBoundCliTest, AZipOfManyEntriesStaysUnderTheBound)
{
    constexpr int kEntries = testsupport::kSanitizerBuild ? 5000 : 150000;
    IngestServer server(CountingServer());
    testsupport::TempFolder folder("memory-bound-entries");
    testsupport::WriteFile(folder.Path() / "make_zip.py", kMakeManyEntries);
    ASSERT_TRUE(testsupport::Shell(folder.Path(), "python3 make_zip.py many.zip.gz " + std::to_string(kEntries)));
    ImportWithinTheBound(server, folder.Path() / "many.zip.gz", folder.Path() / "log", kEntries);
}

// Makes argv[1], argv[2] bzip2 layers nested around a log of 47,000 lines of
// random text (6 MB): each layer holds the one inside as five streams of
// block sizes 900k, 800k, 700k, 600k and 500k, every block full, so each
// layer is about 3.6 MB and its decompressor meets every size.
const char kMakeNestedBzip2[] = R"(import base64, bz2, random, sys
from concurrent.futures import ThreadPoolExecutor
text = base64.b64encode(random.Random(7).randbytes(72 * 47000))
data = b"".join(b"2024-05-06 07:08:09 line %05d %s\n" % (i, text[96 * i:96 * (i + 1)]) for i in range(47000))
levels = (9, 8, 7, 6, 5)
starts = [sum(levels[:k]) * 100000 for k in range(len(levels))]
with ThreadPoolExecutor(len(levels)) as pool:
    for _ in range(int(sys.argv[2])):
        ends = starts[1:] + [len(data)]
        data = b"".join(pool.map(lambda k: bz2.compress(data[starts[k]:ends[k]], levels[k]), range(len(levels))))
with open(sys.argv[1], "wb") as f:
    f.write(data)
)";

// bzip2 layers nested 15 deep, each of streams of mixed block sizes: a layer
// holds the block buffer of the stream it reads, never one of another size
// (a build that kept up to four freed blocks of any size for the next stream
// peaked at about 250 MiB). Every line arrives.
TEST(MemoryBoundCliTest, NestedBzip2LayersOfMixedBlockSizesStayUnderTheBound)
{
    // Under a sanitizer the bound is left out and bzip2 is many times
    // slower: a few layers still show that every line arrives.
    constexpr int kLayers = testsupport::kSanitizerBuild ? 3 : 15;
    std::string name = "deep.log";
    for (int i = 0; i < kLayers; ++i)
        name += ".bz2";
    IngestServer server(CountingServer());
    testsupport::TempFolder folder("memory-bound-bzip2");
    testsupport::WriteFile(folder.Path() / "make_bzip2.py", kMakeNestedBzip2);
    ASSERT_TRUE(testsupport::Shell(folder.Path(), "python3 make_bzip2.py " + name + " " + std::to_string(kLayers)));
    const long peakKb = ImportWithinTheBound(server, folder.Path() / name, folder.Path() / "log", 47000);
    std::printf("%d layers: peak %ld KiB\n", kLayers, peakKb);
}

// Makes a .tgz (argv[1]) of argv[2] members, each one line under a path of
// about 60,000 characters.
const char kMakeManyMembers[] = R"(import io, sys, tarfile
count = int(sys.argv[2])
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.PAX_FORMAT, compresslevel=1) as tar:
    for i in range(count):
        name = "logs/%04d/" % i + "d" * 59980 + ".log"
        data = ("2024-05-06 07:08:09 line of member %d\n" % i).encode()
        info = tarfile.TarInfo(name)
        info.size = len(data)
        info.mtime = 1700000000
        tar.addfile(info, io.BytesIO(data))
)";

// How often each text reached the server's events file, read one event at a time.
std::map<std::string, int> TextsReceived(const std::string& eventsFile)
{
    std::map<std::string, int> texts;
    std::ifstream in(eventsFile);
    std::string line;
    while (std::getline(in, line)) {
        rapidjson::Document doc;
        doc.Parse(line.c_str(), line.size());
        if (doc.IsObject() && doc.HasMember("text") && doc["text"].IsString())
            ++texts[doc["text"].GetString()];
        else
            ++texts["<not an event>"];
    }
    return texts;
}

// Files of one line under a long path, while the server closes every request
// for its first 12 s: the files' values wait in memory within the bound, and
// every line arrives once when the server comes back. Takes about 25 s.
TEST(MemoryBoundCliTest, ManyMembersWithLongNamesStayUnderTheBoundWhileTheServerIsDown)
{
    // Under a sanitizer the peak bound is left out and matching masks against
    // the long paths is many times slower: fewer members still show that
    // every line arrives once.
    constexpr int kMembers = testsupport::kSanitizerBuild ? 400 : 4000;
    IngestServer::Options serverOptions;
    serverOptions.script = R"({"actions":[],"default":{"match":"ingest","action":"close"}})";
    serverOptions.extraArgs = {"--log-body-max", "0"};
    IngestServer server(serverOptions);
    testsupport::TempFolder folder("memory-bound-many");
    testsupport::WriteFile(folder.Path() / "make_tgz.py", kMakeManyMembers);
    ASSERT_TRUE(testsupport::Shell(folder.Path(), "python3 make_tgz.py many.tgz " + std::to_string(kMembers)));
    testsupport::ImporterProcess run(testsupport::LoopbackRunArgs((folder.Path() / "many.tgz").string(),
                                                                  server.Port(), (folder.Path() / "log").string()));
    ASSERT_TRUE(server.WaitForRequests(1)) << run.Output();
    boost::this_thread::sleep_for(boost::chrono::seconds(12));
    server.ResetScript();
    ASSERT_TRUE(run.Wait(600000));
    const std::string output = run.Output();
    EXPECT_EQ(run.ExitCode(), 0) << output.substr(output.size() > 2000 ? output.size() - 2000 : 0) << run.Errors();
    EXPECT_NE(output.find("Total number of sent log messages: " + std::to_string(kMembers)), std::string::npos);
    EXPECT_GT(run.PeakRssKb(), 0);
    if (testsupport::BoundChecked(kPeakBound)) {
        EXPECT_LE(run.PeakRssKb(), kPeakBoundKb);
    }

    const std::map<std::string, int> texts = TextsReceived(server.EventsFile());
    EXPECT_EQ(texts.size(), static_cast<size_t>(kMembers));
    std::vector<std::string> notOnce;
    for (int i = 0; i < kMembers; ++i) {
        const auto it = texts.find("2024-05-06 07:08:09 line of member " + std::to_string(i));
        const int times = it == texts.end() ? 0 : it->second;
        if (times != 1)
            notOnce.push_back("member " + std::to_string(i) + ": " + std::to_string(times));
    }
    EXPECT_TRUE(notOnce.empty()) << notOnce.size() << " lines did not arrive once, the first " << notOnce.front();
}
} // namespace
} // namespace MemoryBoundCliTestFile
