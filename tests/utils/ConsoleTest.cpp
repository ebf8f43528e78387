/*
 * Tests the console layer by sending its output to a string stream and its input to a pipe or
 * pseudo-terminal descriptor, then checking the exact bytes written and the lines read back. Each
 * test starts with the fixture's stream as the output sink. Afterwards the fixture clears the sink
 * and the input descriptor and closes every pipe end it collected. Reads that block run on another
 * thread. They are ended by typing into the pseudo-terminal or by cancelling input. The terminal's
 * ECHO flag shows whether a hidden read turned echo off and back on.
 */
#include "common/utils/Console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/ThreadState.h"
#include "tests/support/WaitUntil.h"

namespace ConsoleTestFile
{

namespace
{
class ConsoleTest : public ::testing::Test
{
protected:
    void SetUp() override { ConsoleSetOutput(&_out); }
    void TearDown() override
    {
        ConsoleSetOutput(nullptr);
        // Input is detached before the pipe ends are closed, so the console is not left holding a
        // descriptor number that a later open could reuse.
        ConsoleSetInputFd(-1);
        for (int fd : _fds)
            close(fd);
    }

    // Standard input taken from a pipe holding the given bytes.
    void Input(const std::string& bytes)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // All bytes are written before any read, so inputs must fit in the pipe buffer; closing
        // the write end next makes the reader see end of input once the bytes run out.
        ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fds[1]);
        _fds.push_back(fds[0]);
        ConsoleSetInputFd(fds[0]);
    }

    std::ostringstream _out;
    std::vector<int> _fds;
};

TEST_F(ConsoleTest, WritesUtf8WithReplacement)
{
    // 0xD800 is a lone surrogate and 0x110000 lies past the last code point, so each becomes
    // U+FFFD (EF BF BD), while U+00E9 becomes C3 A9 and U+4E2D becomes E4 B8 AD.
    std::wstring wide = L"caf\u00E9 ";
    wide.push_back(static_cast<wchar_t>(0xD800));
    wide.push_back(static_cast<wchar_t>(0x110000));
    wide += L"\u4E2D";
    ConsoleWriteLine(wide);
    // In a narrow string the invalid byte FF is replaced, while the valid pair C3 A9 passes
    // unchanged; ConsoleWrite adds no line feed.
    ConsoleWrite(std::string("a\xFF\xC3\xA9"));
    ConsoleWriteLine(std::string(" narrow"));
    ConsoleWrite(L"prompt:");
    EXPECT_EQ(_out.str(), "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD\xE4\xB8\xAD\n"
                          "a\xEF\xBF\xBD\xC3\xA9 narrow\n"
                          "prompt:");
}

// A name from a bundle can neither drive the terminal nor start a line of its
// own: a line is written as one line, a text keeps only its line feeds.
TEST_F(ConsoleTest, ControlCharactersAreWrittenAsBlanks)
{
    struct Case
    {
        const char* name;
        std::function<void()> write;
        std::string shown;
    };
    // Each control character becomes one blank: ESC, CR, BEL, tab, DEL, 0x9B and backspace. In a
    // line even LF and the trailing "\r\n" become blanks before the one added line feed. C2 9B is
    // U+009B encoded in UTF-8, so its two bytes become a single blank.
    const Case cases[] = {
        {"wide line", [] { ConsoleWriteLine(L"Extracting \"a\x1B[2Jb\rFake line\nx\x9B\x7F.log\""); },
         "Extracting \"a [2Jb Fake line x  .log\"\n"},
        {"narrow line", [] { ConsoleWriteLine(std::string("a\x1B]0;title\x07\tb\r\n")); }, "a ]0;title  b  \n"},
        {"narrow C1 as UTF-8", [] { ConsoleWriteLine(std::string("a\xC2\x9B" "2Jb")); }, "a 2Jb\n"},
        {"wide text", [] { ConsoleWrite(L"first\r\nsecond\x1B[K\n"); }, "first \nsecond [K\n"},
        {"narrow text", [] { ConsoleWrite(std::string("p\x08rompt:")); }, "p rompt:"},
    };
    for (const Case& c : cases) {
        // Cleared between cases so each comparison sees only that case's output.
        _out.str("");
        c.write();
        EXPECT_EQ(_out.str(), c.shown) << c.name;
    }
}

