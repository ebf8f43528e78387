// The folder walk over symbolic links: links inside the source are followed
// once every path without a link is walked, each folder is listed at most
// twice, links leading outside or back above are not followed.
#include "sbimporter/DirectorySourceReader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <utime.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "common/utils/TextUtils.h"
#include "sbimporter/SectionRouter.h"
#include "tests/sbimporter/SourceTestSupport.h"
#include "tests/support/CompressedData.h"

namespace DirectoryLinksTestFile
{

using namespace sourcetest;
namespace pt = boost::posix_time;

using DirectoryLinksTest = FolderWalkTest;

// Every path without a link comes first; a path through a link names the
// file's own path.
TEST_F(DirectoryLinksTest, LinkPathsComeAfterEveryOwnPath)
{
    WriteFile(_root / "real/r.log", "x\n");
    WriteFile(_root / "a.log", "target\n");
    // Both times are set to 1000000000 seconds so that the link.log check below can show that a
    // file reached through a link reports its target's modification time.
    struct utimbuf times = {1000000000, 1000000000};
    ASSERT_EQ(utime((_root / "a.log").c_str(), &times), 0);
    // Both link targets are relative, so they resolve from the link's own folder: alias names
    // _root/real and link.log names _root/a.log.
    fs::create_symlink("real", _root / "alias");
    fs::create_symlink("a.log", _root / "link.log");
    DirectorySourceReader reader(_root);
    struct Expected
    {
        const char* name;
        const char* own; // shown, empty for an own path
    };
    // The own paths a.log and real/r.log come first, then the same two files through link.log and
    // alias; the second field is the own path that Reached reports for a path through a link.
    const Expected walk[] = {{"a.log", ""}, {"real/r.log", ""}, {"link.log", "a.log"}, {"alias/r.log", "real/r.log"}};
    for (const Expected& e : walk)
    {
        SCOPED_TRACE(e.name);
        SourceReaderInterface::FileInterface* file = reader.NextFile();
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->GetName(), _root / e.name);
        // Reached fills met with the file's identity and, for a path through a link, the own path
        // that was walked earlier.
        OwnPathFirst::Met met;
        ASSERT_TRUE(file->Reached(met));
        // throughLink must be true exactly when the expected own path is non-empty.
        EXPECT_EQ(met.throughLink, *e.own != '\0');
        EXPECT_EQ(met.own, misc::Utf8ToWide(e.own));
        std::pair<uint64_t, uint64_t> identity;
        // The device and inode read from disk for the handed-out name must match what the walk
        // recorded, so a link path and its target share one identity.
        ASSERT_TRUE(SourceReaderInterface::DiskFile::IdentityOf(file->GetName(), identity));
        EXPECT_EQ(std::make_pair(met.device, met.inode), identity);
        if (std::string(e.name) == "link.log")
        {
            // "target\n" is 7 bytes, so a size of 7 shows that the size is read through link.log
            // from a.log.
            EXPECT_EQ(file->GetSize(), 7u);
            EXPECT_EQ(file->GetModificationTime(), pt::from_time_t(1000000000));
        }
    }
    EXPECT_EQ(reader.NextFile(), nullptr);
    EXPECT_TRUE(_log.Find(L"Skipping").empty());
    // The three listings are the root, real and alias; only alias is reached through a link.
    EXPECT_EQ(reader.Walker().FoldersListed(), 3u);
    EXPECT_EQ(reader.Walker().FoldersListedThroughLinks(), 1u);
}

