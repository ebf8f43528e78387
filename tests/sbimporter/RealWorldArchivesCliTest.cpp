// Black-box table of real-world bundles through the built program: names that
// are not UTF-8 (zip code pages with and without the UTF-8 flag, Latin-1 tar,
// pax and folder names), zip entries without a valid date, archives known
// only by their bytes, macOS metadata, and links to archives. Every archive is
// made here by the real tools (tar, gzip, bzip2, zip, split) or by Python's
// zipfile/tarfile with the name bytes patched by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/LogFolder.h"
#include "tests/support/Shell.h"
#include "tests/support/TempFolder.h"

namespace RealWorldArchivesCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
using Event = std::pair<std::string, std::string>; // filepath, text

// Each run is compared only with the events from index from on; since one server serves every
// case, the count taken before the run keeps earlier cases' events out. The expected list is
// sorted before it is compared with this result.
std::vector<Event> Events(const IngestServer& server, size_t from)
{
    return FileEvents(server.Events(), from);
}

// Python helpers every case script can use (zips.py in the work folder):
// raw_zip writes entries whose names are given as raw bytes, with or without
// the UTF-8 flag, by patching same-length placeholders that zipfile wrote.
const char* const kZipHelpers = R"PY(import zipfile

def raw_zip(path, entries, date=(2024, 5, 6, 7, 8, 10)):
    """entries: (raw name bytes, data bytes, utf8 flag)"""
    marks = []
    with zipfile.ZipFile(path, "w") as z:
        for i, (raw, data, flag) in enumerate(entries):
            mark = ("@" * (len(raw) - 2) + "%02d" % i).encode()
            marks.append(mark)
            z.writestr(zipfile.ZipInfo(mark.decode(), date), data)
    b = bytearray(open(path, "rb").read())
    for mark, (raw, data, flag) in zip(marks, entries):
        at = 0
        while True:
            at = b.find(mark, at)
            if at < 0:
                break
            if b[at - 30:at - 26] == b"PK\x03\x04":
                flags = at - 30 + 6
            else:
                assert b[at - 46:at - 42] == b"PK\x01\x02"
                flags = at - 46 + 8
            b[at:at + len(raw)] = raw
            value = int.from_bytes(b[flags:flags + 2], "little")
            value = value | 0x800 if flag else value & ~0x800
            b[flags:flags + 2] = value.to_bytes(2, "little")
            at += len(raw)
    open(path, "wb").write(bytes(b))
)PY";

// Shell line that makes var/log/app.log with two lines. Cases append their own archiving command
// to it and expect two events with the same path, one per line, and one processed file.
const char* const kAppLog = "mkdir -p var/log && printf \"app one\\napp two\\n\" > var/log/app.log\n";

// One row of the table: how to build the source, what to import, and what must be seen on the
// server, on the console and in the log afterwards.
struct Case
{
    const char* what;
    // Runs after "set -euo pipefail", so any failing command, even inside a pipe, fails the case.
    std::string script;  // bash, run in the work folder; makes the source
    // Handed to the importer as its source; it is a folder, an archive or a single log file,
    // depending on the case.
    const char* source;  // relative to the work folder
    // Paths may hold ${WORK}; the order here does not matter because both sides are sorted before
    // comparing.
    std::vector<Event> events;
    // Each must appear followed by a newline, so it has to end a line of the output.
    std::vector<std::string> console; // lines that must be there
    // Each only needs to appear somewhere in the text of the log folder.
    std::vector<std::string> log;     // texts the log file must hold
    // Every case in the table expects 0.
    int exitCode;
};
} // namespace

// Each test gets a fresh temporary folder holding the manifest, the Python helpers and one work
// folder per case.
class RealWorldArchivesCliTest : public ::testing::Test
{
protected:
    // Runs before the test body, so every case finds the built program checked and the manifest
    // written.
    void SetUp() override
    {
        // Stops the test before any case runs when the built program is not there.
        ASSERT_TRUE(fs::exists(ImporterProcess::Binary()));
        // A manifest with one section matching every directory and every file, so each log file
        // inside a bundle is imported; it is passed with --manifest for every run.
        WriteFile(_t.Path() / "all.ini", "[filelog|all]\ndirectory=**\ninclude=*\n");
    }

    // Its path is the root for all.ini, zips.py and the per-case folders c0, c1, and so on.
    TempFolder _t{"tw-realworld"};
};