TEST_F(ConsoleTest, LinesFromManyThreadsStayWhole)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Each line is 200 copies of one letter plus two bytes for U+00E9, 202 bytes in all;
            // any interleaving of two writers would break the length or mix letters.
            const std::wstring line = std::wstring(200, static_cast<wchar_t>(L'a' + t)) + L"\u00E9";
            for (int i = 0; i < 200; ++i)
                ConsoleWriteLine(line);
        });
    for (auto& t : threads)
        t.join();
    std::istringstream in(_out.str());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        ASSERT_EQ(line.size(), 202u);
        // The first byte differing from the letter is the C3 of U+00E9, at index 200.
        EXPECT_EQ(line.find_first_not_of(line[0]), 200u) << line;
        EXPECT_EQ(line.substr(200), "\xC3\xA9");
    }
    EXPECT_EQ(count, 800);
}

TEST_F(ConsoleTest, ReadLineDecodesUtf8OneBadByteAtATime)
{
    // "\xC3\n" is a cut-off sequence: it decodes to one U+FFFD and the line feed still ends the
    // line. The final "last" has no line feed, yet is returned because end of input follows it.
    Input("h\xC3\xA9llo\nbad \xC3\nsecond\n\nlast");
    const std::wstring expected[] = {L"h\u00E9llo", L"bad \uFFFD", L"second", L"", L"last"};
    for (const std::wstring& e : expected) {
        std::wstring line;
        EXPECT_TRUE(ConsoleReadLine(line));
        EXPECT_EQ(line, e);
    }
    std::wstring line = L"x";
    // At end of input the read fails and empties the line, even though it held "x".
    EXPECT_FALSE(ConsoleReadLine(line));
    EXPECT_EQ(line, L"");
}

TEST_F(ConsoleTest, YesNoAnswers)
{
    struct Case
    {
        std::string input;
        bool answer;
    };
    // Blanks, line feeds and letters other than y or n are skipped until a y or n decides the
    // answer; "xyz" gives yes and "\xC3\xA9n" gives no. End of input before either gives no.
    const Case cases[] = {
        {"y\n", true},        {"Y", true},          {" \t\n n\n", false}, {"N", false},
        {"maybe\nYes\n", true}, // 'm', 'a' read over, then 'y'
        {"", false},          // end of input counts as N
        {"   \n", false},     {"xyz", true},        {"\xC3\xA9n", false},
    };
    for (const Case& c : cases) {
        _out.str("");
        Input(c.input);
        EXPECT_EQ(ConsoleAskYesNo(L"Accept the certificate ? [Y/N]:"), c.answer) << c.input;
        // The prompt is written once per question, with no line feed added.
        EXPECT_EQ(_out.str(), "Accept the certificate ? [Y/N]:");
    }
}

TEST_F(ConsoleTest, HiddenLineFromPipeReadsAsIs)
{
    // A pipe is no terminal, so the hidden read reads plainly and takes only up to its line feed,
    // leaving "next" for the following read.
    Input("s3cr\xC3\xA9t\nnext\n");
    std::wstring line;
    EXPECT_TRUE(ConsoleReadHiddenLine(line));
    EXPECT_EQ(line, L"s3cr\u00E9t");
    EXPECT_TRUE(ConsoleReadLine(line));
    EXPECT_EQ(line, L"next");
}

// A prompt waiting on another thread ends when the run is interrupted,
// whichever read it is in, and counts as end of input.
TEST_F(ConsoleTest, CancelledInputEndsWaitingReads)
{
    struct Read {
        const char* name;
        std::function<bool()> run;
    };
    const std::vector<Read> reads = {
        {"line", [] { std::wstring l; return ConsoleReadLine(l); }},
        {"hidden line", [] { std::wstring l; return ConsoleReadHiddenLine(l); }},
        {"yes/no", [] { return ConsoleReadYesNo(); }},
    };
    for (const Read& read : reads) {
        SCOPED_TRACE(read.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        _fds.push_back(fds[0]);
        _fds.push_back(fds[1]);
        ConsoleSetInputFd(fds[0]); // nothing is ever written: the read waits
        // Atomic because the async thread stores its id while this thread polls it.
        std::atomic<pid_t> reader{0};
        auto waiting = std::async(std::launch::async, [&reader, &read] {
            reader = testsupport::CurrentThreadId();
            return read.run();
        });
        // Cancelled while it waits for input, not before.
        ASSERT_TRUE(testsupport::WaitUntil([&] { return testsupport::IsThreadBlocked(reader.load()); }));
        EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        ConsoleCancelInput();
        ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(testsupport::kWaitBoundMs)), std::future_status::ready);
        // A cancelled read reports false, as end of input does.
        EXPECT_FALSE(waiting.get());
    }
    // Setting the input again takes the cancellation back.
    Input("y");
    EXPECT_TRUE(ConsoleReadYesNo());
}

