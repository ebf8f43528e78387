/*
 * Exercises the logger through its public calls: record heads and source prefixes, severity names,
 * UTF-8 decoding of narrow text, debug-level gating, the repeat suppressor on an injected clock,
 * hint marker lines, and the file sink's naming, numbering, rotation, collection and link
 * handling. File tests share a fixture that starts the logger in a temporary folder and remembers
 * the date seen just before. Its teardown shuts the logger down and restores the debug level and
 * the suppressor clock. Each record head is 75 characters wide, so most checks cut lines at fixed
 * columns (severity at 46, message at 75) with Tail.
 */
#include "common/utils/Logger.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <map>
#include <set>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "common/utils/TextUtils.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempFolder.h"

namespace LoggerTestFile
{

using testsupport::ReadFile;
using testsupport::SplitLines;

namespace fs = boost::filesystem;

namespace
{
// Must match the base name passed to Logger::Init, which each call spells out as a wide literal of
// its own.
const std::string kBase = "tidewarden-importer";

// Local date as YYYY-MM-DD, the form the log file names carry.
std::string Today()
{
    auto d = boost::posix_time::second_clock::local_time().date();
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d", static_cast<int>(d.year()), static_cast<int>(d.month()),
                  static_cast<int>(d.day()));
    return buf;
}

// "<base>_<date>_<nn>.log" of the date taken before the writes when that file
// exists, else of today: a run across midnight passes either way.
std::string LogName(const std::string& dayBefore, int n, const fs::path& dir)
{
    // Two digits with a leading zero, e.g. 7 gives "07"; the buffer also holds larger numbers.
    char num[8];
    std::snprintf(num, sizeof(num), "%02d", n);
    const std::string before = kBase + "_" + dayBefore + "_" + num + ".log";
    return fs::exists(dir / before) ? before : kBase + "_" + Today() + "_" + num + ".log";
}

// name -> size of every file in the folder
std::map<std::string, uintmax_t> ListFiles(const fs::path& dir)
{
    std::map<std::string, uintmax_t> files;
    // Sizes are read as entries are listed; a subfolder in the folder would make fs::file_size
    // throw.
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        files[it->path().filename().string()] = fs::file_size(it->path());
    return files;
}

// Message part of a line: what follows the 75-character head.
std::string Tail(const std::string& line) { return line.size() >= 75 ? line.substr(75) : std::string(); }

// Fixture for tests that write real log files into a fresh temporary folder.
class LoggerFileTest : public ::testing::Test
{
protected:
    // Level 0 drops debug and debg2 records and lets the suppressor act.
    void SetUp() override { Logger::SetDebugLevel(0); }
    void TearDown() override
    {
        // Shutdown runs even when a test failed midway, so the next test can call Init again; the
        // debug level and the suppressor clock are process-wide and are reset for the same reason.
        Logger::Shutdown();
        Logger::SetDebugLevel(0);
        LogSuppressor::SetClockForTest(nullptr);
    }
    // The date is read before Init so that LogName can still find the first file if the run
    // crosses midnight.
    void Start(const fs::path& folder)
    {
        _dayBefore = Today();
        Logger::Init(folder.string(), L"tidewarden-importer");
    }
    // Number 0 is the file Init opens in a folder with no earlier log files.
    fs::path FirstFile() const { return _dir / LogName(_dayBefore, 0, _dir); }
    std::vector<std::string> Lines() const { return SplitLines(ReadFile(FirstFile())); }

