// Black-box tests of bundles where links (made with ln -s and ln) give a
// file, an archive or a folder several paths: whichever path the walk meets
// first, every line arrives once, under the file's own path wherever a
// section takes it, else under the path a section names, whatever the names
// of the links; and the files of an archive are known by where they lie in
// it, whatever each opening lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/LinkChain.h"
#include "tests/support/LogFolder.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ZipFixtures.h"

namespace OwnPathWinsCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// `lines <tag> <n>` writes "<tag> line 1" to "<tag> line <n>": every line of
// a case is its own.
const std::string kLines = "lines() { for i in $(seq 1 $2); do echo \"$1 line $i\"; done; }; ";

const char* const kVarLog = "[filelog|logs]\ndirectory=var/log/**\n";
} // namespace

TEST(OwnPathWinsCliTest, EveryLineArrivesOnceUnderItsOwnPathWhereASectionTakesIt)
{
    struct Case
    {
        const char* what;
        std::string script;    // bash, in the case's folder; the bundle is b
        const char* manifest;  // null: the built-in one
        std::map<std::string, size_t> lines; // filepath: lines it arrives with
        std::vector<std::string> log;        // records the log holds, "<b>" for the bundle's path
        std::vector<std::string> console;    // lines the console holds
        size_t untaken;                      // "Files taken by no section: N", 0: no such line
        int folders;                         // > 0: at most twice as many listings (debug records)
    };
    const std::string chainLog = "Skipping folder \"<b>/L24/y\": the same folder was already read as \"<b>/L25\".";
    const Case cases[] = {
        {"a link to a folder met before the folder, a section naming the folder",
         "mkdir -p b/var/log/app && lines app 50 > b/var/log/app/app.log && ln -s var/log/app b/zz-shortcut",
         kVarLog,
         {{"var/log/app/app.log", 50}},
         {"Skipping folder \"<b>/zz-shortcut\": the same folder was already read as \"<b>/var/log/app\"."},
         {},
         0,
         0},
        {"a current link beside the dated folders, a section naming the dated ones",
         "mkdir -p b/var/log/2026-12-14 b/var/log/2026-12-15 && lines d14 30 > b/var/log/2026-12-14/app.log && "
         "lines d15 30 > b/var/log/2026-12-15/app.log && ln -s 2026-12-15 b/var/log/current",
         "[filelog|dated]\ndirectory=var/log/2026-*\n",
         {{"var/log/2026-12-14/app.log", 30}, {"var/log/2026-12-15/app.log", 30}},
         {},
         {},
         0,
         0},
        {"a link to an archive met before the archive",
         "mkdir -p b/var/log t && lines old 50 > t/app.log && lines err 20 > t/err.log && "
         "tar czf b/var/log/old.tgz -C t app.log err.log && ln -s var/log/old.tgz b/zz-old.tgz",
         kVarLog,
         {{"var/log/old.tgz/old.tar/app.log", 50}, {"var/log/old.tgz/old.tar/err.log", 20}},
         {"Skipping archive \"zz-old.tgz\": the same archive was already read as \"var/log/old.tgz\"."},
         {},
         0,
         0},
        {"links to a folder and to a file, the built-in manifest",
         "mkdir -p b/real && lines real 10 > b/real/app.log && ln -s real b/zz-alias && lines a 5 > b/a.log && "
         "ln -s a.log b/latest.log",
         nullptr,
         {{"real/app.log", 10}, {"a.log", 5}},
         {"Skipping file \"latest.log\": the same file was already read as \"a.log\".",
          "Skipping folder \"<b>/zz-alias\": the same folder was already read as \"<b>/real\"."},
         {"Total number of processed files: 2"},
         0,
         0},
        {"a current link that the only section names",
         "mkdir -p b/releases/42 b/releases/41 t && lines r42 20 > b/releases/42/app.log && lines x 5 > t/x.log && "
         "tar czf b/releases/42/app.tgz -C t x.log && lines r41 3 > b/releases/41/app.log && "
         "ln -s releases/42 b/current",
         "[filelog|current]\ndirectory=current/**\n",
         {{"current/app.log", 20}, {"current/app.tgz/app.tar/x.log", 5}},
         {},
         {"Total number of processed files: 2"},
         1, // releases/41/app.log, which no link reaches
         0},
        {"an archive whose own path a section takes in part",
         "mkdir -p b/releases/42 t && lines app 10 > t/app.log && lines err 4 > t/err.log && "
         "tar czf b/releases/42/app.tgz -C t app.log err.log && ln -s releases/42 b/current",
         "[filelog|app]\ndirectory=releases/**\ninclude=app.log\n[filelog|err]\ndirectory=current/**\n"
         "include=err.log\n",
         {{"releases/42/app.tgz/app.tar/app.log", 10}, {"current/app.tgz/app.tar/err.log", 4}},
         {"No section takes \"current/app.tgz/app.tar/app.log\"; the same file was read from "
          "\"releases/42/app.tgz\"."},
         {"Total number of processed files: 2"},
         0,
         0},
        {"a chain of 26 folders, each holding two links to the next", kLinkChainScript, nullptr,
         {{"L25/a.log", 2}, {"L25/logs.tar/t.log", 1}},
         {chainLog},
         {"Total number of processed files: 2"},
         0,
         kLinkChainFolders},
    };
    TempFolder folder("tw-own-path");
    IngestServer server;
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const fs::path work = folder.Path() / ("c" + std::to_string(n++));
        ASSERT_TRUE(Shell(work, kLines + c.script));
        const size_t before = server.Events().size();
        const std::string logdir = (work / "log").string();
        std::vector<std::string> args = LoopbackRunArgs((work / "b").string(), server.Port(), logdir);
        if (c.manifest)
        {
            WriteFile(work / "m.ini", c.manifest);
            args.insert(args.end(), {"--manifest", (work / "m.ini").string()});
        }
        if (c.folders > 0)
            args.insert(args.end(), {"--debug_level", "1"});
        ImporterProcess run(args);
        ASSERT_TRUE(run.Wait()) << run.Output();
        EXPECT_EQ(run.ExitCode(), 0) << run.Output();

        std::map<std::string, size_t> lines;
        std::set<std::string> texts;
        size_t events = 0;
        for (const auto& event : FileEvents(server.Events(), before))
        {
            ++lines[event.first];
            texts.insert(event.second);
            ++events;
        }
        EXPECT_EQ(lines, c.lines) << run.Output();
        EXPECT_EQ(texts.size(), events) << "a line arrived twice";

        const std::string output = run.Output();
        for (const std::string& line : c.console)
            EXPECT_EQ(LinesWith(output, line).size(), 1u) << line << "\n" << output;
        for (const char* absent : {"took no file", "Nothing was imported", "Error"})
            EXPECT_TRUE(LinesWith(output, absent).empty()) << absent << "\n" << output;
        const std::vector<std::string> untaken = LinesWith(output, "Files taken by no section: ");
        if (c.untaken == 0)
            EXPECT_TRUE(untaken.empty()) << output;
        else
            EXPECT_EQ(untaken, std::vector<std::string>{"Files taken by no section: " + std::to_string(c.untaken)});

        const std::string log = ReadLogFolder(logdir);
        for (std::string record : c.log)
        {
            for (size_t at; (at = record.find("<b>")) != std::string::npos;)
                record.replace(at, 3, (work / "b").string());
            EXPECT_EQ(CountOf(log, record), 1u) << record << "\n" << log;
        }
        if (c.folders > 0)
        {
            const size_t listed = CountOf(log, "Checking for files in folder: ");
            EXPECT_GE(listed, static_cast<size_t>(c.folders));
            EXPECT_LE(listed, 2u * c.folders);
        }
    }
}

