// Black-box tests of the built tidewarden-importer: a manifest mistake that
// the reader passes over (a line or section left out, a boolean it does not
// understand, a mask that keeps a blank or an inline comment, bytes that are
// not UTF-8 text) is said once on the console, and the run does what it did
// before.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/ImporterCliFixture.h"
#include "tests/support/Utf16Bytes.h"

namespace ManifestWarningsCliTestFile
{

using testsupport::SplitLines;
using Program = testsupport::ImporterProgram;

namespace
{
// The console's warnings, less the one every run without a FIPS provider has.
std::vector<std::string> Warnings(const std::string& output)
{
    std::vector<std::string> warnings;
    for (const std::string& line : SplitLines(output))
        if (line.rfind("Warning: ", 0) == 0 && line.find("FIPS") == std::string::npos)
            warnings.push_back(line);
    return warnings;
}

class ManifestWarningsCliTest : public ImporterCliFixture
{
};

// Every case writes the same bundle, runs the importer with its manifest, and then compares the
// warnings exactly and the set of files whose lines reached the server.
TEST_F(ManifestWarningsCliTest, EachMistakeIsSaidOnceAndTheRunIsUnchanged)
{
    // Every bundle has these files; the section "good" takes g.log.
    const std::string good = "[filelog|good]\ndirectory=\ninclude=g.log\n";
    const std::string manifestFile = "manifest.ini";
    struct Case
    {
        const char* name;
        std::string manifest;
        std::vector<std::string> warnings; // the console's "Warning: " lines, FIPS aside
        // 0 for every mistake the reader passes over; 2 for the two manifests that are not UTF-8.
        int exitCode;
        std::vector<std::string> imported; // the files whose lines reach the server
    };
    // Worked examples follow. "?.log" matches a.log, b.log, g.log and w.log. The mask "a.log "
    // keeps its blank, so it excludes no file, and a.log arrives while b.log is excluded. With
    // "include=Apache* ; Linux* ; Mac*", only "Mac*" can match a name. A key given twice keeps
    // include=n.txt, so n.txt arrives and w.log does not. The NUL count of 40 equals the 40
    // characters of `good`.
    const Case cases[] = {
        {"a section switched off with false stays on",
         "[filelog|auth]\nenabled=false\ndirectory=\ninclude=auth.log\n" + good,
         {"Warning: Value \"false\" of key \"enabled\" in section [filelog|auth] is not understood (only yes, 1, "
          "no or 0 are): the default, yes, is used."},
         0,
         {"auth.log", "g.log"}},
        {"honor_timestamp=true is off",
         "[server]\nhonor_timestamp=true\n" + good,
         {"Warning: Value \"true\" of key \"honor_timestamp\" in section [server] is not understood (only yes, 1, "
          "no or 0 are): the default, no, is used."},
         0,
         {"g.log"}},
        {"raw_syslog=on",
         "[filelog|s]\ndirectory=\ninclude=w.log\nparser=syslog\nraw_syslog=on\n" + good,
         {"Warning: Value \"on\" of key \"raw_syslog\" in section [filelog|s] is not understood (only yes, 1, no "
          "or 0 are): the default, no, is used."},
         0,
         {"g.log", "w.log"}},
        {"a parser's debug=true",
         "[parser|p]\nbase_parser=kvp\nfields=*\ndebug=true\n[filelog|k]\ndirectory=\ninclude=w.log\nparser=p\n" +
             good,
         {"Warning: Value \"true\" of key \"debug\" in section [parser|p] is not understood (only yes, 1, no or 0 "
          "are): the default, no, is used."},
         0,
         {"g.log", "w.log"}},
        {"a line without =",
         "[filelog|k]\ndirectory=\ninclude=w.log\nparser auto\n" + good,
         {"Warning: Line 4 of the manifest is ignored: \"parser auto\" has no \"=\" (key=value is expected), so "
          "section [filelog|k] is read without it."},
         0,
         {"g.log", "w.log"}},
        {"a key given twice keeps its first value",
         "[filelog|r]\ndirectory=\ninclude=n.txt\ninclude=w.log\n" + good,
         {"Warning: Line 4 of the manifest is ignored: key \"include\" appears again in section [filelog|r]; its "
          "first value \"n.txt\" (line 3) is used, not \"w.log\"."},
         0,
         {"g.log", "n.txt"}},
        {"a section given twice keeps the first",
         good + "[filelog|good]\ndirectory=\ninclude=w.log\n",
         {"Warning: Section header \"[filelog|good]\" on line 4 of the manifest is ignored with its keys: section "
          "[filelog|good] already began on line 1, and only that first one is read."},
         0,
         {"g.log"}},
        {"a key that is not valid and an unknown directive",
         "@includes other.ini\n[filelog|k]\ndirectory=\ninclude=w.log\nevent marker=^x\n" + good,
         {"Warning: Line 1 of the manifest is ignored: \"@includes other.ini\" is not a known directive.",
          "Warning: Line 5 of the manifest is ignored: \"event marker=^x\" has a key that is not valid (only "
          "letters, digits and \"_\"), so section [filelog|k] is read without it."},
         0,
         {"g.log", "w.log"}},
        {"a key line before any section",
         "directory=\n" + good,
         {"Warning: Line 1 of the manifest is ignored: \"directory=\" comes before the first section header."},
         0,
         {"g.log"}},
        {"a blank before \";\" keeps a.log in, as it always did",
         good + "[filelog|keep]\ndirectory=\ninclude=?.log\nexclude=a.log ; b.log\n",
         {"Warning: Mask \"a.log \" of key \"exclude\" in section [filelog|keep] ends with a blank, which stays part "
          "of the mask (only blanks after \";\" are dropped): it matches only names that end with that blank."},
         0,
         {"a.log", "g.log", "w.log"}},
        {"blanks after \";\" are dropped and say nothing",
         good + "[filelog|keep]\ndirectory=\ninclude=?.log\nexclude=a.log; b.log\n",
         {},
         0,
         {"g.log", "w.log"}},
        {"blanks before each \";\" leave only the last mask working",
         good + "[filelog|platforms]\ndirectory=\ninclude=Apache* ; Linux* ; Mac*\n",
         {"Warning: Mask \"Apache* \" of key \"include\" in section [filelog|platforms] ends with a blank, which "
          "stays part of the mask (only blanks after \";\" are dropped): it matches only names that end with that "
          "blank.",
          "Warning: Mask \"Linux* \" of key \"include\" in section [filelog|platforms] ends with a blank, which "
          "stays part of the mask (only blanks after \";\" are dropped): it matches only names that end with that "
          "blank."},
         0,
         {"Mac.log", "g.log"}},
        {"an inline comment is part of the mask, which takes nothing",
         good + "[filelog|all]\ndirectory=\ninclude=*.log # all logs\n",
         {"Warning: Mask \"*.log # all logs\" of key \"include\" in section [filelog|all] has \"#\" after a blank, "
          "which begins no comment inside a value (only a whole line can be a comment): the whole text is the mask, "
          "so it matches only names that hold it.",
          "Warning: Section [filelog|all] took no file."},
         0,
         {"g.log"}},
        {"a manifest saved as UTF-16 with its byte-order mark",
         "\xFF\xFE" + testsupport::Utf16Bytes(good),
         {"Warning: Manifest \"<manifest>\" is not UTF-8 text: it begins with a UTF-16 byte-order mark. It is "
          "read as UTF-8 all the same, which loses what it holds; save it as UTF-8."},
         2,
         {}},
        {"a manifest of NUL bytes",
         testsupport::Utf16Bytes(good),
         {"Warning: Manifest \"<manifest>\" is not UTF-8 text: it holds 40 NUL bytes. It is read as UTF-8 all "
          "the same, which loses what it holds; save it as UTF-8."},
         2,
         {}},
    };
    IngestServer server;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "run-" + std::to_string(index++);
        // Every bundle holds the same files; each line names its file, so imported paths can be
        // traced back.
        Write(folder + "/bundle/g.log", "good line\n");
        Write(folder + "/bundle/w.log", "level=INFO a=1 other line\n");
        Write(folder + "/bundle/n.txt", "a note\n");
        Write(folder + "/bundle/auth.log", "session opened for ann\n");
        for (const char* name : {"a.log", "b.log", "Apache.log", "Linux.log", "Mac.log"})
            Write(folder + "/bundle/" + name, std::string("a line of ") + name + "\n");
        // The server is shared, so only events after this count belong to this run.
        const size_t before = server.Events().size();
        Program run(Base(BundleRunArgs(folder, server.Port(), c.manifest)));
        ASSERT_TRUE(run.Wait(60000)) << run.Output();
        EXPECT_EQ(run.ExitCode(), c.exitCode) << run.Output();

        std::vector<std::string> expected = c.warnings;
        for (std::string& line : expected) {
            const size_t at = line.find("<manifest>");
            if (at != std::string::npos)
                line.replace(at, 10, P(folder + "/" + manifestFile));
        }
        // An exact vector comparison: order, count and text must all match.
        EXPECT_EQ(Warnings(run.Output()), expected) << run.Output();

        std::vector<std::string> imported;
        const std::vector<std::map<std::string, std::string>> events = testsupport::EventFields(server.Events());
        for (size_t i = before; i < events.size(); ++i)
            imported.push_back(events[i].count("filepath") ? events[i].at("filepath") : "<none>");
        std::sort(imported.begin(), imported.end());
        imported.erase(std::unique(imported.begin(), imported.end()), imported.end());
        EXPECT_EQ(imported, c.imported);
    }
}
} // namespace
} // namespace ManifestWarningsCliTestFile