    // _temp is declared before _dir, so it is built first and _dir can take its path; swapping the
    // two declarations would read an unbuilt member.
    testsupport::TempFolder _temp{"logger-test"};
    const fs::path _dir = _temp.Path();
    std::string _dayBefore;
};

// Fake time in nanoseconds (kSecond per second), set by each test step and handed out through
// FakeClock.
std::atomic<int64_t> sFakeNow{0};
int64_t FakeClock() { return sFakeNow.load(); }
constexpr int64_t kSecond = 1000000000LL;

// Counts calls of Touch, showing whether a gated record's stream expression was evaluated at all.
int sideEffects = 0;
int Touch()
{
    ++sideEffects;
    return 1;
}

// Each prefix is "<name>:<line>" padded with blanks to 19 characters, then "| ", 21 in all.
// Folders are dropped and the name is cut at its first dot. When name and line would pass 19
// characters the name is shortened: "CFApiTransportBase" keeps 15 characters so
// "CFApiTransportB:253" fills all 19, and a four-digit line leaves 14 for the name.
TEST(LoggerSourcePrefix, CutsAndPads)
{
    struct Case
    {
        const char* file;
        int line;
        const char* expected;
    };
    const Case cases[] = {
        {"../common/cfapi/CurlConnection.cpp", 447, "CurlConnection:447 | "},
        {"x/CFApiTransportBase.cpp", 253, "CFApiTransportB:253| "},
        {"main.cpp", 5, "main:5             | "},
        {"noext", 1, "noext:1            | "},
        {"noext", -3, "noext:-3           | "},
        {"a/b/abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN.cpp", 1234, "abcdefghijklmn:1234| "},
        {"dir.d/name.tar.cpp", 7, "name:7             | "},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(Logger::SourcePrefix(c.file, c.line), c.expected) << c.file;
        EXPECT_EQ(Logger::SourcePrefix(c.file, c.line).size(), 21u) << c.file;
    }
}

// Levels 0 to 5 have five-letter names; other values print as their number.
TEST(LoggerSeverity, NamesAndNumbers)
{
    struct Case
    {
        int level;
        const char* name;
    };
    // Numbers outside 0..7 are not values of the enumeration (casting one is
    // undefined), so 6 and 7 are the unnamed levels tried.
    const Case cases[] = {{0, "debg2"}, {1, "debug"}, {2, "trace"}, {3, "warng"},
                          {4, "error"}, {5, "fatal"}, {6, "6"},     {7, "7"}};
    for (const auto& c : cases)
        EXPECT_EQ(Logger::SeverityName(static_cast<Logger::SeverityLevel>(c.level)), c.name);
}

// Writes one record per severity into a folder two levels below the temporary one, which Init must
// create, and checks each head column by column.
TEST_F(LoggerFileTest, FileNameAndRecordLayout)
{
    Start(_dir / "nested" / "deeper");
    LOG_TRACE << L"Hello";
    // A level with no name still gets a record, with its number in the brackets.
    TW_LOG_SEV(static_cast<Logger::SeverityLevel>(7)) << L"seven";
    // The line feed ends the record's first line; the second is written as a continuation starting
    // with a blank and with no head, so it is left out of the head check below.
    LOG_ERROR << L"first line\nsecond line";
    LOG_WARNING << L"n=" << 42 << L" é中";
    LOG_FATAL << L"last words";
    Logger::Shutdown();

    const fs::path folder = _dir / "nested" / "deeper";
    fs::path file = folder / LogName(_dayBefore, 0, folder);
    ASSERT_TRUE(fs::exists(file)) << file;
    auto lines = SplitLines(ReadFile(file));
    // Five records plus one continuation line give six lines.
    ASSERT_EQ(lines.size(), 6u);

    const boost::regex head(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6} 0x[0-9a-f]{16} <([0-9a-z]{5}|7)> )"
                            R"(LoggerTest:\d+ +\| .*)");
    // Index 3 is the continuation line of the error record.
    for (size_t i : {0, 1, 2, 4, 5})
        EXPECT_TRUE(boost::regex_match(lines[i], head)) << lines[i];
    // The head is 27 characters of date and time, 19 of thread id with its blank, 8 of severity
    // and 21 of source prefix: 27+19 = 46 puts the severity here, and 46+8+21 = 75 is where the
    // message starts.
    EXPECT_EQ(lines[0].substr(46, 8), "<trace> ");
    EXPECT_TRUE(boost::regex_match(lines[0].substr(54, 21), boost::regex(R"(LoggerTest:\d+ +\| )")));
    EXPECT_EQ(Tail(lines[0]), "Hello");
    EXPECT_EQ(lines[1].substr(46, 4), "<7> ");
    EXPECT_NE(lines[1].find("| seven"), std::string::npos);
    EXPECT_EQ(lines[2].substr(46, 8), "<error> ");
    EXPECT_EQ(Tail(lines[2]), "first line");
    EXPECT_EQ(lines[3], " second line");
    EXPECT_EQ(lines[4].substr(46, 8), "<warng> ");
    EXPECT_EQ(Tail(lines[4]), "n=42 \xC3\xA9\xE4\xB8\xAD");
    EXPECT_EQ(lines[5].substr(46, 8), "<fatal> ");
    EXPECT_EQ(Tail(lines[5]), "last words");
}

// Narrow text, through Utf8Text or as std::string, char* or char, is decoded as UTF-8 without
// throwing, and broken input becomes U+FFFD; the cut sequence at the end of invalid gives one
// replacement per byte, two in all.
TEST_F(LoggerFileTest, NarrowTextNeverThrows)
{
    Start(_dir);
    const std::string valid = "caf\xC3\xA9";
    // Split into two literals because a hex escape takes every hex digit after it, so "\xFFb"
    // would be one escape instead of a byte followed by 'b'.
    const std::string invalid = "a\xFF" "b\xE4\xB8";
    EXPECT_NO_THROW(LOG_TRACE << Utf8Text{valid} << L"|" << Utf8Text{invalid});
    // A lone char of 0xE9 is not valid UTF-8 on its own, so it becomes one replacement.
    EXPECT_NO_THROW(LOG_TRACE << valid << L"|" << invalid.c_str() << L"|" << '\xE9');
    Logger::Shutdown();
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(Tail(lines[0]), "caf\xC3\xA9|a" + fffd + "b" + fffd + fffd);
    EXPECT_EQ(Tail(lines[1]), "caf\xC3\xA9|a" + fffd + "b" + fffd + fffd + "|" + fffd);
}