namespace
{
// `files <folder> <name>...` writes 10 lines "<name> line <i>" into each file.
const std::string kFiles =
    kLines + "files() { d=$1; shift; mkdir -p $d; for f in \"$@\"; do lines $f 10 > $d/$f; done; }; ";

// A run of the bundle b in `work` with the manifest's sections naming these
// directories; its output and log.
struct SectionsRun
{
    std::string output;
    std::string log;
    std::vector<std::pair<std::string, std::string>> events;
};

SectionsRun RunWithSections(const fs::path& work, const std::string& name, const std::vector<std::string>& directories,
                    IngestServer& server)
{
    std::string manifest;
    for (size_t i = 0; i < directories.size(); ++i)
        manifest += "[filelog|s" + std::to_string(i) + "]\ndirectory=" + directories[i] + "\n";
    WriteFile(work / (name + ".ini"), manifest);
    const size_t before = server.Events().size();
    const std::string logdir = (work / ("log-" + name)).string();
    std::vector<std::string> args = LoopbackRunArgs((work / "b").string(), server.Port(), logdir);
    args.insert(args.end(), {"--manifest", (work / (name + ".ini")).string(), "--debug_level", "1"});
    ImporterProcess run(args);
    SectionsRun result;
    EXPECT_TRUE(run.Wait()) << run.Output();
    EXPECT_EQ(run.ExitCode(), 0) << run.Output();
    result.output = run.Output();
    result.log = ReadLogFolder(logdir);
    result.events = FileEvents(server.Events(), before);
    return result;
}
} // namespace

