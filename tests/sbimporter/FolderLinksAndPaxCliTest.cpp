// Black-box tests of two inputs that used to stop a run: a chain of folders
// each holding two links to the next (2^25 paths to one file), and a tar
// whose pax extended header is padded with NUL bytes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/ImporterProcess.h"
#include "tests/support/ImporterProgram.h"
#include "tests/support/IngestServer.h"
#include "tests/support/LinkChain.h"
#include "tests/support/LogFolder.h"
#include "tests/support/Shell.h"
#include "tests/support/TarBuilder.h"
#include "tests/support/TempFolder.h"

namespace FolderLinksAndPaxCliTestFile
{

using namespace testsupport;
namespace fs = boost::filesystem;

namespace
{
// The link chain (LinkChain.h) packed by GNU tar (51,200 bytes), links kept
// as links.
const std::string kChainTar = std::string(kLinkChainScript) + " && tar cf chain.tar -C b . && test $(stat -c %s chain.tar) -gt 40000";

const std::string kPaxRecord = PaxRecord("mtime", "1600000000.5"); // 22 bytes

std::string ThreeMembersAfter(const std::string& paxData, uint64_t paxSize = UINT64_MAX)
{
    TarEntry pax{"PaxHeaders/b", paxData, 'x'};
    pax.sizeField = paxSize;
    return TarMember(pax) + TarMember({"a.log", "a one\n"}) + TarMember({"b.log", "b one\n"}) +
           TarMember({"c.log", "c one\n"}) + TarEnd();
}
} // namespace

class FolderLinksAndPaxCliTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs::exists(ImporterProcess::Binary()));
        WriteFile(_t.Path() / "all.ini", "[filelog|all]\ndirectory=**\ninclude=*\n");
    }

    TempFolder _t{"tw-links-pax"};
    IngestServer _server;
};

// What arrives (by file name, each line once), what the console says, how
// many folders and files the log says were met again through another path.
TEST_F(FolderLinksAndPaxCliTest, LinkChainsEndAndPaddedPaxHeadersAreRead)
{
    using Events = std::map<std::string, std::vector<std::string>>;
    const Events chainEvents = {{"a.log", {"a one", "a two"}}, {"t.log", {"t one"}}};
    const Events threeEvents = {{"a.log", {"a one"}}, {"b.log", {"b one"}}, {"c.log", {"c one"}}};
    const std::string damage = "tar archive file: the extended header \"PaxHeaders/b\" is ";
    const std::string skipped = "Files skipped: 1 (reasons in the log file)";
    struct Case
    {
        const char* what;
        std::string script;                        // bash, in the case's folder
        std::map<std::string, std::string> files;  // written before the script runs
        const char* source;                        // below the case's folder
        Events events;
        std::vector<std::string> said;             // console lines holding each of these
        size_t foldersMetAgain;                    // log records saying so
        size_t filesMetAgain;                      // log records saying so
        int exitCode;
    };
    const Case cases[] = {
        // Each of L1 to L24, which hold links, is listed under its own path
        // and through the first of its links; L25, whose files were all
        // taken, through none. The other 74 link paths to them are passed over.
        {"link chain made by ln", kLinkChainScript, {}, "b", chainEvents, {"Total number of processed files: 2"}, 74, 0,
         0},
        {"link chain unpacked by GNU tar", kChainTar + " && mkdir u && tar xf chain.tar -C u", {}, "u", chainEvents,
         {"Total number of processed files: 2"}, 74, 0, 0},
        {"link chain as a tar", kChainTar, {}, "chain.tar", chainEvents, {"Total number of processed files: 2"}, 0, 0,
         0},
        {"pax header of one record and 30 NULs", "",
         {{"padded.tar", ThreeMembersAfter(kPaxRecord + std::string(30, '\0'))}}, "padded.tar", threeEvents,
         {"Total number of processed files: 3"}, 0, 0, 0},
        {"pax header of one record, NULs to its block's end", "",
         {{"padded.tar", ThreeMembersAfter(kPaxRecord + std::string(490, '\0'))}}, "padded.tar", threeEvents,
         {"Total number of processed files: 3"}, 0, 0, 0},
        {"pax header of one record, 30 NULs and a byte", "",
         {{"bad.tar", TarMember({"first.log", "first\n"}) + ThreeMembersAfter(kPaxRecord + std::string(30, '\0') + "x")}},
         "bad.tar", {{"first.log", {"first"}}}, {damage + "53 bytes long, but its records fill 22.", skipped}, 0, 0, 0},
        {"pax header padded with NULs whose size runs over the next header", "",
         {{"over.tar", TarMember({"first.log", "first\n"}) + ThreeMembersAfter(kPaxRecord, 1024)}}, "over.tar",
         {{"first.log", {"first"}}}, {damage + "1024 bytes long, but its records fill 22.", skipped}, 0, 0, 0},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const fs::path work = _t.Path() / ("c" + std::to_string(n++));
        fs::create_directories(work);
        for (const auto& file : c.files)
            WriteFile(work / file.first, file.second);
        if (!c.script.empty())
        {
            ASSERT_TRUE(Shell(work, c.script));
        }
        const size_t before = _server.Events().size();
        const std::string logdir = (work / "log").string();
        std::vector<std::string> args = LoopbackRunArgs((work / c.source).string(), _server.Port(), logdir);
        args.insert(args.end(), {"--manifest", (_t.Path() / "all.ini").string()});
        ImporterProcess run(args);
        // A guard only: the walk that multiplied paths never ended.
        ASSERT_TRUE(run.Wait()) << "no end within the bound\n" << run.Output();
        EXPECT_EQ(run.ExitCode(), c.exitCode) << run.Output();
        EXPECT_EQ(EventsByFileName(_server.Events(), before), c.events) << run.Output();
        for (const std::string& text : c.said)
            EXPECT_EQ(LinesWith(run.Output(), text).size(), 1u) << text << "\n" << run.Output();
        const std::string log = ReadLogFolder(logdir);
        EXPECT_EQ(CountOf(log, ": the same folder was already read as "), c.foldersMetAgain);
        EXPECT_EQ(CountOf(log, ": the same file was already read as "), c.filesMetAgain);
    }
}
} // namespace FolderLinksAndPaxCliTestFile