// Records before Init and after Shutdown are dropped silently: nothing reaches stderr and only the
// record between them lands in the file.
TEST_F(LoggerFileTest, NothingWrittenOutsideInitAndShutdown)
{
    // Paired with GetCapturedStderr below, which ends the capture and returns what was written.
    testing::internal::CaptureStderr();
    LOG_ERROR << L"before init";
    Start(_dir);
    LOG_TRACE << L"inside";
    Logger::Shutdown();
    LOG_ERROR << L"after shutdown";
    LOG_FATAL << L"after shutdown";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Tail(lines[0]), "inside");
    EXPECT_FALSE(Logger::IsActive());
}

// Existing files of the same base set the next number one past the highest found, whatever their
// date: 07 gives 08. A file of another base with a higher number is not counted.
TEST_F(LoggerFileTest, CounterContinuesAfterHighestNumber)
{
    fs::create_directories(_dir);
    std::ofstream(( _dir / (kBase + "_2016-02-28_07.log")).string()) << "old\n";
    std::ofstream(( _dir / (kBase + "_2016-02-27_03.log")).string()) << "old\n";
    std::ofstream(( _dir / "other_2016-02-28_09.log").string()) << "unrelated\n";
    Start(_dir);
    LOG_TRACE << L"x";
    Logger::Shutdown();
    auto files = ListFiles(_dir);
    EXPECT_EQ(files.count(LogName(_dayBefore, 8, _dir)), 1u);
    EXPECT_EQ(files.count(kBase + "_2016-02-28_07.log"), 1u);
    // Three planted files plus the new one: none of the old files is removed.
    EXPECT_EQ(files.size(), 4u);
}

// Level 0 drops both debug kinds, 1 keeps debug only, and 2, -1 and 5 keep both. Touch shows that
// a dropped record's stream expression is not evaluated.
TEST_F(LoggerFileTest, DebugLevelsGateRecords)
{
    struct Case
    {
        int level;
        bool debug;
        bool debg2;
    };
    const Case cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {-1, true, true}, {5, true, true}};
    Start(_dir);
    for (const auto& c : cases)
    {
        Logger::SetDebugLevel(c.level);
        sideEffects = 0;
        // Touch returns 1, so a written record ends in "<level>1", e.g. "debug at 21" for level 2
        // or "debug at -11" for -1; the search below looks for that ending followed by a line
        // feed.
        LOG_DEBUG << L"debug at " << c.level << Touch();
        LOG_DEBUG2 << L"debg2 at " << c.level << Touch();
        EXPECT_EQ(sideEffects, (c.debug ? 1 : 0) + (c.debg2 ? 1 : 0)) << c.level;
    }
    Logger::SetDebugLevel(0);
    Logger::Shutdown();
    std::string text = ReadFile(FirstFile());
    for (const auto& c : cases)
    {
        std::string lvl = std::to_string(c.level);
        EXPECT_EQ(text.find("debug at " + lvl + "1\n") != std::string::npos, c.debug) << c.level;
        EXPECT_EQ(text.find("debg2 at " + lvl + "1\n") != std::string::npos, c.debg2) << c.level;
    }
    // Every written record of either kind carries its own severity name in the head.
    for (const auto& line : SplitLines(text))
    {
        if (line.find("debug at") != std::string::npos)
        {
            EXPECT_EQ(line.substr(46, 8), "<debug> ");
        }
        if (line.find("debg2 at") != std::string::npos)
        {
            EXPECT_EQ(line.substr(46, 8), "<debg2> ");
        }
    }
}

// Drives one suppressor through a fixed timeline. The first record writes plainly; a second within
// the window writes with the start note; later ones in that window are dropped; the first after it
// writes with a count of those dropped and opens a new window. A window with nothing dropped ends
// suppression, so the next record is plain. With 29 s dropped and 31 s written, the first window
// closes between them.
TEST(LogSuppressorTest, StateMachineWithInjectedClock)
{
    struct Step
    {
        int64_t seconds;
        bool written;
        const wchar_t* suffix;
    };
    // Held in a named string so the c_str pointers stored in steps stay valid through the loop.
    const std::wstring begin = L" \t[Suppressing further messages like this]";
    const Step steps[] = {
        {0, true, L""},
        {1, true, begin.c_str()},
        {2, false, L""},
        {29, false, L""},
        {31, true, L" \t[2 messages like this suppressed since last output]"},
        {40, false, L""},
        {62, true, L" \t[1 messages like this suppressed since last output]"},
        {100, true, L""},   // nothing dropped in the last window: suppression ends
        {101, true, begin.c_str()},
        {200, true, L""},   // again nothing dropped: suppression ends
    };
    // Installed before the suppressor is built, so every time it reads, from construction on, is
    // fake.
    LogSuppressor::SetClockForTest(&FakeClock);
    sFakeNow = 0;
    LogSuppressor s;
    for (const auto& st : steps)
    {
        // Whole seconds turned into the nanosecond scale FakeClock hands out.
        sFakeNow = st.seconds * kSecond;
        std::wstring suffix;
        EXPECT_EQ(s.Check(suffix), st.written) << st.seconds;
        EXPECT_EQ(suffix, st.suffix) << st.seconds;
    }
    LogSuppressor::SetClockForTest(nullptr);
}