// Runs the cases in table order, each in its own work folder, against one shared ingest server.
TEST_F(RealWorldArchivesCliTest, NothingIsLostByNameDateBytesOrLink)
{
    // Expected in place of a name byte that is not valid UTF-8: "caf\xe9.log" is reported as "caf"
    // followed by these three bytes, then ".log".
    const std::string replacement = "\xEF\xBF\xBD"; // U+FFFD
    // In the koi8-r case the names carry no UTF-8 flag, so they are read as code page 437 and
    // every byte becomes some character; that is why the expected paths hold box-drawing text
    // rather than replacement characters.
    const Case cases[] = {
        {"UTF-8 names (zip with the flag)",
         "mkdir b && python3 -c \"import zipfile\nwith zipfile.ZipFile(\\\"b/u.zip\\\", \\\"w\\\") as z:\n"
         "    z.writestr(\\\"Отчёт/журнал.log\\\", \\\"utf8 one\\\\n\\\")\n"
         "    z.writestr(\\\"Diagnóstico/résumé.log\\\", \\\"utf8 two\\\\n\\\")\"",
         "b",
         {{"u.zip/Diagnóstico/résumé.log", "utf8 two"}, {"u.zip/Отчёт/журнал.log", "utf8 one"}},
         {"Total number of processed files: 2"},
         {},
         0},
        {"koi8-r names without the flag: code page 437, nothing lost",
         "mkdir b && python3 -c \"from zips import raw_zip\n"
         "raw_zip(\\\"b/k.zip\\\", [(\\\"Отчёт/журнал.log\\\".encode(\\\"koi8-r\\\"), b\\\"koi8 one\\\\n\\\", False),\n"
         "    (\\\"отчёт\\\".encode(\\\"koi8-r\\\"), b\\\"koi8 two\\\\n\\\", False)])\"",
         "b",
         {{"k.zip/∩╘▐ú╘/╓╒╥╬┴╠.log", "koi8 one"}, {"k.zip/╧╘▐ú╘", "koi8 two"}},
         {"Total number of processed files: 2"},
         {},
         0},
        {"Windows code page names without the flag",
         "mkdir b && python3 -c \"from zips import raw_zip\n"
         "raw_zip(\\\"b/w.zip\\\", [(\\\"Diagnóstico/résumé.log\\\".encode(\\\"cp437\\\"), b\\\"cp437 one\\\\n\\\", False)])\"",
         "b",
         {{"w.zip/Diagnóstico/résumé.log", "cp437 one"}},
         {"Extracting log entries from \"w.zip/Diagnóstico/résumé.log\""},
         {},
         0},
        {"Latin-1 name flagged UTF-8",
         "mkdir b && python3 -c \"from zips import raw_zip\n"
         "raw_zip(\\\"b/l.zip\\\", [(b\\\"caf\\\\xe9.log\\\", b\\\"flagged\\\\n\\\", True)])\"",
         "b",
         {{"l.zip/caf" + replacement + ".log", "flagged"}},
         {"Extracting log entries from \"l.zip/caf" + replacement + ".log\""},
         {},
         0},
        {"Latin-1 names: folder file, GNU tar member, pax member",
         "mkdir -p b src && printf \"folder\\n\" > b/$(printf \"caf\\xe9.log\") && "
         "printf \"gnu\\n\" > src/$(printf \"gnu\\xe9.log\") && (cd src && tar --format=gnu -cf ../b/g.tar *.log) && "
         "python3 -c \"import io, tarfile\n"
         "t = tarfile.open(\\\"b/p.tar\\\", \\\"w\\\", format=tarfile.PAX_FORMAT, encoding=\\\"utf-8\\\", "
         "errors=\\\"surrogateescape\\\")\n"
         "i = tarfile.TarInfo(b\\\"pax\\\\xe9.log\\\".decode(\\\"utf-8\\\", \\\"surrogateescape\\\"))\n"
         "i.size = 4\nt.addfile(i, io.BytesIO(b\\\"pax\\\\n\\\"))\nt.close()\"",
         "b",
         {{"caf" + replacement + ".log", "folder"},
          {"g.tar/gnu" + replacement + ".log", "gnu"},
          {"p.tar/pax" + replacement + ".log", "pax"}},
         {"Total number of processed files: 3"},
         {},
         0},
        {"a non-UTF-8 extension in the middle of a tar",
         "mkdir -p b src && printf \"a\\n\" > src/a.log && printf \"b\\n\" > src/$(printf \"b.l\\xe9g\") && "
         "printf \"c\\n\" > src/c.log && (cd src && tar --format=gnu -cf ../b/m.tar a.log $(printf \"b.l\\xe9g\") c.log)",
         "b",
         {{"m.tar/a.log", "a"}, {"m.tar/b.l" + replacement + "g", "b"}, {"m.tar/c.log", "c"}},
         {"Total number of processed files: 3"},
         {},
         0},
        {"zip entries with DOS date 0, month 13 and hour 25",
         "mkdir b && python3 -c \"import zipfile\nwith zipfile.ZipFile(\\\"b/d.zip\\\", \\\"w\\\") as z:\n"
         "    z.writestr(zipfile.ZipInfo(\\\"d0.log\\\", (1980, 0, 0, 0, 0, 0)), \\\"date zero\\\\n\\\")\n"
         "    z.writestr(zipfile.ZipInfo(\\\"m13.log\\\", (2020, 13, 1, 0, 0, 0)), \\\"month 13\\\\n\\\")\n"
         "    z.writestr(zipfile.ZipInfo(\\\"h25.log\\\", (2020, 1, 1, 25, 0, 0)), \\\"hour 25\\\\n\\\")\n"
         "    z.writestr(zipfile.ZipInfo(\\\"ok.log\\\", (2020, 1, 1, 0, 0, 0)), \\\"dated\\\\n\\\")\"",
         "b",
         {{"d.zip/d0.log", "date zero"}, {"d.zip/h25.log", "hour 25"}, {"d.zip/m13.log", "month 13"},
          {"d.zip/ok.log", "dated"}},
         {"Total number of processed files: 4"},
         {},
         0},
        {"tar | gzip without an archive name, as the source",
         std::string(kAppLog) + "tar cf - var | gzip > bundle.gz",
         "bundle.gz",
         {{"bundle/var/log/app.log", "app one"}, {"bundle/var/log/app.log", "app two"}},
         {"Extracting log entries from \"bundle/var/log/app.log\"", "Total number of processed files: 1"},
         {},
         0},
        {"tar | bzip2 without an archive name, as the source",
         std::string(kAppLog) + "tar cf - var | bzip2 > bundle.bz2",
         "bundle.bz2",
         {{"bundle/var/log/app.log", "app one"}, {"bundle/var/log/app.log", "app two"}},
         {"Total number of processed files: 1"},
         {},
         0},
        {".tbz as the source",
         std::string(kAppLog) + "tar cjf logs.tbz var",
         "logs.tbz",
         {{"logs.tar/var/log/app.log", "app one"}, {"logs.tar/var/log/app.log", "app two"}},
         {"Total number of processed files: 1"},
         {},
         0},
        {"multi-member gzip whose header names a split tar",
         std::string(kAppLog) + "mkdir b && tar cf test-split.tar var && split -b 4096 test-split.tar test-split.tar && "
                                "gzip -c test-split.tara? > b/logs.gz && test $(ls test-split.tara? | wc -l) -gt 1",
         "b",
         {{"logs.gz/test-split.taraa/var/log/app.log", "app one"},
          {"logs.gz/test-split.taraa/var/log/app.log", "app two"}},
         {"Total number of processed files: 1"},
         {},
         0},
        {"macOS zip with __MACOSX metadata",
         std::string(kAppLog) + "mkdir -p b __MACOSX/var/log && "
                                "printf \"\\x00\\x05\\x16\\x07\\x00\\x02\\x00\\x00Mac OS X        \" > __MACOSX/var/log/._app.log && "
                                "zip -q -r b/mac.zip var __MACOSX",
         "b",
         {{"mac.zip/var/log/app.log", "app one"}, {"mac.zip/var/log/app.log", "app two"}},
         {"Total number of processed files: 1"},
         {"Skipping file \"${WORK}/b/mac.zip/__MACOSX/var/log/._app.log\": it holds AppleDouble metadata."},
         0},
        {"links to a .tgz, a .zip and a .log.gz (symbolic, hard, to a folder above)",
         std::string(kAppLog) + "mkdir -p b/logs && tar czf b/logs/app.tgz var && printf \"zipped\\n\" > z.log && "
                                "zip -q b/logs/app.zip z.log && printf \"gzipped\\n\" > g.log && gzip -c g.log > b/logs/g.log.gz && "
                                "ln -s logs/app.tgz b/latest.tgz && ln b/logs/app.zip b/hard.zip && "
                                "ln -s logs/g.log.gz b/alias.log.gz && ln -s logs b/current",
         "b",
         {{"hard.zip/z.log", "zipped"},
          {"logs/app.tgz/app.tar/var/log/app.log", "app one"},
          {"logs/app.tgz/app.tar/var/log/app.log", "app two"},
          {"logs/g.log.gz/g.log", "gzipped"}},
         {"Total number of processed files: 3"},
         {"Skipping archive \"logs/app.zip\": the same archive was already read as \"hard.zip\".",
          "Skipping archive \"latest.tgz\": the same archive was already read as \"logs/app.tgz\".",
          "Skipping archive \"alias.log.gz\": the same archive was already read as \"logs/g.log.gz\".",
          "Skipping folder \"${WORK}/b/current\": the same folder was already read as \"${WORK}/b/logs\"."},
         0},
        {"a source folder whose own name is Latin-1",
         std::string(kAppLog) + "mkdir $(printf \"caf\\xe9\") && mv var $(printf \"caf\\xe9\")/",
         "caf\xe9",
         {{"var/log/app.log", "app one"}, {"var/log/app.log", "app two"}},
         {"Total number of processed files: 1"},
         {},
         0},
        {"a .tgz source whose own name is Latin-1",
         std::string(kAppLog) + "tar czf $(printf \"caf\\xe9.tgz\") var",
         "caf\xe9.tgz",
         {{"caf" + replacement + ".tar/var/log/app.log", "app one"},
          {"caf" + replacement + ".tar/var/log/app.log", "app two"}},
         {"Total number of processed files: 1"},
         {},
         0},
        {"a log file source whose own name is Latin-1",
         "printf \"single\\n\" > $(printf \"r\\xe9sum\\xe9.log\")",
         "r\xe9sum\xe9.log",
         {{"${WORK}/r" + replacement + "sum" + replacement + ".log", "single"}},
         {"Extracting log entries from \"${WORK}/r" + replacement + "sum" + replacement + ".log\""},
         {},
         0},
    };
    // Written once at the root, then copied into each work folder so that "from zips import
    // raw_zip" in a case script resolves from the folder the script runs in.
    WriteFile(_t.Path() / "zips.py", kZipHelpers);
    // Events from all cases pile up on this one server, which is why each case records the count
    // before its run.
    IngestServer server;
    // Numbers the work folders, so the first case builds in c0 and the links case, thirteenth in
    // the table, in c12.
    int n = 0;
    for (const Case& c : cases)
    {
        // Every failure below is labelled with the case's description.
        SCOPED_TRACE(c.what);
        const fs::path work = _t.Path() / ("c" + std::to_string(n++));
        fs::create_directories(work);
        fs::copy_file(_t.Path() / "zips.py", work / "zips.py");
        WriteFile(work / "make.sh", "set -euo pipefail\n" + c.script + "\n");
        // A failing script ends the whole test, not only this case, so the importer never runs on
        // a half-made source.
        ASSERT_TRUE(Shell(work, "bash make.sh"));
        const size_t before = server.Events().size();
        // A log folder per case, so the log checks below read only this run's log.
        const std::string logdir = (work / "log").string();
        std::vector<std::string> args = LoopbackRunArgs((work / c.source).string(), server.Port(), logdir);
        // Adds the catch-all manifest after the arguments built for the loopback server.
        args.insert(args.end(), {"--manifest", (_t.Path() / "all.ini").string()});
        ImporterProcess run(args);
        // If the process cannot be waited on, nothing after this can be checked, so the test
        // stops.
        ASSERT_TRUE(run.Wait());
        // The program's output is printed with the failure to show why the exit code differed.
        EXPECT_EQ(run.ExitCode(), c.exitCode) << run.Output();
        // "${WORK}" stands for the case's work folder.
        const auto inWork = [&work](std::string text) {
            for (size_t at; (at = text.find("${WORK}")) != std::string::npos;)
                text.replace(at, 7, work.string());
            return text;
        };
        // A copy, since the table rows are const and the paths must be rewritten.
        std::vector<Event> expected = c.events;
        for (Event& event : expected)
            event.first = inWork(event.first);
        // Sorting orders by path, then text, and keeps duplicates, so the two identical app.log
        // paths stay as two events.
        std::sort(expected.begin(), expected.end());
        // Only events sent during this run are compared, and the program output is printed on a
        // mismatch.
        EXPECT_EQ(Events(server, before), expected) << run.Output();
        for (const std::string& line : c.console)
            EXPECT_NE(run.Output().find(inWork(line) + "\n"), std::string::npos) << line << "\n" << run.Output();
        // All log text written to this case's log folder.
        const std::string log = ReadLogFolder(logdir);
        for (const std::string& text : c.log)
            EXPECT_NE(log.find(inWork(text)), std::string::npos) << text << "\n" << log;
        // No case's log may mention codecvt, the standard library's character conversion facet, so
        // the odd names above must not surface as conversion errors in the log.
        EXPECT_EQ(log.find("codecvt"), std::string::npos) << log;
    }
}
} // namespace RealWorldArchivesCliTestFile
