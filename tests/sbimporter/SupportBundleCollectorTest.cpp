/*
 * Unit tests of the collector that turns a manifest's [filelog] sections into sessions and walks a
 * source, handing the events it makes to an in-memory queue. Each test builds a collector through
 * the fixture's Make, over a fresh temporary folder and with host lookups replaced so host names
 * are fixed. A test then either runs the whole walk through Start and Join, or drives one
 * session's ProcessFile directly with a reader or with the hand-made failing file defined below.
 * Results are read back from the queue through Drain, from console and log captures, and from the
 * shared event statistics.
 */
#include "sbimporter/SupportBundleCollector.h"

#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "common/core/Value.h"
#include "common/utils/EventStats.h"
#include "common/utils/HostInfo.h"
#include "common/utils/Logger.h"
#include "common/utils/TextUtils.h"
#include "sbimporter/EventMakerPool.h"
#include "sbimporter/EventQueueInMemory.h"
#include "sbimporter/SourceReaderManager.h"
#include "tests/sbimporter/SourceTestSupport.h"
#include "tests/support/WaitUntil.h"

namespace SupportBundleCollectorTestFile
{

namespace
{
using namespace sourcetest;
namespace pt = boost::posix_time;

// Fixed answer for the full host name lookup, installed in SetUp, so any section without a
// "hostname" tag yields the known host name "collector-host.example" in every expectation.
std::string TestFqdn()
{
    return "collector-host.example";
}

// Fixed answer for the short host name lookup; no expectation here shows it, since the events
// carry the full name.
std::string TestHostName()
{
    return "collector-host";
}

// Sets only the modification time, through boost::filesystem, unlike SetTime of the support
// header, which sets the access time as well; the honor_timestamp test reads this time back as the
// first entry's time.
void SetMTime(const fs::path& path, time_t seconds)
{
    fs::last_write_time(path, seconds);
}

// Milliseconds since the Unix epoch, to compare event times with the literals in the cases;
// 2024-05-06 07:08:09 read as UTC is 126 days after 2024-01-01 (1704067200 s), plus 25689 s,
// giving 1714979289000.
int64_t ToMs(const pt::ptime& t)
{
    return (t - pt::ptime(boost::gregorian::date(1970, 1, 1))).total_milliseconds();
}

// An attribute's value as text; a slice-only attribute as its part of the text.
std::string Attr(const Event::Ptr& event, const char* name)
{
    // An attribute holds either a value or only a slice (start, length) of the event's text, as
    // the parser leaves fields it has not converted.
    Event::Attribute a = event->GetAttribute(name);
    // The slice is used only when there is no value, so a value always wins over a slice.
    if (a.value.IsEmpty() && a.HasSlice())
        return event->GetText().substr(a.start, a.length);
    if (a.value.IsEmpty())
        return "<none>";
    return ValueToUtf8String(a.value);
}

// Each test gets its own temporary source root, statistics and queue; the lookups replaced in
// SetUp are reset to nullptr in TearDown so that later tests use the real machine.
class CollectorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        hostinfo::SetLookupsForTest(&TestFqdn, &TestHostName);
        // The collector and the queue share this statistics object, so tests can read
        // _extractedCount after a run.
        _stats = std::make_shared<EventStats>(60000, 5000);
        // The queue is made over the same statistics; tests that call SetUp again, or reset it,
        // get an empty queue and fresh counts for their next case.
        _queue.reset(new EventQueueInMemory(_stats));
    }
    void TearDown() override { hostinfo::SetLookupsForTest(nullptr, nullptr); }

    // The default source of Make and the base of the absolute paths the expectations spell out.
    std::string Root() const { return _dir.Path().string(); }

    // Builds a collector from manifest text, over the fixture's folder when no source is given;
    // the constructor throws std::runtime_error for manifests with no usable section. The fixture
    // keeps ownership of the queue and hands only its raw pointer, so every collector is made
    // after any reset of _queue.
    std::unique_ptr<SupportBundleCollector> Make(const std::string& manifest, const std::string& source = "")
    {
        Config config(manifest);
        return std::unique_ptr<SupportBundleCollector>(
            new SupportBundleCollector(source.empty() ? Root() : source, config, _queue.get(), _stats));
    }

    // Runs the walk on this thread; returns the error it reported, if any.
    std::string RunToEnd(SupportBundleCollector& collector)
    {
        // Empty unless the walk reports a failure; the test then compares it with the expected
        // message.
        std::string error;
        // The callback receives the failure as an exception_ptr, and rethrowing it is how its
        // message is reached.
        collector.Start([&error](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                error = ex.what();
            }
        });
        // Join waits for the walk to end, so the callback has run, and error is set, before it is
        // read; IsFinished must be true by then.
        collector.Join();
        EXPECT_TRUE(collector.IsFinished());
        return error;
    }

    // Every event the queue holds, in queue order, so index i of the result is the i-th event
    // made.
    std::vector<Event::Ptr> Drain()
    {
        std::vector<Event::Ptr> events;
        // Take hands over up to 512 events per call into the same vector; a call returning 0 means
        // the queue is empty.
        while (_queue->Take(events, 512) > 0)
        {
        }
        return events;
    }

    // A fresh folder per test, named with the "tw-sources" prefix; it is the source root unless
    // Make is given another.
    TempFolder _dir{"tw-sources"};
    std::shared_ptr<EventStats> _stats;
    std::unique_ptr<EventQueueInMemory> _queue;
};

// ---------------------------------------------------------------------------
// Building the sessions

