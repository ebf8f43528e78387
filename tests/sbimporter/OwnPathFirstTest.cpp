/*
 * Unit tests of OwnPathFirst, which decides which of several paths (own path, symbolic links, hard
 * links) reads a file, folder or archive as a walk meets them. Each case drives a fresh
 * OwnPathFirst through Steps that mirror walk events, and checks every call's return value, then
 * Untaken() and the trace records in order. Helpers build each Met on device 7 with a chosen
 * inode, so a link and its own path share an inode. Archive members are named by a chain of places
 * made with OwnPathFirst::Member. A case with a manifest passes AnyReach; one without passes null.
 */
#include "sbimporter/OwnPathFirst.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sbimporter/SectionReach.h"
#include "tests/support/LogCapture.h"

namespace OwnPathFirstTestFile
{

using testsupport::LogCapture;

namespace
{
using Met = OwnPathFirst::Met;
using Sections = OwnPathFirst::Sections;

// A manifest is there: the walk says what became of each file.
class AnyReach : public SectionReach
{
public:
    // Answers section 0 for any path and either bool, so every path this reach is asked about
    // counts as reachable by that one section.
    Sections SectionsAt(const boost::filesystem::path&, bool) const override { return {0}; }
    // Section 0 is named as the first section taking any path, matching SectionsAt above.
    size_t FirstTaking(const boost::filesystem::path&) const override { return 0; }
};

// Every Met built here lies on device 7, so the cases tell objects apart by inode; hardLinked
// marks a name that shares its inode with another name on disk.
Met Own(uint64_t inode, bool hardLinked = false, uint32_t folder = 0)
{
    Met met;
    met.onDisk = true;
    met.device = 7;
    met.inode = inode;
    met.hardLinked = hardLinked;
    met.folder = folder;
    return met;
}

// A file in the folder with node 1 (the first folder opened).
Met InFolder(uint64_t inode)
{
    // Folder node 1 is the first folder opened in a case, which is also the node HoldLink marks.
    return Own(inode, false, 1);
}

// Same inode as Own(inode), reached through a link; `own` carries the own path's text, which the
// skip records quote.
Met Link(uint64_t inode, const wchar_t* own)
{
    Met met = Own(inode);
    met.throughLink = true;
    met.own = own;
    return met;
}

// Each place steps one level deeper: {0, 512} is the file at place 512 inside the archive at place
// 0 of the outer one. So {512} and {512, 0} are different files.
Met At(const Met& archive, std::vector<uint64_t> places)
{
    Met met = archive;
    for (uint64_t place : places)
        met = OwnPathFirst::Member(met, place);
    return met;
}

// A default Met, not marked onDisk; in the cases each such step counts on its own, even when the
// shown path repeats.
Met NotOnDisk()
{
    return Met();
}

struct Step
{
    // What the walk did with the Met: opened it, took it, left it untaken, reported it as holding
    // nothing to read, or held a link in folder 1.
    enum Op
    {
        OpenFolder,
        OpenArchive,
        Take,
        Leave,
        Say,
        HoldLink // of the folder with node 1
    };
    Op op;
    Met met;
    // The path as the walk shows it; skip records quote it.
    const wchar_t* shown;
    bool result;       // of OpenFolder, OpenArchive, Take and Say
    Sections sections = {}; // of OpenFolder and OpenArchive
};

// Returns what the call returned, so the caller can compare it with step.result.
bool Apply(OwnPathFirst& paths, const Step& step)
{
    switch (step.op) {
    case Step::OpenFolder:
        return paths.OpenFolder(step.met, step.shown, step.sections);
    case Step::OpenArchive:
        return paths.OpenArchive(step.met, step.shown, step.sections);
    case Step::Take:
        return paths.Take(step.met, step.shown);
    // LeaveUntaken and HoldLink return nothing, so these branches hand back the expected result
    // and the comparison for them always passes.
    case Step::Leave:
        paths.LeaveUntaken(step.met);
        return step.result;
    case Step::Say:
        return paths.Say(step.met);
    case Step::HoldLink:
        paths.HoldLink(1);
        return step.result;
    }
    // Reached only if op holds a value outside the enum.
    return false;
}
} // namespace

// Sequences of paths in the walk's order (own paths first): what is read,
// listed or opened, what is passed over with which record, what counts as
// taken by no section.
TEST(OwnPathFirstTest, OwnPathFirstThenOnePathPerSection)
{
    // The link Mets share inode 50 or 2 with the own ones, so each pair is one archive or one
    // folder met under two paths.
    const Met archive = Own(50);
    const Met archiveByLink = Link(50, L"var/log/old.tgz");
    const Met folder = Own(2);
    const Met folderByLink = Link(2, L"/b/shared");
    struct Case
    {
        const char* what;
        std::vector<Step> steps;
        // Expected Untaken() once all steps ran. In "left under every path" this is 3: Own(1) and
        // its link count once, and each of the two NotOnDisk leaves counts, while the taken one
        // does not.
        uint64_t untaken;
        std::vector<std::wstring> records; // "trace", in order
        bool manifest;                     // false: no SectionReach
    };
    // In the folder case, /b/shared opens with sections {0, 1} and leaves s.log in it. /b/cur2 is
    // then the first link path for section 1, so /b/cur2b is refused. /b/cur still opens because
    // section 0 has no link path yet, and Own(2) under /b/bound is refused as already read.
    const Case cases[] = {
        {"own path left, a link path taken",
         {{Step::Leave, Own(1), L"releases/42/a.log", true}, {Step::Take, Link(1, L"releases/42/a.log"), L"current/a.log", true}},
         0,
         {},
         true},
        {"own path taken, a link path passed over",
         {{Step::Take, Own(1), L"a.log", true},
          {Step::Take, Link(1, L"a.log"), L"latest.log", false},
          {Step::Leave, Link(1, L"a.log"), L"zz/a.log", true}},
         0,
         {L"Skipping file \"latest.log\": the same file was already read as \"a.log\"."},
         true},
        {"own path left, two link paths taken: the first one read",
         {{Step::Leave, Own(1), L"a.log", true},
          {Step::Take, Link(1, L"a.log"), L"current/a.log", true},
          {Step::Take, Link(1, L"a.log"), L"latest/a.log", false}},
         0,
         {L"Skipping file \"latest/a.log\": the same file was already read as \"current/a.log\"."},
         true},
        {"two names on disk (a hard link)",
         {{Step::Take, Own(1, true), L"x.log", true}, {Step::Take, Own(1, true), L"y.log", false}},
         0,
         {L"Skipping file \"y.log\": the same file was already read as \"x.log\"."},
         true},
        {"left under every path: counted once; files not on disk each",
         {{Step::Leave, Own(1), L"a.log", true},
          {Step::Leave, Link(1, L"a.log"), L"latest.log", true},
          {Step::Leave, NotOnDisk(), L"x.zip/a.log", true},
          {Step::Leave, NotOnDisk(), L"x.zip/b.log", true},
          {Step::Take, NotOnDisk(), L"x.zip/c.log", true}},
         3,
         {},
         true},
        {"a folder holding a file no section took: one link path per section",
         {{Step::OpenFolder, folder, L"/b/shared", true, {0, 1}},
          {Step::Leave, InFolder(3), L"shared/s.log", true},
          {Step::OpenFolder, folderByLink, L"/b/zz", false, {}},
          {Step::OpenFolder, folderByLink, L"/b/cur2", true, {1}},
          {Step::OpenFolder, folderByLink, L"/b/cur2b", false, {1}},
          {Step::OpenFolder, folderByLink, L"/b/cur", true, {0, 1}},
          {Step::OpenFolder, Own(2), L"/b/bound", false, {0}}},
         1,
         {L"Skipping folder \"/b/zz\": the same folder was already read as \"/b/shared\".",
          L"Skipping folder \"/b/cur2b\": the same folder was already read as \"/b/shared\" and as \"/b/cur2\".",
          L"Skipping folder \"/b/bound\": the same folder was already read through another path."},
         true},
        {"a folder whose files were all taken: no link path",
         {{Step::OpenFolder, folder, L"/b/shared", true, {0}},
          {Step::Leave, InFolder(3), L"shared/s.log", true},
          {Step::Take, Link(3, L"shared/s.log"), L"cur/s.log", true},
          {Step::OpenFolder, folderByLink, L"/b/latest", false, {0}}},
         0,
         {L"Skipping folder \"/b/latest\": the same folder was already read as \"/b/shared\"."},
         true},
        {"a folder holding a link: listed through a link path whatever was taken",
         {{Step::OpenFolder, folder, L"/b/shared", true, {0}},
          {Step::HoldLink, Met(), L"", true},
          {Step::OpenFolder, folderByLink, L"/b/latest", true, {0}}},
         0,
         {},
         true},
        {"without a manifest: its own path and the first link path",
         {{Step::OpenFolder, folder, L"/b/shared", true, {0}},
          {Step::OpenFolder, folderByLink, L"/b/b", true, {0}},
          {Step::OpenFolder, folderByLink, L"/b/a", false, {0}}},
         0,
         {L"Skipping folder \"/b/a\": the same folder was already read as \"/b/shared\" and as \"/b/b\"."},
         false},
        {"a link path under which no section can take a file, to a folder met by no other",
         {{Step::OpenFolder, folderByLink, L"/b/zz", false, {}},
          {Step::OpenFolder, folderByLink, L"/b/cur", true, {0}}},
         0,
         {L"Skipping folder \"/b/zz\": no section's directory can match a path under it."},
         true},
        {"an archive whose own opening left nothing to take",
         {{Step::OpenArchive, archive, L"var/log/old.tgz", true, {0}},
          {Step::Take, At(archive, {512}), L"var/log/old.tgz/old.tar/a.log", true},
          {Step::Say, At(archive, {1024}), L"var/log/old.tgz/old.tar/empty.log", true},
          {Step::OpenArchive, archiveByLink, L"zz-old.tgz", false, {0}}},
         0,
         {L"Skipping archive \"zz-old.tgz\": the same archive was already read as \"var/log/old.tgz\"."},
         true},
        {"an archive whose own opening left a file: files are known by their place",
         {{Step::OpenArchive, archive, L"var/log/old.tgz", true, {0, 1}},
          {Step::Take, At(archive, {0}), L"var/log/old.tgz/old.tar/a.log", true},
          {Step::Leave, At(archive, {1024}), L"var/log/old.tgz/old.tar/b.log", true},
          {Step::Say, At(archive, {2048}), L"var/log/old.tgz/old.tar/empty.log", true},
          {Step::OpenArchive, archiveByLink, L"aa-old.tgz", false, {}},
          {Step::OpenArchive, archiveByLink, L"zz-old.tgz", true, {1}},
          {Step::Take, At(archiveByLink, {0}), L"zz-old.tgz/zz-old.tar/a.log", false},
          {Step::Take, At(archiveByLink, {1024}), L"zz-old.tgz/zz-old.tar/b.log", true},
          {Step::Take, At(archiveByLink, {1536}), L"zz-old.tgz/zz-old.tar/new.log", true},
          {Step::Say, At(archiveByLink, {2048}), L"zz-old.tgz/zz-old.tar/empty.log", false},
          {Step::OpenArchive, archiveByLink, L"zz-older.tgz", false, {1}},
          {Step::Take, At(archiveByLink, {1536}), L"zz-older.tgz/zz-older.tar/new.log", false}},
         0,
         {L"Skipping archive \"aa-old.tgz\": the same archive was already read as \"var/log/old.tgz\".",
          L"Skipping file \"zz-old.tgz/zz-old.tar/a.log\": the same file was already read from \"var/log/old.tgz\".",
          L"Skipping archive \"zz-older.tgz\": the same archive was already read as \"var/log/old.tgz\" and as "
          L"\"zz-old.tgz\".",
          L"Skipping file \"zz-older.tgz/zz-older.tar/new.log\": the same file was already read from "
          L"\"zz-old.tgz\"."},
         true},
        {"one archive under two names on disk (a hard link)",
         {{Step::OpenArchive, Own(60, true), L"b/x.zip", true, {}},
          {Step::Leave, At(Own(60, true), {0}), L"b/x.zip/a.log", true},
          {Step::OpenArchive, Own(60, true), L"a/x.zip", true, {0}},
          {Step::Take, At(Own(60, true), {0}), L"a/x.zip/a.log", true},
          {Step::Take, At(Own(60, true), {0}), L"a/x.zip/a.log", false}},
         0,
         {L"Skipping file \"a/x.zip/a.log\": the same file was already read from \"a/x.zip\"."},
         true},
        {"files of archives inside: the chain of places",
         {{Step::OpenArchive, archive, L"var/log/old.tgz", true, {0}},
          {Step::Take, At(archive, {0, 512}), L"old.tgz/old.tar/in.zip/a.log", true},
          {Step::Take, At(archive, {0, 0}), L"old.tgz/old.tar/in.zip/b.log", true},
          {Step::Take, At(archive, {512}), L"old.tgz/old.tar/c.log", true},
          {Step::Take, At(archive, {512, 0}), L"old.tgz/old.tar/d.zip/d.log", true},
          {Step::Take, At(archive, {0, 512}), L"old.tgz/old.tar/in.zip/a.log", false}},
         0,
         {L"Skipping file \"old.tgz/old.tar/in.zip/a.log\": the same file was already read through another path."},
         true},
        {"what holds nothing to read is said under its first path",
         {{Step::Say, Own(3), L"empty.log", true},
          {Step::Say, Link(3, L"empty.log"), L"latest.log", false},
          {Step::Say, NotOnDisk(), L"x.zip/empty.log", true},
          {Step::Say, NotOnDisk(), L"x.zip/empty.log", true}},
         0,
         {},
         true},
    };
    // Declared outside the loop so that it outlives every OwnPathFirst that points at it.
    const AnyReach reach;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Created per case so that Texts(Logger::trace) holds only that case's records.
        LogCapture log;
        // A fresh object per case: no taken inode or opened folder carries over between cases.
        OwnPathFirst paths(c.manifest ? &reach : nullptr);
        for (const Step& step : c.steps)
            EXPECT_EQ(Apply(paths, step), step.result) << std::string(step.shown, step.shown + wcslen(step.shown));
        EXPECT_EQ(paths.Untaken(), c.untaken);
        EXPECT_EQ(log.Texts(Logger::trace), c.records);
    }
}

