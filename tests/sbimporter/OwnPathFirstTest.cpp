#include "sbimporter/OwnPathFirst.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/LogCapture.h"

using testsupport::LogCapture;

namespace
{
using Met = OwnPathFirst::Met;

Met Own(uint64_t inode, bool hardLinked = false)
{
    Met met;
    met.onDisk = true;
    met.device = 7;
    met.inode = inode;
    met.hardLinked = hardLinked;
    return met;
}

Met Link(uint64_t inode, const wchar_t* own)
{
    Met met = Own(inode);
    met.throughLink = true;
    met.own = own;
    return met;
}

Met NotOnDisk()
{
    return Met();
}

struct Step
{
    enum Op
    {
        OpenFolder,
        OpenArchive,
        Take,
        Leave,
        Say
    };
    Op op;
    Met met;
    const wchar_t* shown;
    bool result; // of OpenFolder, OpenArchive, Take and Say
};

bool Apply(OwnPathFirst& paths, const Step& step)
{
    switch (step.op) {
    case Step::OpenFolder:
        return paths.OpenFolder(step.met, step.shown);
    case Step::OpenArchive:
        return paths.OpenArchive(step.met, step.shown);
    case Step::Take:
        return paths.Take(step.met, step.shown);
    case Step::Leave:
        paths.LeaveUntaken(step.met);
        return step.result;
    case Step::Say:
        return paths.Say(step.met);
    }
    return false;
}
} // namespace

