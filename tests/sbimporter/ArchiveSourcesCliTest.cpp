// Black-box tests of the program over archive bundles: every archive kind as
// the source and inside a folder bundle, nesting, unreadable compressed data,
// and a run interrupted inside a large compressed member.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"

namespace ArchiveSourcesCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
using Event = std::pair<std::string, std::string>; // filepath, text

// Events from index `from` on, so each run on the shared server sees only its own.
std::vector<Event> Events(const IngestServer& server, size_t from = 0)
{
    return FileEvents(server.Events(), from);
}

std::vector<std::string> Args(const std::string& source, const IngestServer& server, const std::string& logdir)
{
    return LoopbackRunArgs(source, server.Port(), logdir);
}

// Bytes the process caused to be written to storage so far (its own
// accounting, whatever else runs on the machine).
long long WrittenBytes(pid_t pid)
{
    // Linux per-process I/O accounting, one "key: value" pair per line.
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = -1;
    // Reads pairs until extraction fails and returns write_bytes' value, the bytes the process
    // caused to be sent toward storage.
    while (in >> key >> value)
    {
        if (key == "write_bytes:")
            return value;
    }
    // -1 when the file cannot be read or has no write_bytes line; the caller expects a value of 0
    // or more.
    return -1;
}

// The regular files the process has open, besides its console.
std::set<std::string> OpenFiles(pid_t pid)
{
    std::set<std::string> files;
    boost::system::error_code ec;
    // An error while opening or stepping ends the walk with what was gathered so far.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
    {
        const std::string fd = it->path().filename().string();
        // Descriptors 0 to 2 are the standard streams.
        if (fd == "0" || fd == "1" || fd == "2")
            continue;
        // Each descriptor is a symlink to what is open; only targets that are regular files count,
        // so pipes and sockets are left out.
        const fs::path target = fs::read_symlink(it->path(), ec);
        if (!ec && fs::is_regular_file(target, ec))
            files.insert(target.string());
    }
    return files;
}

// Archives of var/log/app.log, var/log/sub/x.txt and a path of more than 100
// characters (107), made by GNU tar in its three formats, gzip, bzip2 and Python.
const char* const kMakeArchives = R"SH(set -e
L=var/log/$(printf "%090d" 0 | tr 0 d)
mkdir -p src/var/log/sub "src/$L"
printf "line one\nline two\n" > src/var/log/app.log
printf "note\n" > src/var/log/sub/x.txt
printf "deep\n" > "src/$L/deep.log"
cd src
tar --format=gnu -czf ../gnu.tgz var
tar --format=posix -czf ../posix.tar.gz var
tar --format=ustar -cf ../ustar.tar var
tar --format=gnu -cjf ../gnu.tar.bz2 var
gzip -c var/log/app.log > ../app.log.gz
bzip2 -c var/log/app.log > ../app.log.bz2
python3 -c "import tarfile; t = tarfile.open('../py.tar.bz2', 'w:bz2'); t.add('var'); t.close()"
python3 -c "import tarfile; t = tarfile.open('../py-ustar.tgz', 'w:gz', format=tarfile.USTAR_FORMAT); t.add('var'); t.close()"
)SH";

// The script's long path: "var/log/" (8) + 90 'd's + "/deep.log" (9) = 107 characters.
const std::string kLong = "var/log/" + std::string(90, 'd') + "/deep.log";
} // namespace

class ArchiveSourcesCliTest : public ::testing::Test
{
protected:
    // Every test runs the built importer, so a missing binary stops it here.
    void SetUp() override { ASSERT_TRUE(fs::exists(ImporterProcess::Binary())); }

    // Absolute path of a file in the test's temp folder.
    std::string P(const std::string& relative) const { return _t.File(relative); }

    TempFolder _t{"tw-archives"};
};