// However the links are arranged, each folder is listed under its own path
// and under the first link path that reaches it, paths through fewer links
// first; a chain of folders each holding two links to the next does not
// multiply the paths.
TEST_F(DirectoryLinksTest, EachFolderIsListedAtMostTwice)
{
    struct Case
    {
        const char* what;
        std::function<void(const fs::path& root)> make;
        std::vector<std::string> walk;
        size_t folders;         // on disk, the root included
        size_t listed;          // listings, the root's included
        size_t passedOver;      // folders met again through another path
        std::string passedOverRecord; // one of them, with "<root>" for the root
    };
    // L0 to L24 each hold two links, x and y, to the next folder, and L25 holds a.log. That makes
    // 26 folders plus the root, 27 in all; 52 listings are the root, 26 own listings and 25
    // first-link listings, under the bound of 54.
    const auto chain = [](const fs::path& root) {
        for (int i = 0; i < 25; ++i)
        {
            const fs::path next = "../L" + std::to_string(i + 1);
            fs::create_directories(root / ("L" + std::to_string(i)));
            fs::create_symlink(next, root / ("L" + std::to_string(i)) / "x");
            fs::create_symlink(next, root / ("L" + std::to_string(i)) / "y");
        }
        WriteFile(root / "L25/a.log", "a\n");
    };
    const Case cases[] = {
        {"link met before its target",
         [](const fs::path& root) {
             WriteFile(root / "real/r.log", "r\n");
             fs::create_symlink("real", root / "zlink");
         },
         {"real/r.log", "zlink/r.log"}, 2, 3, 0, ""},
        {"current link beside the dated folders",
         [](const fs::path& root) {
             WriteFile(root / "var/log/2026-12-14/a.log", "14\n");
             WriteFile(root / "var/log/2026-12-15/a.log", "15\n");
             fs::create_symlink("2026-12-15", root / "var/log/current");
         },
         {"var/log/2026-12-15/a.log", "var/log/2026-12-14/a.log", "var/log/current/a.log"}, 5, 6, 0, ""},
        {"two links and the folder",
         [](const fs::path& root) {
             WriteFile(root / "shared/s.log", "s\n");
             fs::create_symlink("shared", root / "a");
             fs::create_symlink("shared", root / "b");
         },
         {"shared/s.log", "b/s.log"}, 2, 3, 1,
         "Skipping folder \"<root>/a\": the same folder was already read as \"<root>/shared\" and as \"<root>/b\"."},
        {"link to a folder deeper in a sibling",
         [](const fs::path& root) {
             WriteFile(root / "a/deep/d.log", "d\n");
             WriteFile(root / "a/a.log", "a\n");
             fs::create_directories(root / "b");
             fs::create_symlink("../a/deep", root / "b/link");
         },
         {"a/a.log", "a/deep/d.log", "b/link/d.log"}, 4, 5, 0, ""},
        {"chain of 26 folders, two links to the next in each", chain, {"L25/a.log", "L24/y/a.log"}, 27, 52, 73,
         "Skipping folder \"<root>/L24/x\": the same folder was already read as \"<root>/L25\" and as "
         "\"<root>/L24/y\"."},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case gets its own root, so the trees built by earlier cases cannot add paths or
        // listings to later ones.
        const fs::path root = _dir.Path() / ("once" + std::to_string(n++));
        fs::create_directories(root);
        c.make(root);
        // The log is cleared per case so that the counts of passed-over and cycle records below
        // belong to this case alone.
        _log.Clear();
        DirectorySourceReader reader(root);
        std::vector<std::string> names;
        // Bounded, so a walk that multiplies paths fails instead of running on.
        while (names.size() <= c.walk.size() + 10)
        {
            SourceReaderInterface::FileInterface* file = reader.NextFile();
            if (!file)
                break;
            // Strips the root and the separator that follows it, leaving paths in the same form as
            // c.walk.
            names.push_back(file->GetName().string().substr(root.string().size() + 1));
        }
        EXPECT_EQ(names, c.walk);
        EXPECT_EQ(reader.Walker().FoldersListed(), c.listed);
        // However the links are arranged, no folder may be listed more than twice: once under its
        // own path and once through a link.
        EXPECT_LE(reader.Walker().FoldersListed(), 2 * c.folders);
        EXPECT_EQ(_log.Find(L": the same folder was already read as ").size(), c.passedOver);
        if (!c.passedOverRecord.empty())
        {
            std::string record = c.passedOverRecord;
            // "<root>" is 6 characters, so each occurrence is replaced with the real root path
            // until none remains.
            for (size_t at; (at = record.find("<root>")) != std::string::npos;)
                record.replace(at, 6, root.string());
            EXPECT_TRUE(_log.Has(Logger::trace, misc::Utf8ToWide(record))) << record;
        }
        // None of these arrangements leads back above itself, so none may be reported as a link
        // cycle.
        EXPECT_TRUE(_log.Find(L"symbolic link cycle").empty());
    }
}

TEST_F(DirectoryLinksTest, LinksLeadingOutsideAreSkipped)
{
    MakeExampleTree();
    WriteFile(_dir.Path() / "secret/key.log", "secret\n");
    // An absolute link to a file outside _root; the link at x/out climbs two levels to the same
    // outside folder. Both are expected to be warned about, which makes the count of 2 below.
    fs::create_symlink(_dir.Path() / "secret/key.log", _root / "c.log");
    fs::create_symlink("../../secret", _root / "x/out");
    DirectorySourceReader reader(_root);
    // The walk must equal the example tree's walk exactly, as though neither link existed.
    EXPECT_EQ(Walk(reader, _root), ExampleWalk());
    // The target is quoted in its canonical form, so the expected text is built with
    // fs::canonical.
    EXPECT_TRUE(_log.Has(Logger::warng, L"Skipping symbolic link " + Quoted(_root / "c.log") + L": its target " +
                                            Quoted(fs::canonical(_dir.Path()) / "secret/key.log") +
                                            L" lies outside the source folder."));
    EXPECT_EQ(_log.Find(L"lies outside the source folder.").size(), 2u);
}