TEST_F(CollectorTest, SectionProblemsAreReportedAndSkipped)
{
    // One manifest per case: the console lines it causes, the constructor's exception text, and
    // the channel names of the sessions built, in their order.
    struct Case
    {
        const char* name;
        const char* manifest;
        std::vector<std::string> console;
        const char* error; // nullptr: construction succeeds
        std::vector<std::wstring> sessions;
    };
    // With no [filelog] node at all the message speaks of a "non-empty" section; when sections
    // exist but all are dropped, it does not. A disabled section is dropped without a console
    // line, the charset is printed upper-cased, and the remaining sessions keep manifest order (z
    // before a), not name order.
    const Case cases[] = {
        {"no filelog node", "[server]\nhonor_timestamp=no\n", {},
         "Cannot find any non-empty [filelog] section in the manifest file. Exiting importer.", {}},
        {"only a disabled section", "[filelog|a]\nenabled=no\ndirectory=**\n", {},
         "Cannot find any [filelog] section in the manifest file. Exiting importer.", {}},
        {"no directory key", "[filelog|a]\ninclude=*.log\n",
         {"Section [filelog|a] does not contain \"directory\" key. Section will be skipped."},
         "Cannot find any [filelog] section in the manifest file. Exiting importer.", {}},
        {"absolute directory outside the source", "[filelog|a]\ndirectory=/etc\n",
         {"WARNING: Value of the directory key of section [filelog|a] is an absolute path which does not "
          "reside in source. Section will be skipped."},
         "Cannot find any [filelog] section in the manifest file. Exiting importer.", {}},
        {"invalid character set", "[filelog|a]\ndirectory=**\ncharset=latin1\n",
         {"Invalid character set specification ('LATIN1').",
          "Invalid settings were obtained for section 'a'.  Section [filelog|a] will be skipped."},
         "Cannot find any [filelog] section in the manifest file. Exiting importer.", {}},
        {"non-ASCII charset and section name print as UTF-8",
         "[filelog|\xc3\xa9t\xc3\xa9]\ndirectory=**\ncharset=l\xc3\xa4tin\n",
         {"Invalid character set specification ('L\xc3\xa4TIN').",
          "Invalid settings were obtained for section '\xc3\xa9t\xc3\xa9'.  Section [filelog|\xc3\xa9t\xc3\xa9] will be "
          "skipped."},
         "Cannot find any [filelog] section in the manifest file. Exiting importer.", {}},
        {"bad sections beside good ones keep manifest order",
         "[filelog|z]\ndirectory=**\n[filelog|bad]\ninclude=*\n[filelog|off]\nenabled=0\ndirectory=**\n"
         "[filelog|a]\ndirectory=logs\n",
         {"Section [filelog|bad] does not contain \"directory\" key. Section will be skipped."},
         nullptr, {L"z", L"a"}},
        {"an invalid enabled value counts as yes, said on the console", "[filelog|a]\nenabled=maybe\ndirectory=**\n",
         {"Warning: Value \"maybe\" of key \"enabled\" in section [filelog|a] is not understood (only yes, 1, no or "
          "0 are): the default, yes, is used."},
         nullptr, {L"a"}},
    };
    // Each case gets its own console capture, so only the lines of its own construction are
    // compared.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleCapture console;
        std::unique_ptr<SupportBundleCollector> collector;
        std::string error;
        // Construction is where manifest problems surface; the exception's text is kept for the
        // comparison below.
        try {
            collector = Make(c.manifest);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(console.Lines(), c.console);
        if (c.error) {
            EXPECT_EQ(error, c.error);
            // A case that fails construction has no sessions to check.
            continue;
        }
        ASSERT_TRUE(collector) << error;
        std::vector<std::wstring> names;
        // A session's channel name is the part of the section name after "filelog|".
        for (const auto& s : collector->GetSessions())
            names.push_back(s->GetChannelName());
        EXPECT_EQ(names, c.sessions);
    }
}