// A pseudo-terminal standing in for the user's terminal.
class Pty
{
public:
    // If any step fails, a descriptor stays -1, Ok() returns false and the tests skip. O_NOCTTY
    // keeps the terminal from becoming this process's controlling terminal.
    Pty()
    {
        _master = posix_openpt(O_RDWR | O_NOCTTY);
        if (_master < 0 || grantpt(_master) != 0 || unlockpt(_master) != 0)
            return;
        _slave = open(ptsname(_master), O_RDWR | O_NOCTTY);
    }
    ~Pty()
    {
        if (_slave >= 0)
            close(_slave);
        if (_master >= 0)
            close(_master);
    }
    bool Ok() const { return _master >= 0 && _slave >= 0; }
    int Slave() const { return _slave; }
    bool EchoOn() const
    {
        termios t;
        return tcgetattr(_slave, &t) == 0 && (t.c_lflag & ECHO);
    }
    // Waits (bounded) until echo has the wanted state.
    bool WaitEcho(bool on) const
    {
        // Polled because the reading thread changes the terminal settings on its own schedule.
        return testsupport::WaitUntil([&] { return EchoOn() == on; });
    }
    void Type(const std::string& text) const { ASSERT_EQ(write(_master, text.data(), text.size()), ssize_t(text.size())); }
    // What the terminal echoed back, read until it holds the text (bounded).
    // The terminal keeps the order: what was echoed earlier comes first.
    std::string EchoedUntil(const std::string& until) const
    {
        std::string text;
        char buf[256];
        // poll with a zero timeout drains only what is already there, so each retry adds to text
        // without blocking; the result is returned even if the text never appears, leaving the
        // caller's check to fail.
        testsupport::WaitUntil([&] {
            pollfd p{_master, POLLIN, 0};
            while (poll(&p, 1, 0) > 0) {
                const ssize_t n = read(_master, buf, sizeof(buf));
                if (n <= 0)
                    break;
                text.append(buf, static_cast<size_t>(n));
            }
            return text.find(until) != std::string::npos;
        });
        return text;
    }

private:
    int _master = -1;
    int _slave = -1;
};

TEST_F(ConsoleTest, HiddenLineTurnsEchoOffAndBackOn)
{
    Pty pty;
    if (!pty.Ok())
        GTEST_SKIP() << "no pseudo-terminal available";
    ASSERT_TRUE(pty.EchoOn());
    ConsoleSetInputFd(pty.Slave());

    auto reader = std::async(std::launch::async, [] {
        std::wstring line;
        const bool ok = ConsoleReadHiddenLine(line);
        return ok ? line : std::wstring(L"(end)");
    });
    // Typing only after echo is off keeps "hunter2" out of the echoed output.
    ASSERT_TRUE(pty.WaitEcho(false));
    pty.Type("hunter2\n");
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(testsupport::kWaitBoundMs)), std::future_status::ready);
    EXPECT_EQ(reader.get(), L"hunter2");
    EXPECT_TRUE(pty.EchoOn());

    // The same read with echo visible, for contrast: its echo comes, and
    // nothing of the hidden line before it.
    pty.Type("visible\n");
    std::wstring line;
    EXPECT_TRUE(ConsoleReadLine(line));
    EXPECT_EQ(line, L"visible");
    const std::string echoed = pty.EchoedUntil("visible");
    EXPECT_NE(echoed.find("visible"), std::string::npos);
    // Only the visible line was echoed: had echo been on during the hidden read, "hunter2" would
    // appear in the terminal's output.
    EXPECT_EQ(echoed.find("hunter2"), std::string::npos);
}

TEST_F(ConsoleTest, RestoreEchoDuringHiddenRead)
{
    Pty pty;
    if (!pty.Ok())
        GTEST_SKIP() << "no pseudo-terminal available";
    ConsoleSetInputFd(pty.Slave());
    auto reader = std::async(std::launch::async, [] {
        std::wstring line;
        ConsoleReadHiddenLine(line);
        return line;
    });
    ASSERT_TRUE(pty.WaitEcho(false));
    // Echo is restored while the read is still waiting; the read still completes with "x" and does
    // not turn echo off again when it returns.
    ConsoleRestoreEcho(); // what the interrupt handler calls
    EXPECT_TRUE(pty.EchoOn());
    pty.Type("x\n");
    ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(testsupport::kWaitBoundMs)), std::future_status::ready);
    EXPECT_EQ(reader.get(), L"x");
    EXPECT_TRUE(pty.EchoOn());
}
} // namespace
} // namespace ConsoleTestFile
