/*
 * Tests IniFileParser, which reads an INI text into a wide property tree while it is being
 * constructed and logs a warning for each line or section it drops. A section header [a|b] becomes
 * a nested subtree a then b. Comments may be kept as numbered keys, a section check callback may
 * refuse headers, and a main file may pull in other files with @include, whose trees are merged by
 * MergeTree. An optional callback reports each loss as an IniProblem. The fixture captures the log
 * in a temporary folder, and Messages() drains it, so each check sees only the records of the
 * parse just made.
 */
#include "common/utils/IniParser.h"

#include <fstream>
#include <locale>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"
#include "tests/support/LogFolder.h"
#include "tests/support/TreeDump.h"

namespace IniParserTestFile
{

using testsupport::DumpTree;

namespace fs = boost::filesystem;
using Tree = boost::property_tree::wptree;

namespace
{
// Inits the logger into a temporary folder; Messages() returns "<sev> text"
// of the records written since the last call. Test files go into the same folder.
class IniParserTest : public ::testing::Test
{
protected:
    std::vector<std::string> Messages() { return _log.NewMessages(); }
    // The parser is built only for its effect: the constructor fills the tree, with no section
    // check.
    Tree Parse(const std::wstring& text, bool keepComments = true, bool isMainFile = false)
    {
        std::wistringstream in(text);
        Tree tree;
        IniFileParser parser(in, tree, nullptr, keepComments, isMainFile);
        return tree;
    }