TEST_F(ArchiveSourcesCliTest, EveryKindAsTheSource)
{
    WriteFile(_t.Path() / "make.sh", kMakeArchives);
    ASSERT_TRUE(Shell(_t.Path(), "bash make.sh"));
    IngestServer server;
    // A compressed tar's members sit under the inner tar's name (gnu.tgz gives "gnu.tar/"); a
    // plain tar's members sit directly under the source.
    auto tree = [](const std::string& prefix) {
        return std::vector<Event>{{prefix + kLong, "deep"},
                                  {prefix + "var/log/app.log", "line one"},
                                  {prefix + "var/log/app.log", "line two"},
                                  {prefix + "var/log/sub/x.txt", "note"}};
    };
    struct Case
    {
        const char* source;
        std::vector<Event> events;
    };
    // Each compressed single file yields the file's name without its compression suffix.
    const Case cases[] = {
        {"gnu.tgz", tree("gnu.tar/")},
        {"posix.tar.gz", tree("posix.tar/")},
        {"ustar.tar", tree("")},
        {"gnu.tar.bz2", tree("gnu.tar/")},
        {"py.tar.bz2", tree("py.tar/")},
        {"py-ustar.tgz", tree("py-ustar.tar/")},
        {"app.log.gz", {{"app.log", "line one"}, {"app.log", "line two"}}},
        {"app.log.bz2", {{"app.log", "line one"}, {"app.log", "line two"}}},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.source);
        // The server keeps events from every run; later indexes belong to this one.
        const size_t before = server.Events().size();
        // Each run gets its own log folder: log0, log1, ...
        ImporterProcess run(Args(P(c.source), server, P("log" + std::to_string(n++))));
        ASSERT_TRUE(run.Wait());
        EXPECT_EQ(run.ExitCode(), 0) << run.Output();
        std::vector<Event> expected = c.events;
        // Sorting reorders tree()'s listing: "var/log/app.log" sorts before "var/log/ddd…", which
        // is listed first.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Events(server, before), expected) << run.Output();
    }
}

// A plain tar's paths start below it, as a zip's do; a compressed tar's start
// with the name of the tar inside it. A tar packed from "." keeps that "." as a
// folder of every path. A manifest's "directory" must say so.
TEST_F(ArchiveSourcesCliTest, PlainAndCompressedTarPathsAsTheManifestSeesThem)
{
    // The same var/log/syslog packed plain, gzipped and bzipped.
    ASSERT_TRUE(Shell(_t.Path(), "mkdir -p src/var/log && printf \"sys one\\n\" > src/var/log/syslog && cd src && "
                                 "tar cf ../varlog.tar var && tar czf ../varlog.tgz var && tar cjf ../varlog.tar.bz2 var"));
    // "-C dot ." makes every member path begin with "./", which stays in the paths the manifest
    // sees.
    ASSERT_TRUE(Shell(_t.Path(), "mkdir -p dot/loghub/sub && printf \"hub one\\n\" > dot/loghub/app.log && "
                                 "printf \"hub deep\\n\" > dot/loghub/sub/deep.log && printf \"top\\n\" > dot/top.log && "
                                 "tar czf bundle.tgz -C dot . && tar cf bundle.tar -C dot ."));
    // A section that takes nothing prints this once; the loop below counts it.
    const std::string tookNothing = "Warning: Section [filelog|sys] took no file.\n";
    struct Case
    {
        const char* source;
        const char* directory;
        std::vector<Event> events; // none: the section took no file
        // Only the bundle.* cases override the default pattern, with "*.log".
        const char* include = "syslog";
    };
    const Event hubApp{"bundle.tar/./loghub/app.log", "hub one"};
    const Event hubDeep{"bundle.tar/./loghub/sub/deep.log", "hub deep"};
    const Case cases[] = {
        {"varlog.tar", "var/log", {{"var/log/syslog", "sys one"}}},
        {"varlog.tar", "varlog.tar/var/log", {}},
        {"varlog.tgz", "var/log", {}},
        {"varlog.tgz", "varlog.tar/var/log", {{"varlog.tar/var/log/syslog", "sys one"}}},
        {"varlog.tar.bz2", "var/log", {}},
        {"varlog.tar.bz2", "varlog.tar/var/log", {{"varlog.tar/var/log/syslog", "sys one"}}},
        {"bundle.tgz", "loghub", {}, "*.log"},
        {"bundle.tgz", "./loghub", {}, "*.log"},
        {"bundle.tgz", "bundle.tar/loghub", {}, "*.log"},
        {"bundle.tgz", "bundle.tar/./loghub", {hubApp}, "*.log"},
        {"bundle.tgz", "bundle.tar/./loghub/**", {hubApp, hubDeep}, "*.log"},
        {"bundle.tgz", "**/loghub", {hubApp}, "*.log"},
        {"bundle.tgz", "bundle.tar/.", {}, "*.log"},
        {"bundle.tgz", "bundle.tar/*", {{"bundle.tar/./top.log", "top"}}, "*.log"},
        {"bundle.tar", "loghub", {}, "*.log"},
        {"bundle.tar", "./loghub", {{"./loghub/app.log", "hub one"}}, "*.log"},
        {"bundle.tar", "*", {{"./top.log", "top"}}, "*.log"},
    };
    IngestServer server;
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.source) + " directory=" + c.directory);
        // Each case writes its own manifest and uses its own log folder, both numbered by n.
        const std::string manifest = P("manifest" + std::to_string(n) + ".ini");
        WriteFile(manifest,
                  std::string("[filelog|sys]\ndirectory=") + c.directory + "\ninclude=" + c.include + "\n");
        std::vector<std::string> args = Args(P(c.source), server, P("log" + std::to_string(n++)));
        // The manifest's single section decides which files are taken from the source.
        args.insert(args.end(), {"--manifest", manifest});
        const size_t before = server.Events().size();
        ImporterProcess run(args);
        ASSERT_TRUE(run.Wait());
        EXPECT_EQ(run.ExitCode(), 0) << run.Output();
        EXPECT_EQ(Events(server, before), c.events) << run.Output();
        // The warning appears exactly once when no file was taken and never otherwise.
        EXPECT_EQ(CountOf(run.Output(), tookNothing), c.events.empty() ? 1u : 0u) << run.Output();
        for (const Event& e : c.events)
            EXPECT_EQ(CountOf(run.Output(), "Extracting log entries from \"" + e.first + "\"\n"), 1u) << run.Output();
    }
}