TEST_F(CollectorTest, DirectoryIsResolvedAgainstTheSourceRoot)
{
    // a.log lies in the root, b.log in logs, c.log in logs/x: one file per depth to tell the
    // patterns apart.
    const std::string R = Root();
    const std::string a = R + "/a.log", b = R + "/logs/b.log", c = R + "/logs/x/c.log";
    struct Case
    {
        std::string directory;
        std::string resolved;
        bool a, b, c;
    };
    const Case cases[] = {
        {"", R, true, false, false},
        {"/", R, true, false, false},
        {"logs", R + "/logs", false, true, false},
        {"logs/", R + "/logs", false, true, false},
        {"\\logs", R + "/logs", false, true, false},
        {"logs/**", R + "/logs/**", false, true, true},
        {"**", R + "/**", true, true, true},
        {"*/x", R + "/*/x", false, false, true},
        {R + "/logs", R + "/logs", false, true, false},
        {R, R, true, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("directory=" + k.directory);
        auto collector = Make("[filelog|d]\ndirectory=" + k.directory + "\n");
        ASSERT_EQ(collector->GetSessions().size(), 1u);
        const auto& session = *collector->GetSessions().front();
        // The resolved directory is kept as a wide string, hence the conversion of the expected
        // UTF-8 path.
        EXPECT_EQ(session.GetSettings()._directory, misc::Utf8ToWide(k.resolved));
        const SectionRouter& router = collector->GetRouter();
        EXPECT_EQ(router.Matches(0, a), k.a);
        EXPECT_EQ(router.Matches(0, b), k.b);
        EXPECT_EQ(router.Matches(0, c), k.c);
    }
}

// The source's own path is matched as it is spelt: a folder named "**" or
// "a?*" above the bundle makes no section reach into folders its own
// directory does not name.
TEST_F(CollectorTest, TheSourcePathIsNoPattern)
{
    for (const char* parent : {"**", "x**", "a?*", "[b]"}) {
        SCOPED_TRACE(parent);
        const fs::path root = _dir.Path() / parent / "b";
        const std::string p = (root / "p/x.log").string(), q = (root / "q/b/p/y.log").string();
        WriteFile(p, "x\n");
        WriteFile(q, "y\n");
        auto collector = Make("[filelog|p]\ndirectory=p/**\n[filelog|q]\ndirectory=q/**\n", root.string());
        ASSERT_EQ(collector->GetSessions().size(), 2u);
        const SectionRouter& router = collector->GetRouter();
        // Find gives the index of the section that takes the file: 0 for p/x.log, and 1 for
        // q/b/p/y.log even though its path also holds "b/p".
        EXPECT_EQ(router.Find(p, L"p"), 0u);
        EXPECT_EQ(router.Find(q, L"q"), 1u);
        // SectionsAt lists section indexes in manifest order: only q at the folder q, both at the
        // root.
        EXPECT_EQ(router.SectionsAt(root / "q", true), std::vector<uint32_t>{1});
        EXPECT_EQ(router.SectionsAt(root, true), (std::vector<uint32_t>{0, 1}));
    }
}

TEST_F(CollectorTest, FileMasksMatchWholeNamesCaseSensitively)
{
    // include and exclude hold masks that must match the whole file name, case-sensitively;
    // skip.log passes include but is then dropped by exclude.
    auto collector = Make("[filelog|m]\ndirectory=**\ninclude=*.log\nexclude=skip*\n");
    const SectionRouter& router = collector->GetRouter();
    const std::string R = Root();
    EXPECT_TRUE(router.Matches(0, R + "/app.log"));
    // "*.log" has to cover the whole name, so the rotated app.log.1 is not taken; APP.LOG fails on
    // case alone.
    EXPECT_FALSE(router.Matches(0, R + "/app.log.1"));
    EXPECT_FALSE(router.Matches(0, R + "/APP.LOG"));
    EXPECT_FALSE(router.Matches(0, R + "/skip.log"));
    // Archives are excluded by default.
    auto defaults = Make(kDefaultManifestText);
    // The default manifest leaves out archives such as .gz files yet takes a .txt file at any
    // depth.
    EXPECT_FALSE(defaults->GetRouter().Matches(0, R + "/old.log.gz"));
    EXPECT_TRUE(defaults->GetRouter().Matches(0, R + "/x/y/notes.txt"));
}

TEST_F(CollectorTest, HostNameComesFromTheHostnameTagElseTheMachine)
{
    // A section's "hostname" tag becomes its session's host name; section c has no tag and falls
    // back to the fixed lookup, so each section resolves its host name on its own.
    auto collector = Make("[filelog|a]\ndirectory=**\ntags={ \"hostname\" : \"tag-host\" , \"env\" : \"qa\" }\n"
                          "[filelog|b]\ndirectory=**\ntags={ \"hostname\" : \"other\" }\n"
                          "[filelog|c]\ndirectory=**\n");
    std::vector<std::wstring> hosts;
    for (const auto& s : collector->GetSessions())
        hosts.push_back(s->GetSettings()._hostName);
    EXPECT_EQ(hosts, (std::vector<std::wstring>{L"tag-host", L"other", L"collector-host.example"}));
}

TEST_F(CollectorTest, InvalidSectionTagsAreReportedAndTheSectionKept)
{
    // Tags that are a JSON array instead of an object: a warning is logged, the section is kept,
    // and its host name falls back to the lookup.
    LogCapture log;
    ConsoleCapture console;
    auto collector = Make("[filelog|a]\ndirectory=**\ntags=[1]\n");
    ASSERT_EQ(collector->GetSessions().size(), 1u);
    EXPECT_TRUE(log.Has(Logger::warng, L"Error when parsing tags of [filelog|a] section: [1] : Tags must be "
                                       L"defined as JSON object"));
    EXPECT_EQ(collector->GetSessions().front()->GetSettings()._hostName, L"collector-host.example");
}

// ---------------------------------------------------------------------------
// The walk

TEST_F(CollectorTest, FirstMatchingSectionTakesTheFile)
{
    // Files chosen so that one is taken by each section, one by both, one is empty and one by
    // neither.
    WriteFile(_dir.Path() / "notes.txt", "hello world\n");
    // The explicit length 8 keeps the leading zero byte and everything after it, which a plain C
    // string would end at; data.bin fits no mask and is never checked.
    WriteFile(_dir.Path() / "data.bin", std::string("\x00\x01" "binary", 8));
    WriteFile(_dir.Path() / "logs/app.log",
              "2024-05-06 07:08:09 user=bob status=200\n2024-05-06 07:08:10 user=amy status=500\n");
    WriteFile(_dir.Path() / "logs/app.log.1", "2024-05-05 23:59:59 user=old\n");
    // empty.log matches section app and counts among the four checked files (notes.txt, app.log.1,
    // app.log, empty.log), but is skipped for its zero length, leaving three processed.
    WriteFile(_dir.Path() / "logs/empty.log", "");

    // app takes *.log directly in logs; all takes *.log* and *.txt* anywhere. logs/app.log fits
    // both and goes to app, the first in manifest order, with a single warning; app.log.1 fits
    // only all.
    auto collector = Make("[filelog|app]\ndirectory=logs\ninclude=*.log\nparser=auto\n"
                          "[filelog|all]\ndirectory=**\ninclude=*.log*;*.txt*\n");
    LogCapture log;
    ConsoleCapture console;
    const pt::ptime before = pt::microsec_clock::universal_time();
    EXPECT_EQ(RunToEnd(*collector), "");
    const pt::ptime after = pt::microsec_clock::universal_time();

    const std::string R = Root();
    // The console follows the walk's order, which is not alphabetical: notes.txt comes before the
    // logs folder, and inside it empty.log and app.log.1 come before app.log.
    EXPECT_EQ(console.Lines(), (std::vector<std::string>{
                                   "Extracting log entries from \"notes.txt\"",
                                   "Skipping zero-length file \"" + R + "/logs/empty.log\".",
                                   "Extracting log entries from \"logs/app.log.1\"",
                                   "Extracting log entries from \"logs/app.log\"",
                                   "Total number of processed files: 3",
                               }));
    EXPECT_TRUE(log.Has(Logger::warng, L"logs/app.log was already processed using section app but also matches "
                                       L"section all. Only the first matching section is considered."));
    EXPECT_EQ(log.Find(L"was already processed").size(), 1u);
    EXPECT_TRUE(log.Has(Logger::trace, L"Total number of checked files: 4"));
    EXPECT_TRUE(log.Has(Logger::trace, L"Total number of processed files: 3"));
    std::vector<std::wstring> perFile;
    for (const LogCapture::Record& r : log.Find(L"Number of extracted logs from file: "))
        perFile.push_back(r.text);
    // Per-file counts in processing order: notes.txt 1, app.log.1 1, app.log 2.
    EXPECT_EQ(perFile, (std::vector<std::wstring>{L"Number of extracted logs from file: 1",
                                                  L"Number of extracted logs from file: 1",
                                                  L"Number of extracted logs from file: 2"}));

    std::vector<Event::Ptr> events = Drain();
    ASSERT_EQ(events.size(), 4u);
    struct Expected
    {
        int64_t id;
        const char* filepath;
        const char* text;
        const char* user;
        int64_t timestampMs; // 0: the time of the run
    };
    // Ids run from 1 in walk order. Only section app sets parser=auto, so only app.log's events
    // gain a user and a time parsed from the text; app.log.1, read by section all, keeps the run's
    // time although its line starts with a date.
    const Expected expected[] = {
        {1, "notes.txt", "hello world", "<none>", 0},
        {2, "logs/app.log.1", "2024-05-05 23:59:59 user=old", "<none>", 0},
        {3, "logs/app.log", "2024-05-06 07:08:09 user=bob status=200", "bob", 1714979289000},
        {4, "logs/app.log", "2024-05-06 07:08:10 user=amy status=500", "amy", 1714979290000},
    };
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Event::Ptr& e = events[i];
        EXPECT_EQ(e->GetId(), expected[i].id);
        EXPECT_EQ(e->GetText(), expected[i].text);
        EXPECT_EQ(Attr(e, "filepath"), expected[i].filepath);
        EXPECT_EQ(Attr(e, "hostname"), "collector-host.example");
        EXPECT_EQ(Attr(e, "user"), expected[i].user);
        const pt::ptime t = e->GetAttribute("timestamp").value.ToTime();
        // A zero in the table means the event got the time of the run, which must lie between the
        // clock readings taken around it.
        if (expected[i].timestampMs) {
            EXPECT_EQ(ToMs(t), expected[i].timestampMs);
        } else {
            EXPECT_LE(before, t);
            EXPECT_LE(t, after);
        }
    }
    // The statistics count each of the four events the queue received.
    EXPECT_EQ(_stats->_extractedCount.load(), 4u);
}

