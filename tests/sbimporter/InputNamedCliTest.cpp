// Black-box tests of the built tidewarden-importer on input that is wrong in a
// way the user must be told where: a --tags value that is not a JSON object
// of scalars, and filters that read fields no entry of their section had.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/ImporterCliFixture.h"
#include "tests/support/LogFolder.h"

namespace InputNamedCliTestFile
{

using testsupport::CountOf;
using testsupport::SplitLines;
using Program = testsupport::ImporterProgram;

namespace
{
const char* const kFieldWarning = "its filter names fields that no entry had";

class InputNamedCliTest : public ImporterCliFixture
{
};

// Each bad --tags value runs the program once. The run must end with exit code 1 and print exactly
// the error line, a blank line and the usage text. Nothing may go to Errors(). Positions in the
// messages count characters from 1: in "{env:qa}" the first bad character, "e", is character 2.
TEST_F(InputNamedCliTest, TagsErrorsNameTheOptionWhatIsWrongAndWhere)
{
    struct Case
    {
        const char* name;
        std::string tags;
        std::string reason; // after "Error: Invalid parameters: "
    };
    // 2 + 50 + 10 = 62 characters. With " x" added, the "x" is character 64. The expected message
    // quotes only the first 60 characters of the value and then "...".
    const std::string long62 = "{\"" + std::string(50, 'a') + "\":1,\"b\":2}";
    // In "{\"été\":1,x}" the "x" is character 10, but byte 12, because each "é" is two bytes. The
    // expected message therefore counts characters. For a long rest of the value, the expected
    // text shows its first 20 characters and then "...".
    const Case cases[] = {
        {"a member name without quotes", "{env:qa}",
         "Invalid value \"{env:qa}\" of --tags: JSON parsing error: Missing a name for object member. "
         "At character 2: \"env:qa}\"."},
        {"text after the object", "{\"env\":\"qa\"} x",
         "Invalid value \"{\"env\":\"qa\"} x\" of --tags: JSON parsing error: The document root must not be followed "
         "by other values. At character 14: \"x\"."},
        {"an object not closed", "{\"env\":\"qa\"",
         "Invalid value \"{\"env\":\"qa\"\" of --tags: JSON parsing error: Missing a comma or '}' after an object "
         "member. At the end of the value."},
        {"single quotes", "{'env':'qa'}",
         "Invalid value \"{'env':'qa'}\" of --tags: JSON parsing error: Missing a name for object member. "
         "At character 2: \"'env':'qa'}\"."},
        {"characters counted, not bytes", "{\"\xC3\xA9t\xC3\xA9\":1,x}",
         "Invalid value \"{\"\xC3\xA9t\xC3\xA9\":1,x}\" of --tags: JSON parsing error: Missing a name for object "
         "member. At character 10: \"x}\"."},
        {"the rest of the value is cut", "{\"a\":1 \"b\":2, \"c\":3, \"d\":4, \"e\":5}",
         "Invalid value \"{\"a\":1 \"b\":2, \"c\":3, \"d\":4, \"e\":5}\" of --tags: JSON parsing error: Missing a "
         "comma or '}' after an object member. At character 8: \"\"b\":2, \"c\":3, \"d\":4,...\"."},
        {"a long value is shown by its start", long62 + " x",
         "Invalid value \"" + long62.substr(0, 60) + "...\" of --tags: JSON parsing error: The document root must "
         "not be followed by other values. At character 64: \"x\"."},
        {"an array", "[1]",
         "Invalid value \"[1]\" of --tags: Tags must be defined as JSON object. The value is an array."},
        {"a string", "\"env\"",
         "Invalid value \"\"env\"\" of --tags: Tags must be defined as JSON object. The value is a string."},
        {"a member that is an object", "{\"env\":\"qa\",\"team\":{\"a\":1}}",
         "Invalid value \"{\"env\":\"qa\",\"team\":{\"a\":1}}\" of --tags: Tag value cannot be object or array type. "
         "Member \"team\" is an object."},
        {"a member that is an array", "{\"env\":[1,2]}",
         "Invalid value \"{\"env\":[1,2]}\" of --tags: Tag value cannot be object or array type. "
         "Member \"env\" is an array."},
    };
    // One server serves every case; it is only checked at the end, to show that no refused value
    // was ever sent.
    IngestServer server;
    const std::string usage = testsupport::ImporterUsage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = testsupport::LoopbackRunArgs(P("b"), server.Port(), P("log"));
        args.insert(args.end(), {"--tags", c.tags});
        Program run(Base(args));
        // Stops the test if the program does not finish, since its exit code and output would mean
        // nothing.
        ASSERT_TRUE(run.Wait()) << run.Output();
        EXPECT_EQ(run.ExitCode(), 1);
        EXPECT_EQ(run.Output(), "Error: Invalid parameters: " + c.reason + "\n\n" + usage);
        EXPECT_EQ(run.Errors(), "");
    }
    // A value that is refused never reaches the server.
    EXPECT_TRUE(server.Requests().empty());
}

// A filter field is warned about when no entry of its section had that field, whatever evaluation
// read. The warning names such fields once, in written order, before the totals, and the log
// records it too.
TEST_F(InputNamedCliTest, FilterFieldsNoEntryHadAreNamedOnceAtTheEnd)
{
    // Each entry gives "level" (but the last) and "msg" to the section's parser.
    const std::string parser = "[parser|kv]\nbase_parser=kvp\nfields=level, msg, code, a, b, component\n";
    // The third entry lacks "level", so "level" is still a field some entries had. "code", "a",
    // "b" and "component" depend on the case's own entries.
    const std::string entries = "level=INFO msg=a code=1\nlevel=WARN msg=b code=2\nmsg=c code=3\n";
    const std::string section = "[filelog|app]\ndirectory=\ninclude=app.log\nparser=kv\n";
    struct Case
    {
        const char* name;
        std::string filters;  // the section's white and black lists
        std::string extra;    // further sections
        std::vector<std::string> lines; // console lines, each once
        size_t events;
        std::string ownEntries = {};    // instead of the entries above
    };
    // Worked example for "fields of both lists": the whitelist keeps only entry 1 (msg=a), and the
    // blacklist's "code == 1 and levle" does not drop it. So 1 event arrives and 2 are left out.
    // The warning names "sevrity" before "levle" because the whitelist comes first. In "and
    // stopped", "component" is never read, yet entry 1 had it, so no warning appears.
    const Case cases[] = {
        {"a misspelt field in a white list", "whitelist=levle == \"INFO\"\n", "",
         {"Warning: Section [filelog|app]: its filter names fields that no entry had: levle.",
          "Entries left out by filters: 3", "Warning: Nothing was imported."},
         0},
        {"a misspelt field in a black list", "blacklist=levle == \"INFO\"\n", "",
         {"Warning: Section [filelog|app]: its filter names fields that no entry had: levle."},
         3},
        {"a field some entries have", "whitelist=level == \"INFO\"\n", "", {"Entries left out by filters: 2"}, 1},
        {"the fields every event has", "whitelist=filepath == \"app.log\" and hostname != \"\" and text != \"\"\n",
         "", {}, 3},
        {"fields of both lists, in the order written",
         "whitelist=msg == \"a\" or sevrity > 1\nblacklist=code == 1 and levle == \"INFO\"\n", "",
         {"Warning: Section [filelog|app]: its filter names fields that no entry had: sevrity, levle.",
          "Entries left out by filters: 2"},
         1},
        // Presence is decided by the entries, whatever evaluation read.
        {"a field never reached that no entry had is named", "whitelist=code > 0 or levle == 1\n", "",
         {"Warning: Section [filelog|app]: its filter names fields that no entry had: levle."},
         3},
        {"or stopped before a field its entry had", "whitelist=a == 1 or b == 2\n", "",
         {"Entries left out by filters: 1"}, 1, "a=1 b=2\na=3\n"},
        {"and stopped before a field its entry had", "whitelist=level == \"DEBUG\" and component == \"x\"\n", "",
         {"Entries left out by filters: 2"}, 0, "level=INFO component=x\nlevel=DEBUG\n"},
        {"a section that read no entry", "",
         "[filelog|none]\ndirectory=\ninclude=none.log\nparser=kv\nwhitelist=levle == \"INFO\"\n",
         {"Warning: Section [filelog|none] took no file."},
         3},
    };
    IngestServer server;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case keeps each run's bundle and log apart.
        const std::string folder = "case" + std::to_string(index++);
        Write(folder + "/bundle/app.log", c.ownEntries.empty() ? entries : c.ownEntries);
        const size_t before = server.Events().size();
        // The filters come right after the [filelog|app] keys, so they belong to that section. Any
        // extra sections follow and begin after it.
        Program run(Base(BundleRunArgs(folder, server.Port(), parser + section + c.filters + c.extra)));
        ASSERT_TRUE(run.Wait(60000)) << run.Output();
        const std::string output = run.Output();
        EXPECT_EQ(run.ExitCode(), 0) << output;
        for (const std::string& line : c.lines)
            EXPECT_EQ(CountOf(output, line + "\n"), 1u) << line << "\n" << output;
        // How many of the expected lines are field warnings: 0 or 1 in these cases.
        const size_t warnings = std::count_if(c.lines.begin(), c.lines.end(), [](const std::string& line) {
            return line.find(kFieldWarning) != std::string::npos;
        });
        EXPECT_EQ(CountOf(output, kFieldWarning), warnings) << output;
        EXPECT_EQ(server.Events().size() - before, c.events) << output;
        // The warning comes with the section warnings, before the totals, and is in the log.
        if (warnings > 0) {
            // The warning must come before the totals line, that is, among the section warnings.
            EXPECT_LT(output.find(kFieldWarning), output.find("Total number of extracted log messages: "))
                << output;
            EXPECT_NE(testsupport::ReadLogFolder(P(folder + "/log")).find(kFieldWarning), std::string::npos);
        }
    }
}
} // namespace
} // namespace InputNamedCliTestFile