    testsupport::LogFolder _log;
    const fs::path _dir{_log.Folder()};
};

TEST_F(IniParserTest, TextsAndTrees)
{
    struct Case
    {
        std::wstring text;
        std::wstring tree;
        std::vector<std::string> messages;
    };
    // Values are trimmed, and a ; after a value stays part of it; comments before the first header
    // are dropped. Later duplicate keys, keys with blanks, lines without a key or an '=', unknown
    // directives and an @include outside a main file are each ignored with a warning giving the
    // 1-based line. An empty two-part section is dropped with a warning, while an empty [server]
    // is dropped silently.
    const Case cases[] = {
        {L"; top\n[filelog|app]\n; c1\n  directory = **  \ninclude=*.log ; x\n[ server ]\nhostname=h\n",
         L"filelog{app{;=; c1,directory=**,include=*.log ; x}},server{hostname=h}",
         {}},
        {L"[filelog|x]\n[filelog|y]\na=1\n",
         L"filelog{y{a=1}}",
         {"<warng> Section [filelog|x] is empty, ignoring section."}},
        {L"[server]\n[filelog|y]\na=1", L"filelog{y{a=1}}", {}},
        {L"[filelog|a]\nk=1\n[filelog|b]\n", L"filelog{a{k=1}}",
         {"<warng> Section [filelog|b] is empty, ignoring section."}},
        {L"[filelog|a]\na=1\na=2\na b=3\n=4\nnoeq\n@includes x\n@include x.ini\nk=1\n",
         L"filelog{a{a=1}}",
         {"<warng> INI parser Error: duplicate key 'a' on line 3, ignoring line.",
          "<warng> INI parser Error: not a valid key in line 4, ignoring line.",
          "<warng> INI parser Error: key expected in line 5, ignoring line.",
          "<warng> INI parser Error: '=' character not found in line 6, ignoring line.",
          "<warng> INI parser Error: unknown or unsupported directive found in line 7, ignoring line.",
          "<warng> INI parser Error: @include directive allowed only in main local configuration file, ignoring "
          "line 8.",
          "<warng> INI parser Error: Line 9 is out of section, ignoring line."}},
        {L"[filelog|a]\nk=1\n[ filelog | a ]\nk=2\n",
         L"filelog{a{k=1}}",
         {"<warng> INI parser Error: duplicate section in line 3, ignoring section.",
          "<warng> INI parser Error: Line 4 is out of section, ignoring line."}},
        {L"\uFEFF[server]\n\uFEFFk=v", L"server{k=v}", {}},
        {L"  \uFEFF[server]\nk=v",
         L"",
         {"<warng> INI parser Error: Line 1 is out of section, ignoring line.",
          "<warng> INI parser Error: Line 2 is out of section, ignoring line."}},
        {L"k=v\n[filelog|a\nk=v\n[server] trailing\nk=v\n",
         L"server{k=v}",
         {"<warng> INI parser Error: Line 1 is out of section, ignoring line.",
          "<warng> INI parser Error: in line 2 unmatched '[', ignoring section.",
          "<warng> INI parser Error: Line 3 is out of section, ignoring line."}},
        {L"[a|b|c]\nk=1\n[ |x]\n[x| ]\n",
         L"",
         {"<warng> INI parser error: invalid section in line 1. Section name can contain only one | character, "
          "ignoring section.",
          "<warng> INI parser Error: Line 2 is out of section, ignoring line.",
          "<warng> INI parser error: invalid section in line 3. Section name cannot be empty, ignoring section.",
          "<warng> INI parser error: invalid section in line 4. Section name cannot be empty, ignoring section."}},
        {L"[server]\nempty=\nmulti=a=b = c\n\t key_1 \t=\t v w \t\r\n",
         L"server{empty=,multi=a=b = c,key_1=v w}",
         {}},
        {L"[filelog|x]\n# only a comment\n", L"filelog{x{;=# only a comment}}", {}},
        {L"[a.b|c.d]\nk=1\n", L"a.b{c.d{k=1}}", {}},
        {L"[filelog|a]\nk=1\n[filelog|b]\nk=2\n[filelog|a]\nk=3\n",
         L"filelog{a{k=1},b{k=2}}",
         {"<warng> INI parser Error: duplicate section in line 5, ignoring section.",
          "<warng> INI parser Error: Line 6 is out of section, ignoring line."}},
    };
    // A BOM at the start of a line is skipped, but not one after blanks. A header followed by text
    // still opens its section. After a bad or duplicate header, keys are out of section until the
    // next valid header. Dots stay inside section names.
    for (const auto& c : cases)
    {
        Tree tree = Parse(c.text);
        EXPECT_EQ(DumpTree(tree), c.tree) << misc::WideToUtf8(c.text);
        EXPECT_EQ(Messages(), c.messages) << misc::WideToUtf8(c.text);
    }
}

TEST_F(IniParserTest, CommentsWithoutKeepingAndNumbering)
{
    // When comments are not kept, a section holding only a comment counts as empty.
    EXPECT_EQ(DumpTree(Parse(L"[filelog|x]\n; c\n", false)), L"");
    EXPECT_EQ(Messages(), std::vector<std::string>{"<warng> Section [filelog|x] is empty, ignoring section."});

    // Comment keys are numbered by one counter for the whole process.
    Tree a = Parse(L"[server]\n;a\n#b\n");
    // Parsed after a, so its comment continues the same count.
    Tree b = Parse(L"[server]\n;c\n");
    std::vector<unsigned long> numbers;
    for (const Tree* t : {&a, &b})
        for (const auto& k : t->get_child(L"server"))
            numbers.push_back(std::stoul(k.first.substr(1)));
    ASSERT_EQ(numbers.size(), 3u);
    EXPECT_GE(numbers[0], 1u);
    EXPECT_EQ(numbers[1], numbers[0] + 1);
    EXPECT_EQ(numbers[2], numbers[1] + 1);
    // A '#' comment is kept with its own sign, like a ';' one.
    EXPECT_EQ(a.get<std::wstring>(L"server.;" + std::to_wstring(numbers[1])), L"#b");
}

TEST_F(IniParserTest, SectionCheckRefusesHeader)
{
    std::wistringstream in(L"[bad]\nk=1\n[good]\nk=2\n");
    Tree tree;
    // The callback gets the section name and fills error. Returning false refuses the header, and
    // the log repeats the error text.
    IniFileParser parser(
        in, tree,
        [](const std::wstring& name, std::wstring& error) {
            error = L"Name '" + name + L"' refused.";
            return name != L"bad";
        },
        true, false);
    EXPECT_EQ(DumpTree(tree), L"good{k=2}");
    EXPECT_EQ(Messages(), (std::vector<std::string>{
                              "<warng> INI parser Error at line: 1. Name 'bad' refused., ignoring line.",
                              "<warng> INI parser Error: Line 2 is out of section, ignoring line."}));
}

TEST_F(IniParserTest, UndecodableStreamThrowsAndKeepsTree)
{
    fs::create_directories(_dir / "in");
    fs::path file = _dir / "in" / "bad.ini";
    std::ofstream(file.string(), std::ios::binary) << "[server]\na=1\nb=2\nc=3\nd=4\ne=5\nf=\xFF\ng=7\n";
    Utf8FileStream in(file.string());
    ASSERT_TRUE(in.is_open());
    Tree tree;
    tree.put(L"old", L"kept");
    try
    {
        IniFileParser parser(in, tree, nullptr, false, false);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "Invalid character encountered on line 7. UTF8 encoding is required.");
    }
    // The failed parse leaves the given tree as it was, without the six lines read before the bad
    // one.
    EXPECT_EQ(DumpTree(tree), L"old=kept");