TEST_F(CollectorTest, SingleFileSourceKeepsTheFullPath)
{
    // other.log lies beside the source file and fits the mask, yet must not be read: a single-file
    // source yields only that file.
    WriteFile(_dir.Path() / "x/app.log", "one\ntwo\n");
    WriteFile(_dir.Path() / "x/other.log", "not read\n");
    const std::string source = Root() + "/x/app.log";
    // The root of "directory" is the file's folder.
    auto collector = Make("[filelog|s]\ndirectory=\ninclude=*.log\n", source);
    // An empty directory resolves to the folder holding the source file.
    EXPECT_EQ(collector->GetSessions().front()->GetSettings()._directory, misc::Utf8ToWide(Root() + "/x"));
    ConsoleCapture console;
    EXPECT_EQ(RunToEnd(*collector), "");
    EXPECT_EQ(console.Lines(), (std::vector<std::string>{"Extracting log entries from \"" + source + "\"",
                                                         "Total number of processed files: 1"}));
    std::vector<Event::Ptr> events = Drain();
    ASSERT_EQ(events.size(), 2u);
    // With a single-file source the filepath attribute is the full path rather than a path below
    // the root.
    for (const Event::Ptr& e : events)
        EXPECT_EQ(Attr(e, "filepath"), source);
}

TEST_F(CollectorTest, EmptyFolderFinishesAtOnce)
{
    // The folder is empty: the walk ends with zero files, a console warning names the default
    // section that took nothing, and nothing reaches the queue.
    auto collector = Make(kDefaultManifestText);
    LogCapture log;
    ConsoleCapture console;
    EXPECT_EQ(RunToEnd(*collector), "");
    EXPECT_EQ(console.Lines(), (std::vector<std::string>{"Total number of processed files: 0",
                                                         "Warning: Section [filelog|default_section] took no file."}));
    EXPECT_TRUE(log.Has(Logger::trace, L"Total number of checked files: 0"));
    EXPECT_TRUE(_queue->IsEmpty());
}

TEST_F(CollectorTest, FileWithInvalidUtf8NameIsRead)
{
    // The file name holds a byte that is not valid UTF-8; the file must still be read and its
    // event made.
    WriteFile(_dir.Path() / "bad\xff.log", "bad\n");
    WriteFile(_dir.Path() / "good.log", "good\n");
    auto collector = Make(kDefaultManifestText);
    ConsoleCapture console;
    EXPECT_EQ(RunToEnd(*collector), "");
    std::vector<Event::Ptr> events = Drain();
    ASSERT_EQ(events.size(), 2u);
    // The walk order puts good.log first.
    EXPECT_EQ(events[0]->GetText(), "good");
    EXPECT_EQ(events[1]->GetText(), "bad");
    const std::vector<std::string> lines = console.Lines();
    // The console line carries the name after conversion to valid UTF-8, spelt out byte by byte in
    // the literal.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Extracting log entries from \"bad\xEF\xBF\xBD.log\""),
              lines.end());
    EXPECT_EQ(lines.back(), "Total number of processed files: 2");
}