// Layouts where several paths lead to one folder or archive, run with a
// section naming each path in turn (the own one included), then with two
// sections naming two of them in both orders: the lines of every file
// arrive once, under the path the first of those sections names; each
// folder and archive is listed or opened at most once under its own path
// and once per section.
TEST(OwnPathWinsCliTest, ThePathASectionNamesIsReadWhateverTheNames)
{
    struct Named
    {
        const char* directory; // of the section
        const char* filepath;  // the files arrive below it
    };
    struct Layout
    {
        const char* what;
        std::string script; // bash, in the case's folder; the bundle is b
        std::vector<std::string> files;
        std::vector<Named> paths; // the own path first
        size_t folders;           // on disk, b included
        size_t archives;          // on disk
        bool pairs;               // runs with two sections naming the last two paths
        // A section whose path leads to the file read under another is said
        // to take no file; one that meets the file itself passes it over.
        bool unusedSectionsSaid = true;
    };
    const Layout layouts[] = {
        {"current and latest to the newest dated folder, aaa-today at the top",
         "files b/var/log/2026-12-15 sys.log && ln -s 2026-12-15 b/var/log/current && "
         "ln -s 2026-12-15 b/var/log/latest && "
         "ln -s var/log/2026-12-15 b/aaa-today",
         {"sys.log"},
         {{"var/log/2026-12-15", "var/log/2026-12-15"},
          {"var/log/current/**", "var/log/current"},
          {"var/log/latest", "var/log/latest"},
          {"aaa-today/**", "aaa-today"}},
         4, 0, true},
        {"three links to one folder",
         "files b/logs a.log b.log c.log d.log e.log && for l in cur1 cur2 cur3; do ln -s logs b/$l; done",
         {"a.log", "b.log", "c.log", "d.log", "e.log"},
         {{"logs", "logs"}, {"cur1", "cur1"}, {"cur2", "cur2"}, {"cur3", "cur3"}},
         2, 0, true},
        {"three links to one zip",
         "files t a.log b.log c.log d.log e.log && mkdir b && (cd t && zip -q ../b/logs.zip *.log) && "
         "for l in l1 l2 l3; do ln -s logs.zip b/$l.zip; done",
         {"a.log", "b.log", "c.log", "d.log", "e.log"},
         {{"logs.zip", "logs.zip"}, {"l1.zip", "l1.zip"}, {"l2.zip", "l2.zip"}, {"l3.zip", "l3.zip"}},
         1, 1, true},
        {"zz and bb to one folder",
         "files b/real x.log y.log z.log && ln -s real b/zz && ln -s real b/bb",
         {"x.log", "y.log", "z.log"},
         {{"real/**", "real"}, {"z*", "zz"}, {"b*/**", "bb"}},
         2, 0, true},
        {"zz.tgz and bb.tgz to one .tgz",
         "files t x.log y.log z.log && mkdir b && tar czf b/real.tgz -C t x.log y.log z.log && "
         "ln -s real.tgz b/zz.tgz && ln -s real.tgz b/bb.tgz",
         {"x.log", "y.log", "z.log"},
         {{"real.tgz/**", "real.tgz/real.tar"}, {"zz.tgz/*", "zz.tgz/zz.tar"}, {"b*/**", "bb.tgz/bb.tar"}},
         1, 1, true},
        {"a chain of links",
         "files b/real x.log y.log z.log && ln -s real b/l1 && mkdir b/l2 && ln -s ../l1 b/l2/in",
         {"x.log", "y.log", "z.log"},
         {{"real", "real"}, {"l1", "l1"}, {"l2/**", "l2/in"}},
         3, 0, true},
        {"a link inside a folder reached through a link",
         "files b/shared/logs x.log y.log && mkdir -p b/releases/42 && ln -s ../../shared/logs b/releases/42/logs && "
         "ln -s releases/42 b/current",
         {"x.log", "y.log"},
         {{"shared/logs", "shared/logs"}, {"releases/42/logs", "releases/42/logs"}, {"current/logs/**", "current/logs"}},
         5, 0, true},
        {"one zip under two hard-linked names in two folders",
         "files t a.log b.log c.log d.log e.log && mkdir -p b/a b/b && (cd t && zip -q ../b/b/x.zip *.log) && "
         "ln b/b/x.zip b/a/x.zip",
         {"a.log", "b.log", "c.log", "d.log", "e.log"},
         {{"a/**", "a/x.zip"}, {"b/x.zip", "b/x.zip"}, {"a/x.zip", "a/x.zip"}},
         3, 1, true},
        {"one log under two hard-linked names in two folders",
         "files b/b x.log && mkdir b/a && ln b/b/x.log b/a/x.log",
         {"x.log"},
         {{"b", "b"}, {"a", "a"}},
         3, 0, true, false},
    };
    TempFolder folder("tw-named-path");
    IngestServer server;
    int n = 0;
    for (const Layout& layout : layouts)
    {
        SCOPED_TRACE(layout.what);
        const fs::path work = folder.Path() / ("c" + std::to_string(n++));
        ASSERT_TRUE(Shell(work, kFiles + layout.script));
        std::vector<std::vector<size_t>> manifests; // by index into the paths
        for (size_t p = 0; p < layout.paths.size(); ++p)
            manifests.push_back({p});
        const size_t last = layout.paths.size() - 1;
        if (layout.pairs)
            manifests.insert(manifests.end(), {{last - 1, last}, {last, last - 1}});
        int m = 0;
        for (const std::vector<size_t>& sections : manifests)
        {
            std::vector<std::string> directories;
            for (size_t p : sections)
                directories.push_back(layout.paths[p].directory);
            SCOPED_TRACE("sections naming " + ::testing::PrintToString(directories));
            const SectionsRun run = RunWithSections(work, "m" + std::to_string(m++), directories, server);

            std::vector<std::pair<std::string, std::string>> expected;
            for (const std::string& file : layout.files)
                for (int i = 1; i <= 10; ++i)
                    expected.emplace_back(std::string(layout.paths[sections[0]].filepath) + "/" + file,
                                          file + " line " + std::to_string(i));
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(run.events, expected) << run.output;
            EXPECT_EQ(LinesWith(run.output, "took no file").size(),
                      layout.unusedSectionsSaid ? sections.size() - 1 : 0)
                << run.output;
            for (const char* absent : {"Nothing was imported", "Files taken by no section", "Error"})
                EXPECT_TRUE(LinesWith(run.output, absent).empty()) << absent << "\n" << run.output;
            const size_t listed = CountOf(run.log, "Checking for files in folder: ");
            const size_t opened = CountOf(run.log, "Opening archive: ");
            EXPECT_GE(listed, layout.folders);
            EXPECT_LE(listed, layout.folders * (1 + sections.size()));
            EXPECT_GE(opened, layout.archives);
            EXPECT_LE(opened, layout.archives * (1 + sections.size()));
        }
    }
}