// After a window closes with nothing dropped, the next record opens a new window without a note,
// and a second record in it starts suppression again.
TEST(LogSuppressorTest, NewWindowAfterDeadlineAndDebugLevelBypass)
{
    LogSuppressor::SetClockForTest(&FakeClock);
    sFakeNow = 0;
    LogSuppressor s;
    std::wstring suffix;
    sFakeNow = 10 * kSecond;
    EXPECT_TRUE(s.Check(suffix));
    sFakeNow = 45 * kSecond; // past the first deadline: plain, new window
    EXPECT_TRUE(s.Check(suffix));
    EXPECT_EQ(suffix, L"");
    sFakeNow = 46 * kSecond; // second within the new window starts suppression
    EXPECT_TRUE(s.Check(suffix));
    EXPECT_EQ(suffix, L" \t[Suppressing further messages like this]");

    // Any non-zero debug level writes every record, without notes.
    for (int level : {1, 2, -1})
    {
        // A fresh suppressor for each level, so no window state carries over from the previous
        // pass.
        LogSuppressor d;
        Logger::SetDebugLevel(level);
        for (int i = 0; i < 5; ++i)
        {
            std::wstring sfx;
            EXPECT_TRUE(d.Check(sfx)) << level;
            EXPECT_EQ(sfx, L"") << level;
        }
    }
    Logger::SetDebugLevel(0);
    LogSuppressor::SetClockForTest(nullptr);
}

// Every call goes through this one LOG_SUPPRESSED site, so all five records of the test share one
// suppressor.
void SuppressedSite(int i) { LOG_SUPPRESSED(::Logger::warng) << L"repeat " << i; }

TEST_F(LoggerFileTest, SuppressedSiteWritesNotesAsSuffix)
{
    // The site's suppressor lives as long as the process: each run starts a
    // fresh 1000 s later than the one before, long after its window closed.
    static int64_t base = 0;
    base += 1000;
    LogSuppressor::SetClockForTest(&FakeClock);
    sFakeNow = base * kSecond;
    Start(_dir);
    // Offsets 0 and 1 write (the second with the start note), 2 is dropped, 31 writes with a count
    // of 1, and 70 writes plainly because nothing was dropped since 31: four lines.
    const int64_t times[] = {0, 1, 2, 31, 70};
    for (int i = 0; i < 5; ++i)
    {
        sFakeNow = (base + times[i]) * kSecond;
        SuppressedSite(i);
    }
    Logger::Shutdown();
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(46, 8), "<warng> ");
    EXPECT_EQ(Tail(lines[0]), "repeat 0");
    EXPECT_EQ(Tail(lines[1]), "repeat 1 \t[Suppressing further messages like this]");
    EXPECT_EQ(Tail(lines[2]), "repeat 3 \t[1 messages like this suppressed since last output]");
    EXPECT_EQ(Tail(lines[3]), "repeat 4");
}

// The caret goes under the given column of the text line, counted from the stream's column base. A
// span over one puts "^" at both ends with dashes between, e.g. span 4 gives "^--^". The hint text
// goes left of the caret as "text -----" when it fits, else right as "----- text": column 20 gives
// 24 blanks, room for the 14 characters of "expected -----" after 10, while column 5 gives only 9.
TEST(LoggerHintTest, MarkerLines)
{
    struct Case
    {
        int column;
        size_t span;
        std::wstring text;
        std::wstring expected;
    };
    const std::wstring far = L"    ----- see hint on the right ----->";
    const Case cases[] = {
        {2, 0, L"", std::wstring(6, L' ') + L"^"},
        {2, 4, L"", std::wstring(6, L' ') + L"^--^"},
        {20, 0, L"expected", std::wstring(10, L' ') + L"expected -----^"},
        {20, 3, L"expected", std::wstring(10, L' ') + L"expected -----^-^"},
        {5, 3, L"expected", std::wstring(9, L' ') + L"^-^----- expected"},
        {5, 1, L"expected", std::wstring(9, L' ') + L"^----- expected"},
        {200, 0, L"", far + std::wstring(166, L' ') + L"^"},
        {200, 0, L"expected", far + std::wstring(152, L' ') + L"expected -----^"},
        {-10, 0, L"", std::wstring(4, L' ') + L"^"},
        {-10, 0, L"x", std::wstring(4, L' ') + L"^----- x"},
    };
    // Far columns start with the 38-character far text, so column 200, drawn at 4+200 = 204, needs
    // 166 blanks before the caret, or 152 before "expected -----"; a negative column is drawn at
    // 0, right at the base.
    for (const auto& c : cases)
    {
        LogHintStream hs;
        hs << L"Bad input:" << Logger::NewHintLine << L"some input text" << LogHint{c.column, c.span, c.text};
        // NewHintLine sets the base to 4, the indent it writes before the text line.
        EXPECT_EQ(hs._columnBase, 4);
        EXPECT_EQ(hs.str(), L"Bad input:\n    some input text\n" + c.expected) << c.column << L" " << c.text;
    }
}

// Without NewHintLine the base is 75, the record head width, so a hint under a record's message
// lines up with it.
TEST(LoggerHintTest, NewStreamCountsFromLineHead)
{
    LogHintStream hs;
    EXPECT_EQ(hs._columnBase, 75);
    LoggerHints::PrintHint(hs, LogHint{0, 0, L""});
    EXPECT_EQ(hs.str(), L"\n" + std::wstring(75, L' ') + L"^");
}