// Sequences of paths in the walk's order (own paths first): what is read,
// what is passed over with which record, what counts as taken by no section.
TEST(OwnPathFirstTest, OwnPathFirstThenTheFirstLink)
{
    const Met archive = Own(50);
    const Met archiveByLink = Link(50, L"var/log/old.tgz");
    struct Case
    {
        const char* what;
        std::vector<Step> steps;
        uint64_t untaken;
        std::vector<std::wstring> records; // "trace", in order
    };
    const Case cases[] = {
        {"own path left, a link path taken",
         {{Step::Leave, Own(1), L"releases/42/a.log", true}, {Step::Take, Link(1, L"releases/42/a.log"), L"current/a.log", true}},
         0,
         {}},
        {"own path taken, a link path passed over",
         {{Step::Take, Own(1), L"a.log", true},
          {Step::Take, Link(1, L"a.log"), L"latest.log", false},
          {Step::Leave, Link(1, L"a.log"), L"zz/a.log", true}},
         0,
         {L"Skipping file \"latest.log\": the same file was already read as \"a.log\"."}},
        {"own path left, two link paths taken: the first one read",
         {{Step::Leave, Own(1), L"a.log", true},
          {Step::Take, Link(1, L"a.log"), L"current/a.log", true},
          {Step::Take, Link(1, L"a.log"), L"latest/a.log", false}},
         0,
         {L"Skipping file \"latest/a.log\": the same file was already read as \"current/a.log\"."}},
        {"two names on disk (a hard link)",
         {{Step::Take, Own(1, true), L"x.log", true}, {Step::Take, Own(1, true), L"y.log", false}},
         0,
         {L"Skipping file \"y.log\": the same file was already read as \"x.log\"."}},
        {"left under every path: counted once; files not on disk each",
         {{Step::Leave, Own(1), L"a.log", true},
          {Step::Leave, Link(1, L"a.log"), L"latest.log", true},
          {Step::Leave, NotOnDisk(), L"x.zip/a.log", true},
          {Step::Leave, NotOnDisk(), L"x.zip/b.log", true},
          {Step::Take, NotOnDisk(), L"x.zip/c.log", true}},
         3,
         {}},
        {"a folder: its own path and its first link path",
         {{Step::OpenFolder, Own(2), L"/b/shared", true},
          {Step::OpenFolder, Link(2, L"/b/shared"), L"/b/b", true},
          {Step::OpenFolder, Link(2, L"/b/shared"), L"/b/a", false},
          {Step::OpenFolder, Own(2), L"/b/bound", false}},
         0,
         {L"Skipping folder \"/b/a\": the same folder was already read as \"/b/shared\" and as \"/b/b\".",
          L"Skipping folder \"/b/bound\": the same folder was already read through another path."}},
        {"an archive whose own opening left nothing to take",
         {{Step::OpenArchive, archive, L"var/log/old.tgz", true},
          {Step::Take, OwnPathFirst::Member(archive, 1), L"var/log/old.tgz/old.tar/a.log", true},
          {Step::Say, OwnPathFirst::Member(archive, 2), L"var/log/old.tgz/old.tar/empty.log", true},
          {Step::OpenArchive, archiveByLink, L"zz-old.tgz", false}},
         0,
         {L"Skipping archive \"zz-old.tgz\": the same archive was already read as \"var/log/old.tgz\"."}},
        {"an archive whose own opening left a file: the link opening reads only that one",
         {{Step::OpenArchive, archive, L"var/log/old.tgz", true},
          {Step::Take, OwnPathFirst::Member(archive, 1), L"var/log/old.tgz/old.tar/a.log", true},
          {Step::Leave, OwnPathFirst::Member(archive, 2), L"var/log/old.tgz/old.tar/b.log", true},
          {Step::Say, OwnPathFirst::Member(archive, 3), L"var/log/old.tgz/old.tar/empty.log", true},
          {Step::OpenArchive, archiveByLink, L"zz-old.tgz", true},
          {Step::Take, OwnPathFirst::Member(archiveByLink, 1), L"zz-old.tgz/zz-old.tar/a.log", false},
          {Step::Take, OwnPathFirst::Member(archiveByLink, 2), L"zz-old.tgz/zz-old.tar/b.log", true},
          {Step::Say, OwnPathFirst::Member(archiveByLink, 3), L"zz-old.tgz/zz-old.tar/empty.log", false},
          {Step::OpenArchive, Link(50, L"var/log/old.tgz"), L"zz-older.tgz", false}},
         0,
         {L"Skipping file \"zz-old.tgz/zz-old.tar/a.log\": the same file was already read from \"var/log/old.tgz\".",
          L"Skipping archive \"zz-older.tgz\": the same archive was already read as \"var/log/old.tgz\" and as "
          L"\"zz-old.tgz\"."}},
        {"an archive reached only through a link, twice",
         {{Step::OpenArchive, archiveByLink, L"zz-old.tgz", true},
          {Step::OpenArchive, archiveByLink, L"zz-older.tgz", false}},
         0,
         {L"Skipping archive \"zz-older.tgz\": the same archive was already read as \"zz-old.tgz\"."}},
        {"what holds nothing to read is said under its first path",
         {{Step::Say, Own(3), L"empty.log", true},
          {Step::Say, Link(3, L"empty.log"), L"latest.log", false},
          {Step::Say, NotOnDisk(), L"x.zip/empty.log", true},
          {Step::Say, NotOnDisk(), L"x.zip/empty.log", true}},
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        OwnPathFirst paths;
        for (const Step& step : c.steps)
            EXPECT_EQ(Apply(paths, step), step.result) << std::string(step.shown, step.shown + wcslen(step.shown));
        EXPECT_EQ(paths.Untaken(), c.untaken);
        EXPECT_EQ(log.Texts(Logger::trace), c.records);
    }
}

TEST(OwnPathFirstTest, WhatWasSaidAndWhereAFileWasRead)
{
    OwnPathFirst paths;
    const Met damaged = Own(1);
    EXPECT_FALSE(paths.Said(damaged));
    EXPECT_TRUE(paths.Say(damaged));
    EXPECT_TRUE(paths.Said(Link(1, L"bad.gz")));
    EXPECT_FALSE(paths.Said(NotOnDisk()));

    EXPECT_EQ(paths.WhereRead(Link(2, L"a.log")), L"");
    EXPECT_TRUE(paths.Take(Own(2), L"a.log"));
    EXPECT_EQ(paths.WhereRead(Link(2, L"a.log")), L"as \"a.log\"");
    const Met archive = Link(3, L"var/log/old.tgz");
    EXPECT_TRUE(paths.OpenArchive(Own(3), L"var/log/old.tgz"));
    EXPECT_TRUE(paths.Take(OwnPathFirst::Member(Own(3), 1), L"var/log/old.tgz/old.tar/a.log"));
    EXPECT_EQ(paths.WhereRead(OwnPathFirst::Member(archive, 1)), L"from \"var/log/old.tgz\"");
    EXPECT_EQ(paths.WhereRead(OwnPathFirst::Member(archive, 2)), L"");
}