namespace
{
const std::string kMakeShiftingZip = std::string(kPythonZipOf) + R"PY(import bz2, os, zlib

def lines(tag, count):
    return b"".join(b"%s line %d\n" % (tag, i) for i in range(1, count + 1))

def deflated(data):
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush()

os.makedirs("b")
# Measuring where its first entry ends (64 MiB of zeros in bzip2, declared
# to reach into the next entry's data) spends the run's structure budget.
zeros = b"\0" * (64 << 20)
packed = bz2.compress(zeros)
bomb = lines(b"bomb.log", 3)
with open("b/z-bomb.zip", "wb") as f:
    f.write(zip_of([(b"a.dat", 12, zeros, packed, len(packed) + 64), (b"bomb.log", 0, bomb, bomb, len(bomb))]))
# b.log declared 100 bytes too long, into c.log's data: only a measure
# tells that the two do not share bytes.
b, c, d, x = lines(b"b.log", 20), lines(b"c.log", 20), lines(b"d.log", 20), lines(b"x.dat", 20)
with open("b/m-z.zip", "wb") as f:
    f.write(zip_of([(b"b.log", 8, b, deflated(b), len(deflated(b)) + 100), (b"c.log", 0, c, c, len(c)),
                    (b"d.log", 0, d, d, len(d)), (b"x.dat", 0, x, x, len(x))]))
# Read after m-z.zip, before the link to it: the budget grows again.
with open("b/big.log", "wb") as f:
    f.write(lines(b"big.log", 40000))
os.symlink("m-z.zip", "b/lnk.zip")
)PY";
} // namespace