// Outside words in a record (a file name, a server's answer) can neither drive
// a terminal showing the file nor pass for a record of their own: control
// characters become blanks and each line after a line feed starts with one.
// Lines meant to follow their record stay as they were.
TEST_F(LoggerFileTest, OutsideTextCannotForgeARecord)
{
    struct Case
    {
        std::wstring message;
        std::vector<std::string> lines; // after the first line's head
    };
    // A whole head laid out like a real one; the cases show it can never begin a line of the file.
    const std::string head = "2026-01-01 00:00:00.000000 0x0000000000000001 <error> Forged:1           | ";
    const std::wstring forged = misc::Utf8ToWide(head);
    const Case cases[] = {
        {L"Extracting log entries from \"a\x1B[2Jb\x9B" L"5n.log\"", {"Extracting log entries from \"a [2Jb 5n.log\""}},
        {L"Failed to open \"x\r" + forged + L"lie\".", {"Failed to open \"x " + head + "lie\"."}},
        {L"Failed to open \"x\n" + forged + L"lie\".", {"Failed to open \"x", " " + head + "lie\"."}},
        {L"name\n\n" + forged, {"name", "", " " + head}},
        {L"tab\tand bell\x07", {"tab and bell "}},
        {L"Heading\n    indented\n\tline", {"Heading", "    indented", " line"}},
    };
    // All cases are logged at error level, so each expected first line starts with "<error> ".
    Start(_dir);
    for (const Case& c : cases)
        LOG_ERROR << c.message;
    Logger::Shutdown();
    const std::string text = ReadFile(FirstFile());
    // Only line feeds and bytes from 0x20 up may remain; bytes of 0x80 and above pass, so UTF-8
    // text is kept.
    for (char ch : text)
        EXPECT_TRUE(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20) << int(ch);
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        expected.push_back("<error> " + c.lines.front());
        expected.insert(expected.end(), c.lines.begin() + 1, c.lines.end());
    }
    // A line whose first 27 characters look like date and time is taken as a record head and cut
    // to severity and message; other lines are kept whole, so a forged head that began a line
    // would show up here as an extra "<error>" entry.
    std::vector<std::string> shown;
    for (const std::string& line : SplitLines(text))
        shown.push_back(boost::regex_match(line.substr(0, 27), boost::regex(R"(\d{4}-\d{2}-\d{2} .{16})"))
                            ? line.substr(46, 8) + Tail(line)
                            : line);
    EXPECT_EQ(shown, expected);
}

// A hint stream logged as one record keeps its lines: the text line as written and a marker under
// column 4 of it. Then LogThreadId writes the calling thread's id under the given name as a record
// of its own.
TEST_F(LoggerFileTest, HintRecordAndThreadId)
{
    Start(_dir);
    LogHintStream hs;
    hs << L"Parse error" << Logger::NewHintLine << L"abc=def" << LogHint{4, 3, L"here"};
    LOG_WARNING << hs;
    Logger::LogThreadId("ImporterApiTransport");
    Logger::Shutdown();
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(Tail(lines[0]), "Parse error");
    EXPECT_EQ(lines[1], "    abc=def");
    // Column 4 leaves 8 blanks, fewer than the 10 that "here -----" needs, so the text goes right
    // of the caret.
    EXPECT_EQ(lines[2], std::string(8, ' ') + "^-^----- here");
    // The id is hexadecimal without leading zeros and not zero.
    EXPECT_TRUE(boost::regex_match(Tail(lines[3]), boost::regex("Thread \"ImporterApiTransport\" has id 0x[1-9a-f][0-9a-f]*")))
        << lines[3];
}

// Writes past six rotations: every closed file stays under the rotation size,
// and the collector deletes the oldest once the kept files pass 52,428,800 bytes.
TEST_F(LoggerFileTest, RotationAndCollection)
{
    // A 10 MiB rotation size and 50 MiB kept in all, the sizes this test expects the logger to use
    // when none is set.
    constexpr uintmax_t kRotation = 10485760;
    constexpr uintmax_t kMaxKept = 52428800;
    Start(_dir);
    const std::wstring chunk(8000, L'x');
    // Head of 75 + 8000 ASCII characters + line feed = 8076 bytes per record.
    const uintmax_t recordSize = 75 + 8000 + 1;
    // Six and a half rotations: 68,157,440 / 8076 = 8439 records. 1298 records (10,482,648 bytes)
    // fit under 10,485,760, so files 0 to 5 take 7788 and file 6 the other 651. Files 1 to 5 total
    // 52,413,240 bytes, under 52,428,800, while file 0 on top would pass it, so only file 0 is
    // deleted.
    const uintmax_t records = (kRotation * 6 + kRotation / 2) / recordSize;
    for (uintmax_t i = 0; i < records; ++i)
        LOG_TRACE << chunk;

    // Listed while the logger still runs, so file 6 is still open and the checks expect collection
    // to have happened at rotation already.
    auto files = ListFiles(_dir);
    auto name = [this](int n) { return LogName(_dayBefore, n, _dir); };
    EXPECT_EQ(files.count(name(0)), 0u) << "oldest file must be deleted";
    uintmax_t kept = 0;
    for (int n = 1; n <= 5; ++n)
    {
        ASSERT_EQ(files.count(name(n)), 1u) << name(n);
        EXPECT_LT(files[name(n)], kRotation) << name(n);
        EXPECT_GT(files[name(n)], kRotation - recordSize) << name(n);
        // A file closes only after whole records, never splitting one.
        EXPECT_EQ(files[name(n)] % recordSize, 0u) << name(n);
        kept += files[name(n)];
    }
    EXPECT_LE(kept, kMaxKept);
    ASSERT_EQ(files.count(name(6)), 1u);
    EXPECT_GT(files[name(6)], 0u);
    EXPECT_EQ(files.size(), 6u);

    // After Shutdown the total must still be within the kept limit.
    Logger::Shutdown();
    uintmax_t total = 0;
    for (const auto& f : ListFiles(_dir))
        total += f.second;
    EXPECT_LE(total, kMaxKept);
}