TEST_F(CollectorTest, SourceErrorsReachTheOrchestrator)
{
    // A two-byte file that is neither an archive nor a log or text file, used as a source by
    // itself.
    WriteFile(_dir.Path() / "data.bin", "xx");
    struct Case
    {
        std::string source;
        std::string error;
    };
    const Case cases[] = {
        {Root() + "/data.bin",
         "\"" + Root() + "/data.bin\" is not a directory, a valid zip/gzip/tar archive or a log/txt file."},
        {Root() + "/missing", "Source \"" + Root() + "/missing\" does not exist."},
    };
    // Each failing source's message reaches the callback passed to Start, not the collector's
    // constructor.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        auto collector = Make(kDefaultManifestText, c.source);
        ConsoleCapture console;
        EXPECT_EQ(RunToEnd(*collector), c.error);
    }
}

TEST_F(CollectorTest, HonorTimestampChainsTimesFromTheFile)
{
    // Three entries: one without a time, one with a time, and one without a time after it.
    WriteFile(_dir.Path() / "app.log", "no time here\n2024-05-06 07:08:09 a=1\nagain\n");
    // With honor_timestamp on, the file's modification time, 1700000000 s, is the time of an entry
    // that precedes every time found in the text: 1700000000000 ms.
    SetMTime(_dir.Path() / "app.log", 1700000000);
    struct Case
    {
        const char* name;
        const char* server;
        std::vector<int64_t> times; // 0: the time of the run
    };
    // Honored: the third entry "again" repeats the time before it, 1714979289000. Not honored:
    // both untimed entries get the time of the run.
    const Case cases[] = {
        {"honored", "[server]\nhonor_timestamp=yes\n", {1700000000000, 1714979289000, 1714979289000}},
        {"not honored", "", {0, 1714979289000, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp is called again to give each case a new queue and new statistics; Drain has
        // already emptied the queue of the earlier case.
        SetUp();
        auto collector = Make(std::string(c.server) + "[filelog|a]\ndirectory=\nparser=auto\n");
        ConsoleCapture console;
        const pt::ptime before = pt::microsec_clock::universal_time();
        EXPECT_EQ(RunToEnd(*collector), "");
        const pt::ptime after = pt::microsec_clock::universal_time();
        std::vector<Event::Ptr> events = Drain();
        ASSERT_EQ(events.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            const pt::ptime t = events[i]->GetAttribute("timestamp").value.ToTime();
            if (c.times[i]) {
                EXPECT_EQ(ToMs(t), c.times[i]) << i;
            } else {
                EXPECT_LE(before, t) << i;
                EXPECT_LE(t, after) << i;
            }
        }
    }
}

TEST_F(CollectorTest, DefaultTimesNeverGoBackWhateverThreadsMakeTheEvents)
{
    // Entries without a time get the time they were cut, in entry order,
    // so the times rise with the ids whichever worker made each event.
    std::string text;
    // 30000 untimed lines in a single file, enough to be shared among several workers.
    for (int i = 0; i < 30000; ++i)
        text += "plain message number " + std::to_string(i) + "\n";
    WriteFile(_dir.Path() / "app.log", text);
    for (size_t workers : {size_t(2), size_t(3)}) {
        SCOPED_TRACE(workers);
        SetUp();
        auto collector = Make("[filelog|a]\ndirectory=\nparser=auto\n");
        SupportBundleCollector::Session& session = *collector->GetSessions().front();
        // The pool is attached to the session directly, and the test reads the file with
        // ProcessFile instead of Start, so every event comes from this one session.
        EventMakerPool pool(workers);
        session.SetEventMakerPool(&pool);
        ConsoleCapture console;
        std::unique_ptr<SourceReaderInterface> reader = SourceReaderManager::CreateReader(Root());
        while (SourceReaderInterface::FileInterface* file = reader->NextFile())
            EXPECT_TRUE(session.ProcessFile(file));
        // Detaching comes before Drain, and before the pool (declared after the collector) is
        // destroyed at the end of the iteration, so the session keeps no pointer to a pool that no
        // longer exists.
        session.SetEventMakerPool(nullptr);
        const std::vector<Event::Ptr> events = Drain();
        ASSERT_EQ(events.size(), 30000u);
        int backwards = 0;
        for (size_t i = 1; i < events.size(); ++i) {
            // Ids follow one another from the first event's id and texts stay in file order,
            // whichever worker made the event.
            EXPECT_EQ(events[i]->GetId(), events[0]->GetId() + i);
            EXPECT_EQ(events[i]->GetText(), "plain message number " + std::to_string(i));
            // Equal times of neighbours are allowed; only a later event with an earlier time
            // counts as going backwards.
            if (events[i]->GetAttribute("timestamp").value.ToTime() <
                events[i - 1]->GetAttribute("timestamp").value.ToTime())
                ++backwards;
        }
        EXPECT_EQ(backwards, 0);
    }
}

TEST_F(CollectorTest, FiltersAndTagsShapeTheEvents)
{
    // The third line has no status field and so fails the whitelist as well.
    WriteFile(_dir.Path() / "app.log", "status=200 user=bob\nstatus=404 user=amy\nx=1\n");
    // whitelist keeps only entries whose status is 200, exclude_fields removes user from what
    // remains, and tags add env and set the host name.
    auto collector = Make("[filelog|a]\ndirectory=\nparser=auto\nwhitelist=status == 200\nexclude_fields=user\n"
                          "tags={ \"hostname\" : \"h1\" , \"env\" : \"prod\" }\n");
    ConsoleCapture console;
    EXPECT_EQ(RunToEnd(*collector), "");
    std::vector<Event::Ptr> events = Drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->GetText(), "status=200 user=bob");
    EXPECT_EQ(Attr(events[0], "hostname"), "h1");
    EXPECT_EQ(Attr(events[0], "env"), "prod");
    EXPECT_EQ(Attr(events[0], "user"), "<none>");
    // The host name travels as the attribute, not as a tag.
    EXPECT_EQ(events[0]->GetAllAttributes().count("hostname"), 1u);
}

// A file whose text stream holds `text` (possibly none) and fails behind it,
// as a broken device does; `failed` is set when it has failed.
class FailingAfterFile : public SourceReaderInterface::FileInterface
{
public:
    // The text is served once; reading past it, or reading at all when it is empty, throws as a
    // failing device would.
    FailingAfterFile(boost::filesystem::path name, std::wstring text) : _name(std::move(name)), _buf(std::move(text))
    {
    }
    boost::filesystem::path GetName() const override { return _name; }
    // The charset argument is ignored: the text is already wide characters.
    std::wistream* OpenTextStream(const std::wstring&) override
    {
        _stream.reset(new std::wistream(&_buf));
        // Without badbit in the exception mask the stream would swallow the runtime_error thrown
        // by the buffer and only set badbit; with it, the error reaches the session's reading
        // code.
        _stream->exceptions(std::ios::badbit);
        return _stream.get();
    }
    // No byte stream, so only the text path of the session is exercised.
    std::istream* OpenBinaryStream() override { return nullptr; }
    OwnEnd EndOfOwnData(bool) override { return OwnEnd(); }
    // Read from the test's own thread while another thread reads the stream, hence the atomic
    // flag.
    bool Failed() const { return _buf.failed.load(); }

private:
    struct Buf : std::wstreambuf
    {
        explicit Buf(std::wstring text) : text(std::move(text)) {}
        // The first call exposes the whole text as the get area; only once it is consumed is
        // underflow called again, and then it fails. An empty text fails on the first call, before
        // any entry.
        int_type underflow() override
        {
            if (served || text.empty()) {
                failed = true;
                throw std::runtime_error("read failed");
            }
            served = true;
            // text is not empty here, so &text[0] points at real characters.
            setg(&text[0], &text[0], &text[0] + text.size());
            return traits_type::to_int_type(*gptr());
        }
        pos_type seekoff(off_type, std::ios_base::seekdir, std::ios_base::openmode) override
        {
            // Reports the position inside the text whatever the arguments, so tellg-style queries
            // on the stream succeed without moving it.
            return pos_type(off_type(gptr() ? gptr() - eback() : 0));
        }
        // Accepts any position without moving, so seeks made by the reader succeed and change
        // nothing.
        pos_type seekpos(pos_type pos, std::ios_base::openmode) override { return pos; }
        std::wstring text;
        bool served = false;
        std::atomic<bool> failed{false};
    };
    boost::filesystem::path _name;
    Buf _buf;
    std::unique_ptr<std::wistream> _stream;
};

// A member's stream that fails before its first entry: the member is not
// processed, and the damage is its archive's to say on the console (said
// here as well, it was said and counted twice).
TEST_F(CollectorTest, FailedExtractionSkipsTheFile)
{
    auto collector = Make("[filelog|a]\ndirectory=**\n");
    auto& session = *collector->GetSessions().front();
    // An empty text, so the first read fails and no entry exists yet.
    FailingAfterFile file(Root() + "/sub/bad.log", L"");
    LogCapture log;
    ConsoleCapture console;
    // ProcessFile returns false for a file that could not be read; the console shows only its
    // "Extracting" line, and the failure goes to the log with the name relative to the root.
    EXPECT_FALSE(session.ProcessFile(&file));
    EXPECT_EQ(console.Lines(), (std::vector<std::string>{"Extracting log entries from \"sub/bad.log\""}));
    EXPECT_TRUE(log.Has(Logger::error, L"Reading \"sub/bad.log\" failed before its first entry: read failed"));
}

TEST_F(CollectorTest, EventsMadeOnWorkersMatchTheOnesMadeInTurn)
{
    // Several jobs per file, multi-line entries, a filter that drops some
    // entries, characters without a UTF-8 form, and a file that fails after
    // part of its text: with workers, the queue gets the same events with
    // the same ids as without.
    std::string text;
    // Dates and seconds cycle with i, level is DEBUG on every seventh entry, and every tenth entry
    // gets two indented continuation lines, which event_marker joins to it.
    for (int i = 0; i < 3000; ++i) {
        text += "2024-03-0" + std::to_string(1 + i % 9) + " 10:00:" + std::to_string(10 + i % 50) +
                " level=" + (i % 7 == 0 ? "DEBUG" : "INFO") + " n=" + std::to_string(i) + "\n";
        if (i % 10 == 0)
            text += "  at frame " + std::to_string(i) + "\n  at caller\n";
    }
    WriteFile(_dir.Path() / "a.log", text);
    WriteFile(_dir.Path() / "b.log", "2024-04-01 01:02:03 bad=\xED\xA0\x80x ok=1\n2024-04-01 01:02:04 tail=1\n");
    std::wstring failing;
    // 6000 lines in the failing file, read after the real files; it fails once its text is
    // consumed.
    for (int i = 0; i < 6000; ++i)
        failing += L"2024-05-01 00:00:0" + std::to_wstring(i % 10) + L" f=" + std::to_wstring(i) + L"\n";
    const std::string manifest = "[filelog|a]\ndirectory=\nparser=auto\nevent_marker=^\\d{4}-\n"
                                 "blacklist=level == \"DEBUG\"\n";

    // Runs the same reading with 0 workers (null pool, events made in turn) or with a pool, and
    // returns each event as JSON so that ids, texts and attributes are compared together.
    auto run = [&](size_t workers) {
        // Fresh statistics and queue come before Make, so the collector points at this run's queue
        // and the ids start as in the other runs.
        _stats = std::make_shared<EventStats>(60000, 5000);
        _queue.reset(new EventQueueInMemory(_stats));
        auto collector = Make(manifest);
        SupportBundleCollector::Session& session = *collector->GetSessions().front();
        std::unique_ptr<EventMakerPool> pool(workers > 0 ? new EventMakerPool(workers) : nullptr);
        session.SetEventMakerPool(pool.get());
        ConsoleCapture console;
        std::unique_ptr<SourceReaderInterface> reader = SourceReaderManager::CreateReader(Root());
        while (SourceReaderInterface::FileInterface* file = reader->NextFile())
            EXPECT_TRUE(session.ProcessFile(file));
        FailingAfterFile broken(Root() + "/broken.log", failing);
        // The broken file still delivers events from its text before failing, and ProcessFile
        // reports false.
        EXPECT_FALSE(session.ProcessFile(&broken));
        session.SetEventMakerPool(nullptr);
        std::vector<std::string> json;
        for (const Event::Ptr& event : Drain()) {
            json.emplace_back();
            event->AppendJson(json.back());
        }
        return json;
    };
    const std::vector<std::string> inTurn = run(0);
    // A lower bound so that an empty run cannot match trivially.
    ASSERT_GT(inTurn.size(), 5000u);
    EXPECT_EQ(run(1), inTurn);
    EXPECT_EQ(run(3), inTurn);
}

TEST_F(CollectorTest, StopInterruptsAWalkBlockedOnAFullQueue)
{
    std::string text;
    for (int i = 0; i < 40000; ++i)
        text += "line " + std::to_string(i) + "\n";
    // The test relies on z_big.log being walked before a_later.log, and on its 40000 lines filling
    // the queue, which nothing drains.
    WriteFile(_dir.Path() / "z_big.log", text);
    WriteFile(_dir.Path() / "a_later.log", "never read\n");
    auto collector = Make("[filelog|a]\ndirectory=\n");
    ConsoleCapture console;
    bool reported = false;
    // The callback only records whether a failure was reported; an interrupted walk must not
    // report one.
    collector->Start([&reported](std::exception_ptr) { reported = true; });

    // Waits until the walk has filled the queue; the exact equality after it shows the walk
    // stopped there, blocked on a full queue.
    testsupport::WaitUntil([&] { return _stats->_extractedCount.load() >= EventQueueInMemory::kCapacity; });
    ASSERT_EQ(_stats->_extractedCount.load(), EventQueueInMemory::kCapacity);
    EXPECT_FALSE(collector->IsFinished());

    // Nothing takes events from the queue: only the interruption ends the walk.
    std::atomic<bool> stopped{false};
    // Stop runs on its own thread so that the test's wait can see whether it returns instead of
    // hanging the test thread.
    std::thread stopper([&] {
        collector->Stop();
        stopped = true;
    });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return stopped.load(); }));
    stopper.join();
    EXPECT_TRUE(collector->IsFinished());
    EXPECT_FALSE(reported);
    EXPECT_EQ(_stats->_extractedCount.load(), EventQueueInMemory::kCapacity);
    // The walk never reached a_later.log: the interruption ended it inside z_big.log.
    for (const std::string& line : console.Lines())
        EXPECT_EQ(line.find("a_later.log"), std::string::npos) << line;
}

