// The one process-wide console: every thread writes through it. Wide text is
// written as UTF-8 (invalid code points become U+FFFD), narrow text is taken
// as UTF-8; each call is written whole under one mutex and flushed. Control
// characters are written as blanks: a line is one line, and a text written
// with ConsoleWrite keeps only its line feeds. Input is
// read from standard input and decoded as UTF-8. Nothing goes to stderr.
#pragma once

#include <iosfwd>
#include <string>

void ConsoleWrite(const std::wstring& text);
void ConsoleWrite(const std::string& utf8);
void ConsoleWriteLine(const std::wstring& text);
void ConsoleWriteLine(const std::string& utf8);
void ConsoleFlush();

// One line without its line end; false at end of input with nothing read.
bool ConsoleReadLine(std::wstring& line);
// The same with terminal echo off; echo is restored on every path.
bool ConsoleReadHiddenLine(std::wstring& line);
// Reads characters, skipping white space, until Y or N (any case); other
// characters are read over; end of input counts as N.
bool ConsoleReadYesNo();
// Writes the prompt (no line end) and reads the answer as ConsoleReadYesNo.
bool ConsoleAskYesNo(const std::wstring& prompt);

// True once a read has met the end of standard input (not a cancellation):
// no answer will ever come.
bool ConsoleInputEnded();

// Restores terminal echo if a hidden read switched it off; safe to call
// from a signal handler.
void ConsoleRestoreEcho();

// Ends the current and every later read as at end of input, within 100 ms:
// a run that is interrupted must not wait for a prompt on another thread.
void ConsoleCancelInput();

// For tests and redirection: nullptr restores std::cout, -1 restores fd 0
// (which also takes back a cancellation).
void ConsoleSetOutput(std::ostream* out);
void ConsoleSetInputFd(int fd);