// The number of a log file name "<base>_<date>_<nn>.log".
int NumberOf(const std::string& name)
{
    // E.g. a name ending "_07.log" gives 7: the digits between the last '_' and ".log". std::stoi
    // throws if no number stands there.
    const size_t dot = name.rfind(".log");
    const size_t bar = name.rfind('_');
    return std::stoi(name.substr(bar + 1, dot - bar - 1));
}

// "<base>_<date>_<nn>.log" of the given day from today (0) and number.
std::string NameOn(int dayOffset, int n)
{
    // Local date moved by whole days, e.g. 1 for tomorrow; boost::gregorian carries over month and
    // year ends.
    auto d = boost::posix_time::second_clock::local_time().date() + boost::gregorian::days(dayOffset);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "_%04d-%02d-%02d_%02d.log", static_cast<int>(d.year()),
                  static_cast<int>(d.month()), static_cast<int>(d.day()), n);
    return kBase + buf;
}

// Number -> name of the regular files in the folder (links left out).
std::map<int, std::string> RegularFiles(const fs::path& dir)
{
    // symlink_status looks at the entry itself, so a link is left out even when its target is a
    // regular file. Two names with the same number keep only the one listed last.
    std::map<int, std::string> byNumber;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        if (fs::is_regular_file(fs::symlink_status(it->path())))
            byNumber[NumberOf(it->path().filename().string())] = it->path().filename().string();
    return byNumber;
}

// "run <r> record <i>" lines of every log file in number order: run -> its
// records in the order found; a file holding records of two runs fails.
std::map<int, std::vector<int>> RecordsByRun(const std::map<int, std::string>& byNumber, const fs::path& dir)
{
    std::map<int, std::vector<int>> runs;
    for (const auto& f : byNumber) {
        std::set<int> writers;
        for (const std::string& line : SplitLines(ReadFile(dir / f.second))) {
            int run = -1, record = -1;
            // Each line must be a record whose message parses as "run <r> record <i>"; a line that
            // does not keeps run -1, which then counts as a writer.
            EXPECT_EQ(std::sscanf(Tail(line).c_str(), "run %d record %d", &run, &record), 2) << f.second;
            writers.insert(run);
            runs[run].push_back(record);
        }
        EXPECT_LE(writers.size(), 1u) << f.second << " holds records of several runs";
    }
    return runs;
}

// Six runs started together on one folder, each rotating often: each writes
// files of its own and every record of every run is kept.
TEST_F(LoggerFileTest, ConcurrentRunsKeepTheirOwnFiles)
{
    constexpr int kRuns = 6;
    constexpr int kRecords = 300;
    // Set before fork so every child inherits the 2000-byte rotation size; the parent resets it
    // once all children exist.
    Logger::SetRotationSizeForTest(2000);
    // A start barrier: each child blocks in read until the parent closes the write end, when every
    // read returns end of file at once.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> runs;
    for (int r = 0; r < kRuns; ++r) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child closes its own copy of the write end, else its read would never see end of
            // file.
            close(go[1]);
            char c;
            // A read cut short by a signal (EINTR) is retried; end of file or any other result
            // lets the run start.
            while (read(go[0], &c, 1) < 0 && errno == EINTR) {
            } // all runs start when the pipe closes
            Logger::Init(_dir.string(), L"tidewarden-importer");
            for (int i = 0; i < kRecords; ++i)
                LOG_TRACE << L"run " << r << L" record " << i;
            Logger::Shutdown();
            // _exit leaves without running the parent's exit handlers or test teardown in the
            // child.
            _exit(0);
        }
        runs.push_back(pid);
    }
    Logger::SetRotationSizeForTest(0);
    // Closing both ends in the parent releases every child.
    close(go[0]);
    close(go[1]);
    for (pid_t pid : runs) {
        int status = 0;
        // Reaps each child and requires a normal exit with code 0.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    std::vector<int> all(kRecords);
    for (int i = 0; i < kRecords; ++i)
        all[i] = i;
    const auto files = RegularFiles(_dir);
    // Equal counts mean the folder holds no links or other non-regular entries.
    EXPECT_EQ(files.size(), ListFiles(_dir).size());
    // More than two files per run on average shows the runs rotated.
    EXPECT_GT(files.size(), static_cast<size_t>(kRuns * 2)) << "the runs did not rotate";
    const auto records = RecordsByRun(files, _dir);
    // Each run's records appear exactly once and in order, 0 to 299, across its files read in
    // number order.
    ASSERT_EQ(records.size(), static_cast<size_t>(kRuns));
    for (const auto& run : records)
        EXPECT_EQ(run.second, all) << "run " << run.first;
}

