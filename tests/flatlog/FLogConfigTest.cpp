/*
 * Tests how a log section's settings are read, normalised, completed with defaults and validated.
 * ReadSettings takes keys from a property tree, with the section name as channel. Both
 * ReadSettings and the constructor prepare the directory. ApplyDefaults appends archive exclusions
 * and upper-cases the charset, and Validate throws a message for the first problem it finds. The
 * order of calls matters, because Validate accepts a lower-case charset only after ApplyDefaults.
 */
#include "common/flatlog/FLogConfig.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/regex.hpp>

namespace FLogConfigTestFile
{

namespace
{
// Calls the constructor directly and gives a non-empty channel by default, since an empty one
// fails validation.
FLogConfig Make(const std::wstring& directory, const std::wstring& include = L"", const std::wstring& exclude = L"",
                const std::wstring& charset = L"", const std::wstring& marker = L"", const std::wstring& channel = L"x")
{
    return FLogConfig(channel, directory, include, exclude, charset, marker);
}

// The text Validate throws, or "" when it accepts the settings.
std::string ValidationText(FLogConfig& cfg)
{
    try {
        cfg.Validate();
    } catch (const std::exception& e) {
        // Any std::exception comes back as its message, including a regex error from a bad event
        // marker. EventMarkerIsChecked therefore calls Validate directly to see the exception's
        // type.
        return e.what();
    }
    return "";
}
} // namespace

TEST(FLogConfigTest, SectionWithoutKeysGetsTheDefaults)
{
    FLogConfig cfg;
    // An empty tree stands for a section with no keys: the channel takes the section name, and
    // include and event_marker get non-empty defaults.
    cfg.ReadSettings(L"default_section", boost::property_tree::wptree());
    EXPECT_EQ(cfg._channel, L"default_section");
    EXPECT_EQ(cfg._include, L"*");
    EXPECT_EQ(cfg._eventMarker, L"^");
    EXPECT_EQ(cfg._exclude, L"");
    EXPECT_EQ(cfg._charset, L"");
    EXPECT_EQ(cfg._directory, L"");
    cfg.ApplyDefaults();
    // The archive masks are appended with a leading ";" even though exclude was empty.
    EXPECT_EQ(cfg._exclude, L";*.zip;*.gz;*.tgz;*.tar;*.bz2;*.7z");
}

TEST(FLogConfigTest, ReadSettingsTakesTheSectionKeys)
{
    boost::property_tree::wptree section;
    // In C++ this literal is logs\app/. The stored directory has the backslash turned into "/" and
    // the trailing "/" dropped.
    section.put(L"directory", L"logs\\app/");
    section.put(L"include", L"*.log*;*.txt*");
    section.put(L"exclude", L"*.old");
    section.put(L"charset", L"utf-16le");
    section.put(L"event_marker", L"^\\d{4}-");
    section.put(L"parser", L"auto");
    FLogConfig cfg;
    cfg.ReadSettings(L"app", section);
    EXPECT_EQ(cfg._channel, L"app");
    EXPECT_EQ(cfg._directory, L"logs/app");
    EXPECT_EQ(cfg._include, L"*.log*;*.txt*");
    EXPECT_EQ(cfg._exclude, L"*.old");
    EXPECT_EQ(cfg._charset, L"utf-16le");
    EXPECT_EQ(cfg._eventMarker, L"^\\d{4}-");
    cfg.ApplyDefaults();
    // ApplyDefaults upper-cases the charset, and only then does Validate accept it.
    EXPECT_EQ(cfg._charset, L"UTF-16LE");
    EXPECT_EQ(ValidationText(cfg), "");
}

TEST(FLogConfigTest, DirectoryPreparation)
{
    struct Case
    {
        std::wstring in;
        std::wstring out;
    };
    // Backslashes become "/", "." parts and repeated or trailing separators are dropped, and a
    // lone "/" stays. Wildcards are kept, and so is a non-ASCII character. "." ends up empty,
    // which Validate rejects.
    const Case cases[] = {
        {L"logs/", L"logs"},      {L"a\\b", L"a/b"},         {L".", L""},
        {L"a/.", L"a"},           {L"/var//log/", L"/var/log"}, {L"/src/**", L"/src/**"},
        {L"**", L"**"},           {L"/", L"/"},              {L"caf\u00E9/", L"caf\u00E9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Make(c.in)._directory, c.out) << std::string(c.in.begin(), c.in.end());
}

TEST(FLogConfigTest, ApplyDefaultsExcludesArchivesUnlessAMaskNamesThem)
{
    struct Case
    {
        std::wstring include;
        std::wstring exclude;
        std::wstring charset;
        std::wstring excludeAfter;
        std::wstring charsetAfter;
    };
    // An archive mask is skipped when an include mask ends with its extension, compared
    // case-sensitively. So "*.gz" removes only "*.gz", "*.tgz" removes only "*.tgz", and "*.ZIP"
    // or "*.gz*" remove nothing. A non-empty exclude gets ";" and the remaining masks appended.
    // The charset is upper-cased in ASCII only.
    const Case cases[] = {
        {L"", L"", L"", L";*.zip;*.gz;*.tgz;*.tar;*.bz2;*.7z", L""},
        {L"*.gz", L"", L"utf-8", L";*.zip;*.tgz;*.tar;*.bz2;*.7z", L"UTF-8"},
        {L"*.tgz", L"", L"", L";*.zip;*.gz;*.tar;*.bz2;*.7z", L""},
        {L"*.log", L"*.zip", L"Utf-16be", L"*.zip;*.gz;*.tgz;*.tar;*.bz2;*.7z", L"UTF-16BE"},
        {L"a.7z;b.zip;c.tar", L"", L"", L";*.gz;*.tgz;*.bz2", L""},
        {L"*", L"x.bz2", L"latin1", L"x.bz2;*.zip;*.gz;*.tgz;*.tar;*.7z", L"LATIN1"},
        {L"*.ZIP", L"", L"caf\u00E9", L";*.zip;*.gz;*.tgz;*.tar;*.bz2;*.7z", L"CAF\u00E9"}, // case-sensitive, ASCII only
        {L"*.gz*", L"", L"", L";*.zip;*.gz;*.tgz;*.tar;*.bz2;*.7z", L""}, // the mask must end with the extension
    };
    for (const Case& c : cases) {
        FLogConfig cfg = Make(L"**", c.include, c.exclude, c.charset);
        cfg.ApplyDefaults();
        EXPECT_EQ(cfg._exclude, c.excludeAfter) << std::string(c.include.begin(), c.include.end());
        EXPECT_EQ(cfg._charset, c.charsetAfter);
    }
}

TEST(FLogConfigTest, ValidationTexts)
{
    struct Case
    {
        FLogConfig cfg;
        bool applyDefaults;
        std::string text; // "" when accepted
    };
    // Validate reports only the first problem, and it checks the directory before include.
    // "latin1" fails even upper-cased, and "utf-16le" fails until ApplyDefaults has upper-cased
    // it.
    const Case cases[] = {
        {Make(L"**"), true, ""},
        {Make(L"**", L"", L"", L"", L"", L""), true, "Missing or invalid channel name."},
        {Make(L""), true, "Missing or invalid directory specification."},
        {Make(L"."), true, "Missing or invalid directory specification."},
        {Make(L"**", L"a\"b.log"), true, "Invalid character ('\"') in the 'include' pattern."},
        {Make(L"**", L"*", L"\""), true, "Invalid character ('\"') in the 'exclude' pattern."},
        {Make(L"", L"\""), true, "Missing or invalid directory specification."}, // first problem only
        {Make(L"**", L"", L"", L"latin1"), true, "Invalid character set specification ('LATIN1')."},
        {Make(L"**", L"", L"", L"utf-16le"), false, "Invalid character set specification ('utf-16le')."},
        {Make(L"**", L"", L"", L"utf-16le"), true, ""},
        {Make(L"**", L"", L"", L"UTF-16BE"), true, ""},
        {Make(L"**", L"", L"", L"UTF-8"), true, ""},
        {Make(L"**", L"", L"", L"", L"^\\d{4}-\\d{2}"), true, ""},
    };
    for (const Case& c : cases) {
        // Copied out of the const array, since ApplyDefaults and ValidationText need a non-const
        // config.
        FLogConfig cfg = c.cfg;
        if (c.applyDefaults)
            cfg.ApplyDefaults();
        EXPECT_EQ(ValidationText(cfg), c.text);
    }
}

TEST(FLogConfigTest, EventMarkerIsChecked)
{
    FLogConfig cfg = Make(L"**");
    cfg._eventMarker.clear();
    EXPECT_EQ(ValidationText(cfg), "Missing event marker pattern.");
    // An unclosed group keeps the marker from compiling, and Validate then throws
    // boost::regex_error.
    cfg._eventMarker = L"(unclosed";
    EXPECT_THROW(cfg.Validate(), boost::regex_error);
}

// The mask warnings of a section: those of "include", then of "exclude"; the
// archive exclusions that ApplyDefaults appends add none.
TEST(FLogConfigTest, MaskWarningsNameIncludeThenExclude)
{
    boost::property_tree::wptree section;
    section.put(L"directory", L"**");
    section.put(L"include", L"*.log # all logs");
    section.put(L"exclude", L"a.log ; b.log");
    FLogConfig cfg;
    cfg.ReadSettings(L"app", section);
    const std::vector<std::wstring> warnings = cfg.MaskWarnings(L"filelog|app");
    ASSERT_EQ(warnings.size(), 2u);
    // rfind at position 0 tests a prefix, so only the start of each message is fixed. The exclude
    // value is split at ";" with spaces kept: "a.log " is warned about, and the count of two shows
    // " b.log" gets no warning.
    EXPECT_EQ(warnings[0].rfind(L"Mask \"*.log # all logs\" of key \"include\" in section [filelog|app] has", 0), 0u);
    EXPECT_EQ(warnings[1].rfind(L"Mask \"a.log \" of key \"exclude\" in section [filelog|app] ends", 0), 0u);
    cfg.ApplyDefaults();
    // The lists are compared whole, so the appended archive masks must add no warning.
    EXPECT_EQ(cfg.MaskWarnings(L"filelog|app"), warnings);

    FLogConfig clean;
    clean.ReadSettings(L"app", boost::property_tree::wptree());
    clean.ApplyDefaults();
    // The defaults alone, the "*" include and the archive excludes, give no warnings.
    EXPECT_TRUE(clean.MaskWarnings(L"filelog|app").empty());
}
} // namespace FLogConfigTestFile
