#include "common/utils/Console.h"

#include "common/utils/TextUtils.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <mutex>

namespace
{
std::mutex& OutputMutex()
{
    static std::mutex* m = new std::mutex; // never destroyed: usable during exit
    return *m;
}

std::mutex& InputMutex()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

std::ostream* sOutput = nullptr; // guarded by OutputMutex; null means std::cout
std::atomic<int> sInputFd{0};
std::atomic<bool> sInputCancelled{false};
std::atomic<bool> sInputEnded{false}; // a read met the end of input (or a read error)

// Saved terminal state of a hidden read, for the signal path.
struct termios sSavedTerm;
volatile sig_atomic_t sEchoOff = 0;
volatile sig_atomic_t sEchoFd = -1;

void WriteLocked(const std::string& bytes, bool newline)
{
    std::lock_guard<std::mutex> lock(OutputMutex());
    std::ostream& out = sOutput ? *sOutput : std::cout;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (newline)
        out.put('\n');
    out.flush();
}

// Outside text (names, server answers) goes into console lines: no control
// character may reach the terminal, and only a written text's own line feeds
// end lines.
std::string ShownBytes(const std::wstring& text, misc::LineFeeds lineFeeds)
{
    return misc::WideToUtf8(misc::BlankControlCharacters(text, lineFeeds));
}

std::wstring DecodeUtf8(const std::string& utf8)
{
    return misc::Utf8ToWide(utf8, misc::InvalidUtf8::Replace);
}

// One byte of input; false at end of input or on a read error.
bool ReadByte(int fd, char& c)
{
    for (;;) {
        if (sInputCancelled.load())
            return false;
        // Wait in short steps so that a cancelled read ends without input.
        struct pollfd wait = {fd, POLLIN, 0};
        const int ready = poll(&wait, 1, 100);
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue;
        const ssize_t n = read(fd, &c, 1);
        if (n == 1)
            return true;
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        sInputEnded = true;
        return false;
    }
}

bool ReadLineBytes(int fd, std::string& bytes)
{
    bytes.clear();
    char c;
    bool any = false;
    while (ReadByte(fd, c)) {
        any = true;
        if (c == '\n')
            return true;
        bytes.push_back(c);
    }
    return any;
}

// Turns echo off on fd for its lifetime; restores it on every exit path.
class EchoOff
{
public:
    explicit EchoOff(int fd)
    {
        struct termios t;
        if (tcgetattr(fd, &t) != 0)
            return; // not a terminal: read as is
        sSavedTerm = t;
        sEchoFd = fd;
        sEchoOff = 1;
        t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (tcsetattr(fd, TCSANOW, &t) != 0) {
            sEchoOff = 0;
            return;
        }
        _active = true;
    }
    ~EchoOff()
    {
        if (_active)
            ConsoleRestoreEcho();
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    bool _active = false;
};
} // namespace

void ConsoleWrite(const std::wstring& text)
{
    WriteLocked(ShownBytes(text, misc::LineFeeds::Keep), false);
}

void ConsoleWrite(const std::string& utf8)
{
    ConsoleWrite(DecodeUtf8(utf8));
}

void ConsoleWriteLine(const std::wstring& text)
{
    WriteLocked(ShownBytes(text, misc::LineFeeds::Blank), true);
}

void ConsoleWriteLine(const std::string& utf8)
{
    ConsoleWriteLine(DecodeUtf8(utf8));
}

void ConsoleFlush()
{
    std::lock_guard<std::mutex> lock(OutputMutex());
    (sOutput ? *sOutput : std::cout).flush();
}

bool ConsoleReadLine(std::wstring& line)
{
    std::lock_guard<std::mutex> lock(InputMutex());
    std::string bytes;
    const bool ok = ReadLineBytes(sInputFd.load(), bytes);
    line = misc::Utf8ToWide(bytes, misc::InvalidUtf8::Replace);
    return ok;
}

bool ConsoleReadHiddenLine(std::wstring& line)
{
    std::lock_guard<std::mutex> lock(InputMutex());
    const int fd = sInputFd.load();
    std::string bytes;
    bool ok;
    {
        EchoOff echo(fd);
        ok = ReadLineBytes(fd, bytes);
    }
    line = misc::Utf8ToWide(bytes, misc::InvalidUtf8::Replace);
    return ok;
}

bool ConsoleReadYesNo()
{
    std::lock_guard<std::mutex> lock(InputMutex());
    const int fd = sInputFd.load();
    char c;
    while (ReadByte(fd, c)) {
        if (c == 'y' || c == 'Y')
            return true;
        if (c == 'n' || c == 'N')
            return false;
        // white space and any other byte are read over
    }
    return false; // end of input counts as N
}

bool ConsoleAskYesNo(const std::wstring& prompt)
{
    ConsoleWrite(prompt);
    return ConsoleReadYesNo();
}

void ConsoleRestoreEcho()
{
    if (sEchoOff) {
        sEchoOff = 0;
        tcsetattr(sEchoFd, TCSANOW, &sSavedTerm);
    }
}

void ConsoleSetOutput(std::ostream* out)
{
    std::lock_guard<std::mutex> lock(OutputMutex());
    sOutput = out;
}

void ConsoleSetInputFd(int fd)
{
    sInputFd = fd < 0 ? 0 : fd;
    sInputCancelled = false;
    sInputEnded = false;
}

bool ConsoleInputEnded()
{
    return sInputEnded.load();
}

void ConsoleCancelInput()
{
    sInputCancelled = true;
}