TEST(OwnPathFirstTest, WhatWasSaidAndWhereAFileWasRead)
{
    // Built without a reach, so it behaves as a run without a manifest.
    OwnPathFirst paths;
    const Met damaged = Own(1);
    // Nothing has been said yet, so Said is false before the first Say.
    EXPECT_FALSE(paths.Said(damaged));
    EXPECT_TRUE(paths.Say(damaged));
    // A link with the same inode finds the record of Say(damaged) made under the own path.
    EXPECT_TRUE(paths.Said(Link(1, L"bad.gz")));
    // A Met that is not on disk has no inode to match, so the Say above does not cover it.
    EXPECT_FALSE(paths.Said(NotOnDisk()));

    // Empty until some path to inode 2 has been taken.
    EXPECT_EQ(paths.WhereRead(Link(2, L"a.log")), L"");
    EXPECT_TRUE(paths.Take(Own(2), L"a.log"));
    EXPECT_EQ(paths.WhereRead(Link(2, L"a.log")), L"as \"a.log\"");
    const Met archive = Link(3, L"var/log/old.tgz");
    EXPECT_TRUE(paths.OpenArchive(Own(3), L"var/log/old.tgz", {0}));
    EXPECT_TRUE(paths.Take(At(Own(3), {512}), L"var/log/old.tgz/old.tar/a.log"));
    // The member at place 512, read under the own path, is found through the link path too, and
    // the text names the archive rather than the member.
    EXPECT_EQ(paths.WhereRead(At(archive, {512})), L"from \"var/log/old.tgz\"");
    EXPECT_EQ(paths.WhereRead(At(archive, {1024})), L"");
    // A deeper chain that starts with place 512 is a different file, so it has no record.
    EXPECT_EQ(paths.WhereRead(At(archive, {512, 0})), L"");
}
} // namespace OwnPathFirstTestFile