// A byte order mark, then each wide character as two bytes, low first for little endian; for
// example "A", 0x41, becomes 41 00 little endian or 00 41 big endian. Only the low 16 bits are
// written, so inputs are characters that fit in them.
std::string Utf16(const std::string& utf8, bool littleEndian)
{
    std::string out = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
    for (wchar_t c : misc::Utf8ToWide(utf8)) {
        const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>((c >> 8) & 0xFF);
        out += littleEndian ? std::string{lo, hi} : std::string{hi, lo};
    }
    return out;
}

TEST_F(CollectorTest, Utf16WithByteOrderMarkIsReadUnderTheDefaultCharset)
{
    struct Case
    {
        const char* file;
        std::string bytes;
        std::vector<std::string> texts;
    };
    // explicit/unmarked.log drops its mark through substr(2), so only the section's UTF-16BE
    // charset tells how to read it.
    const Case cases[] = {
        // as Windows tools write them: mark and CRLF
        {"le.log", Utf16("Gr\xC3\xBC\xC3\x9F" "e\r\nzo\xC3\xAB op=failed\r\n", true), {"Gr\xC3\xBC\xC3\x9F" "e", "zo\xC3\xAB op=failed"}},
        {"be.txt", Utf16("first\nsecond\n", false), {"first", "second"}},
        // an explicit charset is obeyed: the mark then only sets the byte order
        {"explicit/le-marked.log", Utf16("marked\n", true), {"marked"}},
        {"explicit/unmarked.log", Utf16("unmarked\n", false).substr(2), {"unmarked"}},
        // no mark: UTF-8 as ever
        {"plain.log", "caf\xC3\xA9\n", {"caf\xC3\xA9"}},
    };
    for (const Case& c : cases)
        WriteFile(_dir.Path() / c.file, c.bytes);
    // Section explicit comes first, so it takes the files under explicit/ before the default
    // section can; the other files are read under the default charset.
    auto collector = Make(std::string("[filelog|explicit]\ndirectory=explicit\ncharset=UTF-16BE\n") +
                          kDefaultManifestText);
    ConsoleCapture console;
    EXPECT_EQ(RunToEnd(*collector), "");
    std::map<std::string, std::vector<std::string>> texts;
    // Events grouped by their relative file path, in event order within each file.
    for (const Event::Ptr& e : Drain())
        texts[Attr(e, "filepath")].push_back(e->GetText());
    for (const Case& c : cases)
        EXPECT_EQ(texts[c.file], c.texts) << c.file;
}