TEST_F(DirectoryLinksTest, LinkCyclesAreNotFollowed)
{
    WriteFile(_root / "a.log", "x\n");
    WriteFile(_root / "sub/s.log", "x\n");
    // ".." from sub leads back to the root, and "." leads to the root itself; these are the two
    // cycle warnings counted below.
    fs::create_symlink("..", _root / "sub/up");
    fs::create_symlink(".", _root / "self");
    DirectorySourceReader reader(_root);
    EXPECT_EQ(Walk(reader, _root), (std::vector<std::string>{"a.log", "sub/s.log"}));
    EXPECT_TRUE(_log.Has(Logger::warng, L"Skipping folder " + Quoted(_root / "sub/up") +
                                            L": it leads back to a folder above it (symbolic link cycle)."));
    EXPECT_EQ(_log.Find(L"symbolic link cycle").size(), 2u);
}

// Of a file's names (hard links), and of the links to it, the walk hands out
// first the one under which the earliest section takes the file by its
// folder, include and exclude; an archive's names by their folder alone,
// its bytes telling what it is. A name the first section takes, or none
// does, does not wait.
TEST_F(DirectoryLinksTest, TheNameTheEarliestSectionTakesComesFirst)
{
    struct Section
    {
        const wchar_t* directory;
        const wchar_t* include;
        const wchar_t* exclude;
    };
    struct Case
    {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files; // path, content
        std::vector<std::pair<std::string, std::string>> links; // hard or symbolic link, what it names
        bool symbolic;
        std::vector<Section> sections;
        std::vector<std::string> walk;
    };
    // The bytes are gzip data while the file name ends in .log, so the case below can show that
    // the content, not the name, decides how the file is routed.
    const std::string gzip = testsupport::GzipBytes("x\n");
    const Case cases[] = {
        {"the first section's directory names the folder, its include not the name",
         {{"b/x.log", "x\n"}}, {{"a/x.log", "b/x.log"}}, false,
         {{L"a", L"*.txt", L""}, {L"b", L"*.log", L""}, {L"a", L"*.log", L""}},
         {"b/x.log", "a/x.log"}},
        {"the first section's exclude leaves the name met first out",
         {{"b/x.log", "x\n"}}, {{"a/y.log", "b/x.log"}}, false,
         {{L"**", L"", L"x.log"}, {L"**", L"", L""}},
         {"a/y.log", "b/x.log"}},
        {"the first section takes the name met: it does not wait",
         {{"z/x.log", "x\n"}, {"a/w.log", "w\n"}}, {{"a/x.log", "z/x.log"}}, false,
         {{L"z", L"*.log", L""}, {L"**", L"", L""}},
         {"z/x.log", "a/w.log", "a/x.log"}},
        {"no section takes the name met: it does not wait either",
         {{"b/x.dat", "x\n"}, {"a/w.log", "w\n"}}, {{"a/x.log", "b/x.dat"}}, false,
         {{L"z", L"*.log", L""}, {L"**", L"*.log", L""}},
         {"b/x.dat", "a/w.log", "a/x.log"}},
        {"a gzip under a log's names: the section naming its folder",
         {{"b/x.log", gzip}}, {{"a/x.log", "b/x.log"}}, false,
         {{L"a/x.log", L"", L""}, {L"**", L"", L""}},
         {"a/x.log", "b/x.log"}},
        {"links to a file no section takes: the one the first section's include takes",
         {{"a.dat", "a\n"}}, {{"zz.log", "a.dat"}, {"bb.log", "a.dat"}}, true,
         {{L"**", L"b*", L""}, {L"**", L"*.log", L""}},
         {"a.dat", "bb.log", "zz.log"}},
    };
    int n = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const fs::path root = _dir.Path() / ("names" + std::to_string(n++));
        fs::create_directories(root);
        for (const auto& file : c.files)
            WriteFile(root / file.first, file.second);
        for (const auto& link : c.links)
        {
            fs::create_directories((root / link.first).parent_path());
            // A symbolic link stores its target text relative to the link's folder, while a hard
            // link needs the existing file's full path.
            if (c.symbolic)
                fs::create_symlink(link.second, root / link.first);
            else
                fs::create_hard_link(root / link.second, root / link.first);
        }
        SectionRouter router;
        const std::wstring spelt = root.wstring();
        for (const Section& section : c.sections)
            router.Add(L"s", spelt + L"/" + section.directory, section.include, section.exclude, spelt.size());
        OwnPathFirst paths(&router);
        DirectoryIterator walk(root);
        // The iterator is given the OwnPathFirst built on the router, so the sections decide which
        // of a file's names it hands out first.
        walk.Share(&paths);
        std::vector<std::string> names;
        // The loop stops after at most one name more than expected, so extra names show up as a
        // mismatch instead of running on.
        for (fs::path path; names.size() <= c.walk.size() && walk.Next(path);)
            names.push_back(path.string().substr(root.string().size() + 1));
        EXPECT_EQ(names, c.walk);
    }
}
} // namespace DirectoryLinksTestFile
