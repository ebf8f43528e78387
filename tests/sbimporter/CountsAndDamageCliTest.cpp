// Black-box tests of the run's counts and of damage met in a file's first
// bytes: a file whose text arrived up to its damage counts as processed, its
// damage said once; filters and parsers that leave everything out say so;
// metadata and the manifest in use are not counted as left out; an archive
// inside the bundle that cannot be looked at is said and counted, never
// "taken by no section". Every archive is made at test time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/ImporterCliFixture.h"
#include "tests/support/Shell.h"

namespace CountsAndDamageCliTestFile
{

using testsupport::CountOf;
using testsupport::SplitLines;

namespace
{
using Program = testsupport::ImporterProgram;

// 200 lines of app.log in the current folder.
const char* const kAppLog = "for i in $(seq 1 200); do echo \"2024-05-06 07:08:09 line $i of app\"; done > app.log; ";
// Flips the bits of byte $2 of file $1 by the mask $3.
const char* const kFlip = "flip() { python3 -c \"import sys; p=sys.argv[1]; d=bytearray(open(p,chr(114)+chr(98)).read()); "
                          "d[int(sys.argv[2])]^=int(sys.argv[3]); open(p,chr(119)+chr(98)).write(d)\" \"$@\"; }; ";

class CountsAndDamageCliTest : public ImporterCliFixture
{
};

TEST_F(CountsAndDamageCliTest, CountsAddUpAndDamageIsSaid)
{
    struct Case
    {
        const char* name;
        std::string bundle;   // bash script making the bundle in the current folder
        const char* manifest; // empty: none given
        std::vector<std::string> console; // lines the console holds, each once
        std::vector<std::string> absent;  // text the console never holds
        std::vector<std::string> errors;  // text of the "Error: " lines, one line each, in order
    };
    const std::string untaken = "Files taken by no section";
    const Case cases[] = {
        {"a gzip whose only damage is its check value",
         std::string(kAppLog) + kFlip + "gzip app.log && flip app.log.gz -8 255",
         "",
         {"Total number of processed files: 1", "Total number of extracted log messages: 200",
          "Files skipped: 1 (reasons in the log file)"},
         {untaken, "Failed to extract"},
         {"app.log.gz\": Corrupted gzip archive. Error: "}},
        {"a gzip whose second member is cut",
         std::string(kAppLog) + "gzip -c app.log > two.log.gz && seq 1 3000 | gzip > second.gz && "
                                "head -c $(( $(stat -c %s second.gz) / 2 )) second.gz >> two.log.gz && "
                                "rm app.log second.gz",
         "",
         {"Total number of processed files: 1", "Files skipped: 1 (reasons in the log file)"},
         {untaken, "Failed to extract"},
         {"two.log.gz\": Corrupted gzip archive. Error: "}},
        {"a whitelist that keeps nothing",
         kAppLog,
         "[filelog|logs]\ndirectory=**\ninclude=*.log\nwhitelist=levle == \"ERROR\"\n",
         {"Total number of processed files: 1", "Total number of extracted log messages: 0",
          "Entries left out by filters: 200", "Warning: Nothing was imported."},
         {"Files skipped", untaken},
         {}},
        {"a parser that does not exist",
         kAppLog,
         "[filelog|logs]\ndirectory=**\ninclude=*.log\nparser=kvv\n",
         {"Warning: Section [filelog|logs]: parser \"kvv\" is not available; entries are sent without fields.",
          "Total number of extracted log messages: 200"},
         {"Entries left out"},
         {}},
        {"a field parser used as a section's parser",
         kAppLog,
         "[filelog|logs]\ndirectory=**\ninclude=*.log\nparser=kvp\n",
         {"Warning: Section [filelog|logs]: parser \"kvp\" is not available; entries are sent without fields."},
         {},
         {}},
        {"a macOS bundle with its own manifest",
         std::string(kAppLog) + "printf \"\\x00\\x05\\x16\\x07\\x00\\x02\\x00\\x00Mac OS X        \" > ._app.log && "
                                "printf \"[filelog|logs]\\ndirectory=**\\ninclude=*.log\\n\" > importer.ini",
         "",
         {"Total number of processed files: 1", "Total number of extracted log messages: 200"},
         {"Files skipped", untaken, "Warning: Section"},
         {}},
        {"one bit flipped early in a small .tar.bz2",
         std::string(kAppLog) + kFlip + "tar cjf logs.tar.bz2 app.log && rm app.log && flip logs.tar.bz2 40 16",
         "",
         {"Files skipped: 1 (reasons in the log file)", "Warning: Nothing was imported."},
         {untaken},
         {"logs.tar.bz2"}},
        {"a .tgz whose first tar header's magic is damaged",
         std::string(kAppLog) + kFlip + "tar cf logs.tar app.log && flip logs.tar 257 1 && gzip -c logs.tar > logs.tgz && "
                                        "rm app.log logs.tar",
         "",
         {"Files skipped: 1 (reasons in the log file)", "Warning: Nothing was imported."},
         {untaken},
         {"logs.tgz/logs.tar\": it is named as an archive, but its data is of no kind the importer reads."}},
        {"a damaged zip inside a zip",
         std::string(kAppLog) + kFlip + "printf \"ok\\n\" > ok.log && zip -q inner.zip app.log && flip inner.zip 0 255 && "
                                        "zip -q -0 outer.zip inner.zip ok.log && rm app.log ok.log inner.zip",
         "",
         {"Total number of processed files: 1", "Files skipped: 1 (reasons in the log file)"},
         {untaken},
         // Its central directory still holds: the entry's damaged local header is said.
         {"outer.zip/inner.zip/app.log\": Corrupted zip archive. Error: Cannot open file in zip. (the local header is "
          "damaged)"}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = "case" + std::to_string(index++);
        ASSERT_TRUE(testsupport::Shell(P(folder + "/bundle"), c.bundle));
        IngestServer server;
        Program run(Base(BundleRunArgs(folder, server.Port(), c.manifest)));
        ASSERT_TRUE(run.Wait()) << run.Output();
        const std::string output = run.Output();
        EXPECT_EQ(run.ExitCode(), 0) << output;
        for (const std::string& line : c.console)
            EXPECT_EQ(CountOf(output, line + "\n"), 1u) << line << "\n" << output;
        for (const std::string& text : c.absent)
            EXPECT_EQ(CountOf(output, text), 0u) << text << "\n" << output;
        std::vector<std::string> errors;
        for (const std::string& line : SplitLines(output))
            if (line.rfind("Error: ", 0) == 0)
                errors.push_back(line);
        ASSERT_EQ(errors.size(), c.errors.size()) << output;
        for (size_t i = 0; i < errors.size(); ++i)
            EXPECT_NE(errors[i].find(c.errors[i]), std::string::npos) << errors[i];
    }
}
} // namespace
} // namespace CountsAndDamageCliTestFile