TEST_F(CollectorTest, LongEntriesAndAFailingMarkerAreReportedPerFile)
{
    // 40000 characters are cut at 16384: 16384, 16384 and the 7232 left over (40000 - 32768), then
    // "short".
    WriteFile(_dir.Path() / "long.log", std::string(40000, 'x') + "\nshort\n");
    WriteFile(_dir.Path() / "fine.log", "a\nb\n");
    std::string words;
    std::vector<std::string> wordLines;
    // Numbered word lines until the file holds at least 198 KiB (202752 bytes), text on which the
    // marker's nested repetition makes the regular-expression library give up.
    for (int i = 0; words.size() < 198 * 1024; ++i) {
        wordLines.push_back("alpha beta gamma delta " + std::to_string(i));
        words += wordLines.back() + "\n";
    }
    WriteFile(_dir.Path() / "words/words.log", words);
    // words.log falls to section words and its marker; long.log and fine.log fall to section all.
    auto collector = Make("[filelog|words]\ndirectory=words\nevent_marker=^(\\w+\\s?)+:\n"
                          "[filelog|all]\ndirectory=\n");
    LogCapture log;
    ConsoleCapture console;
    EXPECT_EQ(RunToEnd(*collector), "");

    const std::vector<std::string> lines = console.Lines();
    ASSERT_EQ(lines.size(), 6u) << console.Text();
    EXPECT_EQ(lines[0], "Extracting log entries from \"long.log\"");
    EXPECT_EQ(lines[1], "Warning: Log entries longer than 16384 characters in \"long.log\" went on as further "
                        "entries: 1");
    EXPECT_EQ(lines[2], "Extracting log entries from \"fine.log\"");
    EXPECT_EQ(lines[3], "Extracting log entries from \"words/words.log\"");
    const std::string errorHead = "Error: The event marker of section [filelog|words] failed on \"words/words.log\": ";
    const std::string errorTail = " The rest of the file was cut into entries at line starts.";
    EXPECT_EQ(lines[4].substr(0, errorHead.size()), errorHead);
    ASSERT_GT(lines[4].size(), errorHead.size() + errorTail.size());
    EXPECT_EQ(lines[4].substr(lines[4].size() - errorTail.size()), errorTail);
    // the regular-expression library's reason stands between them
    EXPECT_NE(lines[4].find("regular expression"), std::string::npos) << lines[4];
    EXPECT_EQ(lines[5], "Total number of processed files: 3");
    EXPECT_EQ(log.Find(L"went on as further entries").size(), 1u);
    EXPECT_EQ(log.Find(L"The event marker of section [filelog|words] failed").size(), 1u);

    std::map<std::string, std::vector<std::string>> texts;
    for (const Event::Ptr& e : Drain())
        texts[Attr(e, "filepath")].push_back(e->GetText());
    EXPECT_EQ(texts["long.log"], (std::vector<std::string>{std::string(16384, 'x'), std::string(16384, 'x'),
                                                           std::string(7232, 'x'), "short"}));
    // After the marker fails, each line becomes its own entry, so the events are exactly the
    // written lines.
    EXPECT_EQ(texts["words/words.log"], wordLines);
}