// Two openings of one zip, under its own path and a link, after an archive
// that spends the structure budget: each file is known by where it lies, so
// none arrives twice and none is passed over unread unless the console
// names it in an "Error:" line. (The build before refused c.log in one
// opening, as the budget stood, and listed it in the other.)
TEST(OwnPathWinsCliTest, ArchiveFilesAreKnownByWhereTheyLie)
{
    TempFolder folder("tw-places");
    const fs::path work = folder.Path();
    WriteFile(work / "make.py", kMakeShiftingZip);
    ASSERT_TRUE(Shell(work, "python3 make.py"));
    IngestServer server;
    WriteFile(work / "m.ini", "[filelog|logs]\ndirectory=**\ninclude=*.log\n[filelog|dat]\ndirectory=lnk.zip\n"
                              "include=*.dat\n");
    std::vector<std::string> args = LoopbackRunArgs((work / "b").string(), server.Port(), (work / "log").string());
    args.insert(args.end(), {"--manifest", (work / "m.ini").string()});
    ImporterProcess run(args);
    ASSERT_TRUE(run.Wait()) << run.Output();
    const std::string output = run.Output();

    std::map<std::string, std::map<std::string, size_t>> arrived; // file name: line: times
    for (const auto& event : FileEvents(server.Events()))
        ++arrived[fs::path(event.first).filename().string()][event.second];
    const std::map<std::string, int> files = {{"bomb.log", 3},  {"b.log", 20}, {"c.log", 20},
                                              {"d.log", 20},    {"x.dat", 20}, {"big.log", 40000}};
    for (const auto& file : files)
    {
        SCOPED_TRACE(file.first);
        const auto lines = arrived.find(file.first);
        if (lines == arrived.end())
        {
            EXPECT_FALSE(LinesWith(output, "Error: ").empty() ||
                         LinesWith(output, "/" + file.first + "\"").empty())
                << "passed over unread\n" << output;
            for (const std::string& line : LinesWith(output, "/" + file.first + "\""))
                EXPECT_EQ(line.compare(0, 7, "Error: "), 0) << line;
            continue;
        }
        EXPECT_EQ(lines->second.size(), static_cast<size_t>(file.second)) << output;
        for (const auto& line : lines->second)
            EXPECT_EQ(line.second, 1u) << line.first << " arrived more than once";
    }
    // bomb.log is read whatever a.dat declares (the build before refused it).
    EXPECT_EQ(arrived.size(), files.size()) << output;
}