// Links planted under the names a rotation would take are passed over: their
// targets are neither written nor created, and the records go to the next
// free number.
TEST_F(LoggerFileTest, PlantedLinksAreNotFollowed)
{
    // The link targets lie outside the log folder: one existing file that must keep its text, one
    // path that must stay absent.
    testsupport::TempFolder outside("logger-outside");
    const fs::path kept = outside.Path() / "kept";
    const fs::path absent = outside.Path() / "absent";
    testsupport::WriteFile(kept, "precious\n");

    // The size is set only around Start: the run still rotates after it is reset to 0, so it is
    // taken at Init.
    Logger::SetRotationSizeForTest(1000);
    Start(_dir);
    Logger::SetRotationSizeForTest(0);
    // The first record goes to file 0, before the links exist.
    LOG_TRACE << L"run 0 record 0";
    // Planted while the run writes its first file, under today's and
    // tomorrow's names.
    for (int day : {0, 1}) {
        // Numbers 1 and 2 of both today and tomorrow are taken by links, so a rotation on either
        // side of midnight meets them.
        ASSERT_EQ(symlink(kept.c_str(), (_dir / NameOn(day, 1)).c_str()), 0);
        ASSERT_EQ(symlink(absent.c_str(), (_dir / NameOn(day, 2)).c_str()), 0);
    }
    // About 90 bytes per record (75 + "run 0 record N" + line feed) against a 1000-byte size makes
    // the run rotate.
    for (int i = 1; i < 20; ++i)
        LOG_TRACE << L"run 0 record " << i;
    Logger::Shutdown();

    EXPECT_EQ(ReadFile(kept), "precious\n");
    // symlink_status keeps the check from passing through a link: absent must not have been
    // created by following the planted one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(absent)));
    const auto files = RegularFiles(_dir);
    ASSERT_GE(files.size(), 2u) << "the run did not rotate";
    EXPECT_EQ(files.begin()->first, 0);
    // Numbers 1 and 2 are passed over; the next regular file is 3.
    EXPECT_EQ(std::next(files.begin())->first, 3);
    std::vector<int> all(20);
    for (int i = 0; i < 20; ++i)
        all[i] = i;
    const auto records = RecordsByRun(files, _dir);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.begin()->second, all);
}

// Sets TZ for its life and restores the previous value.
class ScopedTimeZone
{
public:
    // TZ is copied before being replaced, as the pointer from getenv may not stay valid once
    // setenv runs.
    explicit ScopedTimeZone(const char* tz)
    {
        const char* old = std::getenv("TZ");
        _had = old != nullptr;
        if (_had)
            _old = old;
        setenv("TZ", tz, 1);
        // tzset makes localtime_r use the new TZ.
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (_had)
            setenv("TZ", _old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool _had = false;
    std::string _old;
};

// "HH:MM" of now, in local time or in UTC.
std::string HourMinute(bool local)
{
    const time_t now = time(nullptr);
    tm parts{};
    if (local)
        localtime_r(&now, &parts);
    else
        gmtime_r(&now, &parts);
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%02d:%02d", parts.tm_hour, parts.tm_min);
    return buf;
}

// The record time is the local time of the machine, not UTC.
TEST_F(LoggerFileTest, RecordTimeIsLocalTime)
{
    ScopedTimeZone zone("TWT-5:30"); // UTC+05:30, no zone files needed
    const std::string localBefore = HourMinute(true);
    const std::string utcBefore = HourMinute(false);
    // Local and UTC minutes must differ, or the check below could not tell them apart.
    ASSERT_NE(localBefore, utcBefore);
    Start(_dir);
    LOG_TRACE << L"when";
    Logger::Shutdown();
    const std::string localAfter = HourMinute(true);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Characters 11 to 15 of the head are HH:MM; the minute may tick over during the write, so the
    // reading before or after is accepted.
    const std::string written = lines[0].substr(11, 5);
    EXPECT_TRUE(written == localBefore || written == localAfter)
        << lines[0] << " local " << localBefore << ".." << localAfter << " UTC " << utcBefore;
}

int sOpenHandlerCalls = 0;
// Counts handler calls and writes a marker line, showing when and where the handler ran.
void WriteOpenMarker(std::ostream& os)
{
    ++sOpenHandlerCalls;
    os << "# opened\n";
}

// The handler runs on the file it is given when the file opens; without a
// file sink, or when null, nothing changes.
TEST_F(LoggerFileTest, FileOpenHandlerWritesIntoNewFile)
{
    sOpenHandlerCalls = 0;
    Logger::SetFileOpenHandler(&WriteOpenMarker); // no sink: ignored
    Start(_dir);
    LOG_TRACE << L"plain";
    Logger::Shutdown();
    // No calls and a file holding only the record show the handler set before Init was dropped.
    EXPECT_EQ(sOpenHandlerCalls, 0);
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Tail(Lines()[0]), "plain");

    const fs::path other = _dir / "other";
    Logger::Init(other.string(), L"tidewarden-importer");
    Logger::SetFileOpenHandler(&WriteOpenMarker);
    Logger::SetFileOpenHandler(nullptr); // keeps the installed handler
    LOG_TRACE << L"after marker";
    Logger::Shutdown();
    // One call in all, and the marker is the new file's first line, ahead of the first record.
    EXPECT_EQ(sOpenHandlerCalls, 1);
    auto lines = SplitLines(ReadFile(other / LogName(_dayBefore, 0, other)));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "# opened");
    EXPECT_EQ(Tail(lines[1]), "after marker");
}

