// Which section takes a file: the first in order whose masks and directory
// pattern both match.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sbimporter/SectionRouter.h"

namespace SectionRouterTestFile
{

TEST(SectionRouter, FirstMatchingSectionTakesTheFile)
{
    SectionRouter router;
    router.Add(L"audit", L"/b/var/log/audit", L"*.log", L"");
    router.Add(L"logs", L"/b/**", L"*.log*;*.txt*", L"*.gz");
    router.Add(L"all", L"/b/**", L"", L"");
    struct Case
    {
        const char* file;
        size_t section;
    };
    const Case cases[] = {
        {"/b/var/log/audit/audit.log", 0},
        // Both later sections match: the first takes it.
        {"/b/var/log/app.log", 1},
        {"/b/app.log.1", 1},
        {"/b/notes.txt", 1},
        // Left out by the second section's exclude: the third takes it.
        {"/b/old.log.gz", 2},
        {"/b/var/log/audit/audit.txt", 1},
        // Masks are case-sensitive and match whole names.
        {"/b/APP.LOG", 2},
        {"/b/core.dump", 2},
        // Outside the directories of every section.
        {"/elsewhere/app.log", SectionRouter::kNone},
        {"/b2/app.log", SectionRouter::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(router.Find(c.file, L"shown"), c.section);
        EXPECT_EQ(router.FirstTaking(c.file), c.section);
    }
    // The walk's question of a folder knows the directories alone.
    EXPECT_EQ(router.SectionsAt("/b/var/log/audit", false), (std::vector<uint32_t>{0, 1, 2}));
}

TEST(SectionRouter, NoSectionNoMatch)
{
    SectionRouter none;
    EXPECT_EQ(none.Find("/b/app.log", L"app.log"), SectionRouter::kNone);
    SectionRouter logsOnly;
    logsOnly.Add(L"logs", L"/b/**", L"*.log", L"");
    EXPECT_EQ(logsOnly.Find("/b/data.bin", L"data.bin"), SectionRouter::kNone);
    EXPECT_EQ(logsOnly.Find("/b/x/a.log", L"x/a.log"), 0u);
}
} // namespace SectionRouterTestFile