// A file under two names (hard links), or reached through two links: every
// line arrives once, under the name the earliest section takes it under by
// its directory, include and exclude, with that section's tags; an archive's
// names are judged by its directory, as its files are not known before it is
// opened. Files arrive in the order given: a name the first section takes is
// read where the walk meets it.
TEST(OwnPathWinsCliTest, AFileIsReadUnderTheNameTheEarliestSectionTakes)
{
    struct Case
    {
        const char* what;
        std::string script;                // bash, in the case's folder; the bundle is b
        std::vector<std::string> sections; // the keys of [filelog|s1], [filelog|s2], ...
        std::vector<std::pair<std::string, std::string>> arrive; // filepath and section, in order
        std::string passedOver;                                  // a log record
    };
    const std::string twoNames = "files b/b x.log && mkdir b/a && ";
    const Case cases[] = {
        {"the first section's directory names the folder met last, its include not the name",
         twoNames + "ln b/b/x.log b/a/x.log",
         {"directory=a\ninclude=*.txt", "directory=b\ninclude=*.log", "directory=a\ninclude=*.log"},
         {{"b/x.log", "s2"}},
         "Skipping file \"a/x.log\": the same file was already read as \"b/x.log\"."},
        {"the first section's directory names the folder met first, its include not the name",
         twoNames + "ln b/b/x.log b/a/x.log",
         {"directory=b\ninclude=*.txt", "directory=a\ninclude=*.log", "directory=b\ninclude=*.log"},
         {{"a/x.log", "s2"}},
         "Skipping file \"b/x.log\": the same file was already read as \"a/x.log\"."},
        {"the first section's exclude leaves the name met first out",
         twoNames + "ln b/b/x.log b/a/y.log",
         {"directory=**\nexclude=x.log", "directory=**"},
         {{"a/y.log", "s1"}},
         "Skipping file \"b/x.log\": the same file was already read as \"a/y.log\"."},
        {"names alike for the earliest section: the one met first, whatever a later section names",
         twoNames + "ln b/b/x.log b/a/x.log",
         {"directory=**\ninclude=*.txt", "directory=*\ninclude=*.log", "directory=a"},
         {{"b/x.log", "s2"}},
         "Skipping file \"a/x.log\": the same file was already read as \"b/x.log\"."},
        {"a hard-linked .tgz: the section whose directory reaches into it",
         "files t y.log && mkdir -p b/a b/b && tar czf b/b/x.tgz -C t y.log && ln b/b/x.tgz b/a/x.tgz",
         {"directory=a/**\ninclude=*.log", "directory=b/**\ninclude=*.log"},
         {{"a/x.tgz/x.tar/y.log", "s1"}},
         "Skipping archive \"b/x.tgz\": the same archive was already read as \"a/x.tgz\"."},
        {"a gzip under a log's two names: its bytes make it an archive",
         "mkdir -p b/a b/b && lines x.log 10 | gzip -n > b/b/x.log && ln b/b/x.log b/a/x.log",
         {"directory=a/x.log", "directory=**"},
         {{"a/x.log/x.log", "s1"}},
         "Skipping archive \"b/x.log\": the same archive was already read as \"a/x.log\"."},
        {"the first section takes the name met: it is read there, not at the walk's end",
         "files b/z x.log && files b/a w.log && ln b/z/x.log b/a/x.log",
         {"directory=z\ninclude=*.log", "directory=**"},
         {{"z/x.log", "s1"}, {"a/w.log", "s2"}},
         "Skipping file \"a/x.log\": the same file was already read as \"z/x.log\"."},
        {"links to a file no section takes under its own name",
         "mkdir b && lines a.dat 10 > b/a.dat && ln -s a.dat b/zz.log && ln -s a.dat b/bb.log",
         {"directory=**\ninclude=b*", "directory=**\ninclude=*.log"},
         {{"bb.log", "s1"}},
         "Skipping file \"zz.log\": the same file was already read as \"bb.log\"."},
    };
    TempFolder folder("tw-earliest-name");
    IngestServer server;
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const fs::path work = folder.Path() / ("c" + std::to_string(n++));
        ASSERT_TRUE(Shell(work, kFiles + c.script));
        std::string manifest;
        for (size_t i = 0; i < c.sections.size(); ++i)
        {
            const std::string name = "s" + std::to_string(i + 1);
            manifest += "[filelog|" + name + "]\n" + c.sections[i] + "\ntags={\"section\":\"" + name + "\"}\n";
        }
        WriteFile(work / "m.ini", manifest);
        const size_t before = server.Events().size();
        const std::string logdir = (work / "log").string();
        std::vector<std::string> args = LoopbackRunArgs((work / "b").string(), server.Port(), logdir);
        args.insert(args.end(), {"--manifest", (work / "m.ini").string()});
        ImporterProcess run(args);
        ASSERT_TRUE(run.Wait()) << run.Output();
        EXPECT_EQ(run.ExitCode(), 0) << run.Output();

        const std::vector<std::string> all = server.Events();
        std::vector<std::pair<std::string, std::string>> arrived;
        std::set<std::string> texts;
        size_t events = 0;
        for (auto& fields : EventFields(std::vector<std::string>(all.begin() + before, all.end())))
        {
            const std::pair<std::string, std::string> from(fields["filepath"], fields["section"]);
            if (arrived.empty() || arrived.back() != from)
                arrived.push_back(from);
            texts.insert(fields["text"]);
            ++events;
        }
        EXPECT_EQ(arrived, c.arrive) << run.Output();
        EXPECT_EQ(events, 10 * c.arrive.size()) << run.Output();
        EXPECT_EQ(texts.size(), events) << "a line arrived twice";
        for (const char* absent : {"Nothing was imported", "Files taken by no section", "Error"})
            EXPECT_TRUE(LinesWith(run.Output(), absent).empty()) << absent << "\n" << run.Output();
        EXPECT_EQ(CountOf(ReadLogFolder(logdir), c.passedOver), 1u) << c.passedOver;
    }
}
} // namespace OwnPathWinsCliTestFile