// The record stream's narrow-to-wide and wide-to-narrow conversions give what
// the project's UTF-8 codec gives, on random input.
TEST(LoggerCodec, LocaleAgreesWithTextUtilsOnRandomInput)
{
    using Facet = std::codecvt<wchar_t, char, std::mbstate_t>;
    // The locale the record stream uses for its wide and narrow conversions.
    const Facet& facet = std::use_facet<Facet>(Logger::Utf8Locale());
    // A fixed seed gives the same 2000 inputs on every run, so a failure can be reproduced.
    std::mt19937 rng(20240611);
    // Bytes biased toward lead and continuation bytes, so that sequences form.
    const unsigned char pool[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                                  0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
    for (int round = 0; round < 2000; ++round)
    {
        // Up to 23 bytes, about a third fully random and the rest from the pool.
        std::string bytes(rng() % 24, '\0');
        for (char& b : bytes)
            b = static_cast<char>(rng() % 3 == 0 ? rng() % 256 : pool[rng() % sizeof(pool)]);
        // The buffer allows one wide character per input byte plus a spare; in must return ok,
        // never partial or error, whatever the bytes.
        std::wstring wide(bytes.size() + 1, L'\0');
        std::mbstate_t state{};
        const char* fromNext = nullptr;
        wchar_t* toNext = nullptr;
        ASSERT_EQ(facet.in(state, bytes.data(), bytes.data() + bytes.size(), fromNext, &wide[0],
                           &wide[0] + wide.size(), toNext),
                  Facet::ok);
        wide.resize(static_cast<size_t>(toNext - wide.data()));
        EXPECT_EQ(wide, misc::Utf8ToWide(bytes, misc::InvalidUtf8::Replace)) << round;
        // length must count every byte as consumed when allowed as many wide characters as in
        // produced.
        state = std::mbstate_t{};
        EXPECT_EQ(facet.length(state, bytes.data(), bytes.data() + bytes.size(), wide.size()),
                  static_cast<int>(bytes.size()))
            << round;

        // Up to 11 wide characters, half from edge values around encoding limits such as
        // surrogates and the top of Unicode and beyond, half random below 0x110000.
        std::wstring text(rng() % 12, L'\0');
        const uint32_t edges[] = {0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF,
                                  0x10000, 0x10FFFF, 0x110000, 0x7FFFFFFF};
        for (wchar_t& c : text)
            c = static_cast<wchar_t>(rng() % 2 ? edges[rng() % 14] : rng() % 0x110000);
        // Four bytes of room per character; out must again return ok.
        std::string narrow(text.size() * 4, '\0');
        const wchar_t* wideNext = nullptr;
        char* narrowNext = nullptr;
        state = std::mbstate_t{};
        ASSERT_EQ(facet.out(state, text.data(), text.data() + text.size(), wideNext, &narrow[0],
                            &narrow[0] + narrow.size(), narrowNext),
                  Facet::ok);
        narrow.resize(static_cast<size_t>(narrowNext - narrow.data()));
        EXPECT_EQ(narrow, misc::WideToUtf8(text)) << round;
    }
}

// The same through a record: narrow text streamed into it is decoded as the
// project's decoder does.
TEST(LoggerCodec, NarrowTextInRecordsMatchesTextUtils)
{
    // Collects the text of each record written while it lives, compared below in wide form.
    testsupport::LogCapture capture;
    const std::string texts[] = {"plain", "caf\xC3\xA9", "\xE0\x80\xAF", "\xED\xA0\x80x", "\xF4\x90\x80\x80",
                                 "\xF0\x9F\x98\x80\xF0\x9F", "\xC2"};
    // Each record's text must equal the project decoder's result with replacement for the same
    // bytes.
    for (const std::string& t : texts)
        LOG_TRACE << t;
    std::vector<std::wstring> expected;
    for (const std::string& t : texts)
        expected.push_back(misc::Utf8ToWide(t, misc::InvalidUtf8::Replace));
    EXPECT_EQ(capture.AllTexts(), expected);
}
} // namespace
} // namespace LoggerTestFile