    fs::path good = _dir / "in" / "good.ini";
    std::ofstream(good.string(), std::ios::binary) << "[server]\nname=caf\xC3\xA9\nlast=1";
    Utf8FileStream goodIn(good.string());
    // A successful parse replaces the tree, so old=kept is gone. The last line needs no line end.
    IniFileParser parser(goodIn, tree, nullptr, false, false);
    EXPECT_EQ(DumpTree(tree), L"server{name=caf\u00E9,last=1}");

    Utf8FileStream missing((_dir / "in" / "none.ini").string());
    EXPECT_FALSE(missing.is_open());
    // A missing file is reported through is_open and the errno value from opening it.
    EXPECT_EQ(missing.OpenError(), ENOENT);
}

TEST_F(IniParserTest, IncludeInMainFile)
{
    fs::create_directories(_dir / "inc");
    const std::string inc = (_dir / "inc" / "extra.ini").string();
    const std::string bad = (_dir / "inc" / "bad.ini").string();
    // extra.ini includes itself; since it is not a main file, that line only draws a warning.
    std::ofstream(inc, std::ios::binary) << "[filelog|x]\nk=1\n@include " << inc << "\n[server]\nport=2\n";
    std::ofstream(bad, std::ios::binary) << "[storage]\na=1\n\n\n\n\nb=\xC3\n";
    const std::wstring wInc = misc::Utf8ToWide(inc);
    const std::wstring wBad = misc::Utf8ToWide(bad);
    const std::wstring missing = misc::Utf8ToWide((_dir / "inc" / "none.ini").string());

    // An @include ends the current section, so k=out is out of section. The same file is included
    // twice, followed by a missing file, one that fails to decode and a directive with no path.
    std::wstring text = L"[server]\nhost=h\n@include " + wInc + L"\nk=out\n[filelog|y]\nk=2\n@include " + wInc +
                        L"\n@include " + missing + L"\n@include " + wBad + L"\n@include\n";
    Tree tree = Parse(text, false, true);
    EXPECT_EQ(DumpTree(tree), L"server{host=h},filelog{x{k=1},y{k=2}}");

    const std::string incPath = misc::WideToUtf8(wInc);
    // For each include the trace comes first, then the included parse's own warnings, then
    // MergeTree's duplicate-section warnings. A file that fails to decode is logged as an error
    // and adds nothing.
    const std::vector<std::string> expected = {
        "<trace> Reading configuration from: " + incPath,
        "<warng> INI parser Error: @include directive allowed only in main local configuration file, ignoring line 3.",
        "<warng> Configuration file has duplicate section server ignoring.",
        "<warng> INI parser Error: Line 4 is out of section, ignoring line.",
        "<trace> Reading configuration from: " + incPath,
        "<warng> INI parser Error: @include directive allowed only in main local configuration file, ignoring line 3.",
        "<warng> Configuration file has duplicate section x ignoring.",
        "<warng> Configuration file has duplicate section server ignoring.",
        "<warng> @include path is not a regular file. Ignoring [" + misc::WideToUtf8(missing) + "]",
        "<trace> Reading configuration from: " + bad,
        "<error> Cannot parse config from " + bad +
            ". Invalid character encountered on line 7. UTF8 encoding is required.",
        "<warng> INI parser Error: expected path as an argument to @include directive in line 10, ignoring line.",
    };
    EXPECT_EQ(Messages(), expected);

    std::wistringstream in(text);
    Tree again;
    IniFileParser parser(in, again, nullptr, false, true);
    // IncludedFiles holds each file opened for reading, once each, the undecodable one too, but
    // not the missing path.
    EXPECT_EQ(parser.IncludedFiles(), (std::set<std::wstring>{wInc, wBad}));
}

TEST_F(IniParserTest, IncludeWithMask)
{
    fs::create_directories(_dir / "conf.d" / "s.ini"); // a folder that matches the mask
    const fs::path d = _dir / "conf.d";
    std::ofstream((d / "a.ini").string(), std::ios::binary) << "[filelog|a]\nk=1\n";
    std::ofstream((d / "b.ini").string(), std::ios::binary) << "[filelog|b]\nk=2\n";
    std::ofstream((d / "c.txt").string(), std::ios::binary) << "[filelog|c]\nk=3\n";
    const std::wstring dir = misc::Utf8ToWide(d.string());

    // The ? mask takes a.ini and b.ini; c.txt does not match, and the s.ini folder contributes
    // nothing.
    Tree tree = Parse(L"[server]\nk=0\n@include " + dir + L"/?.ini\n", false, true);
    EXPECT_EQ(tree.size(), 2u);
    EXPECT_EQ(tree.get<std::wstring>(L"server.k"), L"0");
    const Tree& filelog = tree.get_child(L"filelog");
    ASSERT_EQ(filelog.size(), 2u);
    EXPECT_NE(filelog.find(L"a"), filelog.not_found());
    EXPECT_NE(filelog.find(L"b"), filelog.not_found());
    // Drains the log so the next check sees only the refused include.
    Messages();

    // Wildcards in the folder part of the path are refused, and the rest of the text is kept.
    Tree refused = Parse(L"[server]\nk=0\n@include " + dir + L"*/a.ini\n", false, true);
    EXPECT_EQ(DumpTree(refused), L"server{k=0}");
    EXPECT_EQ(Messages(), std::vector<std::string>{"<warng> @include path could not contain globe characters. Ignoring [" +
                                                   d.string() + "*/a.ini]"});

    // A mask whose folder does not exist throws out of the parser rather than being warned about.
    EXPECT_THROW(Parse(L"[server]\nk=0\n@include " + dir + L"/none/*.ini\n", false, true),
                 boost::filesystem::filesystem_error);
}

TEST_F(IniParserTest, MergeTreeAddsAndRefusesDuplicates)
{
    Tree dst = Parse(L"[server]\na=1\n[filelog|x]\nk=1\n");
    Tree src = Parse(L"[server]\nb=2\n[filelog|x]\nk=9\n[filelog|y]\nk=2\n[update]\nu=1\n");
    Messages();
    // Sections and subsections that are new to dst are added whole. One that dst already has is
    // skipped entirely, so server's b=2 and x's k=9 are lost, with one warning each naming the
    // last part of the section.
    IniFileParser::MergeTree(dst, src);
    EXPECT_EQ(DumpTree(dst), L"server{a=1},filelog{x{k=1},y{k=2}},update{u=1}");
    EXPECT_EQ(Messages(), (std::vector<std::string>{"<warng> Configuration file has duplicate section server ignoring.",
                                                    "<warng> Configuration file has duplicate section x ignoring."}));
}

TEST(WriteIniTreeTest, WritesSectionsKeysAndComments)
{
    Tree tree;
    Tree server;
    server.push_back(Tree::value_type(L"hostname", Tree(L"h")));
    server.push_back(Tree::value_type(L";17", Tree(L"; a comment")));
    Tree app;
    app.push_back(Tree::value_type(L"directory", Tree(L"**")));
    Tree filelog;
    filelog.push_back(Tree::value_type(L"app", app));
    tree.push_back(Tree::value_type(L"server", server));
    tree.push_back(Tree::value_type(L"storage", Tree()));
    tree.push_back(Tree::value_type(L"filelog", filelog));
    std::wostringstream out;
    // Each top-level section is written after a blank line. A child subtree becomes a
    // [parent|child] header, a comment key writes only its value, and an empty section still gets
    // its header.
    WriteIniTree(out, tree, L"");
    EXPECT_EQ(out.str(), L"\n[server]\nhostname=h\n; a comment\n\n[storage]\n\n[filelog|app]\ndirectory=**\n");
}

const char* KindName(IniProblem::Kind kind)
{
    using Kind = IniProblem::Kind;
    // Short tags for Summary; any value outside the listed kinds gives ?.
    switch (kind)
    {
    case Kind::UnmatchedBracket: return "unmatched";
    case Kind::RefusedSection: return "refused";
    case Kind::DuplicateSection: return "duplicate-section";
    case Kind::EmptySection: return "empty";
    case Kind::NoEquals: return "no-equals";
    case Kind::NoKey: return "no-key";
    case Kind::InvalidKey: return "invalid-key";
    case Kind::DuplicateKey: return "duplicate-key";
    case Kind::OutOfSection: return "out-of-section";
    case Kind::UnknownDirective: return "directive";
    case Kind::IncludeRefused: return "include";
    }
    return "?";
}

// "<kind> <line> [<section>] <text>" and the fields that are set.
std::string Summary(const IniProblem& p)
{
    // Optional fields are appended only when set, so the expected strings show exactly which
    // fields each kind fills.
    std::string s = std::string(KindName(p.kind)) + " " + std::to_string(p.line) + " [" +
                    misc::WideToUtf8(p.section) + "] " + misc::WideToUtf8(p.text);
    if (!p.key.empty())
        s += " key=" + misc::WideToUtf8(p.key) + " value=" + misc::WideToUtf8(p.value);
    if (p.firstLine != 0)
        s += " first=" + std::to_string(p.firstLine) + ":" + misc::WideToUtf8(p.firstValue);
    if (p.directiveLine != 0)
        s += " directive=" + std::to_string(p.directiveLine);
    if (!p.reason.empty())
        s += " reason=" + misc::WideToUtf8(p.reason);
    return s;
}

// Every line or section the text loses is told once, with what the reader of
// the text needs to find it; the tree and the log are those of a parse that
// tells nobody.
TEST_F(IniParserTest, ProblemsAreToldOncePerMistake)
{
    // Refuses names starting with bad, with a reason that shows up in the problem.
    const SectionCheckFn check = [](const std::wstring& name, std::wstring& error) {
        if (name.compare(0, 3, L"bad") != 0)
            return true;
        error = L"Names beginning with bad are refused.";
        return false;
    };
    struct Case
    {
        std::wstring text;
        std::vector<std::string> problems;
    };
    // first= gives the line and value of the earlier key or section; directive= gives the line of
    // the directive that ended the current section, so later keys out of section point back to it.
    // Keys under an ignored duplicate header are not told again. A section dropped as empty does
    // not count as the first one for duplicates. Keys differing only in case are distinct.
    const Case cases[] = {
        {L"[filelog|a]\na=1\na = 2\na b=3\n=4\nnoeq\n@includes x\n@include x.ini\nk=1\n",
         {"duplicate-key 3 [filelog|a] a = 2 key=a value=2 first=2:1",
          "invalid-key 4 [filelog|a] a b=3",
          "no-key 5 [filelog|a] =4",
          "no-equals 6 [filelog|a] noeq",
          "directive 7 [] @includes x directive=7",
          "include 8 [] @include x.ini directive=8 reason=only a main configuration file may include other files.",
          "out-of-section 9 [] k=1 directive=8"}},
        // The keys of an ignored header are its own problem's.
        {L"[filelog|a]\nk=1\n[ filelog | a ]\nk=2\n; c\nk=3\n",
         {"duplicate-section 3 [filelog|a] [ filelog | a ] first=1:"}},
        {L"[server|x]\nk=1\n[server]\nk=2\n", {"duplicate-section 3 [server] [server] first=1:"}},
        {L"k=v\n[filelog|a\nk=v\n[bad|x]\nk=v\n[x|y]\n[x|z]\nk=1\n",
         {"out-of-section 1 [] k=v",
          "unmatched 2 [] [filelog|a",
          "refused 4 [] [bad|x] reason=Names beginning with bad are refused.",
          "empty 6 [x|y] [x|y]"}},
        // A section removed for having no keys may come again.
        {L"[filelog|a]\n[filelog|a]\nk=1\n[filelog|a]\n",
         {"empty 1 [filelog|a] [filelog|a]", "duplicate-section 4 [filelog|a] [filelog|a] first=2:"}},
        {L"[a|b|c]\nk=1\n[ |x]\n", {"refused 1 [] [a|b|c] reason=Section name can contain only one | character.",
                                    "refused 3 [] [ |x] reason=Section name cannot be empty."}},
        {L"[server]\nk=1\n[filelog|a]\nk=1\nK=2\n", {}},
    };
    for (const auto& c : cases)
    {
        // The same text parsed without a callback, as the reference for the tree and the log.
        const Tree silent = [&] {
            std::wistringstream in(c.text);
            Tree tree;
            IniFileParser parser(in, tree, check, true, false);
            return tree;
        }();
        const std::vector<std::string> silentLog = Messages();

        std::vector<std::string> told;
        std::wistringstream in(c.text);
        Tree tree;
        IniFileParser parser(in, tree, check, true, false,
                             [&told](const IniProblem& p) { told.push_back(Summary(p)); });
        // Reporting problems must not change the tree or the log.
        EXPECT_EQ(told, c.problems) << misc::WideToUtf8(c.text);
        EXPECT_EQ(DumpTree(tree), DumpTree(silent)) << misc::WideToUtf8(c.text);
        EXPECT_EQ(Messages(), silentLog) << misc::WideToUtf8(c.text);
    }
}
} // namespace
} // namespace IniParserTestFile