TEST_F(CollectorTest, InterruptionWhileHandingOverAfterAReadErrorEndsTheWalk)
{
    // The queue is full. The file's first fill leaves ten long entries
    // pending, then the device fails; handing them over on the way out waits
    // for room and is interrupted there. The interruption leaves the session,
    // so the walk ends, rather than being lost behind the read error.
    std::list<Event::Ptr> filler;
    // Fills the queue to capacity, so every later hand-over has to wait for room.
    for (size_t i = 0; i < EventQueueInMemory::kCapacity; ++i)
        filler.push_back(std::make_shared<Event>());
    _queue->Add(filler);
    std::wstring text;
    for (int i = 0; i < 12; ++i)
        text += L"entry " + std::to_wstring(i) + L" " + std::wstring(3000, L'x') + L"\n";
    auto collector = Make("[filelog|a]\ndirectory=**\n");
    auto& session = *collector->GetSessions().front();
    FailingAfterFile file(Root() + "/bad.log", text);
    ConsoleCapture console;
    std::atomic<bool> interrupted{false};
    std::atomic<bool> returned{false};
    // A boost::thread, because its interrupt() reaches interruption points such as the wait for
    // room in the queue, which std::thread has no means to do.
    boost::thread worker([&] {
        try {
            session.ProcessFile(&file);
            returned = true;
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        }
    });
    // Interrupts only once the read has failed, so the interruption lands in the hand-over after
    // the error, up to 60 s later.
    const bool failed = testsupport::WaitUntil([&] { return file.Failed(); }, 60000);
    worker.interrupt();
    const bool joined = worker.try_join_for(boost::chrono::seconds(60));
    if (!joined) {
        // If the worker did not end, draining frees room so the hand-over can finish, and the
        // worker, which uses this test's locals by reference, ends before they go out of scope.
        Drain(); // lets a hand-over that was not interrupted end
        worker.join();
    }
    ASSERT_TRUE(failed);
    EXPECT_TRUE(joined);
    EXPECT_TRUE(interrupted);
    EXPECT_FALSE(returned);
    // No "Failed to extract" line may appear: the interruption ends the session instead of being
    // reported as an extraction failure.
    for (const std::string& line : console.Lines())
        EXPECT_EQ(line.find("Failed to extract"), std::string::npos) << line;
}

TEST_F(CollectorTest, StopBeforeStartDoesNothing)
{
    auto collector = Make(kDefaultManifestText);
    // Stop on a collector whose walk never started does nothing, and IsFinished stays false.
    collector->Stop();
    EXPECT_FALSE(collector->IsFinished());
}
} // namespace
} // namespace SupportBundleCollectorTestFile