// Archives in a folder bundle are read as folders of their own, to sixteen
// levels; compressed data the importer cannot read is skipped with a line.
TEST_F(ArchiveSourcesCliTest, ArchivesInsideAFolderBundle)
{
    // chain() wraps deep.log in alternating layers: odd steps into a tar named l<i>.tar, even
    // steps gzip it as <name>.gz. Sixteen levels end at l15.tar.gz; seventeen end at l17.tar.
    WriteFile(_t.Path() / "make.py", R"PY(import gzip, io, os, tarfile
def tar(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mtime = 1600000000
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()
def chain(levels):
    name, data = "deep.log", b"deep %d\n" % levels
    for i in range(1, levels + 1):
        if i % 2:
            data, name = tar([(name, data)]), "l%d.tar" % i
        else:
            data, name = gzip.compress(data, mtime=0), name + ".gz"
    return name, data
os.makedirs("b/d16")
os.makedirs("b/d17")
for levels in (16, 17):
    name, data = chain(levels)
    open("b/d%d/%s" % (levels, name), "wb").write(data)
open("b/plain.log", "w").write("plain\n")
open("b/mixed.tar", "wb").write(tar([("a.log", b"a in tar\n"), ("inner.log.gz", gzip.compress(b"gz in tar\n"))]))
)PY");
    // logs.tgz holds var/log/app.log, so its member appears as logs.tgz/logs.tar/var/log/app.log.
    ASSERT_TRUE(Shell(_t.Path(), "python3 make.py && mkdir -p src/var/log && printf \"app\\n\" > src/var/log/app.log && "
                                 "(cd src && tar czf ../b/logs.tgz var)"));
    // outer.tar.bz2 holds inner.tgz, which holds b.log; x.log is xz data.
    ASSERT_TRUE(Shell(_t.Path(), "mkdir -p t/in && printf \"b in tgz in tar.bz2\\n\" > t/in/b.log && "
                                 "(cd t/in && tar czf ../inner.tgz b.log) && (cd t && tar cjf ../b/outer.tar.bz2 inner.tgz) && "
                                 "printf \"secret\\n\" | xz > b/x.log"));
    IngestServer server;
    // The folder b is the source; every archive in it is read as a folder of its own.
    ImporterProcess run(Args(P("b"), server, P("log")));
    ASSERT_TRUE(run.Wait());
    EXPECT_EQ(run.ExitCode(), 0) << run.Output();

    // Builds the path from the inside out: i=1 gives "l1.tar/deep.log", i=2 gives
    // "l1.tar.gz/l1.tar/deep.log", and so on up to "l15.tar.gz/l15.tar/…".
    std::string chain16 = "deep.log";
    for (int i = 1; i <= 16; ++i)
        chain16 = (i % 2 ? "l" + std::to_string(i) + ".tar/" : "l" + std::to_string(i - 1) + ".tar.gz/") + chain16;
    const std::vector<Event> expected = {
        {"d16/" + chain16, "deep 16"},
        {"logs.tgz/logs.tar/var/log/app.log", "app"},
        {"mixed.tar/a.log", "a in tar"},
        {"mixed.tar/inner.log.gz/inner.log", "gz in tar"},
        {"outer.tar.bz2/outer.tar/inner.tgz/inner.tar/b.log", "b in tgz in tar.bz2"},
        {"plain.log", "plain"},
    };
    EXPECT_EQ(Events(server), expected);
    const std::string output = run.Output();
    // xz data is recognised and skipped with its own line rather than read as text.
    EXPECT_NE(output.find("Skipping file \"" + P("b/x.log") + "\": it holds xz data, which the importer cannot read.\n"),
              std::string::npos)
        << output;
    // The seventeenth level is refused, naming the path down to l1.tar.
    EXPECT_NE(output.find("Error: Failed to read data from \"" + P("b/d17/l17.tar/")), std::string::npos) << output;
    EXPECT_NE(output.find("/l1.tar\": Archives are nested more than 16 levels deep.\n"), std::string::npos) << output;
    // Six files match the six expected events; x.log and d17 are not counted.
    EXPECT_NE(output.find("Total number of processed files: 6\n"), std::string::npos) << output;
}

// Reading a nested compressed member opens no file but the outermost
// archive and writes nothing to disk (no temporary file: the importer's own
// write accounting stays far below the member's 200 MB, and its folders stay
// empty); SIGINT in the middle of it ends the run with exit code 3.
TEST_F(ArchiveSourcesCliTest, NestedRunInPlaceAndInterrupted)
{
    // A 200,000,000-byte log is packed with gzip -1 into data.tgz, and that into b/outer.tar; the
    // sources are removed so b holds only outer.tar. "|| true" keeps the group's status zero when
    // yes ends on the pipe head closed.
    ASSERT_TRUE(Shell(_t.Path(), "mkdir -p src/var/log b tmp cwd && "
                                 "{ yes \"2024-01-01 00:00:00 INFO worker-7 handled request id=1234567 in 12 ms\" || true; } | "
                                 "head -c 200000000 > src/var/log/big.log && "
                                 "(cd src && tar -I \"gzip -1\" -cf ../data.tgz var) && tar -cf b/outer.tar data.tgz && "
                                 "rm -rf src data.tgz"));
    IngestServer::Options options;
    // This test never reads the server's events.
    options.store = false;
    IngestServer server(options);
    const std::string logdir = P("log");

    // TMPDIR and the working directory point at empty folders, so any temporary file shows up
    // there.
    ImporterProcess run(Args(P("b"), server, logdir), {{"TMPDIR", P("tmp")}}, P("cwd"));
    // Sampling starts once big.log, nested two archives deep, is being read.
    ASSERT_TRUE(run.WaitForOutput("Extracting log entries from \"outer.tar/data.tgz/data.tar/var/log/big.log\""))
        << run.Output();
    // Three samples, 100 ms apart, while the member is still being inflated.
    for (int sample = 0; sample < 3; ++sample)
    {
        for (const std::string& file : OpenFiles(run.Pid()))
            EXPECT_TRUE(file == P("b/outer.tar") || file.compare(0, logdir.size(), logdir) == 0) << file;
        const long long written = WrittenBytes(run.Pid());
        EXPECT_GE(written, 0);
        // 20 << 20 is 20,971,520 bytes, about a tenth of the member's 200,000,000.
        EXPECT_LT(written, 20LL << 20);
        usleep(100000);
    }
    // The run must still be going, so that SIGINT lands in the middle of the member.
    ASSERT_FALSE(run.HasExited()) << "the run ended before the interruption: " << run.Output();
    run.Signal(SIGINT);
    // Waits up to 60 seconds for the interrupted run to end.
    ASSERT_TRUE(run.Wait(60000));
    EXPECT_EQ(run.ExitCode(), 3) << run.Output();
    // The run left nothing behind in its temp folder, its working folder or the source folder.
    EXPECT_TRUE(fs::is_empty(P("tmp")));
    EXPECT_TRUE(fs::is_empty(P("cwd")));
    EXPECT_EQ(std::vector<std::string>{"outer.tar"}, [&] {
        std::vector<std::string> names;
        for (fs::directory_iterator it(P("b")), end; it != end; ++it)
            names.push_back(it->path().filename().string());
        return names;
    }());
}
} // namespace ArchiveSourcesCliTestFile
